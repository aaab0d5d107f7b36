// The whole program in a real terminal: brelvox runs inside tmux against the
// demo match of a fake master, and the test reads the screen and presses keys
// as a player would.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/context.h"
#include "base/process.h"
#include "base/time.h"
#include "client/credentials.h"
#include "client/env_launcher.h"
#include "support/fake_master.h"
#include "support/scratch_env.h"
#include "tools/demo_master.h"
#include "support/build_paths.h"
#include "support/tool_skip.h"

namespace brelvox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sanitizer build is slow to start and to draw; these bound hangs only.
constexpr auto kScreenWait = 90s;

using test::slurp;

ProcessOutput failed_run() {
  ProcessOutput o;
  o.exit_code = -1;
  return o;
}

class LiveMatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!look_path("tmux")) BRELVOX_SKIP_WITHOUT_TOOL("tmux is not installed");
    // Not TMPDIR (another suite in this process may point it somewhere gone).
    // Short: the screen shows workspace paths, and a long one would push the
    // live statistics off a 120-column terminal.
    static int counter = 0;
    dir_ = fs::path("/tmp") / ("bx-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    test::DemoMatchOptions opts;
    // What the server saw, for the failure messages.
    opts.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      server_log_ += line + "\n";
    };
    demo_ = std::make_unique<test::DemoMaster>(master_, opts);
  }
  void TearDown() override {
    for (const auto& sock : sockets_) {
      socket_ = sock;
      tmux({"kill-server"});
    }
    demo_.reset();
    master_.stop();
    fs::remove_all(dir_);
  }

  ProcessOutput tmux(std::vector<std::string> args) {
    ProcessSpec opts;
    // -u: UTF-8 whatever the locale, so the screen reads as the player sees it.
    opts.argv = {"tmux", "-u", "-S", socket_, "-f", "/dev/null"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto out = run_capture(Context::background(), std::move(opts));
    return out ? *out : failed_run();
  }

  // Starts brelvox in a fresh 120x40 terminal. The shell around it records
  // the terminal settings before and after, and the exit code.
  void start_client(const std::vector<std::string>& args, const std::string& redirect = "") {
    // A fresh tmux server each time: one just killed may still own its socket
    // for a moment, and a new session on it then fails.
    socket_ = (dir_ / ("tmux-" + std::to_string(sockets_.size()) + ".sock")).string();
    sockets_.push_back(socket_);
    std::string cmd = "stty -g > " + shell_quote((dir_ / "stty.before").string()) +
                      "; env -u SERVER_URL -u BRELVOX_PROFILE -u BRELVOX_CONFIG_DIR -u DEV_MODE -u HTTPS_PROXY "
                      "-u HTTP_PROXY";
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{
             {"HOME", (dir_ / "home").string()},
             {"TMPDIR", (dir_ / "tmp").string()},
             {"TERM", "xterm-256color"},
             {"ASAN_OPTIONS", "detect_leaks=1"}}) {
      cmd += " " + shell_quote(kv.first + "=" + kv.second);
    }
    cmd += " " + shell_quote(brelvox::test::binary_path());
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " 2> " + shell_quote((dir_ / "stderr").string()) + redirect;
    cmd += "; echo $? > " + shell_quote((dir_ / "exit.tmp").string()) + "; stty -g > " +
           shell_quote((dir_ / "stty.after").string()) + "; mv " + shell_quote((dir_ / "exit.tmp").string()) + " " +
           shell_quote((dir_ / "exit").string()) + "; sleep 600";
    auto out = tmux({"new-session", "-d", "-s", "e2e", "-x", "120", "-y", "40", "sh", "-c", cmd});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }

  std::string screen() { return tmux({"capture-pane", "-p", "-t", "e2e"}).out; }

  // Waits until the screen shows text; fails the test with the screen when not.
  bool wait_screen(const std::string& text, std::chrono::seconds timeout = kScreenWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = screen();
      if (last.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "screen never showed \"" << text << "\":\n"
                  << last << "\nstderr:\n"
                  << slurp(dir_ / "stderr") << "\nserver:\n"
                  << server_log();
    return false;
  }

  void type(const std::string& text) { tmux({"send-keys", "-t", "e2e", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "e2e", name}); }

  // The client's exit code, once it has ended.
  std::optional<int> wait_exit(std::chrono::seconds timeout = kScreenWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir_ / "exit")) return std::stoi(slurp(dir_ / "exit"));
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }

  // The brelvox process: the child of the pane's shell.
  int client_pid() {
    std::string pane = tmux({"display", "-p", "-t", "e2e", "#{pane_pid}"}).out;
    int sh = std::stoi(pane);
    std::string children = slurp("/proc/" + std::to_string(sh) + "/task/" + std::to_string(sh) + "/children");
    return children.empty() ? -1 : std::stoi(children);
  }

  void sign_in() {
    ASSERT_TRUE(wait_screen("Username"));
    type("player");
    key("Enter");
    ASSERT_TRUE(wait_screen("Password"));
    type("secret");
    key("Enter");
    ASSERT_TRUE(wait_screen("Logged in as player"));
  }

  // curl through the session's proxy, with the variables of the environment
  // script the session wrote.
  ProcessOutput curl_through_proxy() {
    auto vars = client::parseEnvExports(slurp(dir_ / "tmp" / "brelvox-env.bat"));
    ProcessSpec opts;
    opts.argv = {"curl", "-sS", "-m", "60", "https://api.anthropic.com/v1/messages", "-H",
                 "content-type: application/json", "-d",
                 R"({"model":"claude-sonnet-4","max_tokens":16,"messages":[{"role":"user","content":"hello"}]})"};
    std::vector<std::string> env = {"PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    for (const char* name : {"HTTPS_PROXY", "CURL_CA_BUNDLE", "NO_PROXY"}) {
      if (vars.count(name)) env.push_back(std::string(name) + "=" + vars[name]);
    }
    opts.env = env;
    auto out = run_capture(Context::background(), std::move(opts));
    return out ? *out : failed_run();
  }

  void signal_ends_client(int sig, int want) {
    start_client({"--server", master_.base_url(), "--dir", (dir_ / "ws").string()});
    ASSERT_TRUE(wait_screen("Username"));
    int pid = client_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    auto code = wait_exit();
    ASSERT_TRUE(code.has_value()) << screen();
    EXPECT_EQ(*code, want) << slurp(dir_ / "stderr");
    if (sig == SIGINT) {
      EXPECT_NE(slurp(dir_ / "stderr").find("TUI error: "), std::string::npos);
    }
    EXPECT_EQ(tmux({"display", "-p", "-t", "e2e", "#{alternate_on}"}).out, "0\n");
    EXPECT_EQ(slurp(dir_ / "stty.after"), slurp(dir_ / "stty.before"));
  }

  fs::path dir_;
  std::string socket_;
  std::vector<std::string> sockets_;
  test::FakeMaster master_;
  std::unique_ptr<test::DemoMaster> demo_;
  std::mutex log_mu_;
  std::string server_log_;
  std::string server_log() {
    std::lock_guard lock(log_mu_);
    return server_log_;
  }
};

TEST_F(LiveMatchE2E, APlayerSignsInPlaysThroughTheWavesSubmitsAndQuits) {
  start_client({"--server", master_.base_url(), "--dir", (dir_ / "ws").string()});
  sign_in();
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "home" / ".brelvox" / "credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The activity menu, then the lobby with the one match.
  ASSERT_TRUE(wait_screen("Join available match"));
  key("Enter");
  ASSERT_TRUE(wait_screen("Demo match"));
  key("Enter");

  // Joined: files received, timer running, the proxy block shown.
  ASSERT_TRUE(wait_screen("Connected — Session Active"));
  ASSERT_TRUE(wait_screen("brelvox --env claude"));
  EXPECT_NE(screen().find("⏱"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "ws" / "tasks" / "TASK.md"));
  EXPECT_EQ(slurp(dir_ / "ws" / "src" / "main.py"), "print('hello')\n");
  ASSERT_TRUE(wait_screen("Wave 1/2"));

  // An AI request through the session's proxy reaches the master as events
  // and the live statistics.
  auto curl = curl_through_proxy();
  EXPECT_NE(curl.exit_code, -1) << curl.err;
  ASSERT_TRUE(demo_->wait_until(
      [&] {
        for (const auto& ev : demo_->received("ai_event")) {
          if (ev["ai_event"].value("event_kind", "") == "user_message") return true;
        }
        return false;
      },
      60s))
      << curl.out << curl.err;
  ASSERT_TRUE(wait_screen("API 1"));

  // A connection dropped while running shows the error; "r" joins again.
  demo_->drop_connection();
  ASSERT_TRUE(wait_screen("connection closed during session"));
  key("r");
  ASSERT_TRUE(demo_->wait_until([&] { return demo_->connections() >= 2; }, 60s)) << screen();
  ASSERT_TRUE(wait_screen("Connected — Session Active"));

  // ctrl+c does not end a running match.
  key("C-c");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(dir_ / "exit"));
  EXPECT_NE(screen().find("Connected — Session Active"), std::string::npos) << screen();

  // "s" finishes wave 1, then submits at the last wave.
  key("s");
  ASSERT_TRUE(wait_screen("Wave 2/2"));
  EXPECT_EQ(demo_->current_wave(), 2);
  key("s");
  ASSERT_TRUE(wait_screen("Submission Complete"));
  ASSERT_TRUE(demo_->wait_until([&] { return !demo_->received("submission").empty(); }, 30s));
  auto sub = demo_->received("submission").front()["submission"];
  ASSERT_EQ(sub["files"].size(), 1u);
  EXPECT_EQ(sub["files"][0].value("filename", ""), "main.py");

  // "q" ends the program with the terminal as it was.
  key("q");
  auto code = wait_exit();
  ASSERT_TRUE(code.has_value()) << screen();
  EXPECT_EQ(*code, 0) << slurp(dir_ / "stderr");
  EXPECT_EQ(tmux({"display", "-p", "-t", "e2e", "#{alternate_on}"}).out, "0\n");
  EXPECT_EQ(slurp(dir_ / "stty.after"), slurp(dir_ / "stty.before"));
  // The match's connection was closed with a close frame before the exit.
  auto peer = master_.ws_session(static_cast<std::size_t>(demo_->connections() - 1), 1s);
  ASSERT_TRUE(peer.has_value());
  EXPECT_TRUE(peer->wait_closed(10s));
  EXPECT_GE(peer->client_close_frames(), 1);
}

// A usable stored login of the same server joins the match given on the
// command line at once (the positional URL wins over --url); an expired one,
// or one of another server, means signing in.
TEST_F(LiveMatchE2E, AStoredLoginJoinsThePositionalMatchAtOnce) {
  auto creds = client::Login(master_.base_url(), "player", "secret");
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  auto store = [&](const client::Credentials& c) {
    fs::create_directories(dir_ / "home" / ".brelvox");
    fs::permissions(dir_ / "home" / ".brelvox", fs::perms::owner_all, fs::perm_options::replace);
    const auto path = dir_ / "home" / ".brelvox" / "credentials.json";
    std::ofstream(path) << client::EncodeCredentials(c);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  };

  client::Credentials expired = *creds;
  expired.expires_at = Time::from_unix(Time::now().unix_seconds - 60);
  store(expired);
  start_client({"--dir", (dir_ / "ws").string(), demo_->match_ws_url()});
  ASSERT_TRUE(wait_screen("Username"));
  key("C-c");  // the sign-in form takes "q" as text
  ASSERT_TRUE(wait_exit().has_value());
  tmux({"kill-server"});
  fs::remove(dir_ / "exit");

  store(*creds);
  start_client({"--dir", (dir_ / "ws").string(), "--url", "ws://127.0.0.1:1/ws/elsewhere", demo_->match_ws_url()});
  ASSERT_TRUE(wait_screen("Connected — Session Active"));
  EXPECT_EQ(demo_->connections(), 1);
  key("q");
  auto code = wait_exit();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << slurp(dir_ / "stderr");
}

// The running match at the window sizes players use: the header, the
// connection line, the timer and a way out stay visible at each.
TEST_F(LiveMatchE2E, TheRunningScreenFitsEveryWindow) {
  auto creds = client::Login(master_.base_url(), "player", "secret");
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  fs::create_directories(dir_ / "home" / ".brelvox");
  fs::permissions(dir_ / "home" / ".brelvox", fs::perms::owner_all, fs::perm_options::replace);
  const auto path = dir_ / "home" / ".brelvox" / "credentials.json";
  std::ofstream(path) << client::EncodeCredentials(*creds);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  start_client({"--dir", (dir_ / "ws").string(), demo_->match_ws_url()});
  ASSERT_TRUE(wait_screen("Connected — Session Active"));
  ASSERT_TRUE(wait_screen("Live Events"));
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {100, 30}, {120, 40}, {200, 50}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ASSERT_EQ(tmux({"resize-window", "-t", "e2e", "-x", std::to_string(w), "-y", std::to_string(h)}).exit_code, 0);
    // Redrawn for the new size: the header on the first line, the timer,
    // the statistics and the way out all on screen.
    auto fits = [&](const std::string& s) {
      if (s.rfind(" brelvox ", 0) != 0) return false;
      for (const char* want : {"Connected — Session Active", "⏱", "Live Events", "q quit"}) {
        if (s.find(want) == std::string::npos) return false;
      }
      return true;
    };
    auto deadline = std::chrono::steady_clock::now() + kScreenWait;
    std::string s = screen();
    while (!fits(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      s = screen();
    }
    EXPECT_TRUE(fits(s)) << s;
  }
  key("q");
  ASSERT_TRUE(wait_exit().has_value());
}

// The interface framework takes the signals: an interrupt ends the program
// with an error, a terminate request like a normal quit; an abort kills it
// with the terminal put back.
TEST_F(LiveMatchE2E, InterruptEndsWithOne) { signal_ends_client(SIGINT, 1); }
TEST_F(LiveMatchE2E, TerminateEndsWithZero) { signal_ends_client(SIGTERM, 0); }
TEST_F(LiveMatchE2E, AbortRestoresTheTerminal) { signal_ends_client(SIGABRT, 128 + SIGABRT); }

// Without a terminal on both ends the interface does not start.
TEST_F(LiveMatchE2E, APipeIsNotATerminal) {
  for (const char* redirect : {" < /dev/null", " | cat"}) {
    start_client({"--server", master_.base_url(), "--dir", (dir_ / "ws").string()}, redirect);
    auto code = wait_exit();
    ASSERT_TRUE(code.has_value()) << screen();
    // After "| cat" the shell reports cat's status.
    if (std::string(redirect).find('|') == std::string::npos) {
      EXPECT_EQ(*code, 1) << redirect;
    }
    EXPECT_NE(slurp(dir_ / "stderr").find("brelvox needs a terminal"), std::string::npos) << redirect;
    tmux({"kill-server"});
    fs::remove(dir_ / "exit");
  }
}

}  // namespace
}  // namespace brelvox
