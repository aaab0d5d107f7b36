#pragma once
// Tests that need an outside program (tmux, node, go, curl...) skip when it is
// missing on a developer's machine. In CI (CI=true) scripts/setup has installed
// every one of them, so a missing program there is a fault to see, not a skip.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace brelvox::test {

// True when the CI variable says the run is CI's.
inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace brelvox::test

// Skips the current test with `reason` (a text naming the missing program), or
// fails it in CI. Use it where GTEST_SKIP would stand.
#define BRELVOX_SKIP_WITHOUT_TOOL(reason)                                                   \
  do {                                                                                      \
    if (::brelvox::test::running_in_ci()) {                                                 \
      GTEST_FAIL() << (reason) << " (CI=true: scripts/setup installs it, so it must be here)"; \
    }                                                                                       \
    GTEST_SKIP() << (reason);                                                               \
  } while (false)
