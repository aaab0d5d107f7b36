#include "logging/log_forwarder.h"

#include "base/text.h"
#include "base/unhandled.h"

namespace brelvox::logging {

LogForwarder::LogForwarder(std::shared_ptr<LineWriter> destination, std::size_t queue_capacity)
    : destination_(destination ? std::move(destination) : discard_writer()),
      capacity_(queue_capacity == 0 ? 1 : queue_capacity) {}

LogForwarder::~LogForwarder() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void LogForwarder::set_sender(Sender fn) {
  std::shared_ptr<const Slot> slot;
  if (fn) slot = std::make_shared<const Slot>(Slot{std::move(fn)});
  bool on_own_thread = false;
  {
    std::lock_guard lk(queue_mu_);
    if (slot && !thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    on_own_thread = thread_.get_id() == std::this_thread::get_id();
    sender_.store(slot);
  }
  // Wait for a send in progress to the previous sender; the next one checks
  // the slot again and skips lines queued for a sender no longer current. A
  // sender that replaces itself is that send in progress.
  if (!on_own_thread) {
    std::lock_guard send_lk(send_mu_);
  }
}

Result<std::size_t> LogForwarder::write(std::string_view bytes) {
  Result<std::size_t> result = [&] {
    std::lock_guard lk(write_mu_);
    return destination_->write(bytes);
  }();

  const std::string_view line = trim_space(bytes);
  if (line.empty()) return result;
  for (std::string_view keyword : kErrorKeywords) {
    if (!contains_fold_ascii(line, keyword)) continue;
    std::shared_ptr<const Slot> slot = sender_.load();
    if (slot) {
      std::lock_guard lk(queue_mu_);
      if (queue_.size() >= capacity_) {
        ++dropped_;
      } else {
        queue_.push_back(Item{std::string(line), std::move(slot)});
        queue_cv_.notify_one();
      }
    }
    break;
  }
  return result;
}

std::uint64_t LogForwarder::dropped() const {
  std::lock_guard lk(queue_mu_);
  return dropped_;
}

void LogForwarder::run(std::stop_token stop) {
  for (;;) {
    Item item;
    {
      std::unique_lock lk(queue_mu_);
      if (!queue_cv_.wait(lk, stop, [&] { return !queue_.empty(); })) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    std::lock_guard send_lk(send_mu_);
    if (stop.stop_requested()) return;
    // Only the sender that was current when the line was written, and only
    // while it still is.
    if (sender_.load() != item.slot) continue;
    try {
      item.slot->fn(item.line);
    } catch (...) {
      // A failing sender loses this line only. Its failure goes straight to
      // the destination: through write() it could match and be sent again.
      std::string failure = format_record(
          Record{std::chrono::system_clock::now(), Level::Error, "log forwarder: sender failed",
                 {Attr("error", current_exception_text())}},
          {});
      std::lock_guard lk(write_mu_);
      // Nothing is left to tell of a destination that fails too.
      (void)destination_->write(failure);
    }
  }
}

std::shared_ptr<LogForwarder> make_log_forwarder(std::shared_ptr<LineWriter> destination) {
  return std::make_shared<LogForwarder>(std::move(destination));
}

}  // namespace brelvox::logging
