#pragma once
// Records every log record while alive; restores the previous handler after.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace brelvox::proxy::testing {

class LogCapture {
 public:
  struct Entry {
    logging::Level level;
    std::string message;
    std::vector<logging::Attr> attrs;

    // The attribute's value as text ("" when absent).
    std::string attr(std::string_view key) const {
      for (const auto& a : attrs) {
        if (a.key != key) continue;
        return std::visit(
            [](const auto& v) -> std::string {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::string>) {
                return v;
              } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
              } else if constexpr (std::is_same_v<T, brelvox::Error>) {
                return v.text();
              } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
                return std::to_string(v.count());
              } else {
                return std::to_string(v);
              }
            },
            a.value);
      }
      return "";
    }
  };

  LogCapture() : previous_(logging::handler()), sink_(std::make_shared<Sink>()) { logging::set_handler(sink_); }
  ~LogCapture() { logging::set_handler(previous_); }

  std::vector<Entry> entries() const {
    std::lock_guard lock(sink_->mu);
    return sink_->entries;
  }
  // Entries whose message equals msg.
  std::vector<Entry> find(std::string_view msg) const {
    std::vector<Entry> out;
    for (auto& e : entries()) {
      if (e.message == msg) out.push_back(e);
    }
    return out;
  }
  bool has(std::string_view msg) const { return !find(msg).empty(); }

 private:
  struct Sink : logging::Handler {
    bool enabled(logging::Level) const override { return true; }
    void handle(const logging::Record& r, const std::vector<logging::Attr>&) override {
      std::lock_guard lock(mu);
      entries.push_back({r.level, r.message, r.attrs});
    }
    mutable std::mutex mu;
    std::vector<Entry> entries;
  };
  std::shared_ptr<logging::Handler> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace brelvox::proxy::testing
