#pragma once
// Collects log records for the duration of a test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace brelvox::agentmanifest::test_support {

class LogCapture : public logging::Handler {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    std::string line;  // the formatted record
  };

  static std::shared_ptr<LogCapture> install() {
    auto c = std::make_shared<LogCapture>();
    logging::set_handler(c);
    return c;
  }
  ~LogCapture() override = default;

  bool enabled(logging::Level) const override { return true; }
  void handle(const logging::Record& r, const std::vector<logging::Attr>& context) override {
    std::lock_guard lock(mu_);
    entries_.push_back({r.level, r.message, logging::format_record(r, context)});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Entry> with_message(const std::string& msg) const {
    std::vector<Entry> out;
    for (auto& e : entries()) {
      if (e.message == msg) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Restores the default handler when the test ends.
struct ScopedLogCapture {
  std::shared_ptr<LogCapture> capture = LogCapture::install();
  ~ScopedLogCapture() { logging::set_handler(nullptr); }
  LogCapture* operator->() const { return capture.get(); }
};

}  // namespace brelvox::agentmanifest::test_support
