#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/unhandled.h"

namespace brelvox {
namespace {

TEST(Unhandled, ReportsWhereAndTheExceptionText) {
  std::vector<std::string> got;
  set_unhandled_reporter([&](std::string_view where, std::string_view what) {
    got.push_back(std::string(where) + ": " + std::string(what));
  });
  struct Case {
    void (*raise)();
    const char* want;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("disk on fire"); }, "loop: disk on fire"},
      {[] { throw std::string("not an exception class"); }, "loop: unknown exception"},
      {[] { throw 7; }, "loop: unknown exception"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (...) {
      report_unhandled("loop");
    }
  }
  set_unhandled_reporter(nullptr);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want);
}

TEST(Unhandled, AThrowingReporterDoesNotEscape) {
  set_unhandled_reporter([](std::string_view, std::string_view) { throw std::logic_error("reporter broke"); });
  testing::internal::CaptureStderr();
  try {
    throw std::runtime_error("first");
  } catch (...) {
    report_unhandled("loop");
  }
  std::string err = testing::internal::GetCapturedStderr();
  set_unhandled_reporter(nullptr);
  EXPECT_EQ(err, "brelvox: loop: unhandled exception: first\n");
}

}  // namespace
}  // namespace brelvox
