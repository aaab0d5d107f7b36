#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/signal_hub.h"

namespace brelvox {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(std::string script) { return ProcessSpec{.argv = {"sh", "-c", std::move(script)}}; }

// True once pid is gone or a zombie (reparented to an init that has not reaped it yet).
bool dead_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Process, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255}, Case{"kill -TERM $$", 128 + 15},
                        Case{"kill -KILL $$", 128 + 9}}) {
    SCOPED_TRACE(c.script);
    auto p = Process::start(Context::background(), sh(c.script));
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto code = p->wait();
    ASSERT_TRUE(code.has_value()) << code.error().text();
    EXPECT_EQ(*code, c.code);
    // A second wait gives the same answer.
    EXPECT_EQ(p->wait().value_or(-1), c.code);
  }
}

TEST(Process, StartFailures) {
  auto p = Process::start(Context::background(), ProcessSpec{.argv = {"brelvox-no-such-program"}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "exec: \"brelvox-no-such-program\": executable file not found in $PATH");

  p = Process::start(Context::background(), ProcessSpec{.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "exec: \"/nonexistent/prog\": no such file or directory");

  auto plain = std::filesystem::temp_directory_path() / ("brelvox-plain-" + std::to_string(::getpid()));
  {
    std::ofstream(plain) << "#!/bin/sh\n";
  }
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  p = Process::start(Context::background(), ProcessSpec{.argv = {plain.string()}});
  std::filesystem::remove(plain);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "exec: \"" + plain.string() + "\": permission denied");

  auto opts = sh("exit 0");
  opts.dir = "/nonexistent-dir";
  p = Process::start(Context::background(), opts);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "chdir /nonexistent-dir: no such file or directory");

  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  p = Process::start(ctx, sh("exit 0"));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(is(p.error(), kCanceled));
}

TEST(Process, LookPath) {
  auto found = look_path("sh");
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(found->front(), '/');
  EXPECT_EQ(look_path("/bin/sh").value_or(""), "/bin/sh");

  // A relative PATH entry is not trusted.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  auto dir = std::filesystem::temp_directory_path() / ("brelvox-lookpath-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
  }
  std::filesystem::permissions(dir / "bin" / "tool", std::filesystem::perms::owner_all);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  ::setenv("PATH", "bin", 1);
  auto rel = look_path("tool");
  ::setenv("PATH", (dir / "bin").c_str(), 1);
  auto abs = look_path("tool");
  ::setenv("PATH", old.c_str(), 1);
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().text(), "exec: \"tool\": cannot run executable found relative to current directory");
  EXPECT_EQ(abs.value_or(""), (dir / "bin" / "tool").string());
}

TEST(Process, EnvironmentListIsTheWholeEnvironment) {
  std::vector<std::string> env = {"A=1", "PATH=/usr/bin:/bin", "B=2", "A=old-duplicate"};
  env_set(env, "A", "3");
  EXPECT_EQ(env, (std::vector<std::string>{"A=3", "PATH=/usr/bin:/bin", "B=2"}));
  env_set(env, "C", "x=y");
  EXPECT_EQ(env.back(), "C=x=y");
  EXPECT_EQ(env_get(env, "C").value_or(""), "x=y");
  env_unset(env, "B");
  EXPECT_FALSE(env_get(env, "B").has_value());

  ProcessSpec opts{.argv = {"env"}, .env = env};
  auto out = run_capture(Context::background(), opts);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->out, "A=3\nPATH=/usr/bin:/bin\nC=x=y\n");

  // Given twice, the last entry wins.
  opts.env = std::vector<std::string>{"X=first", "Y=1", "X=second"};
  out = run_capture(Context::background(), opts);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->out, "Y=1\nX=second\n");

  // No list: ours.
  ::setenv("BRELVOX_PROCESS_TEST", "inherited", 1);
  out = run_capture(Context::background(), sh("echo \"$BRELVOX_PROCESS_TEST\""));
  ::unsetenv("BRELVOX_PROCESS_TEST");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "inherited\n");
}

TEST(Process, PipesBothWays) {
  ProcessSpec opts{.argv = {"cat"}, .in = Stdio::pipe(), .out = Stdio::pipe()};
  auto p = Process::start(Context::background(), opts);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_GE(p->stdin_fd(), 0);
  ASSERT_GE(p->stdout_fd(), 0);
  EXPECT_EQ(p->stderr_fd(), -1);
  ASSERT_TRUE(write_all(p->stdin_fd(), "hello\nworld\n").has_value());
  p->close_stdin();
  EXPECT_EQ(read_all(p->stdout_fd()), "hello\nworld\n");
  EXPECT_EQ(p->wait().value_or(-1), 0);

  // A reader that went away is an error, not a SIGPIPE that ends us.
  ProcessSpec quitter = sh("exit 0");
  quitter.in = Stdio::pipe();
  auto q = Process::start(Context::background(), quitter);
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->wait().value_or(-1), 0);
  auto st = write_all(q->stdin_fd(), "nobody reads this");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
}

TEST(Process, RunCaptureStreams) {
  // Large input both ways at once: neither side may block the other.
  std::string big(3 << 20, 'x');
  auto out = run_capture(Context::background(), sh("cat; echo done >&2; exit 4"), big, 4u << 20);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->exit_code, 4);
  EXPECT_EQ(out->out.size(), big.size());
  EXPECT_EQ(out->err, "done\n");
  EXPECT_FALSE(out->out_truncated);

  out = run_capture(Context::background(), sh("cat"), big, 1000);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_TRUE(out->out_truncated);

  // A child that ignores its input is fine.
  out = run_capture(Context::background(), sh("echo early"), big);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->out, "early\n");

  ProcessSpec merged = sh("echo one; echo two >&2; echo three");
  merged.err = Stdio::to_stdout();
  out = run_capture(Context::background(), merged);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "one\ntwo\nthree\n");
  EXPECT_EQ(out->err, "");
}

TEST(Process, FilesAndWorkingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("brelvox-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto canonical = std::filesystem::canonical(dir).string();
  {
    std::ofstream(dir / "in.txt") << "from file\n";
  }
  ProcessSpec opts = sh("cat; pwd; echo err >&2");
  opts.dir = dir.string();
  opts.in = Stdio::file((dir / "in.txt").string());
  opts.out = Stdio::file((dir / "out.txt").string());
  opts.err = Stdio::file((dir / "out.txt").string(), /*append=*/true);
  auto p = Process::start(Context::background(), opts);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  ASSERT_EQ(p->wait().value_or(-1), 0);
  std::ifstream f(dir / "out.txt");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "from file\n" + canonical + "\nerr\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, ChildStartsCleanAndOwnsItsGroup) {
  // Our thread blocks the hub's signals; the child must not inherit that, nor
  // an ignored SIGPIPE, nor a descriptor left open without close-on-exec.
  SignalHub::block_signals();
  struct sigaction ign {};
  struct sigaction old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  int leaked = ::dup2(::open("/dev/null", O_RDONLY), 200);
  auto out = run_capture(Context::background(),
                         sh("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | grep -cx 200; "
                            "cut -d' ' -f5 /proc/$$/stat; echo $$"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  std::istringstream lines(out->out);
  std::string blk, ign_line, fd200, pgrp, pid;
  std::getline(lines, blk);
  std::getline(lines, ign_line);
  std::getline(lines, fd200);
  std::getline(lines, pgrp);
  std::getline(lines, pid);
  EXPECT_EQ(blk, "SigBlk:\t0000000000000000");
  EXPECT_EQ(ign_line, "SigIgn:\t0000000000000000");
  EXPECT_EQ(fd200, "0");
  EXPECT_EQ(pgrp, pid) << out->out;  // leader of a group of its own

  ProcessSpec fg = sh("cut -d' ' -f5 /proc/$$/stat");
  fg.foreground = true;
  out = run_capture(Context::background(), fg);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, std::to_string(::getpgrp()) + "\n");
}

TEST(Process, CancelKillsTheWholeGroup) {
  auto [ctx, cancel] = with_cancel(Context::background());
  ProcessSpec opts = sh("sleep 100 & echo $!; sleep 100");
  opts.out = Stdio::pipe();
  auto p = Process::start(ctx, opts);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  pid_t grandchild = std::stoi(read_line(p->stdout_fd()));
  pid_t child = p->pid();
  auto started = std::chrono::steady_clock::now();
  cancel();
  auto code = p->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);  // SIGTERM suffices here; the bound catches a hang
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(is(code.error(), kCanceled));
  EXPECT_TRUE(dead_within(grandchild, 5s));
  EXPECT_TRUE(dead_within(child, 5s));
}

TEST(Process, SigkillFollowsWhenSigtermIsIgnored) {
  auto [ctx, cancel] = with_cancel(Context::background());
  ProcessSpec opts = sh("trap '' TERM; sleep 100 & echo $!; wait");
  opts.out = Stdio::pipe();
  opts.kill_grace = 300ms;
  auto p = Process::start(ctx, opts);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  pid_t grandchild = std::stoi(read_line(p->stdout_fd()));
  cancel();
  auto code = p->wait();
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(is(code.error(), kCanceled));
  EXPECT_TRUE(dead_within(grandchild, 5s));
}

TEST(Process, RunCaptureCancelled) {
  auto [ctx, cancel] = with_timeout(Context::background(), 200ms);
  auto started = std::chrono::steady_clock::now();
  auto out = run_capture(ctx, sh("echo partial; sleep 100"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(is(out.error(), kDeadlineExceeded));

  // An ended context starts nothing.
  out = run_capture(ctx, sh("exit 0"));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(is(out.error(), kDeadlineExceeded));
}

TEST(Process, DroppedProcessIsKilledAndReaped) {
  pid_t pid;
  {
    auto p = Process::start(Context::background(), ProcessSpec{.argv = {"sleep", "100"}});
    ASSERT_TRUE(p.has_value());
    pid = p->pid();
  }
  // Reaped by us, so not even a zombie remains.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace brelvox
