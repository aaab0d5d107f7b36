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
    saved_.save({"PATH", "AI_PROVIDER_X_API_KEY", "AI_TASK_PROVIDERS", "OPENAI_API_KEY", "GOFLAGS", "GOPROXY"});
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
  // Refused before any tool runs, whatever PATH holds.
  for (const char* name : {"go.mod", "sub/go.sum", "go.work"}) {
    auto got = validateGoTests(Context::background(), {{"api_test.go", std::string(kPassing)}, {name, "module x\n"}});
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("must not include go.mod"), std::string::npos) << name;
  }

  // A name climbing out is not written anywhere, and the check passes.
  const auto escaped = fs::temp_directory_path() / "escaped_by_model_test.go";
  fs::remove(escaped);
  auto got = validateGoTests(Context::background(), {{"../escaped_by_model_test.go", std::string(kUndefined)}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(fs::exists(escaped));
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
  const auto envFile = dir_ / "env.txt";
  fakeGo("if [ \"$1\" = vet ]; then env > '" + envFile.string() + "'; fi\nexit 0\n");
  auto got = validateGoTests(Context::background(), {{"api_test.go", "package apitest\n"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  const std::string env = test::slurp(envFile);
  ASSERT_FALSE(env.empty());
  for (const char* want : {"GOTOOLCHAIN=local\n", "GOPROXY=off\n", "GOFLAGS=-mod=mod\n", "GOWORK=off\n"}) {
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
