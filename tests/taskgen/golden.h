#pragma once
// Byte-exact expected files under tests/taskgen/testdata. With
// BRELVOX_UPDATE_GOLDENS=1 in the environment a mismatch rewrites the file
// instead (read the diff before committing it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "support/scratch_env.h"
#include "support/build_paths.h"

namespace brelvox::taskgen::testing {

inline std::string goldenPath(std::string_view name) {
  return std::string(brelvox::test::source_dir()) + "/tests/taskgen/testdata/" + std::string(name);
}

inline void expectGolden(std::string_view name, const std::string& got) {
  const std::string path = goldenPath(name);
  const std::string want = test::slurp(path);
  if (want == got) return;
  if (const char* u = std::getenv("BRELVOX_UPDATE_GOLDENS"); u && std::string_view(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  EXPECT_EQ(want, got) << "golden " << name;
}

}  // namespace brelvox::taskgen::testing
