#pragma once
// Reads keys from a program's input on a thread of its own.
//
// The thread waits in poll() on the input and on a wake pipe, so stop() ends
// it at once without another read: a finished program leaves nothing behind
// that could take keys meant for the next one.

#include <atomic>
#include <functional>
#include <thread>

#include "base/error.h"
#include "ui/key.h"

namespace brelvox::ui {

class InputReader {
 public:
  using OnKey = std::function<void(KeyMsg)>;
  using OnError = std::function<void(Error)>;

  InputReader(int fd, OnKey on_key, OnError on_error);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  Status start();
  void stop();

 private:
  void loop();

  const int fd_;
  OnKey on_key_;
  OnError on_error_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace brelvox::ui
