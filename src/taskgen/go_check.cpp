#include "taskgen/go_check.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/sys_error.h"
#include "base/process.h"
#include "base/text.h"
#include "safepath/contained_files.h"
#include "safepath/safe_path.h"
#include "taskgen/taskgen_log.h"

namespace brelvox::taskgen {
namespace {

namespace fs = std::filesystem;

bool modulePart(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base == "go.mod" || base == "go.sum" || base == "go.work";
}

// The environment the tool runs model code in.
std::vector<std::string> goEnvironment() {
  std::vector<std::string> env;
  for (auto& entry : current_environ()) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name.starts_with("AI_") || name.ends_with("_API_KEY")) continue;
    env.push_back(std::move(entry));
  }
  env_set(env, "GOTOOLCHAIN", "local");
  env_set(env, "GOPROXY", "off");
  env_set(env, "GOFLAGS", "-mod=mod");
  env_set(env, "GOWORK", "off");
  return env;
}

Result<std::string> makeTempDir() {
  std::error_code ec;
  auto root = fs::temp_directory_path(ec);
  if (ec) root = "/tmp";
  std::string pattern = (root / "testgen-validate-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(sys_error("mkdtemp", pattern, errno));
  return pattern;
}

struct TempDir {
  std::string path;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Status writeUnder(const std::string& root, const std::string& name, const std::string& text) {
  auto joined = safepath::Safe(root, name);
  if (!joined) return fail(joined.error());
  auto rel = fs::path(*joined).lexically_relative(root);
  BRELVOX_TRY(safepath::MakeDirsUnder(root, rel.parent_path(), 0755));
  return safepath::WriteFileNoFollow(*joined, text, 0644);
}

}  // namespace

Result<std::string> validateGoTests(const Context& ctx, const std::map<std::string, std::string>& files) {
  for (const auto& [name, text] : files) {
    if (modulePart(name)) {
      return fmt::format("{}: generated tests must not include go.mod, go.sum or go.work; the module is made "
                         "by the check",
                         name);
    }
  }
  auto dir = makeTempDir();
  if (!dir) {
    log().warn("failed to create temp dir for test validation", {{"error", dir.error()}});
    return std::string();
  }
  TempDir cleanup{*dir};
  for (const auto& [name, text] : files) {
    if (auto st = writeUnder(*dir, name, text); !st) {
      log().warn("failed to write test file for validation", {{"error", st.error()}});
      return std::string();
    }
  }

  auto goPath = look_path("go");
  const auto env = goEnvironment();
  auto run = [&](std::vector<std::string> args) -> Result<ProcessOutput> {
    if (!goPath) return fail(goPath.error());
    args.insert(args.begin(), *goPath);
    ProcessSpec process{.argv = std::move(args), .env = env, .dir = *dir, .out = Stdio::pipe(), .err = Stdio::to_stdout()};
    return run_capture(ctx, std::move(process));
  };

  auto init = run({"mod", "init", "apitest"});
  if (auto err = ctx.err()) return fail(*err);
  if (!init || init->exit_code != 0) {
    log().debug("go mod init failed during validation",
                {{"error", init ? errorf("exit status {}", init->exit_code) : init.error()}});
    return std::string();
  }
  // Its outcome shows in go vet: a module it could not resolve fails there.
  (void)run({"mod", "tidy"});
  if (auto err = ctx.err()) return fail(*err);
  auto vet = run({"vet", "./..."});
  if (auto err = ctx.err()) return fail(*err);
  if (!vet || vet->exit_code == 0) return std::string();
  return vet->out.substr(0, kGoComplaintBytes);
}

}  // namespace brelvox::taskgen
