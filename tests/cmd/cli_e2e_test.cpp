// The command tree of the real binary: arguments, .env loading, commands not
// built yet, shell completion, and self-update against a local release server.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "buildinfo/build_info.h"
#include "captured_run.h"
#include "support/local_http_server.h"
#include "support/release_signing.h"
#include "support/scratch_env.h"
#include "support/build_paths.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;

using test::sha256_hex;
using test::slurp;

std::string file_digest(const fs::path& p) {
  // The test binary is large; digest it in pieces.
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, d, &n);
  EVP_MD_CTX_free(md);
  return std::string(reinterpret_cast<char*>(d), n);
}

class CliE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not TMPDIR: another suite in this process may point it somewhere gone.
    dir_ = test::test_dir_path(fs::path("/tmp"), "brelvox-cli-e2e");
    fs::create_directories(dir_ / "home");
    env_ = current_environ();
    env_set(env_, "HOME", (dir_ / "home").string());
    env_set(env_, "TMPDIR", dir_.string());
    for (const char* n : {"SERVER_URL", "BRELVOX_PROFILE", "BRELVOX_CONFIG_DIR", "BRELVOX_RELEASE_PUBLIC_KEY",
                          "DEV_MODE", "BRELVOX_RUN_METADATA"}) {
      env_unset(env_, n);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  ProcessOutput run_binary(const std::string& binary, std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    return test::captured_run(std::move(args), env_, dir_);
  }
  ProcessOutput run(std::vector<std::string> args) { return run_binary(brelvox::test::binary_path(), std::move(args)); }

  // Runs a shell script with the given interpreter.
  ProcessOutput shell(const std::string& interpreter, const std::string& script) {
    return test::captured_run({interpreter, "-c", script}, env_, dir_);
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(CliE2E, ArgumentsAndCommandsNotBuiltYet) {
  auto out = run({"wss://a.example/ws/1", "wss://b.example/ws/2"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "accepts at most 1 arg(s), received 2\n");
  EXPECT_EQ(out.out, "");

  out = run({"challenge"});  // a group alone shows its help
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.out.find("pull"), std::string::npos);

  out = run({"help", "self-update"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.out.find("--timeout"), std::string::npos) << out.out;
  out = run({"--help"});
  EXPECT_EQ(out.exit_code, 0);
  for (const char* name : {"agent-check", "agent-anticheat", "agent-generate", "agent-review", "challenge",
                           "self-update", "version", "completion", "--no-bell", "--run-metadata"}) {
    EXPECT_NE(out.out.find(name), std::string::npos) << name;
  }
  out = run({"--version"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "brelvox " + std::string(buildinfo::Version) + "\n");
  out = run({"version"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "brelvox " + std::string(buildinfo::Version) + "\ncommit: " + std::string(buildinfo::Commit) +
                         "\nbuilt: " + std::string(buildinfo::Build) + "\n");

  // A bare help is the program's own; an unknown flag is one line and 1.
  out = run({"help"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out.rfind("brelvox connects to a master server", 0), 0u) << out.out;
  EXPECT_NE(out.out.find("Usage: brelvox [OPTIONS] [master-url"), std::string::npos) << out.out;
  // One usage line.
  std::size_t usages = 0;
  for (auto at = out.out.find("Usage:"); at != std::string::npos; at = out.out.find("Usage:", at + 1)) ++usages;
  EXPECT_EQ(usages, 1u) << out.out;
  out = run({"help", "version"});
  EXPECT_NE(out.out.find("Usage: brelvox version"), std::string::npos) << out.out;
  out = run({"help", "nope"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "unknown command \"nope\" for \"brelvox\"; run \"brelvox --help\" for the commands\n");
  EXPECT_EQ(out.out, "");
  out = run({"--no-such-flag"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
  EXPECT_EQ(out.out, "");
}

// The sub-commands a help text lists, by name.
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  auto at = help.find("\nSubcommands:\n");
  if (at == std::string::npos) return names;
  std::istringstream lines(help.substr(at + 14));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    // A name starts two columns in; a wrapped description much further.
    if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

TEST_F(CliE2E, EveryCommandsHelpFitsEightyColumns) {
  std::vector<std::vector<std::string>> todo = {{}};
  std::size_t seen = 0;
  while (!todo.empty()) {
    const std::vector<std::string> path = todo.back();
    todo.pop_back();
    std::vector<std::string> args = {"help"};
    args.insert(args.end(), path.begin(), path.end());
    std::string name = "brelvox";
    for (const auto& p : path) name += " " + p;
    SCOPED_TRACE(name);
    auto out = run(args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("Usage: " + name), std::string::npos) << out.out;
    EXPECT_TRUE(out.out.ends_with("\n")) << out.out;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(display_width(line), 80u) << line;
    }
    ASSERT_LT(++seen, 100u) << "the command tree does not end";
    for (const auto& sub : listedCommands(out.out)) {
      if (sub == "help") continue;  // "help help" is the program's own help
      auto next = path;
      next.push_back(sub);
      todo.push_back(std::move(next));
    }
  }
  // The root, its commands (agent-check's argument is required to run it,
  // not to show its help) and the challenge group's.
  EXPECT_GE(seen, 14u);
}

TEST_F(CliE2E, StartupFailuresOfTheInteractiveSession) {
  std::ofstream(dir_ / "meta.json") << "{\"schema_version\": 1, \"unknown\": true}";
  auto out = run({"--run-metadata", (dir_ / "meta.json").string()});
  EXPECT_EQ(out.exit_code, 1);
  // The agent registry may have said something on standard error first.
  EXPECT_NE(out.err.find("invalid run metadata configuration: decode run metadata file: "), std::string::npos)
      << out.err;

  // In development mode the log opens in the workspace; a directory in its
  // place stops the start.
  fs::create_directories(dir_ / "ws" / ".brelvox.log");
  env_set(env_, "DEV_MODE", "TRUE");
  out = run({"--dir", "ws"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("failed to open log file " + (dir_ / "ws" / ".brelvox.log").string() + ": "),
            std::string::npos)
      << out.err;

  // Without a terminal the interface cannot start: said at once.
  env_unset(env_, "DEV_MODE");
  out = run({"--dir", "ws2"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_NE(out.err.find("brelvox needs a terminal: "), std::string::npos) << out.err;

  std::ofstream(dir_ / "file") << "x";
  out = run({"--dir", "file/ws"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("failed to create workspace: "), std::string::npos) << out.err;
}

TEST_F(CliE2E, DotEnvCannotChooseWhereSecretsOrDownloadsGo) {
  // self-update names its server source only through what it reaches: a
  // release server that records requests tells which URL won.
  test::LocalHttpServer from_file([](const test::ReceivedRequest&) { return test::Reply::text(404, "no"); });
  test::LocalHttpServer from_env([](const test::ReceivedRequest&) { return test::Reply::text(404, "no"); });
  std::ofstream(dir_ / ".env") << "# servers\nexport SERVER_URL=\"" << from_file.url() << "\"  # quoted\n"
                               << "BRELVOX_BELL=off\nhttps_proxy=http://127.0.0.1:9\n";

  auto out = run({"self-update"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(from_file.request_count(), 0u) << out.err;
  EXPECT_NE(out.err.find(".env: loaded BRELVOX_BELL; ignored SERVER_URL, https_proxy ("), std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("server URL is required"), std::string::npos) << out.err;

  // The environment wins and is not named; the rest of the line stays.
  env_set(env_, "SERVER_URL", from_env.url());
  out = run({"self-update"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(from_env.request_count(), 1u);
  EXPECT_EQ(from_file.request_count(), 0u);

  // A file that does not parse loads nothing and says nothing.
  env_unset(env_, "SERVER_URL");
  std::ofstream(dir_ / ".env") << "BRELVOX_BELL=off\nnot an assignment\n";
  out = run({"self-update"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "server URL is required (pass --server, set SERVER_URL, or log in first)\n");
}

TEST_F(CliE2E, BashCompletionOffersCommandsAndFlagsByPosition) {
  auto script = run({"completion", "bash"});
  ASSERT_EQ(script.exit_code, 0);
  std::ofstream(dir_ / "c.bash") << script.out;
  auto complete = [&](const std::string& words, int cword) {
    return shell("bash", "source ./c.bash; COMP_WORDS=(" + words + "); COMP_CWORD=" + std::to_string(cword) +
                             "; _brelvox_completion; echo \"${COMPREPLY[*]}\"")
        .out;
  };
  EXPECT_EQ(complete("brelvox cha", 1), "challenge\n");
  EXPECT_EQ(complete("brelvox challenge ''", 2), "pull proxy submit status --help -h --server --profile\n");
  EXPECT_EQ(complete("brelvox challenge status --", 3),
            "--help --watch --poll --timeout --format --server --profile\n");
  EXPECT_EQ(complete("brelvox self-update --ti", 2), "--timeout\n");
  EXPECT_EQ(complete("brelvox agent-anticheat --w", 2), "--watch\n");
  EXPECT_EQ(complete("brelvox --no", 1), "--no-bell\n");
  EXPECT_EQ(complete("brelvox completion p", 2), "powershell\n");
  EXPECT_EQ(complete("brelvox help self", 2), "self-update\n");
  EXPECT_EQ(complete("brelvox help he", 2), "\n");
  // After a flag that takes a value, files are the shell's business.
  EXPECT_EQ(complete("brelvox --dir ''", 2), "\n");
}

TEST_F(CliE2E, FishAndZshScriptsLoadAndComplete) {
  for (const char* sh : {"zsh", "fish", "powershell"}) {
    auto out = run({"completion", sh});
    ASSERT_EQ(out.exit_code, 0) << sh;
    std::ofstream(dir_ / (std::string("c.") + sh)) << out.out;
    EXPECT_NE(out.out.find("self-update"), std::string::npos) << sh;
    EXPECT_NE(out.out.find("Update brelvox from the configured server"), std::string::npos) << sh;
  }
  if (look_path("fish")) {
    auto out = shell("fish", "source ./c.fish; complete -C 'brelvox challenge p'");
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("pull\tDownload and verify an immutable challenge task"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("proxy\t"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("agent-check"), std::string::npos) << out.out;
    out = shell("fish", "source ./c.fish; complete -C 'brelvox self-update --t'");
    EXPECT_NE(out.out.find("--timeout\tmaximum time allowed for downloading the update"), std::string::npos)
        << out.out;
  }
  if (look_path("zsh")) {
    auto out = shell("zsh", "zsh -n ./c.zsh && autoload -U compinit && compinit -u -D && source ./c.zsh && "
                            "whence -w _brelvox");
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find("_brelvox: function"), std::string::npos) << out.out;
  }
  auto ps = slurp(dir_ / "c.powershell");
  EXPECT_NE(ps.find("Register-ArgumentCompleter -Native -CommandName 'brelvox'"), std::string::npos);
  EXPECT_NE(ps.find("'brelvox challenge' = @(@('pull', 'Download and verify an immutable challenge task')"),
            std::string::npos)
      << ps;
}

// ---------------------------------------------------------------------------
// self-update of a copy of the binary

constexpr const char* kRelease = "brelvox-linux-amd64";

using test::SigningKey;

class SelfUpdateE2E : public CliE2E {
 protected:
  void SetUp() override {
    CliE2E::SetUp();
    fs::create_directories(dir_ / "bin");
    exe_ = dir_ / "bin" / "brelvox";
    // A second name for the built binary: the update replaces the name, never
    // the built file itself.
    std::error_code ec;
    fs::create_hard_link(brelvox::test::binary_path(), exe_, ec);
    if (ec) fs::copy_file(brelvox::test::binary_path(), exe_);
    before_ = file_digest(exe_);
    server_ = std::make_unique<test::LocalHttpServer>([this](const test::ReceivedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = routes_.find(r.target);
      return it == routes_.end() ? test::Reply::text(404, "not found") : it->second;
    });
  }

  void publish(const std::string& body, const std::string& digest_of, const std::string& signature = "") {
    std::lock_guard lock(mu_);
    routes_.clear();
    routes_[std::string("/download/") + kRelease] = test::Reply::text(200, body, "application/octet-stream");
    routes_[std::string("/download/") + kRelease + ".sha256"] = test::Reply::text(200, sha256_hex(digest_of) + "\n");
    if (!signature.empty()) routes_[std::string("/download/") + kRelease + ".sig"] = test::Reply::text(200, signature);
  }

  ProcessOutput update(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"self-update", "--server", server_->url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_binary(exe_.string(), args);
  }

  void expect_unchanged() { EXPECT_EQ(file_digest(exe_), before_); }

  fs::path exe_;
  std::string before_;
  std::mutex mu_;
  std::map<std::string, test::Reply> routes_;
  std::unique_ptr<test::LocalHttpServer> server_;
};

TEST_F(SelfUpdateE2E, AVerifiedReleaseReplacesTheExecutable) {
  const std::string release = "#!/bin/sh\necho updated brelvox\n";
  publish(release, release);
  auto out = update();
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("\rDownloading brelvox-linux-amd64: "), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Updated brelvox using brelvox-linux-amd64 (" + std::to_string(release.size()) + " bytes) at " + exe_.string() +
                         ".\nRestart brelvox to run the new version.\n"),
            std::string::npos)
      << out.out;
  auto again = run_binary(exe_.string(), {});
  EXPECT_EQ(again.out, "updated brelvox\n");
  EXPECT_TRUE(fs::exists(brelvox::test::binary_path()));
  // Nothing left behind next to the executable or in the temporary directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), {}), 1);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().rfind("brelvox-self-update-", 0), std::string::npos) << e.path();
  }
}

TEST_F(SelfUpdateE2E, ARefusedReleaseLeavesTheExecutableUnchanged) {
  const std::string release = "#!/bin/sh\necho tampered\n";
  SigningKey release_key, other_key;
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> extra;
    std::string key;
    std::string error;
  };
  const std::string f = kRelease;
  std::vector<Case> cases = {
      {"wrong digest", [&] { publish(release, "something else"); }, {}, "",
       "verify " + f + ": SHA-256 digest mismatch"},
      {"bad signature", [&] { publish(release, release, other_key.sign(release)); }, {}, release_key.public_raw_b64(),
       "verify " + f + ": signature does not match the release public key\n"},
      {"empty download", [&] { publish("", ""); }, {}, "", "download " + f + " returned an empty binary\n"},
      {"missing release", [&] { std::lock_guard lock(mu_); routes_.clear(); }, {}, "",
       "download " + f + " failed (HTTP 404)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    if (c.key.empty()) {
      env_unset(env_, "BRELVOX_RELEASE_PUBLIC_KEY");
    } else {
      env_set(env_, "BRELVOX_RELEASE_PUBLIC_KEY", c.key);
    }
    auto out = update(c.extra);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err.rfind(c.error, 0), 0u) << out.err;
    expect_unchanged();
  }
  // A good signature with the key passes.
  env_set(env_, "BRELVOX_RELEASE_PUBLIC_KEY", release_key.public_raw_b64());
  publish(release, release, release_key.sign(release));
  auto out = update();
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(slurp(exe_), release);
}

TEST_F(SelfUpdateE2E, AnOversizedDownloadIsRefusedBeforeItsBody) {
  // Declared larger than the 256 MiB limit: refused on the headers.
  test::Reply huge;
  huge.headers = {{"Content-Length", "268435457"}};
  huge.body = "x";
  huge.close = true;
  {
    std::lock_guard lock(mu_);
    routes_[std::string("/download/") + kRelease] = huge;
  }
  auto out = update();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, std::string("download ") + kRelease + " exceeds 268435456 bytes\n");
  expect_unchanged();

  out = update({"--timeout", "soon"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "invalid argument \"soon\" for \"--timeout\" flag: time: invalid duration \"soon\"\n");
}

}  // namespace
}  // namespace brelvox
