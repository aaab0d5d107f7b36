// The match session: from the server's "start_timer" to the end of the match.

#include <openssl/rand.h>

#include <filesystem>

#include "agentmanifest/registry.h"
#include "base/file_write.h"
#include "base/text.h"
#include "client/collected_wait.h"
#include "client/orchestrator.h"
#include "client/orchestrator_run.h"
#include "client/submission.h"
#include "protocol/log_code.h"
#include "runmeta/intervention.h"
#include "client/proxy_event_session.h"

namespace brelvox::client {

namespace {

using Kind = RunInbox::Kind;

// The proxy stop runs once, on whichever way the session ends.
class ProxyStopper {
 public:
  explicit ProxyStopper(std::unique_ptr<MatchProxySession> s) : s_(std::move(s)) {}
  ProxyStopper(const ProxyStopper&) = delete;
  ProxyStopper& operator=(const ProxyStopper&) = delete;
  ~ProxyStopper() { stop(); }

  void stop() {
    if (stopped_ || !s_) return;
    stopped_ = true;
    // Not tied to the run's cancellation: a cancelled run still hands over
    // what the proxy holds.
    auto [ctx, cancel] = with_timeout(Context::background(), kProxyStopTimeout);
    auto [stats, st] = s_->Stop(ctx);
    cancel();
    auto& log = runnerLog();
    if (!st) log.error("proxy event session stop failed", {{"reason", "shutdown_error"}, {"error", st.error()}});
    if (stats.Partial) {
      log.warn("proxy event session capture incomplete", {{"reason", protocol::boundedLogCode(stats.ReasonCode)},
                                                          {"dropped", stats.DroppedEvents},
                                                          {"handler_errors", stats.HandlerErrors}});
    }
  }

 private:
  std::unique_ptr<MatchProxySession> s_;
  bool stopped_ = false;
};

Result<std::string> randomHex16() {
  unsigned char buf[16];
  if (RAND_bytes(buf, sizeof buf) != 1) return failf("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

Status sendIntervention(const Orchestrator::RunState& s, std::string_view kind) {
  if (!s.conn) return failf("orchestrator: intervention connector is not ready");
  auto id = randomHex16();
  if (!id) return fail(wrap(id.error(), "orchestrator: generate intervention id"));
  protocol::Message m{.type = std::string(protocol::kTypeIntervention)};
  m.intervention = protocol::InterventionMsg{.event_id = *id, .kind = std::string(kind), .timestamp = s.clock->now().utc()};
  return s.conn->Send(m);
}

Status sendAgentSelection(Orchestrator::RunState& s, const Context& ctx, std::string_view agentName) {
  auto& log = runnerLog();
  auto registry = agentmanifest::Active();
  std::string name = to_lower_ascii(trim_space(agentName));
  auto manifest = registry->Resolve(name);
  if (!manifest) return failf("orchestrator: select agent: unknown agent");
  const std::string& canonical = manifest->Name;

  std::lock_guard l(s.agent_mu);
  if (s.selected_agent.empty()) {
    auto source = registry->JoinTrustSource(canonical);
    auto hello = s.hello(canonical, source);
    if (!hello) return fail(wrap(hello.error(), "orchestrator: build selected client_hello"));
    hello->agent_selection_pending = false;
    protocol::Message m{.type = std::string(protocol::kTypeClientHello)};
    m.client_hello = *hello;
    if (auto st = s.conn->SendContext(ctx, m); !st) {
      return fail(wrap(st.error(), "orchestrator: send selected client_hello"));
    }
    s.selected_agent = canonical;
    log.info("agent selection sent", {{"agent_type", canonical}, {"manifest_source", source}});
  } else if (s.selected_agent != canonical) {
    log.warn("agent selection ignored", {{"selected_agent", s.selected_agent}, {"requested_agent", canonical}});
  }
  return {};
}

bool agentPending(Orchestrator::RunState& s) {
  std::lock_guard l(s.agent_mu);
  return s.selected_agent.empty();
}

// The wait for the evaluation after a submission. One deadline, never
// renewed.
Status postSubmissionLoop(const RunStatePtr& sp, const Context& ctx, const std::string& srcDir) {
  auto& s = *sp;
  auto& log = runnerLog();
  log.info("staying connected for post-submission status updates");
  auto deadline = s.clock->steady_now() + kPostSubmissionWait;
  auto jump = s.clock->on_jump([sp] { sp->inbox.wake(); });
  RunInbox::Want want{.command = true, .match_status = true, .connection_end = true, .deadline = deadline};
  for (;;) {
    auto it = s.inbox.wait(ctx, want);
    switch (it.kind) {
      case Kind::Deadline:
        log.info("post-submission wait timed out");
        return {};
      case Kind::ConnectionEnded:
        log.info("connection closed during post-submission wait");
        return {};
      case Kind::Canceled:
        log.info("context canceled during post-submission wait");
        return {};
      case Kind::MatchStatus: {
        const auto& st = it.match_status;
        log.info("match status update",
                 {{"type", protocol::boundedLogCode(st.status_type)}, {"value", protocol::boundedLogCode(st.value)}});
        if (!forwardCollectedStatus(s, st, "wave status update after submission") &&
            st.status_type == "match_status" && st.value == "closed") {
          log.info("match closed by organizer");
          s.ring("match_closed");
          s.report(progress::MatchClosed{});
          return {};
        }
        break;
      }
      case Kind::Command: {
        if (auto end = handleCollectedCommand(s, it.command.action, srcDir,
                                              "recollect requested, re-collecting files from workspace",
                                              "removed from match during post-submission wait")) {
          return *end;
        }
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

Status collectAndSubmit(const Orchestrator::RunState& s, const std::string& srcDir) {
  auto& log = runnerLog();
  log.debug("collecting submission files");
  auto sub = CollectSubmission(srcDir);
  if (!sub) return fail(wrap(sub.error(), "orchestrator"));
  if (auto st = ValidateSubmissionForRunner(&*sub); !st) {
    log.warn("submission validation failed",
             {{"error", st.error()}, {"work_dir", srcDir}, {"files", sub->files.size()}});
    return fail(wrap(st.error(), "orchestrator"));
  }
  log.info("submitting files", {{"count", sub->files.size()}});
  protocol::Message m{.type = std::string(protocol::kTypeSubmission)};
  auto count = static_cast<std::int64_t>(sub->files.size());
  m.submission = std::move(*sub);
  if (auto st = s.conn->Send(m); !st) return fail(wrap(st.error(), "orchestrator: failed to send submission"));
  if (auto st = s.sendStatus("submitted"); !st) log.warn("failed to send submitted status", {{"error", st.error()}});
  s.report(progress::Submitted{.FileCount = count, .EventCount = 0});
  return {};
}

Status forwardProxyEvent(const RunStatePtr& sp, const Context& ctx, const proxy::AIEvent& ev) {
  auto& s = *sp;
  // After the stop has cancelled the handler context, or once the run is
  // over, nothing is sent, announced or counted.
  if (auto err = ctx.err()) return fail(*err);
  if (s.ended) return failf("orchestrator: run ended");

  if (ev.EventKind == proxy::kEventAgentSelected) return sendAgentSelection(s, ctx, ev.AgentType);
  if (agentPending(s)) {
    if (auto manifest = agentmanifest::Active()->Resolve(ev.AgentType)) {
      if (auto st = sendAgentSelection(s, ctx, manifest->Name); !st) return st;
    }
  }

  const protocol::Message m = proxyEventMessage(ev);
  if (auto st = s.conn->SendContext(ctx, m); !st) {
    runnerLog().error("failed to forward proxy event",
                      {{"kind", protocol::boundedLogCode(ev.EventKind)}, {"reason", "send_error"}});
    return fail(wrap(st.error(), "orchestrator: forward proxy event"));
  }
  if (s.observer) s.observer->OnEventSent(ev);
  return {};
}

Status runSession(const RunStatePtr& sp, const Context& ctx, std::unique_ptr<MatchProxySession> proxySession,
                  const ProxyEventSessionInfo& info) {
  auto& s = *sp;
  auto& log = runnerLog();
  const bool proxyDisabled = !proxySession;
  ProxyStopper proxy(std::move(proxySession));
  const std::string srcDir = (std::filesystem::path(s.work_dir) / "src").string();

  if (auto st = make_dirs(srcDir, 0755); !st) {
    // The interface waits for the session to become ready; without this it
    // would wait for a start that never comes.
    auto err = wrap(st.error(), "orchestrator: create src dir");
    proxy.stop();
    s.reportFailure(err, RunPhase::WaitingForStart, true);
    return fail(err);
  }
  if (auto st = s.sendStatus("working"); !st) log.warn("failed to send working status", {{"error", st.error()}});

  s.report(progress::SessionReady{.ProxyDisabled = proxyDisabled,
                              .ProxyAddr = info.Addr,
                              .CACertPath = info.CACertPath,
                              .ExtraCACertPath = info.ExtraCACertPath,
                              .WorkDir = s.work_dir,
                              .SrcDir = srcDir,
                              .EnvFilePath = info.EnvFilePath});

  bool collectTriggered = false;
  bool matchClosed = false;
  RunInbox::Want want{.command = true, .match_status = true, .action = true, .connection_end = true};
  for (bool submit = false; !submit;) {
    auto it = s.inbox.wait(ctx, want);
    switch (it.kind) {
      case Kind::ConnectionEnded: {
        log.warn("connection lost during session");
        Error err("connection closed during session");
        s.reportFailure(err, RunPhase::Running);
        proxy.stop();
        return fail(err);
      }
      case Kind::Canceled:
        log.info("context canceled during session");
        proxy.stop();
        return fail(*ctx.err());
      case Kind::MatchStatus: {
        const auto& st = it.match_status;
        if (st.status_type == "match_status" && st.value == "closed") {
          s.ring("match_closed");
          matchClosed = true;
          submit = true;
        } else if (st.status_type == "wave_status" && st.wave) {
          forwardWave(s, *st.wave, "wave status update during session");
        }
        break;
      }
      case Kind::Command: {
        const auto& action = it.command.action;
        if (action == "collect_results") {
          log.info("collect_results received during session");
          s.ring("collect_results");
          collectTriggered = true;
          submit = true;
        } else if (auto r = removalOf(action); r != Removal::None) {
          s.ring(action);
          reportRemoval(s, r);
          proxy.stop();
          return {};
        }
        break;
      }
      case Kind::Action: {
        const auto& action = it.action;
        log.info("session: user action", {{"action", protocol::boundedLogCode(action)}});
        std::string_view kind;
        if (action == SessionActionReportStop) kind = runmeta::InterventionStop;
        if (action == SessionActionReportResume) kind = runmeta::InterventionResume;
        if (action == SessionActionReportContinue) kind = runmeta::InterventionContinue;
        if (!kind.empty()) {
          if (auto st = sendIntervention(s, kind); !st) {
            log.warn("failed to report manual intervention", {{"kind", kind}, {"error", st.error()}});
          } else {
            log.info("manual intervention reported", {{"kind", kind}});
          }
        } else if (action == SessionActionCompleteWave) {
          log.info("session: completing current wave and requesting next");
          if (auto st = s.sendStatus("wave_complete"); !st) {
            log.warn("failed to send wave completion status", {{"error", st.error()}});
          }
        } else if (action == SessionActionSubmit) {
          submit = true;
        } else {
          // "exit", or anything this runner does not know.
          proxy.stop();
          return {};
        }
        break;
      }
      default:
        break;
    }
  }

  s.report(progress::Collecting{});
  auto submitted = collectAndSubmit(s, srcDir);
  if (!submitted) {
    log.error("submission error", {{"error", submitted.error()}});
    s.reportFailure(submitted.error(), RunPhase::Collecting);
  } else {
    if (collectTriggered) s.report(progress::MatchCollected{});
    if (matchClosed) s.report(progress::MatchClosed{});
  }
  // Events the proxy still holds reach the server during this stop, after the
  // submission.
  proxy.stop();
  if (!submitted) return submitted;
  Status result;
  if (!matchClosed) result = postSubmissionLoop(sp, ctx, srcDir);
  log.info("session shutdown complete");
  return result;
}

}  // namespace brelvox::client
