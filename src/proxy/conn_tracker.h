#pragma once
// Internal: every live client connection of a listener (served connections,
// tunnels, handshakes in progress), so that a stop can close them all.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace brelvox::proxy::detail {

class Closable {
 public:
  virtual ~Closable() = default;
  // Thread-safe. force=false: close when idle (a connection between requests
  // closes at once, one serving a request closes after its response); tunnels
  // and handshakes close either way. force=true: close now.
  virtual void Shutdown(bool force) = 0;
};

class ConnTracker {
 public:
  // Registers c; 0 when the tracker is closing (the caller then closes c).
  std::uint64_t Add(std::weak_ptr<Closable> c);
  void Remove(std::uint64_t id);

  // Refuses new registrations and asks every registered connection to shut
  // down (gracefully or by force).
  void ShutdownAll(bool force);
  // Waits until no connection is registered; false when the deadline passed.
  bool WaitEmpty(std::chrono::steady_clock::time_point deadline);
  // Accepts registrations again (a later start).
  void Reopen();
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::weak_ptr<Closable>> conns_;
  std::uint64_t next_ = 1;
  bool closing_ = false;
};

}  // namespace brelvox::proxy::detail
