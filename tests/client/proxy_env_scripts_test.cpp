#include "client/proxy_env_scripts.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "agentmanifest/layer.h"
#include "agentmanifest/registry.h"
#include "client/credentials.h"
#include "support/scratch_env.h"

namespace brelvox::client {
namespace {

namespace fs = std::filesystem;

using test::slurp;

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A scratch directory used as TMPDIR and HOME, with BRELVOX_PROFILE cleared;
// the variables are put back afterwards.
class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.save({"TMPDIR", "HOME", "BRELVOX_PROFILE"});
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-scripts");
    fs::create_directories(dir_ / "home");
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("BRELVOX_PROFILE");
  }
  void TearDown() override {
    saved_.restore();
    fs::remove_all(dir_);
  }
  test::SavedEnvironment saved_;
  fs::path dir_;
};

const ProxyEnvironment kPlain{"127.0.0.1:50123", "", "", "", ""};

TEST(ProxyEnvScriptContent, BuiltinRegistryBatIsGolden) {
  const std::string want =
      "@echo off\r\n"
      "REM brelvox proxy environment \u2014 run this in cmd.exe\r\n"
      "set HTTPS_PROXY=http://127.0.0.1:50123\r\n"
      "set HTTP_PROXY=http://127.0.0.1:50123\r\n"
      "set https_proxy=http://127.0.0.1:50123\r\n"
      "set http_proxy=http://127.0.0.1:50123\r\n"
      "set ALL_PROXY=http://127.0.0.1:50123\r\n"
      "set all_proxy=http://127.0.0.1:50123\r\n"
      "set GRPC_PROXY=http://127.0.0.1:50123\r\n"
      "set grpc_proxy=http://127.0.0.1:50123\r\n"
      "set NO_PROXY=localhost,127.0.0.1,::1\r\n"
      "set no_proxy=localhost,127.0.0.1,::1\r\n"
      "set no_grpc_proxy=localhost,127.0.0.1,::1\r\n"
      "set OPENAI_BASE_URL=http://127.0.0.1:50123/v1\r\n"
      "set BRELVOX_ZIDOVUVA_BASE_URL=http://127.0.0.1:50123/v1\r\n"
      "set CODE_ASSIST_ENDPOINT=http://127.0.0.1:50123\r\n"
      "set ANTIGRAVITY_ENDPOINT=http://127.0.0.1:50123\r\n"
      "set ANTIGRAVITY_API_ENDPOINT=http://127.0.0.1:50123\r\n"
      "set CLOUD_CODE_URL=http://127.0.0.1:50123\r\n";
  EXPECT_EQ(envFileContentBat(agentmanifest::Default(), kPlain), want);
}

TEST(ProxyEnvScriptContent, BuiltinRegistryPS1WithCAAndBridgeIsGolden) {
  const ProxyEnvironment env{"127.0.0.1:50123", "/tmp/ca-bundle.pem", "/tmp/ca.pem",
                             "http://127.0.0.1:50123/.brelvox/events/v1", "tok_EN-1"};
  const std::string want =
      "# brelvox proxy environment \u2014 run: . /tmp/brelvox-env.ps1\n"
      "$env:HTTPS_PROXY = 'http://127.0.0.1:50123'\n"
      "$env:HTTP_PROXY = 'http://127.0.0.1:50123'\n"
      "$env:https_proxy = 'http://127.0.0.1:50123'\n"
      "$env:http_proxy = 'http://127.0.0.1:50123'\n"
      "$env:ALL_PROXY = 'http://127.0.0.1:50123'\n"
      "$env:all_proxy = 'http://127.0.0.1:50123'\n"
      "$env:GRPC_PROXY = 'http://127.0.0.1:50123'\n"
      "$env:grpc_proxy = 'http://127.0.0.1:50123'\n"
      "$env:NO_PROXY = 'localhost,127.0.0.1,::1'\n"
      "$env:no_proxy = 'localhost,127.0.0.1,::1'\n"
      "$env:no_grpc_proxy = 'localhost,127.0.0.1,::1'\n"
      "$env:SSL_CERT_FILE = '/tmp/ca-bundle.pem'\n"
      "$env:GRPC_DEFAULT_SSL_ROOTS_FILE_PATH = '/tmp/ca-bundle.pem'\n"
      "$env:REQUESTS_CA_BUNDLE = '/tmp/ca-bundle.pem'\n"
      "$env:CURL_CA_BUNDLE = '/tmp/ca-bundle.pem'\n"
      "$env:NODE_EXTRA_CA_CERTS = '/tmp/ca.pem'\n"
      "$env:BRELVOX_EVENT_URL = 'http://127.0.0.1:50123/.brelvox/events/v1'\n"
      "$env:BRELVOX_EVENT_TOKEN = 'tok_EN-1'\n"
      "$env:OPENAI_BASE_URL = 'http://127.0.0.1:50123/v1'\n"
      "$env:BRELVOX_ZIDOVUVA_BASE_URL = 'http://127.0.0.1:50123/v1'\n"
      "$env:CODE_ASSIST_ENDPOINT = 'http://127.0.0.1:50123'\n"
      "$env:ANTIGRAVITY_ENDPOINT = 'http://127.0.0.1:50123'\n"
      "$env:ANTIGRAVITY_API_ENDPOINT = 'http://127.0.0.1:50123'\n"
      "$env:CLOUD_CODE_URL = 'http://127.0.0.1:50123'\n";
  EXPECT_EQ(envFileContentPS1(agentmanifest::Default(), env, "/tmp/brelvox-env.ps1"), want);
}

TEST(ProxyEnvScriptContent, LocalRouteClearsTheLoopbackExclusion) {
  agentmanifest::Manifest local;
  local.Name = "ollama-chat";
  local.Format = "chat";
  local.Hosts = {"localhost"};
  local.LocalProxyPorts = {11434};
  local.BaseURLEnv = {"OLLAMA_HOST"};
  agentmanifest::Layer layer{.Source = "local", .Agents = {local}};
  auto registry = agentmanifest::Merge({agentmanifest::BuiltinLayer(), layer});

  const std::string bat = envFileContentBat(registry, kPlain);
  EXPECT_NE(bat.find("\r\nset NO_PROXY=\r\nset no_proxy=\r\nset no_grpc_proxy=\r\n"), std::string::npos) << bat;
  EXPECT_TRUE(bat.ends_with("set OLLAMA_HOST=http://127.0.0.1:50123\r\n")) << bat;

  const std::string ps1 = envFileContentPS1(registry, kPlain, "/x.ps1");
  EXPECT_NE(ps1.find("\n$env:NO_PROXY = ''\n$env:no_proxy = ''\n$env:no_grpc_proxy = ''\n"), std::string::npos) << ps1;
}

TEST(ProxyEnvScriptContent, OptionalLinesFollowTheirInputs) {
  struct Case {
    ProxyEnvironment env;
    bool ssl, node, bridge;
  };
  const Case cases[] = {
      {{"a:1", "", "", "http://127.0.0.1:1/e", ""}, false, false, false},  // URL without token
      {{"a:1", "", "", "", "tok"}, false, false, false},                   // token without URL
      {{"a:1", "/b.pem", "", "", ""}, true, false, false},
      {{"a:1", "", "/x.pem", "", ""}, false, true, false},
      {{"a:1", "/b.pem", "/x.pem", "http://127.0.0.1:1/e", "tok"}, true, true, true},
  };
  for (const auto& c : cases) {
    const std::string bat = envFileContentBat(agentmanifest::Default(), c.env);
    EXPECT_EQ(bat.find("set SSL_CERT_FILE=") != std::string::npos, c.ssl) << bat;
    EXPECT_EQ(bat.find("set CURL_CA_BUNDLE=") != std::string::npos, c.ssl) << bat;
    EXPECT_EQ(bat.find("set NODE_EXTRA_CA_CERTS=") != std::string::npos, c.node) << bat;
    EXPECT_EQ(bat.find("set BRELVOX_EVENT_URL=") != std::string::npos, c.bridge) << bat;
    EXPECT_EQ(bat.find("set BRELVOX_EVENT_TOKEN=") != std::string::npos, c.bridge) << bat;
  }
}

TEST_F(ScriptsTest, ProfileNamesThePlaces) {
  EXPECT_EQ(EnvFilePath(), (dir_ / "brelvox-env.bat").string());
  EXPECT_EQ(EnvFilePS1Path(), (dir_ / "brelvox-env.ps1").string());
  EXPECT_EQ(mitmCADir(), (dir_ / "home/.brelvox/mitm-ca").string());

  setenv("BRELVOX_PROFILE", "team-1", 1);
  EXPECT_EQ(Profile(), "team-1");
  EXPECT_EQ(EnvFilePath(), (dir_ / "brelvox-env-team-1.bat").string());
  EXPECT_EQ(EnvFilePS1Path(), (dir_ / "brelvox-env-team-1.ps1").string());
  EXPECT_EQ(mitmCADir(), (dir_ / "home/.brelvox/mitm-ca-team-1").string());
  // The PowerShell script names its own path, so profiles differ there too.
  EXPECT_TRUE(envFileContentPS1(kPlain).starts_with("# brelvox proxy environment \u2014 run: . " +
                                                    (dir_ / "brelvox-env-team-1.ps1").string() + "\n"));

  for (const char* bad : {"a b", "../x", "a/b", ""}) {
    setenv("BRELVOX_PROFILE", bad, 1);
    EXPECT_EQ(Profile(), "") << bad;
    EXPECT_EQ(EnvFilePath(), (dir_ / "brelvox-env.bat").string()) << bad;
  }

  setenv("HOME", "", 1);
  EXPECT_EQ(mitmCADir(), "");
  unsetenv("HOME");
  EXPECT_EQ(mitmCADir(), "");
}

TEST_F(ScriptsTest, WriteEnvFileWritesBothScriptsPrivately) {
  const std::string bat = writeEnvFile("127.0.0.1:50123", "", "", "", "");
  ASSERT_EQ(bat, EnvFilePath());
  EXPECT_EQ(slurp(bat), envFileContentBat(kPlain));
  EXPECT_EQ(slurp(EnvFilePS1Path()), envFileContentPS1(kPlain));
  for (const auto& p : {bat, EnvFilePS1Path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p;
  }

  // An existing script is replaced whole, and no temporary file is left.
  writeEnvFile("127.0.0.1:9", "", "", "", "");
  EXPECT_NE(slurp(bat).find("set HTTP_PROXY=http://127.0.0.1:9\r\n"), std::string::npos);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3);  // home, .bat, .ps1
}

TEST_F(ScriptsTest, WriteRefusesATargetThatIsNotOurRegularFile) {
  // A symlink planted at the script's name must not redirect the write.
  const fs::path victim = dir_ / "victim.txt";
  spit(victim, "keep me");
  fs::create_symlink(victim, EnvFilePath());
  fs::create_directory(EnvFilePS1Path());

  const std::string bat = writeEnvFile("127.0.0.1:50123", "", "", "", "");
  EXPECT_EQ(bat, EnvFilePath());
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(EnvFilePath()));
  EXPECT_TRUE(fs::is_directory(EnvFilePS1Path()));

  auto st = writePrivateFile(EnvFilePath(), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("not a regular file owned by the current user"), std::string::npos);
}

TEST_F(ScriptsTest, ReadBackAcceptsOnlyOurPrivateRegularFile) {
  const fs::path p = dir_ / "s.bat";
  EXPECT_EQ(readOwnedEnvScript(p.string()).kind, ScriptReadError::kNotFound);

  ASSERT_TRUE(writePrivateFile(p.string(), "set A=1\r\n"));
  auto ok = readOwnedEnvScript(p.string());
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.data, "set A=1\r\n");

  ::chmod(p.c_str(), 0620);
  EXPECT_EQ(readOwnedEnvScript(p.string()).kind, ScriptReadError::kRefused);
  ::chmod(p.c_str(), 0602);
  EXPECT_EQ(readOwnedEnvScript(p.string()).kind, ScriptReadError::kRefused);
  ::chmod(p.c_str(), 0644);
  EXPECT_TRUE(readOwnedEnvScript(p.string()).ok());

  const fs::path link = dir_ / "link.bat";
  fs::create_symlink(p, link);
  EXPECT_EQ(readOwnedEnvScript(link.string()).kind, ScriptReadError::kRefused);

  const fs::path fifo = dir_ / "fifo.bat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readOwnedEnvScript(fifo.string()).kind, ScriptReadError::kRefused);  // and does not block
}

TEST(ProxyEnvScriptRead, EntriesFollowTheReadingRule) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Entries want;
  };
  const Case cases[] = {
      {"set NO_PROXY=\r\n", {{"NO_PROXY", ""}}},
      {"set A=b=c\r\n", {{"A", "b=c"}}},
      {"  set  X=1\n", {{" X", "1"}}},  // only "set " goes after trimming
      {"SET A=1\nSet B=2\n", {}},
      {"set =1\nset NOEQ\nset\n", {}},
      {"export E=1\nset S=2\n", {{"E", "1"}, {"S", "2"}}},
      {"@echo off\r\nREM x\r\n\r\nset A=1\r\nset A=2", {{"A", "1"}, {"A", "2"}}},
      {"set V= spaced \r\r\n", {{"V", " spaced"}}},  // one CR dropped, the rest trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(readEnvScriptEntries(c.text), c.want) << c.text;

  // A script read back gives what was written.
  auto entries = readEnvScriptEntries(envFileContentBat(
      agentmanifest::Default(), {"127.0.0.1:7", "/b.pem", "", "http://127.0.0.1:7/.brelvox/events/v1", "t"}));
  ASSERT_GE(entries.size(), 13u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"HTTPS_PROXY", "http://127.0.0.1:7"}));
  EXPECT_EQ(entries[10], (std::pair<std::string, std::string>{"no_grpc_proxy", "localhost,127.0.0.1,::1"}));
}

}  // namespace
}  // namespace brelvox::client
