#pragma once
// The official provider SDKs (Node) as independent clients of the proxy.
//
// The packages pinned in tests/peers/package-lock.json are installed once
// per build directory (next to the test executable, never in the source
// tree) with `npm ci --ignore-scripts`, under a file lock so that parallel
// test processes share one install. Tests skip only when `node` is absent;
// a failed install fails them.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/test_util.h"
#include "support/build_paths.h"

namespace brelvox::proxy::testing {

class PeerClients {
 public:
  struct Outcome {
    bool ok = false;
    std::string output;  // the script's standard output
    std::string error;   // why it failed, with its standard error
  };

  // Whether `node` is on the search path: without it the tests are skipped.
  bool HaveNode() const { return HaveProgram("node"); }
  static std::string SkipReason() { return "node is not installed: the provider SDK peer tests are skipped"; }

  // Installs the pinned SDKs unless this build directory has them already.
  bool Install() {
    namespace fs = std::filesystem;
    if (!HaveProgram("npm")) {
      error_ = "npm is not installed (node is): cannot install the pinned SDKs";
      return false;
    }
    std::error_code ec;
    fs::create_directories(dir_, ec);
    int lock = ::open((dir_ + "/.install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
      error_ = "cannot lock " + dir_;
      if (lock >= 0) ::close(lock);
      return false;
    }
    const std::string manifest = ReadFile(src_ + "/package.json");
    const std::string lockfile = ReadFile(src_ + "/package-lock.json");
    const std::string stamp = manifest + "\n--\n" + lockfile;
    bool ok = true;
    if (!fs::exists(dir_ + "/node_modules") || !fs::exists(dir_ + "/.installed") ||
        ReadFile(dir_ + "/.installed") != stamp) {
      WriteFile(dir_ + "/package.json", manifest);
      WriteFile(dir_ + "/package-lock.json", lockfile);
      auto r = RunCommand({"npm", "ci", "--prefix", dir_, "--ignore-scripts", "--no-audit", "--no-fund",
                           "--loglevel", "error"},
                          "", 600);
      ok = r.exit_code == 0;
      if (ok) {
        WriteFile(dir_ + "/.installed", stamp);
      } else {
        error_ = "npm ci failed (exit " + std::to_string(r.exit_code) + "): " + r.errors;
      }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ok;
  }
  const std::string& InstallError() const { return error_; }

  // Runs tests/peers/<script> with node: arguments base URL, mode and the
  // extra ones; ca_file, when given, is trusted in addition to the system's
  // roots.
  Outcome Run(const std::string& script, const std::string& base_url, const std::string& mode,
              const std::string& ca_file, const std::vector<std::string>& extra_args = {}) const {
    // The scripts must sit next to node_modules for their imports to resolve.
    // Other test processes may be running the same files: each copy lands
    // whole, by rename.
    for (const std::string& name : {script, std::string("recording_fetch.mjs")}) {
      const std::string tmp = dir_ + "/." + name + "." + std::to_string(::getpid());
      WriteFile(tmp, ReadFile(src_ + "/" + name));
      std::filesystem::rename(tmp, dir_ + "/" + name);
    }
    // Through env(1), so that the variable replaces any the environment
    // already has (a second copy appended to the environment would lose).
    std::vector<std::string> argv = {"env", "NODE_NO_WARNINGS=1"};
    if (!ca_file.empty()) argv.push_back("NODE_EXTRA_CA_CERTS=" + ca_file);
    for (std::string a : {std::string("node"), dir_ + "/" + script, base_url, mode}) argv.push_back(a);
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto r = RunCommand(argv, "", 120);
    Outcome out;
    out.ok = r.exit_code == 0;
    out.output = r.output;
    if (!out.ok) out.error = "node " + script + " " + mode + " exited " + std::to_string(r.exit_code) + ": " + r.errors;
    return out;
  }

  // The script's JSON output with CR LF in every text turned into LF: the
  // proxy relays event streams with LF line ends.
  static std::string NormalizeLineEnds(const std::string& output) {
    auto doc = nlohmann::ordered_json::parse(output, nullptr, false);
    if (doc.is_discarded()) return output;
    normalize(doc);
    return doc.dump();
  }

 private:
  static void normalize(nlohmann::ordered_json& v) {
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      std::string out;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
      }
      v = out;
    } else if (v.is_structured()) {
      for (auto& e : v) normalize(e);
    }
  }

  static std::string exe_dir() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path().string() : p.parent_path().string();
  }

  std::string src_ = std::string(brelvox::test::source_dir()) + "/tests/peers";
  std::string dir_ = exe_dir() + "/peers";
  std::string error_;
};

}  // namespace brelvox::proxy::testing
