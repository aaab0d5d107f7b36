#include "taskgen/go_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "support/scratch_env.h"
#include "support/tool_skip.h"

namespace brelvox::taskgen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPassing = R"(package apitest

import (
	"net/http"
	"os"
	"testing"
)

func TestRoot(t *testing.T) {
	resp, err := http.Get(os.Getenv("TEST_SERVER_URL") + "/")
	if err != nil {
		t.Skip(err)
	}
	defer resp.Body.Close()
	if resp.StatusCode != http.StatusOK {
		t.Fatalf("status %d", resp.StatusCode)
	}
}
)";

constexpr std::string_view kUndefined = R"(package apitest

import "testing"

func TestBroken(t *testing.T) {
	if undefinedHelper() {
		t.Fatal("no")
	}
}
)";

class GoCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"PATH", "AI_PROVIDER_X_API_KEY", "AI_TASK_PROVIDERS", "OPENAI_API_KEY", "GOFLAGS", "GOPROXY",
                 "CGO_ENABLED"});
    dir_ = test::test_dir_path(fs::temp_directory_path(), "go-check");
    fs::create_directories(dir_);
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(dir_);
  }

  bool haveGo() const { return look_path("go").has_value(); }

  // A directory holding one executable "go" script, put first on PATH.
  fs::path fakeGo(std::string_view body) {
    auto bin = dir_ / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "go") << "#!/bin/sh\n" << body;
    fs::permissions(bin / "go", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    return bin;
  }

  test::SavedEnvironment saved_;
  fs::path dir_;
};

TEST_F(GoCheckTest, RealGoVetJudgesTheFiles) {
  if (!haveGo()) BRELVOX_SKIP_WITHOUT_TOOL("no go tool; scripts/setup installs it");
  auto ok = validateGoTests(Context::background(), {{"api_test.go", std::string(kPassing)}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "");

  auto broken = validateGoTests(Context::background(), {{"api_test.go", std::string(kUndefined)}});
  ASSERT_TRUE(broken);
  EXPECT_NE(broken->find("undefinedHelper"), std::string::npos) << *broken;
  EXPECT_LE(broken->size(), kGoComplaintBytes);

  // No network and no module proxy: an import outside the standard library
  // cannot be fetched, so vet complains instead of downloading it.
  auto foreign = validateGoTests(Context::background(), {{"api_test.go", R"(package apitest

import (
	"testing"

	"github.com/stretchr/testify/assert"
)

func TestX(t *testing.T) { assert.True(t, true) }
)"}});
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->find("github.com/stretchr/testify"), std::string::npos) << *foreign;
}

TEST_F(GoCheckTest, ModelFilesCannotReplaceTheModuleOrLeaveTheDirectory) {
  // Refused before any tool runs, whatever PATH holds; a directory of that
  // name counts as much as a file.
  const auto ran = dir_ / "go.ran";
  fakeGo("echo ran >> '" + ran.string() + "'; exit 0\n");
  for (const char* name : {"go.mod", "sub/go.sum", "go.work", "go.mod/notes.txt", "a/GO.MOD/b.go", "x\\go.work\\y"}) {
    auto got = validateGoTests(Context::background(), {{"api_test.go", std::string(kPassing)}, {name, "module x\n"}});
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("must not include go.mod"), std::string::npos) << name;
  }

  // A name climbing out is not written anywhere, and it is the answer's fault.
  const auto escaped = fs::temp_directory_path() / "escaped_by_model_test.go";
  fs::remove(escaped);
  for (const char* name : {"../escaped_by_model_test.go", "/tmp/escaped_by_model_test.go", ".", ""}) {
    auto got = validateGoTests(Context::background(), {{name, std::string(kUndefined)}});
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("must be a relative path inside the test directory"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(escaped));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(GoCheckTest, NoCgoAndNoFilesForOtherCompilers) {
  const auto ran = dir_ / "go.ran";
  fakeGo("echo ran >> '" + ran.string() + "'; exit 0\n");
  const auto marker = dir_ / "marker.txt";
  std::ofstream(marker) << "BRELVOX-LOCAL-MARKER\n";
  const std::string cgo = "package apitest\n\n/*\n#include \"" + marker.string() + "\"\n*/\nimport \"C\"\n";
  auto got = validateGoTests(Context::background(), {{"api_test.go", std::string(kPassing)}, {"helper.go", cgo}});
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("must not use cgo"), std::string::npos) << *got;
  EXPECT_EQ(got->find("BRELVOX-LOCAL-MARKER"), std::string::npos);

  for (const char* name : {"x.s", "sub/y.c", "z.syso", "h.h", "w.S", "q.cpp"}) {
    auto refused = validateGoTests(Context::background(), {{"api_test.go", std::string(kPassing)}, {name, "#include \"/etc/passwd\"\n"}});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("must be Go files"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(ran));
}

TEST(GoCgoImport, EverySpellingIsFound) {
  for (const char* src : {
           "package a\nimport \"C\"\n",
           "package a\n/* #include <stdio.h> */\nimport \"C\"",
           "package a\nimport (\n\t\"fmt\"\n\t\"C\"\n)\n",
           "package a\nimport(\"fmt\";\"C\")",
           "package a\nimport /* c */ \"C\"\n",
           "package a\nimport // x\n\"C\"\n",
           "package a\nimport c \"C\"\n",
           "package a\nimport _ \"C\"\n",
           "package a\nimport . \"C\"\n",
           "package a\nimport `C`\n",
           "package a\nimport \"\\x43\"\n",
           "package a\nimport \"\\103\"\n",
           "package a\nimport \"\\u0043\"\n",
           "package a\nimport (\n\tcc \"C\" // cgo\n)\n",
       }) {
    EXPECT_TRUE(importsCgo(src)) << src;
  }
  for (const char* src : {
           "package a\nimport \"fmt\"\nvar x = \"C\"\n",
           "package a\n// import \"C\"\n",
           "package a\n/* import \"C\" */\n",
           "package a\nimport \"Cx\"\n",
           "package a\nvar s = `import \"C\"`\n",
           "package a\nvar s = \"import \\\"C\\\"\"\n",
           "package a\nimport (\"fmt\")\nfunc f() { _ = \"C\" }\n",
       }) {
    EXPECT_FALSE(importsCgo(src)) << src;
  }
}

TEST_F(GoCheckTest, ComplaintQuotesOnlyDiagnosticsAboutTheAnswersFiles) {
  fakeGo("if [ \"$1\" = vet ]; then\n"
         "echo '# apitest'\n"
         "echo '/home/user/.config/secret:1:13: error: SECRET-LINE'\n"
         "echo '    1 | SECRET-CONTENT'\n"
         "echo './api_test.go:3:2: undefined: helper'\n"
         "printf '\\thave (int)\\n'\n"
         "echo 'vet: sub/b_test.go:4:1: unreachable code'\n"
         "echo 'In file included from ./api_test.go:4:'\n"
         "printf '\\tSECRET-CONTINUATION\\n'\n"
         "echo 'api_test.gox:1:1: not ours'\n"
         "exit 1; fi\nexit 0\n");
  auto got = validateGoTests(Context::background(),
                             {{"api_test.go", "package apitest\n"}, {"sub/b_test.go", "package sub\n"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "./api_test.go:3:2: undefined: helper\n\thave (int)\nvet: sub/b_test.go:4:1: unreachable code\n");

  // A vet that fails with nothing to say about the answer still fails it.
  fakeGo("if [ \"$1\" = vet ]; then echo '/etc/hostname:1: SECRET'; exit 1; fi\nexit 0\n");
  got = validateGoTests(Context::background(), {{"api_test.go", "package apitest\n"}});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->find("SECRET"), std::string::npos) << *got;
}

TEST_F(GoCheckTest, OnlyTheToolsOwnSetUpLetsTheFilesPass) {
  // go mod init runs before the answer is written: its failure is the tool's.
  fakeGo("if [ \"$1\" = mod ] && [ \"$2\" = init ]; then exit 1; fi\nexit 1\n");
  auto got = validateGoTests(Context::background(), {{"api_test.go", std::string(kUndefined)}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");

  // Once the answer is in, a file that cannot be written is the answer's.
  fakeGo("if [ \"$1\" = mod ] && [ \"$2\" = init ]; then [ -z \"$(ls -A)\" ] || exit 1; : > go.mod; exit 0; fi\nexit 0\n");
  got = validateGoTests(Context::background(), {{"a", "x"}, {"a/b_test.go", "package apitest\n"}});
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("cannot be written"), std::string::npos) << *got;
}

TEST_F(GoCheckTest, NoGoToolLetsTheFilesPass) {
  auto empty = dir_ / "empty";
  fs::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  auto got = validateGoTests(Context::background(), {{"api_test.go", std::string(kUndefined)}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");

  // A go found only through a relative PATH entry is never run.
  auto bin = fakeGo("echo ran > \"$0.ran\"; exit 1\n");
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  setenv("PATH", "bin", 1);
  got = validateGoTests(Context::background(), {{"api_test.go", "package apitest\n"}});
  fs::current_path(cwd);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(fs::exists(bin / "go.ran"));
}

TEST_F(GoCheckTest, ToolRunsWithoutKeysNetworkOrOtherToolchains) {
  setenv("AI_PROVIDER_X_API_KEY", "sk-secret", 1);
  setenv("AI_TASK_PROVIDERS", "x", 1);
  setenv("OPENAI_API_KEY", "sk-other", 1);
  setenv("GOFLAGS", "-mod=vendor", 1);
  setenv("GOPROXY", "https://proxy.example", 1);
  setenv("CGO_ENABLED", "1", 1);
  const auto envFile = dir_ / "env.txt";
  fakeGo("if [ \"$1\" = vet ]; then env > '" + envFile.string() + "'; fi\nexit 0\n");
  auto got = validateGoTests(Context::background(), {{"api_test.go", "package apitest\n"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  const std::string env = test::slurp(envFile);
  ASSERT_FALSE(env.empty());
  for (const char* want :
       {"GOTOOLCHAIN=local\n", "GOPROXY=off\n", "GOFLAGS=-mod=mod\n", "GOWORK=off\n", "CGO_ENABLED=0\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want;
  }
  for (const char* gone : {"sk-secret", "AI_TASK_PROVIDERS", "sk-other", "proxy.example"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
}

TEST_F(GoCheckTest, ComplaintIsCutAndAnEndedContextIsAnError) {
  fakeGo("if [ \"$1\" = vet ]; then i=0; while [ $i -lt 100 ]; do echo \"./api_test.go:$i: complaint number $i\"; "
         "i=$((i+1)); done; exit 1; fi\nexit 0\n");
  auto got = validateGoTests(Context::background(), {{"api_test.go", "package apitest\n"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kGoComplaintBytes);
  EXPECT_TRUE(got->starts_with("./api_test.go:0: complaint number 0\n"));

  // A vet that has to be stopped is not a pass.
  fakeGo("if [ \"$1\" = vet ]; then sleep 60; fi\nexit 0\n");
  auto [ctx, cancel] = with_timeout(Context::background(), 1s);
  auto cut = validateGoTests(ctx, {{"api_test.go", "package apitest\n"}});
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(kDeadlineExceeded)) << cut.error().text();
}

}  // namespace
}  // namespace brelvox::taskgen
