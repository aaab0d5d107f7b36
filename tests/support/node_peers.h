#pragma once
// The Node packages pinned in tests/peers (provider SDKs, ajv), installed once
// per test executable's directory with `npm ci --ignore-scripts` under a file
// lock, so that parallel test processes share one install.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "support/build_paths.h"

namespace brelvox::test {

inline const std::string kPeerSources = std::string(brelvox::test::source_dir()) + "/tests/peers";

inline std::string read_peer_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whole, by rename: other test processes may read the same files.
inline void write_peer_file(const std::string& path, const std::string& data) {
  const std::string tmp = path + "." + std::to_string(::getpid());
  std::ofstream(tmp, std::ios::binary) << data;
  std::filesystem::rename(tmp, path);
}

// "<directory of this test executable>/peers".
inline std::string peers_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::current_path() : exe.parent_path()).string() + "/peers";
}

inline Result<ProcessOutput> run_peer(std::vector<std::string> argv, std::chrono::seconds limit) {
  auto [ctx, cancel] = with_timeout(Context::background(), limit);
  auto out = run_capture(ctx, ProcessSpec{.argv = std::move(argv), .err = Stdio::pipe()});
  cancel();
  return out;
}

inline Status install_node_peers(const std::string& dir) {
  std::filesystem::create_directories(dir);
  int lock = ::open((dir + "/.install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) ::close(lock);
    return failf("cannot lock {}", dir);
  }
  const std::string manifest = read_peer_file(kPeerSources + "/package.json");
  const std::string lockfile = read_peer_file(kPeerSources + "/package-lock.json");
  const std::string stamp = manifest + "\n--\n" + lockfile;
  Status st{};
  if (!std::filesystem::exists(dir + "/node_modules") || read_peer_file(dir + "/.installed") != stamp) {
    write_peer_file(dir + "/package.json", manifest);
    write_peer_file(dir + "/package-lock.json", lockfile);
    auto r = run_peer(
        {"npm", "ci", "--prefix", dir, "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel", "error"},
        std::chrono::seconds(600));
    if (!r) {
      st = fail(r.error());
    } else if (r->exit_code != 0) {
      st = failf("npm ci exited {}: {}", r->exit_code, r->err);
    } else {
      write_peer_file(dir + "/.installed", stamp);
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return st;
}

}  // namespace brelvox::test
