#include "cmd/client/challenge_proxy_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_write.h"
#include "client/challenge/challenge_proxy.h"
#include "client/challenge/challenge_report.h"
#include "client/diag_logging.h"
#include "cmd/client/agent_tool_run.h"
#include "cmd/client/duration_flag.h"
#include "cmd/client/signal_watcher.h"

namespace brelvox::cmd {
namespace {

void writeSnapshotObject(json::Writer& w, const client::ChallengeProxySnapshot& s) {
  w.begin_object();
  w.member("SessionID", s.SessionID);
  w.member("Connected", s.Connected);
  w.member("ConnectionCount", s.ConnectionCount);
  w.member("ReconnectCount", s.ReconnectCount);
  w.member("EventsHandled", s.EventsHandled);
  w.member("PendingEvents", s.PendingEvents);
  w.member("AcknowledgedEvents", s.AcknowledgedEvents);
  w.member("DroppedEvents", s.DroppedEvents);
  w.member("CaptureCompleteness", s.CaptureCompleteness);
  w.member("QualificationStatus", s.QualificationStatus);
  w.member("Qualifies", s.Qualifies);
  w.member("Partial", s.Partial);
  w.member("ReasonCode", s.ReasonCode);
  // Only once the connection has ended for good, so the usual record keeps
  // its members.
  if (s.ConnectionEnded) {
    w.member("ConnectionEnded", true);
    w.member("ConnectionError", s.ConnectionError);
  }
  w.end_object();
}

Status writeRecord(int out, const challengeProxyOutput& record) {
  return writeChallengeJSON(out, [&](json::Writer& w) { writeChallengeProxyOutput(w, record); });
}

// Stops the proxy once: by the lifecycle's own stop, or on the way out of
// any failure after the start, whose result nobody reads.
class proxyStopGuard {
 public:
  explicit proxyStopGuard(challengeProxyRun& run) : run_(run) {}
  proxyStopGuard(const proxyStopGuard&) = delete;
  proxyStopGuard& operator=(const proxyStopGuard&) = delete;
  ~proxyStopGuard() {
    if (!stopped_) (void)stop();
  }

  // With `progress`, the wait is cut in slices and each slice that ends
  // before the shutdown does shows the snapshot of that moment.
  std::pair<client::ChallengeProxySnapshot, Status> stop(
      const std::function<void(const client::ChallengeProxySnapshot&)>& progress = {}) {
    stopped_ = true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + challengeProxyLifecycleStopTimeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      const std::chrono::nanoseconds slice =
          progress ? std::min<std::chrono::nanoseconds>(left, challengeProxyDrainProgressInterval) : left;
      auto [ctx, cancel] = with_timeout(Context::background(), std::max(slice, std::chrono::nanoseconds(1)));
      auto result = run_.Stop(ctx);
      const bool cut = !result.second && ctx.done();
      cancel();
      if (!cut || !progress || Clock::now() >= deadline) return result;
      progress(result.first);
    }
  }

 private:
  challengeProxyRun& run_;
  bool stopped_ = false;
};

}  // namespace

void writeChallengeProxyOutput(json::Writer& w, const challengeProxyOutput& record) {
  w.begin_object();
  w.member("type", record.Type);
  if (record.Proxy) {
    const auto& p = *record.Proxy;
    w.key("proxy").begin_object();
    w.member("Addr", p.Addr);
    w.member("CACertPath", p.CACertPath);
    w.member("ExtraCACertPath", p.ExtraCACertPath);
    w.member("EnvFilePath", p.EnvFilePath);
    w.end_object();
  }
  if (!record.Source.empty()) w.member("source", record.Source);
  w.key("snapshot");
  writeSnapshotObject(w, record.Snapshot);
  w.member("final", record.Final);
  if (!record.StopError.empty()) w.member("stop_error", record.StopError);
  w.end_object();
}

Result<challengeProxyRunResult> runChallengeProxyLifecycle(const Context& ctx, int in, int out,
                                                           const challenge::ChallengeClient& client,
                                                           challengeCommandDependencies deps,
                                                           const challengeProxyRunRequest& req) {
  deps = normalizeChallengeCommandDependencies(std::move(deps));
  const bool json = req.Format == "json";
  if (!json && req.Format != "text") return failf("--format must be text or json");
  if (req.Interval <= std::chrono::nanoseconds::zero()) return failf("--interval must be positive");

  client::ChallengeProxyOptions opts;
  opts.Directory = req.Directory.empty() ? std::string(".") : req.Directory;
  opts.NewSession = req.NewSession;
  auto started = deps.startProxy(ctx, client, std::move(opts));
  if (!started) return fail(started.error());
  std::unique_ptr<challengeProxyRun> run = std::move(*started);
  if (!run) return failf("challenge proxy did not start");
  proxyStopGuard guard(*run);

  const client::ProxyEventSessionInfo info = run->ProxyInfo();
  const client::ChallengeProxySnapshot first = run->Snapshot();
  const client::ChallengeReportWriter writer = client::fdChallengeReportWriter(out);
  const bool live = !json && deps.isInteractive(in, out);

  if (json) {
    challengeProxyOutput ready;
    ready.Type = "ready";
    ready.Proxy = info;
    ready.Source = client::ChallengeProxySourceCommand(info.EnvFilePath);
    ready.Snapshot = first;
    BRELVOX_TRY(writeRecord(out, ready));
  } else if (!live) {
    BRELVOX_TRY(client::WriteChallengeProxyReady(writer, info, first));
  }

  if (live) {
    challengeProxyRun* source = run.get();
    auto intent = deps.runChallengeProxy(
        ctx, in, out, info, first, req.Interval, req.OfferSubmit, [source] { return source->Snapshot(); },
        [source] { return source->RecentEvents(); });
    // The view has left the screen; until the drain ends, one line on the
    // terminal says what the wait is for, redrawn in place.
    std::function<void(const client::ChallengeProxySnapshot&)> drawDrain;
    if (::isatty(out) == 1) {
      drawDrain = [out](const client::ChallengeProxySnapshot& s) {
        (void)write_all(out, fmt::format("\r\x1b[K  draining: {} pending…", s.PendingEvents));  // best effort
      };
      drawDrain(run->Snapshot());
    }
    auto [final_snapshot, stopped] = guard.stop(drawDrain);
    if (drawDrain) (void)write_all(out, "\r\x1b[K");  // best effort: the final lines follow
    Status written = client::WriteChallengeProxyStatus(writer, final_snapshot, true);
    if (!written) return fail(written.error());
    challengeProxyRunResult result{intent ? *intent : std::string(tui::challengeProxyExitStop), final_snapshot, ""};
    if (!stopped) {
      result.StopError = stopped.error().text();
      return fail(stopped.error().add_detail(result));
    }
    if (!intent) return fail(intent.error());
    return result;
  }

  auto show = [&](const client::ChallengeProxySnapshot& s) -> Status {
    if (json) {
      challengeProxyOutput status;
      status.Type = "status";
      status.Snapshot = s;
      return writeRecord(out, status);
    }
    return client::WriteChallengeProxyStatus(writer, s, false);
  };
  // Only what changed since the last snapshot shown is written, so a value
  // that moved and came back between two ticks writes nothing.
  client::ChallengeProxySnapshot shown = first;
  auto showIfChanged = [&]() -> Status {
    client::ChallengeProxySnapshot now = run->Snapshot();
    if (now == shown) return {};
    BRELVOX_TRY(show(now));
    shown = std::move(now);
    return {};
  };

  using Clock = Context::Clock;
  Clock::time_point next = Clock::now() + req.Interval;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (ctx.wait_for(next > now ? next - now : Clock::duration::zero())) break;
    BRELVOX_TRY(showIfChanged());
    // A tick that came late is not made up for: the next one is a whole
    // interval away.
    next += std::chrono::duration_cast<Clock::duration>(req.Interval);
    if (const Clock::time_point after = Clock::now(); next <= after) {
      next = after + std::chrono::duration_cast<Clock::duration>(req.Interval);
    }
  }
  BRELVOX_TRY(showIfChanged());

  auto [final_snapshot, stopped] = guard.stop();
  Status written;
  if (json) {
    challengeProxyOutput end;
    end.Type = "stopped";
    end.Snapshot = final_snapshot;
    end.Final = true;
    if (!stopped) end.StopError = "graceful_shutdown_failed";
    written = writeRecord(out, end);
  } else {
    written = client::WriteChallengeProxyStatus(writer, final_snapshot, true);
  }
  if (!written) return fail(written.error());
  challengeProxyRunResult result{std::string(tui::challengeProxyExitStop), final_snapshot, ""};
  if (!stopped) {
    result.StopError = stopped.error().text();
    return fail(stopped.error().add_detail(result));
  }
  return result;
}

CLI::App* newChallengeProxyCmd(CLI::App& challenge, CommandActions& actions,
                               std::shared_ptr<const challengeGroupFlags> flags, challengeCommandDependencies deps) {
  auto* cmd = challenge.add_subcommand("proxy", "Observe Open Challenge AI usage through the local proxy");
  struct Options {
    std::string directory;
    CLI::Option* directoryOption = nullptr;
    // Arguments past the directory, counted so that too many are refused
    // with the command's own message.
    std::vector<std::string> extra;
    bool newSession = false;
    std::string format = "text";
    std::string interval = "1s";
  };
  auto o = std::make_shared<Options>();
  o->directoryOption = cmd->add_option("directory", o->directory, "workspace directory (default: .)");
  cmd->add_option("extra-args", o->extra)->group("");
  cmd->add_flag("--new", o->newSession, "create a replacement observation session");
  cmd->add_option("--format", o->format, "output format: text or json")->default_str("text");
  cmd->add_option("--interval", o->interval, "live status check interval; unchanged snapshots are not printed")
      ->default_str("1s");
  if (!flags) flags = std::make_shared<const challengeGroupFlags>();

  actions.set(cmd, [o, flags, deps = std::move(deps)]() -> Result<int> {
    const bool given = o->directoryOption->count() > 0;
    if (const std::size_t n = (given ? 1 : 0) + o->extra.size(); n > 1) {
      return failf("accepts at most 1 arg(s), received {}", n);
    }
    const std::string directory = given ? o->directory : std::string(".");
    auto interval = parseDurationFlag("--interval", o->interval);
    if (!interval) return fail(interval.error());

    auto close_log = client::setupAgentDiagLogging();
    struct OnExit {
      std::function<void()> f;
      ~OnExit() {
        if (f) f();
      }
    } on_exit{close_log};

    auto client = resolveChallengeCommandClient(flags->Server, flags->Profile);
    if (!client) return fail(terminalSafeCommandError(client.error()));

    // The watch stays until the command returns: after the first signal the
    // proxy still drains, and a second one must not end the process then.
    auto [ctx, cancel] = with_cancel(Context::background());
    struct CancelOnExit {
      CancelFunc f;
      ~CancelOnExit() { f(); }
    } cancel_on_exit{cancel};
    SignalWatcher watcher(ctx, cancel);

    challengeProxyRunRequest req;
    req.Directory = directory;
    req.NewSession = o->newSession;
    req.Format = o->format;
    req.Interval = *interval;
    auto ran = runChallengeProxyLifecycle(ctx, STDIN_FILENO, STDOUT_FILENO, *client, deps, req);
    // The error may quote a server's text.
    if (!ran) return fail(terminalSafeCommandError(ran.error()));
    return 0;
  });
  return cmd;
}

}  // namespace brelvox::cmd
