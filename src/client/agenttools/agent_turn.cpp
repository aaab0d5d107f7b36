#include "client/agenttools/agent_turn.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "client/event_bridge_client.h"
#include "logging/logging.h"

namespace brelvox::client::agenttools {
namespace {

const logging::Logger& checkLog() {
  static const logging::Logger l = logging::For("agent-check");
  return l;
}

constexpr std::string_view kEventURLVar = "BRELVOX_EVENT_URL";
constexpr std::string_view kEventTokenVar = "BRELVOX_EVENT_TOKEN";
// Each event the decoder releases gets this long to reach the bridge.
constexpr std::chrono::seconds kEventPostLimit{5};

bool leaderExited(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

// The agent's pipes: stdout (with stderr merged unless the decoder needs
// stdout alone) and, for Cursor, stderr.
class OutputPipes {
 public:
  OutputPipes(Process& proc, BoundedBuffer& capture, CursorStreamDecoder* decoder)
      : proc_(proc), capture_(capture), decoder_(decoder), out_(proc.stdout_fd()), err_(proc.stderr_fd()) {}

  bool open() const { return out_ >= 0 || err_ >= 0; }

  // Copies what arrives within timeout; false when nothing is open any more.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(timeout);
      return false;
    }
    int r = ::poll(fds, n, static_cast<int>(timeout.count()));
    if (r < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < n && r > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_) {
        if (!copy(out_, true)) proc_.close_stdout(), out_ = -1;
      } else if (!copy(err_, false)) {
        proc_.close_stderr(), err_ = -1;
      }
    }
    return open();
  }

  void drainUntil(std::chrono::steady_clock::time_point deadline) {
    while (open()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pump(std::min(left, std::chrono::milliseconds(100)));
    }
  }

  void close() {
    if (out_ >= 0) proc_.close_stdout(), out_ = -1;
    if (err_ >= 0) proc_.close_stderr(), err_ = -1;
  }

 private:
  // One read; false at the end of the stream.
  bool copy(int fd, bool is_stdout) {
    char buf[16 * 1024];
    ssize_t got;
    do {
      got = ::read(fd, buf, sizeof buf);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    capture_.Write(chunk);
    if (is_stdout && decoder_) decoder_->Write(chunk);
    return true;
  }

  Process& proc_;
  BoundedBuffer& capture_;
  CursorStreamDecoder* decoder_;
  int out_;
  int err_;
};

}  // namespace

std::size_t BoundedBuffer::Write(std::string_view data) {
  std::lock_guard g(mu_);
  if (data.size() >= limit_) {
    buf_.assign(data.substr(data.size() - limit_));
  } else {
    buf_.append(data);
    if (buf_.size() > limit_) buf_.erase(0, buf_.size() - limit_);
  }
  return data.size();
}

std::string BoundedBuffer::String() const {
  std::lock_guard g(mu_);
  return buf_;
}

std::string_view turnOutcomeName(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Exit:
      return "exit";
    case TurnOutcome::Events:
      return "events";
    case TurnOutcome::Timeout:
      return "timeout";
  }
  return "timeout";
}

std::vector<std::string> withoutCursorBridgeEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string_view name(entry.data(), eq);
      if (name == kEventURLVar || name == kEventTokenVar) continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::string environmentValue(const std::vector<std::pair<std::string, std::string>>& vars, std::string_view name) {
  std::string value;
  for (const auto& [n, v] : vars) {
    if (n == name) value = v;
  }
  return value;
}

std::vector<std::string> agentEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& proxyVars) {
  std::vector<std::string> env = base;
  for (const auto& [name, value] : proxyVars) env_set(env, name, value);
  return withoutCursorBridgeEnv(env);
}

std::vector<std::string> lastLines(std::string_view text, std::size_t n) {
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = stripANSI(text.substr(start, end - start));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (!trim_space(line).empty()) kept.push_back(std::move(line));
    start = end + 1;
  }
  if (kept.size() > n) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(n));
  return kept;
}

CursorStreamStats runAgentProcess(const Context& ctx, const AgentLaunch& launch, BoundedBuffer& capture) {
  const bool cursor = launch.format == "cursor";
  ProcessSpec launch_spec;
  launch_spec.argv.push_back(launch.binary);
  launch_spec.argv.insert(launch_spec.argv.end(), launch.args.begin(), launch.args.end());
  launch_spec.env = agentEnvironment(current_environ(), launch.proxyVars);
  launch_spec.dir = launch.dir;
  launch_spec.in = Stdio::null();
  launch_spec.out = Stdio::pipe();
  launch_spec.err = cursor ? Stdio::pipe() : Stdio::to_stdout();
  launch_spec.kill_grace = std::chrono::duration_cast<std::chrono::milliseconds>(kAgentStopGrace);

  // The bridge pair comes from the proxy environment itself; the agent never
  // sees it.
  const std::string bridge_url = environmentValue(launch.proxyVars, kEventURLVar);
  const std::string bridge_token = environmentValue(launch.proxyVars, kEventTokenVar);
  std::optional<CursorStreamDecoder> decoder;
  if (cursor) {
    decoder.emplace([&](const proxy::AIEvent& ev) {
      if (bridge_url.empty() || bridge_token.empty()) return;
      // The run's end stops the agent, not the delivery of what it said: a
      // stopped agent's last records are decoded while its pipes drain, after
      // the run's context has ended. So every post has a bound of its own.
      auto [post_ctx, release] = with_timeout(Context::background(), kEventPostLimit);
      Status st = SendCursorEvent(post_ctx, bridge_url, bridge_token, ev);
      release();
      if (!st) {
        checkLog().warn("Cursor diagnostic event delivery failed",
                        {{"reason", "bridge_send"}, {"error", st.error().text()}});
      }
    });
  }

  checkLog().info("launching agent", {{"bin", launch.binary},
                                      {"arg_count", static_cast<std::int64_t>(launch.args.size())},
                                      {"dir", launch.dir}});
  auto proc = Process::start(ctx, std::move(launch_spec));
  if (!proc) {
    checkLog().debug("agent process ended", {{"error", proc.error().text()}});
    return {};
  }

  OutputPipes pipes(*proc, capture, decoder ? &*decoder : nullptr);
  const int pid = proc->pid();
  while (!ctx.done() && !leaderExited(pid)) pipes.pump(std::chrono::milliseconds(100));

  // The leader is not reaped yet, so its group id still names its group.
  ::kill(-pid, SIGTERM);
  pipes.drainUntil(std::chrono::steady_clock::now() + kAgentStopGrace);
  ::kill(-pid, SIGKILL);
  pipes.drainUntil(std::chrono::steady_clock::now() + kAgentFinalDrain);
  pipes.close();
  if (auto code = proc->wait(); !code) {
    checkLog().debug("agent process ended", {{"error", code.error().text()}});
  } else if (*code != 0) {
    checkLog().debug("agent process ended", {{"error", fmt::format("exit status {}", *code)}});
  }

  if (!decoder) return {};
  decoder->Close();
  return decoder->Stats();
}

TurnResult driveAgent(const Context& ctx, const AgentLaunch& launch, std::chrono::nanoseconds limit,
                      const AgentCheckResult& tally, BoundedBuffer& capture) {
  auto [run_ctx, cancel_run] = with_timeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(limit));

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CursorStreamStats> stats;
  };
  auto shared = std::make_shared<Shared>();
  std::thread runner([&launch, &capture, shared, run_ctx] {
    auto stats = runAgentProcess(run_ctx, launch, capture);
    std::lock_guard g(shared->mu);
    shared->stats = stats;
    shared->cv.notify_all();
  });
  DoneRegistration wake = run_ctx.on_done([shared] {
    std::lock_guard g(shared->mu);
    shared->cv.notify_all();
  });

  TurnOutcome outcome = TurnOutcome::Timeout;
  auto last_change = std::chrono::steady_clock::now();
  std::int64_t previous_total = 0;
  {
    std::unique_lock lk(shared->mu);
    auto next_tick = std::chrono::steady_clock::now() + kAgentTurnTick;
    for (;;) {
      shared->cv.wait_until(lk, next_tick, [&] { return shared->stats.has_value() || run_ctx.done(); });
      if (run_ctx.done()) {
        outcome = TurnOutcome::Timeout;
        break;
      }
      if (shared->stats) {
        outcome = TurnOutcome::Exit;
        break;
      }
      auto now = std::chrono::steady_clock::now();
      if (now < next_tick) continue;
      next_tick = now + kAgentTurnTick;
      lk.unlock();
      AgentCheckSnapshot snap = tally.snapshot();
      lk.lock();
      if (snap.total != previous_total) last_change = now;
      previous_total = snap.total;
      const std::int64_t assistant = snap.kinds["assistant_message"];
      const std::int64_t tools = snap.kinds["tool_use"];
      const bool complete = assistant >= 2 && tools >= 1;
      const bool quiet = assistant >= 1 && now - last_change > agentTurnIdleWindow;
      if (complete || quiet) {
        outcome = TurnOutcome::Events;
        break;
      }
    }
  }
  cancel_run();
  runner.join();
  wake.reset();
  TurnResult result;
  result.outcome = outcome;
  result.stream = shared->stats.value_or(CursorStreamStats{});
  return result;
}

void waitForAgentEvents(const Context& ctx, std::chrono::nanoseconds d, const AgentCheckResult& tally) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (ctx.done()) return;
    AgentCheckSnapshot snap = tally.snapshot();
    if (snap.kinds["assistant_message"] >= 1 && snap.kinds["tool_use"] >= 1) return;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return;
    ctx.wait_for(std::min<Context::Clock::duration>(std::chrono::duration_cast<Context::Clock::duration>(left),
                                                    kAgentTurnTick));
  }
}

}  // namespace brelvox::client::agenttools
