#include "base/dotenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace brelvox::dotenv {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(DotenvParse, ReadsTheDocumentedSyntax) {
  auto r = parse(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED =  padded value   \n"
      "export EXPORTED=yes\n"
      "TRAILING=a b # a comment\n"
      "HASH=a#b\n"
      "EMPTY=\n"
      "EMPTY_COMMENT= # nothing\n"
      "SINGLE='literal $HOME \\n # kept'\n"
      "DOUBLE=\"tab\\there \\\"q\\\" \\$X \\\\ \\q\" # after\n"
      "MULTI=\"line one\n"
      "line two\"\n"
      "dotted.name_2=x\r\n"
      "REF=$PLAIN\n"
      "PLAIN=second\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Entries want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"TRAILING", "a b"},
      {"HASH", "a#b"},
      {"EMPTY", ""},
      {"EMPTY_COMMENT", ""},
      {"SINGLE", "literal $HOME \\n # kept"},
      {"DOUBLE", "tab\there \"q\" $X \\ \\q"},
      {"MULTI", "line one\nline two"},
      {"dotted.name_2", "x"},
      {"REF", "$PLAIN"},
      {"PLAIN", "second"},
  };
  EXPECT_EQ(*r, want);
}

TEST(DotenvParse, RefusesMalformedFilesWithTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"A=1\nNOEQUALS\n", "line 2: expected \"=\" after NOEQUALS"},
           {"A=1\n9X=1\n", "line 2: expected a variable name"},
           {"A=1\n=1\n", "line 2: expected a variable name"},
           {"A=\"open\nB=2\n", "line 1: unterminated quoted value"},
           {"A='x' y\n", "line 1: unexpected text after the value"},
           {"export\n", "line 1: expected \"=\" after export"},
       }) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

class DotenvLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("dotenv-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* n : {"DOTENV_T_NEW", "DOTENV_T_SET", "DOTENV_T_EMPTY", "DOTENV_T_TWICE"}) ::unsetenv(n);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& text) {
    auto p = dir_ / ".env";
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(DotenvLoad, SetsOnlyVariablesNotAlreadySet) {
  ::setenv("DOTENV_T_SET", "mine", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  auto path = write("DOTENV_T_NEW=from file\nDOTENV_T_SET=file\nDOTENV_T_EMPTY=file\n"
                    "DOTENV_T_TWICE=1\nDOTENV_T_TWICE=2\n");
  ASSERT_TRUE(load(path).has_value());
  EXPECT_STREQ(std::getenv("DOTENV_T_NEW"), "from file");
  EXPECT_STREQ(std::getenv("DOTENV_T_SET"), "mine");
  EXPECT_STREQ(std::getenv("DOTENV_T_EMPTY"), "");
  EXPECT_STREQ(std::getenv("DOTENV_T_TWICE"), "2");
}

TEST_F(DotenvLoad, ARefusedNameIsIgnoredAndNamedOnce) {
  ::setenv("DOTENV_T_SET", "mine", 1);
  auto path = write("DOTENV_T_TWICE=1\nDOTENV_T_EMPTY=no\nDOTENV_T_SET=file\nDOTENV_T_TWICE=2\n"
                    "DOTENV_T_EMPTY=again\nDOTENV_T_NEW=x\n");
  auto loaded = load(path, [](std::string_view name, const Entries& file) {
    EXPECT_EQ(file.size(), 6u);
    return name == "DOTENV_T_EMPTY" || name == "DOTENV_T_SET";
  });
  ASSERT_TRUE(loaded.has_value());
  // The environment's own value is neither taken nor ignored.
  EXPECT_EQ(loaded->taken, (std::vector<std::string>{"DOTENV_T_TWICE", "DOTENV_T_NEW"}));
  EXPECT_EQ(loaded->ignored, (std::vector<std::string>{"DOTENV_T_EMPTY"}));
  EXPECT_EQ(std::getenv("DOTENV_T_EMPTY"), nullptr);
  EXPECT_STREQ(std::getenv("DOTENV_T_SET"), "mine");
  EXPECT_STREQ(std::getenv("DOTENV_T_TWICE"), "2");
}

TEST_F(DotenvLoad, AnInvalidOrUnusualFileLoadsNothing) {
  auto path = write("DOTENV_T_NEW=1\nbroken line\n");
  EXPECT_FALSE(load(path).has_value());
  EXPECT_EQ(std::getenv("DOTENV_T_NEW"), nullptr);

  EXPECT_FALSE(load((dir_ / "missing").string()).has_value());
  EXPECT_FALSE(load(dir_.string()).has_value());  // a directory

  // A FIFO would block a plain open until a writer comes.
  auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto st = load(fifo.string());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("is not a regular file"), std::string::npos);

  path = write(std::string("DOTENV_T_NEW=a\0b\n", 16));
  EXPECT_FALSE(load(path).has_value());
  path = write("DOTENV_T_NEW=" + std::string(kMaxFileBytes, 'x') + "\n");
  EXPECT_FALSE(load(path).has_value());
  EXPECT_EQ(std::getenv("DOTENV_T_NEW"), nullptr);
}

}  // namespace
}  // namespace brelvox::dotenv
