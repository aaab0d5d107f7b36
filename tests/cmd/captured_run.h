#pragma once
// Runs a program for the end-to-end suites and captures what it writes.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"

namespace brelvox::test {

// argv in dir with exactly env; a program that cannot be run fails the test
// and gives an empty output.
inline ProcessOutput captured_run(std::vector<std::string> argv, const std::vector<std::string>& env,
                                  const std::filesystem::path& dir) {
  ProcessSpec opts;
  opts.argv = std::move(argv);
  opts.env = env;
  opts.dir = dir.string();
  auto out = run_capture(Context::background(), std::move(opts));
  EXPECT_TRUE(out) << (out ? "" : out.error().text());
  return out ? *out : ProcessOutput{};
}

}  // namespace brelvox::test
