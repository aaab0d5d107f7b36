#include "base/unhandled.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

namespace brelvox {
namespace {

std::atomic<std::shared_ptr<const UnhandledReporter>>& reporter_slot() {
  static std::atomic<std::shared_ptr<const UnhandledReporter>> slot;
  return slot;
}

void to_stderr(std::string_view where, std::string_view what) noexcept {
  std::fprintf(stderr, "brelvox: %.*s: unhandled exception: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
}

}  // namespace

void set_unhandled_reporter(UnhandledReporter reporter) {
  std::shared_ptr<const UnhandledReporter> p;
  if (reporter) p = std::make_shared<const UnhandledReporter>(std::move(reporter));
  reporter_slot().store(std::move(p));
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_unhandled(std::string_view where) noexcept {
  std::string what;
  try {
    what = current_exception_text();
  } catch (...) {
    what = "unknown exception";  // not even its text could be had (no memory)
  }
  auto reporter = reporter_slot().load();
  if (!reporter) {
    to_stderr(where, what);
    return;
  }
  try {
    (*reporter)(where, what);
  } catch (...) {
    // The reporter itself failed: standard error is the last place left.
    to_stderr(where, what);
  }
}

}  // namespace brelvox
