#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/sigpipe_guard.h"
#include "base/sys_error.h"

extern char** environ;

namespace brelvox {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Our own descriptors stay above 2 so that setting up the child's 0..2 can
// never overwrite one of them before it is used.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

// Keeps the last entry of each name, in the place of that last entry.
std::vector<std::string> dedup_env(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto name = env_name(*it);
    if (!name.empty() && !seen.insert(name).second) continue;
    kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool is_executable_file(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = errno;
    return false;
  }
  return true;
}


// Opens /dev/null or a file for one of the child's streams.
Result<int> open_for_child(const Stdio& s, bool input) {
  const char* path = s.kind == Stdio::Kind::Null ? "/dev/null" : s.path.c_str();
  int flags = O_CLOEXEC;
  if (input) {
    flags |= O_RDONLY;
  } else {
    flags |= O_WRONLY | O_CREAT | (s.append ? O_APPEND : O_TRUNC);
  }
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return failf("open {}: {}", path, errno_text(errno));
  return above_stdio(fd);
}

long pidfd_open_sys(pid_t pid) {
#ifdef SYS_pidfd_open
  return ::syscall(SYS_pidfd_open, pid, 0);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool own_group = true;
  std::chrono::milliseconds grace{2000};
  int in = -1, out = -1, err = -1;
  int pidfd = -1;
  int wake = -1;  // eventfd: the Context ended, or the Process is being destroyed

  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> signalled{false};  // we sent a signal because of either

  Context ctx = Context::background();
  DoneRegistration reg;
  std::thread watcher;
  bool reaped = false;
  std::optional<Result<int>> result;

  void signal_child(int sig) {
    // The leader is not reaped before the watcher ends, so neither its pid
    // nor its group id can have been reused here.
    if (own_group) {
      ::kill(-pid, sig);
    } else {
      ::kill(pid, sig);
    }
    signalled.store(true);
  }

  bool leader_exited() {
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid != 0;
  }

  // Waits up to timeout_ms (-1: for ever) for the leader to exit or, when
  // watch_wake, for the wake descriptor; true when the leader exited.
  bool wait_exit_or_wake(int timeout_ms, bool watch_wake) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (pidfd < 0 && leader_exited()) return true;
      pollfd fds[2];
      nfds_t n = 0;
      if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      if (watch_wake) fds[n++] = {wake, POLLIN, 0};
      int slice = -1;
      if (timeout_ms >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        slice = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      if (pidfd < 0) slice = slice < 0 ? 20 : std::min(slice, 20);  // no pidfd: poll the child
      int r = ::poll(fds, n, slice);
      if (r < 0 && errno != EINTR) return false;
      if (pidfd >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) return true;
      if (watch_wake && (fds[n - 1].revents & POLLIN)) {
        std::uint64_t v = 0;
        [[maybe_unused]] auto got = ::read(wake, &v, sizeof v);  // so that only a new request wakes us again
        return false;
      }
      if (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return pidfd < 0 ? leader_exited() : false;
    }
  }

  void watch() {
    if (wait_exit_or_wake(-1, true)) return;
    // The Context ended, or we are being destroyed.
    if (destroying.load()) {
      signal_child(SIGKILL);
      wait_exit_or_wake(-1, false);
      return;
    }
    signal_child(SIGTERM);
    bool exited = wait_exit_or_wake(static_cast<int>(grace.count()), true);
    // After the leader has gone, or the grace period, or on destruction:
    // whatever is left of the group goes now.
    signal_child(SIGKILL);
    if (!exited) wait_exit_or_wake(-1, false);
  }

  // Joins the watcher (it ends once the leader has exited) and reaps the leader.
  Result<int> finish() {
    if (result) return *result;
    if (watcher.joinable()) watcher.join();
    reg.reset();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) {
      result = failf("wait: {}", errno_text(errno));
    } else if (cancel_requested.load() && signalled.load()) {
      auto e = ctx.err();
      result = fail(e ? *e : Error(kCanceled));
    } else if (WIFEXITED(status)) {
      result = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result = 128 + WTERMSIG(status);
    } else {
      result = failf("wait: unexpected status {}", status);
    }
    return *result;
  }

  ~State() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(pidfd);
    close_fd(wake);
  }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    destroy();
    s_ = std::move(o.s_);
  }
  return *this;
}
Process::~Process() { destroy(); }

void Process::destroy() {
  if (!s_) return;
  if (!s_->reaped) {
    s_->reg.reset();
    s_->destroying.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s_->wake, &one, sizeof one);
    (void)s_->finish();
  }
  s_.reset();
}

int Process::pid() const { return s_ ? s_->pid : -1; }
int Process::stdin_fd() const { return s_ ? s_->in : -1; }
int Process::stdout_fd() const { return s_ ? s_->out : -1; }
int Process::stderr_fd() const { return s_ ? s_->err : -1; }
void Process::close_stdin() {
  if (s_) close_fd(s_->in);
}
void Process::close_stdout() {
  if (s_) close_fd(s_->out);
}
void Process::close_stderr() {
  if (s_) close_fd(s_->err);
}

Result<int> Process::wait() {
  if (!s_) return failf("wait: no process");
  return s_->finish();
}

Result<Process> Process::start(const Context& ctx, ProcessSpec opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return failf("exec: no command");
  if (auto e = ctx.err()) return fail(*e);
  for (const auto& a : opts.argv) {
    if (has_nul(a)) return failf("exec: argument contains a NUL byte");
  }
  auto path = look_path(opts.argv[0]);
  if (!path) return fail(path.error());
  std::vector<std::string> env = dedup_env(opts.env ? *opts.env : current_environ());
  for (const auto& e : env) {
    if (has_nul(e)) return failf("exec: environment entry contains a NUL byte");
  }
  if (!opts.dir.empty()) {
    struct stat st {};
    if (has_nul(opts.dir)) return failf("chdir: directory contains a NUL byte");
    if (::stat(opts.dir.c_str(), &st) != 0) return failf("chdir {}: {}", opts.dir, errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return failf("chdir {}: {}", opts.dir, errno_text(ENOTDIR));
  }
  if (opts.in.kind == Stdio::Kind::Stdout || opts.out.kind == Stdio::Kind::Stdout) {
    return failf("exec: only stderr can follow stdout");
  }

  auto state = std::make_unique<State>();
  State& st = *state;
  st.own_group = !opts.foreground;
  st.grace = opts.kill_grace;
  st.ctx = ctx;

  // Descriptors handed to the child; closed here once it has them.
  int child_fds[3] = {-1, -1, -1};
  struct ChildFds {
    int* fds;
    ~ChildFds() {
      for (int i = 0; i < 3; ++i) close_fd(fds[i]);
    }
  } child_guard{child_fds};
  const Stdio* streams[3] = {&opts.in, &opts.out, &opts.err};
  int* parent_ends[3] = {&st.in, &st.out, &st.err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.kind) {
      case Stdio::Kind::Null:
      case Stdio::Kind::File: {
        auto fd = open_for_child(s, i == 0);
        if (!fd) return fail(fd.error());
        child_fds[i] = *fd;
        break;
      }
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return failf("pipe: {}", errno_text(errno));
        p[0] = above_stdio(p[0]);
        p[1] = above_stdio(p[1]);
        if (i == 0) {
          child_fds[i] = p[0];
          *parent_ends[i] = p[1];
        } else {
          child_fds[i] = p[1];
          *parent_ends[i] = p[0];
        }
        break;
      }
      case Stdio::Kind::Fd:
        if (s.fd < 0) return failf("exec: invalid descriptor for stream {}", i);
        break;
      case Stdio::Kind::Inherit:
      case Stdio::Kind::Stdout:
        break;
    }
  }

  st.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st.wake < 0) return failf("eventfd: {}", errno_text(errno));
  st.wake = above_stdio(st.wake);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct SpawnGuard {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~SpawnGuard() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } spawn_guard{&fa, &attr};

  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    if (child_fds[i] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, child_fds[i], i);
    } else if (s.kind == Stdio::Kind::Fd) {
      posix_spawn_file_actions_adddup2(&fa, s.fd, i);
    } else if (s.kind == Stdio::Kind::Stdout) {
      posix_spawn_file_actions_adddup2(&fa, 1, i);
    }
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (!opts.foreground) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The normal mask (our threads block SIGINT and SIGTERM for the signal hub)
  // and default actions (an ignored SIGPIPE would otherwise be inherited).
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Every signal, the C library's internal ones too: sigfillset leaves those
  // out, and the spawn would then hand them to the program ignored.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return failf("fork/exec {}: {}", *path, errno_text(rc));
  st.pid = pid;
  long pfd = pidfd_open_sys(pid);
  st.pidfd = pfd >= 0 ? above_stdio(static_cast<int>(pfd)) : -1;

  State* sp = state.get();
  st.watcher = std::thread([sp] { sp->watch(); });
  st.reg = ctx.on_done([sp] {
    sp->cancel_requested.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(sp->wake, &one, sizeof one);
  });
  return Process(std::move(state));
}

Result<ProcessOutput> run_capture(const Context& ctx, ProcessSpec opts, std::string stdin_data,
                                  std::size_t max_output) {
  const bool merged = opts.err.kind == Stdio::Kind::Stdout;
  opts.in = Stdio::pipe();
  opts.out = Stdio::pipe();
  if (!merged) opts.err = Stdio::pipe();
  auto proc = Process::start(ctx, std::move(opts));
  if (!proc) return fail(proc.error());

  ProcessOutput result;
  int in = proc->stdin_fd();
  if (stdin_data.empty()) {
    proc->close_stdin();
    in = -1;
  } else {
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  }
  int out = proc->stdout_fd();
  int err = merged ? -1 : proc->stderr_fd();
  std::size_t written = 0;
  SigpipeGuard guard;
  char buf[65536];

  auto drain = [&](int& fd, std::string& into, bool& truncated) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fd = -1;
      return;
    }
    std::size_t room = max_output > into.size() ? max_output - into.size() : 0;
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    into.append(buf, take);
    if (take < static_cast<std::size_t>(n)) truncated = true;
  };

  while (in >= 0 || out >= 0 || err >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in >= 0) {
      idx_in = static_cast<int>(n);
      fds[n++] = {in, POLLOUT, 0};
    }
    if (out >= 0) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out, POLLIN, 0};
    }
    if (err >= 0) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return failf("poll: {}", errno_text(errno));
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in, stdin_data.data() + written, stdin_data.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      bool give_up = w < 0 && errno != EINTR && errno != EAGAIN;
      if (w < 0 && errno == EPIPE) guard.saw_epipe();
      // A child that stops reading its input early is no failure of ours.
      if (give_up || written == stdin_data.size()) {
        proc->close_stdin();
        in = -1;
      }
    }
    if (idx_out >= 0 && fds[idx_out].revents) drain(out, result.out, result.out_truncated);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err, result.err, result.err_truncated);
  }
  proc->close_stdout();
  proc->close_stderr();
  auto code = proc->wait();
  if (!code) return fail(code.error());
  result.exit_code = *code;
  return result;
}

Result<std::string> look_path(std::string_view name) {
  std::string file(name);
  int err = 0;
  if (file.find('/') != std::string::npos) {
    if (is_executable_file(file, &err)) return file;
    return failf("exec: \"{}\": {}", file, errno_text(err));
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto colon = path.find(':', pos);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    std::string candidate = dir.empty() ? file : std::string(dir) + "/" + file;
    if (!is_executable_file(candidate, &err)) continue;
    // A program found through "." or another relative entry would depend on
    // the working directory; run it only when asked for by path.
    if (dir.empty() || dir.front() != '/') {
      return failf("exec: \"{}\": cannot run executable found relative to current directory", file);
    }
    return candidate;
  }
  return failf("exec: \"{}\": executable file not found in $PATH", file);
}

std::vector<std::string> current_environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void env_set(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  bool placed = false;
  for (auto it = env.begin(); it != env.end();) {
    if (env_name(*it) == name) {
      if (!placed) {
        *it = entry;
        placed = true;
      } else {
        it = env.erase(it);
        continue;
      }
    }
    ++it;
  }
  if (!placed) env.push_back(std::move(entry));
}

void env_unset(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
}

std::optional<std::string> env_get(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& e : env) {
    if (env_name(e) == name) found = e.substr(name.size() + 1);  // the last one wins, as in the child
  }
  return found;
}

}  // namespace brelvox
