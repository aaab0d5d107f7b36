#pragma once
// Internal: threads on which exchange handlers run and may block. A task gets
// an idle thread or a new one, so handlers never wait for each other; idle
// threads end after a while. Join waits for every task and thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace brelvox::proxy::detail {

class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker thread. Tasks must not throw.
  void Submit(std::function<void()> task);
  // Waits until every submitted task has finished and joins all threads.
  // Submitting again afterwards starts new threads.
  void Join();
  // Tasks submitted and not yet finished.
  std::size_t Busy() const;

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;
  };
  void Run(Worker* self);
  void ReapLocked(std::list<std::thread>& out);

  mutable std::mutex mu_;
  std::condition_variable cv_;       // tasks for idle workers
  std::condition_variable idle_cv_;  // a task finished
  std::list<std::function<void()>> tasks_;
  std::list<Worker> workers_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  bool joining_ = false;
};

}  // namespace brelvox::proxy::detail
