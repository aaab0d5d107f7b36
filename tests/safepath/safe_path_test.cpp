#include "safepath/safe_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.h"

namespace brelvox::safepath {
namespace {

using namespace std::string_literals;

struct SafeCase {
  std::string base;
  std::string name;
  std::string want;  // empty: refused
  std::string error = "";
};

TEST(Safe, JoinsAndRefuses) {
  const SafeCase cases[] = {
      {"work", "a/../b", "work/b"},
      {"work", "a/..", "work"},
      {"work", "./x//y/", "work/x/y"},
      {"work/", "x", "work/x"},
      {"work/sub/..", "x", "work/x"},
      {".", "task/x", "task/x"},
      {"", "task/x", "task/x"},
      {"/", "x", "/x"},
      {"..", "x", "../x"},
      {"work", "x/../../y", "", "path traversal detected: path escapes base directory \"x/../../y\""},
      {"work", "..", "", "path traversal detected: path escapes base directory \"..\""},
      {".", "../x", "", "path traversal detected: path escapes base directory \"../x\""},
      {"work", "", "", "path traversal detected: empty filename"},
      {"work", "a\0b"s, "", "path traversal detected: null byte in filename"},
      {"work", "/etc/passwd", "", "path traversal detected: absolute path \"/etc/passwd\""},
      {"work", "\\x", "", "path traversal detected: absolute path \"\\\\x\""},
      {"work", "\\\\server\\share", "", "path traversal detected: absolute path \"\\\\\\\\server\\\\share\""},
      {"work", "C:x", "", "path traversal detected: absolute path \"C:x\""},
      {"work", "c:\\windows", "", "path traversal detected: absolute path \"c:\\\\windows\""},
      {"work", "a:b", "", "path traversal detected: absolute path \"a:b\""},
      // Only a letter and a colon make a drive prefix.
      {"work", "ab:c", "work/ab:c"},
      {"work", "1:x", "work/1:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("base=" + c.base + " name=" + c.name);
    auto got = Safe(c.base, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(is(got.error(), ErrTraversal));
      EXPECT_EQ(got.error().text(), c.error);
      // Wrapped by a caller, the refusal is still recognised.
      EXPECT_TRUE(is(wrap(got.error(), "file_receiver"), ErrTraversal));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SafeName, CleansWithSlashRules) {
  struct Case {
    std::string name;
    std::string want;  // empty: refused
    std::string error = "";
  };
  const Case cases[] = {
      {"a\\b", "a/b"},
      {"./x/", "x"},
      {"a//b", "a/b"},
      {"a/..", "."},
      {"./", "."},
      {"a/../../x", "", "path traversal detected: path escapes base \"a/../../x\""},
      {"a\\..\\..\\x", "", "path traversal detected: path escapes base \"a\\\\..\\\\..\\\\x\""},
      {"", "", "path traversal detected: empty filename"},
      {"x\0"s, "", "path traversal detected: null byte in filename"},
      {"/x", "", "path traversal detected: absolute path \"/x\""},
      {"\\x", "", "path traversal detected: absolute path \"\\\\x\""},
      {"Z:/x", "", "path traversal detected: absolute path \"Z:/x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name=" + c.name);
    auto got = SafeName(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(is(got.error(), ErrTraversal));
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Clean, MatchesLexicalRules) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},          {".", "."},       {"..", ".."},         {"../..", "../.."},   {"a/../..", ".."},
      {"/..", "/"},       {"/a/../..", "/"}, {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"},   {"./../a", "../a"},
      {"a/b/../../c", "c"}, {"abc/..x", "abc/..x"}, {"...", "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

class Capture : public logging::Handler {
 public:
  bool enabled(logging::Level) const override { return true; }
  void handle(const logging::Record& r, const std::vector<logging::Attr>& context) override {
    std::lock_guard lock(mu);
    lines.push_back(logging::format_record(r, context));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(Safe, LogsRefusalsAtWarnAndSuccessAtDebug) {
  auto capture = std::make_shared<Capture>();
  logging::set_handler(capture);
  (void)Safe("work", "");
  EXPECT_TRUE(capture->lines.empty());  // an empty name is refused quietly
  (void)Safe("work", "a\0b"s);
  (void)Safe("work", "../x");
  (void)Safe("work", "ok");
  logging::set_handler(nullptr);
  ASSERT_EQ(capture->lines.size(), 3u);
  EXPECT_NE(capture->lines[0].find("level=WARN msg=\"rejected null byte in path\" component=safepath base=work path_len=3"),
            std::string::npos) << capture->lines[0];
  EXPECT_NE(capture->lines[1].find("msg=\"rejected traversal path\" component=safepath base=work path=../x cleaned=../x"),
            std::string::npos) << capture->lines[1];
  EXPECT_NE(capture->lines[2].find("level=DEBUG msg=\"path resolved\" component=safepath base=work input=ok resolved=work/ok"),
            std::string::npos) << capture->lines[2];
}

}  // namespace
}  // namespace brelvox::safepath
