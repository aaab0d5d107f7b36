#include "client/submission.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using protocol::SubmissionFile;

class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "submission-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    src_ = tmp_ / "src";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  void put(const std::string& rel, const std::string& content) {
    fs::path p = src_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path tmp_, src_;
};

TEST_F(Submission, CollectsTextFilesAndSkipsTheRest) {
  put(".env", "SECRET=1");
  put(".git/config", "[core]");
  put("node_modules/x/index.js", "module.exports = 1;");
  put("__pycache__/m.pyc", "x");
  put("app/vendor/lib.js", "vendored();");
  put("app/util.js", "export const x = 1;\n");
  put("app/.hidden.js", "hidden");
  put("vendor", "a regular file named vendor");
  put("main.py", "print('hi')\n");
  put("empty.txt", "");
  put("zeros.bin", std::string(512, '\0'));               // valid UTF-8, so text
  put("latin1.txt", "caf\xE9 cr\xE8me\n");                // no control bytes: plain text
  put("utf16.txt", "\xFF\xFEh\0i\0"s);                    // byte-order mark: text
  put("image.png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\xFF\xFE"s);
  put("blob.bin", "\x01\x02\x03\xFF\xFE");
  put("doc.pdf", "%PDF-1.4\n\xE2\xE3\xCF\xD3\n");         // a signature that is not text
  fs::create_symlink(src_ / "main.py", src_ / "link-file");
  fs::create_directory_symlink(src_ / "app", src_ / "link-dir");
  fs::create_symlink(tmp_ / "elsewhere", src_ / "dangling");
  ASSERT_EQ(::mkfifo((src_ / "fifo").c_str(), 0644), 0);

  auto got = CollectSubmission(src_.string());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> names;
  for (const auto& f : got->files) names.push_back(f.filename);
  EXPECT_THAT(names, ElementsAre("app/util.js", "empty.txt", "latin1.txt", "main.py", "utf16.txt", "vendor", "zeros.bin"));
  EXPECT_EQ(got->files[0].content, base64::encode("export const x = 1;\n"));
  EXPECT_EQ(got->files[1].content, "");
  EXPECT_EQ(got->files[6].content, base64::encode(std::string(512, '\0')));
  EXPECT_FALSE(got->timestamp.is_zero());
  EXPECT_EQ(got->timestamp.utc_offset, got->timestamp.local().utc_offset);  // local time, as the runner stamps

  EXPECT_TRUE(isBinary((src_ / "image.png").string()));
  EXPECT_FALSE(isBinary((src_ / "empty.txt").string()));
  EXPECT_TRUE(isBinary((src_ / "missing").string()));

  // The collected tree passes the runner check through its root main.py.
  EXPECT_TRUE(ValidateSubmissionForRunner(&*got).has_value());
}

TEST_F(Submission, CollectionErrors) {
  auto missing = CollectSubmission((tmp_ / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), HasSubstr("submission: failed to walk workspace " + (tmp_ / "nope").string() + ": "));

  auto empty_dir = tmp_ / "empty";
  fs::create_directories(empty_dir);
  auto none = CollectSubmission(empty_dir.string());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->files.empty());
  EXPECT_EQ(ValidateSubmissionForRunner(&*none).error().text(), "submission validation: no files found in workspace/src");
  EXPECT_EQ(ValidateSubmissionForRunner(nullptr).error().text(), "submission validation: no files found in workspace/src");

  // A link in the collected directory's own place is not followed either.
  put("main.py", "print(1)\n");
  fs::create_directory_symlink(src_, tmp_ / "src-link");
  auto linked = CollectSubmission((tmp_ / "src-link").string());
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(linked->files.empty());
}

// A file that cannot be read fails the collection instead of going missing
// from a submission that reports success.
TEST_F(Submission, UnreadableFileFailsTheCollection) {
  put("main.py", "print(1)\n");
  put("secret.py", "x = 1\n");
  ASSERT_EQ(::chmod((src_ / "secret.py").c_str(), 0), 0);
  fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string want = "submission: failed to read " + (src_ / "secret.py").string() + ": open ";
  auto run = [&] {
    auto got = CollectSubmission(src_.string());
    if (got.has_value()) {
      std::fprintf(stderr, "collected %zu files\n", got->files.size());
      std::exit(1);
    }
    std::fprintf(stderr, "%s\n", got.error().text().c_str());
    std::exit(got.error().text().starts_with(want) ? 0 : 2);
  };
  if (::geteuid() == 0) {
    // Root reads everything; collect as an unprivileged user.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::exit(3);
          run();
        },
        ::testing::ExitedWithCode(0), "permission denied");
  } else {
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "permission denied");
  }
}

TEST(SubmissionValidation, EntryPoints) {
  auto file = [](std::string name, std::string content = "x") { return SubmissionFile{name, base64::encode(content)}; };
  const std::string npm =
      "submission validation: package.json must define scripts.start because the runner starts Node submissions with npm start";
  const std::string none =
      "submission validation: runner cannot find a supported root-level entrypoint in workspace/src; add go.mod or *.go, "
      "package.json with scripts.start, index.js/main.js, index.html, composer.json or *.php, or main.py";
  struct Case {
    std::string name;
    std::vector<SubmissionFile> files;
    std::string error;  // prefix; empty: valid
  } cases[] = {
      {"readme only", {file("README.md")}, none},
      {"root main.py", {file("README.md"), file("main.py")}, ""},
      {"nested main.py", {file("app/main.py")}, none},
      {"names are case-sensitive", {file("Main.py")}, none},
      {"backslashes nest", {file("app\\main.py")}, none},
      {"above the root", {file("../main.py"), file("/main.py")}, none},
      {"dot prefix cleans away", {file("./main.py")}, ""},
      {"root go.mod without go files", {file("go.mod")}, ""},
      {"go.mod in a subdirectory", {file("sub/go.mod")}, none},
      {"root go file", {file("cmd.go")}, ""},
      {"php file", {file("x.php")}, ""},
      {"index.html", {file("index.html")}, ""},
      {"composer.json", {file("composer.json")}, ""},
      {"main.js", {file("main.js")}, ""},
      {"package.json without start beats index.js", {file("package.json", R"({"name":"x"})"), file("index.js")}, npm},
      {"blank start", {file("package.json", R"({"scripts":{"start":"  "}})")}, npm},
      {"null start", {file("package.json", R"({"scripts":{"start":null}})")}, npm},
      {"null document", {file("package.json", "null")}, npm},
      {"scripts as a list", {file("package.json", R"({"scripts":["start"]})")},
       "submission validation: package.json is not valid JSON: "},
      {"start not a text", {file("package.json", R"({"scripts":{"start":1}})")},
       "submission validation: package.json is not valid JSON: "},
      {"not JSON", {file("package.json", "{")}, "submission validation: package.json is not valid JSON: "},
      {"not base64", {SubmissionFile{"package.json", "%%%"}}, "submission validation: package.json is not valid base64: "},
      {"good start", {file("package.json", R"({"Scripts":{"start":"node index.js"},"other":[1]})")}, ""},
      {"go wins over a bad package.json", {file("package.json", "{"), file("main.go")}, ""},
      {"later file of the same root name wins", {file("package.json", "{"), file("./package.json", R"({"scripts":{"start":"x"}})")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::SubmissionMsg msg;
    msg.files = c.files;
    auto st = ValidateSubmissionForRunner(&msg);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    }
  }
}

TEST(SubmissionValidation, CleanFilename) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\\b", "a/b"}, {"./a//b/", "a/b"}, {"a/../b", "b"}, {".", ""},   {"a/..", ""},
      {"..", ""},      {"../x", ""},       {"/x", ""},      {"\\x", ""}, {"x/../../y", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanSubmissionFilename(in), want) << in;
}

}  // namespace
}  // namespace brelvox::client
