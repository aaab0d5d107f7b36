#pragma once
// Scratch places for tests that change the process: a directory named for the
// running test, and environment variables put back as they were.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace brelvox::test {

// The variables' values (or their absence) when saved, put back by restore().
class SavedEnvironment {
 public:
  void save(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* v = getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void restore() const {
    for (const auto& [name, v] : saved_) {
      if (v) setenv(name.c_str(), v->c_str(), 1); else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// "<base>/<prefix>-<pid>-<running test's name>", removed first so it starts empty.
inline std::filesystem::path test_dir_path(const std::filesystem::path& base, std::string_view prefix) {
  auto dir = base / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

// The whole file, "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace brelvox::test
