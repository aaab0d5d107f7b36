#include "runmeta/identifier.h"

#include <gtest/gtest.h>

#include <string>

#include "buildinfo/build_info.h"

namespace brelvox::runmeta {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Identifier, Rule) {
  struct Case {
    std::string value;
    bool allow_empty;
    std::string want;  // the result, or the error text
    bool ok;
  };
  const std::string max(128, 'a');
  const Case cases[] = {
      {"claude-sonnet-4.5", false, "claude-sonnet-4.5", true},
      {"  gpt-4o  ", false, "gpt-4o", true},
      {"\t openai/gpt-4o@2024+x:y_z \n", false, "openai/gpt-4o@2024+x:y_z", true},
      {"9lives", false, "9lives", true},
      {"", true, "", true},
      {"   ", true, "", true},
      {"", false, "f: value is required", false},
      {" \n ", false, "f: value is required", false},
      {max, false, max, true},
      {max + "a", false, "f: identifier exceeds 128 bytes", false},
      {"  " + max + "  ", false, max, true},  // the limit applies after trimming
      {repeat("é", 65), false, "f: identifier exceeds 128 bytes", false},  // 65 characters, 130 bytes
      {"/usr/bin/claude", false, "f: absolute paths are not allowed", false},
      {"/" + max, false, "f: identifier exceeds 128 bytes", false},  // length is checked first
      {"\\\\server\\share", false, "f: absolute paths are not allowed", false},
      {"C:\\tools\\agent", false, "f: absolute paths are not allowed", false},
      {"c:/tools", false, "f: absolute paths are not allowed", false},
      {"C:", false, "C:", true},  // a drive letter and a colon alone are fine
      {"C:x", false, "C:x", true},
      {"a/b/c", false, "a/b/c", true},
      {"gpt 4o", false, "f: identifier contains unsupported characters", false},
      {"-flag", false, "f: identifier contains unsupported characters", false},
      {".hidden", false, "f: identifier contains unsupported characters", false},
      {"modèle", false, "f: identifier contains unsupported characters", false},
      {"a\\b", false, "f: identifier contains unsupported characters", false},
      {"a\nb", false, "f: identifier contains unsupported characters", false},
      {"a#b", false, "f: identifier contains unsupported characters", false},
  };
  for (const auto& c : cases) {
    auto got = normalizeIdentifier("f", c.value, c.allow_empty);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().text(), c.want) << c.value;
    }
  }
}

TEST(Identifier, SafePublicValue) {
  EXPECT_EQ(SafePublicValue(" gpt-4o "), "gpt-4o");
  EXPECT_EQ(SafePublicValue(""), "unknown");
  EXPECT_EQ(SafePublicValue("/etc/passwd"), "unknown");
  EXPECT_EQ(SafePublicValue("\x1b[31mred"), "unknown");
  EXPECT_EQ(SafePublicValue(std::string(129, 'x')), "unknown");
}

// Every client hello carries the build values as they are.
TEST(Identifier, BuildValuesPassTheRule) {
  for (const auto& [name, value] : {std::pair{"client.version", buildinfo::Version},
                                    std::pair{"client.commit", buildinfo::Commit},
                                    std::pair{"client.build", buildinfo::Build}}) {
    auto got = normalizeIdentifier(name, value, false);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, value) << name << " must need no trimming";
  }
}

}  // namespace
}  // namespace brelvox::runmeta
