#pragma once
// A program in a real terminal for the end-to-end suites: tmux runs it in a
// detached session of its own server; the test reads the screen and presses
// keys as a player would. The shell around the program records its exit code.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/quote.h"
#include "support/scratch_env.h"

namespace brelvox::test {

class TmuxTerminal {
 public:
  // The sanitizer build is slow to start and to draw; this bounds hangs only.
  static constexpr std::chrono::seconds kWait{90};

  explicit TmuxTerminal(std::filesystem::path dir) : dir_(std::move(dir)), socket_((dir_ / "tmux.sock").string()) {}
  ~TmuxTerminal() {
    if (started_) tmux({"kill-server"});
  }
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  static bool available() { return look_path("tmux").has_value(); }

  // Runs argv with exactly env (each entry "NAME=value") in the working
  // directory cwd, on a cols x rows terminal; standard error goes to
  // dir/stderr unless it is to stay on the terminal.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
             int cols = 100, int rows = 40, bool stderr_to_file = true) {
    // The shell outlives an interrupt typed at the program (a handler, not
    // an ignore, which the program would inherit).
    std::string cmd = "trap : INT; cd " + shell_quote(cwd) + " && env -i";
    for (const auto& kv : env) cmd += " " + shell_quote(kv);
    for (const auto& a : argv) cmd += " " + shell_quote(a);
    if (stderr_to_file) cmd += " 2> " + shell_quote((dir_ / "stderr").string());
    cmd += "; echo $? > " + shell_quote((dir_ / "exit.tmp").string()) + "; mv " + shell_quote((dir_ / "exit.tmp").string()) +
           " " + shell_quote((dir_ / "exit").string()) + "; sleep 600";
    started_ = true;
    auto out = tmux(
        {"new-session", "-d", "-s", "e2e", "-x", std::to_string(cols), "-y", std::to_string(rows), "sh", "-c", cmd});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "e2e"}).out; }

  // Waits until the screen shows text; fails the test with the screen when not.
  bool wait_screen(const std::string& text, std::chrono::seconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = screen();
      if (last.find(text) != std::string::npos) return true;
      if (std::filesystem::exists(dir_ / "exit")) {
        last = screen();
        if (last.find(text) != std::string::npos) return true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "screen never showed \"" << text << "\":\n" << last << "\nstderr:\n" << slurp(dir_ / "stderr");
    return false;
  }

  void type(const std::string& text) { tmux({"send-keys", "-t", "e2e", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "e2e", name}); }

  // The program's exit code, once it has ended.
  std::optional<int> wait_exit(std::chrono::seconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(dir_ / "exit")) return std::stoi(slurp(dir_ / "exit"));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }
  bool exited() const { return std::filesystem::exists(dir_ / "exit"); }
  std::string stderr_text() const { return slurp(dir_ / "stderr"); }

 private:
  ProcessOutput tmux(std::vector<std::string> args) {
    ProcessSpec opts;
    // -u: UTF-8 whatever the locale, so the screen reads as the player sees it.
    opts.argv = {"tmux", "-u", "-S", socket_, "-f", "/dev/null"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto out = run_capture(Context::background(), std::move(opts));
    if (!out) {
      ProcessOutput failed;
      failed.exit_code = -1;
      return failed;
    }
    return *out;
  }

  std::filesystem::path dir_;
  std::string socket_;
  bool started_ = false;
};

}  // namespace brelvox::test
