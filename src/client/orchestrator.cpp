#include "client/orchestrator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "agentmanifest/registry.h"
#include "base/file_write.h"
#include "base/text.h"
#include "client/bell.h"
#include "client/client_hello.h"
#include "client/collected_wait.h"
#include "client/orchestrator_run.h"
#include "client/task_files.h"
#include "client/ws_ticket.h"
#include "protocol/log_code.h"
#include "proxy/redact.h"

namespace brelvox::client {

namespace {

using Kind = RunInbox::Kind;

template <class T>
bool offerBounded(std::deque<T>& q, std::size_t cap, T v) {
  if (q.size() >= cap) return false;
  q.push_back(std::move(v));
  return true;
}

template <class T>
std::optional<T> takeFront(std::deque<T>& q) {
  if (q.empty()) return std::nullopt;
  T v = std::move(q.front());
  q.pop_front();
  return v;
}

class SystemClock final : public RunnerClock {
 public:
  Time now() const override { return Time::now_local(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// The adapter from the real proxy event session.
class RealProxySession final : public MatchProxySession {
 public:
  explicit RealProxySession(std::unique_ptr<ProxyEventSession> s) : s_(std::move(s)) {}
  Result<ProxyEventSessionInfo> Start(const Context& ctx) override { return s_->Start(ctx); }
  std::pair<ProxyEventSessionStats, Status> Stop(const Context& ctx) override { return s_->Stop(ctx); }

 private:
  std::unique_ptr<ProxyEventSession> s_;
};

bool aiProxyDisabled(const protocol::MatchInfoMsg& info) {
  if (!info.config) return false;
  auto it = info.config->find("ai_proxy_disabled");
  return it != info.config->end() && equal_fold_ascii(it->second, "true");
}

}  // namespace

// --- SessionActionQueue ----------------------------------------------------

bool SessionActionQueue::try_push(SessionAction action) {
  std::shared_ptr<std::function<void()>> watcher;
  {
    std::lock_guard l(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(action));
    watcher = watcher_;
  }
  if (watcher && *watcher) (*watcher)();
  return true;
}

std::optional<SessionAction> SessionActionQueue::try_pop() {
  std::lock_guard l(mu_);
  return takeFront(items_);
}

std::size_t SessionActionQueue::drain() {
  std::lock_guard l(mu_);
  auto n = items_.size();
  items_.clear();
  return n;
}

std::size_t SessionActionQueue::size() const {
  std::lock_guard l(mu_);
  return items_.size();
}

std::shared_ptr<void> SessionActionQueue::watch(std::function<void()> wake) {
  auto w = std::make_shared<std::function<void()>>(std::move(wake));
  {
    std::lock_guard l(mu_);
    watcher_ = w;
  }
  // Releasing the handle unhooks the watcher, unless a later watch replaced it.
  return std::shared_ptr<void>(nullptr, [this, w](void*) {
    std::lock_guard l(mu_);
    if (watcher_ == w) watcher_.reset();
  });
}

std::shared_ptr<RunnerClock> system_runner_clock() { return std::make_shared<SystemClock>(); }

ProxySessionFactory default_proxy_session_factory() {
  return [](ProxyEventSessionConfig cfg) -> Result<std::unique_ptr<MatchProxySession>> {
    auto s = NewProxyEventSession(std::move(cfg));
    if (!s) return fail(s.error());
    return wrapProxyEventSession(std::move(*s));
  };
}

std::unique_ptr<MatchProxySession> wrapProxyEventSession(std::unique_ptr<ProxyEventSession> session) {
  return std::make_unique<RealProxySession>(std::move(session));
}

// --- RunInbox --------------------------------------------------------------

RunInbox::Item RunInbox::wait(const Context& ctx, const Want& want) {
  std::unique_lock l(mu_);
  for (;;) {
    Item it;
    if (ctx.done()) return it;
    if (want.match_info && !match_info_.empty()) {
      it.kind = Kind::MatchInfo;
      it.match_info = *takeFront(match_info_);
      return it;
    }
    if (want.file_push && !pushes_.empty()) {
      it.kind = Kind::FilePush;
      it.file_push = *takeFront(pushes_);
      cv_.notify_all();  // the reader may wait for this room
      return it;
    }
    if (want.command && !commands_.empty()) {
      it.kind = Kind::Command;
      it.command = *takeFront(commands_);
      return it;
    }
    if (want.match_status && !statuses_.empty()) {
      it.kind = Kind::MatchStatus;
      it.match_status = *takeFront(statuses_);
      return it;
    }
    if (want.action && actions_) {
      if (auto a = actions_->try_pop()) {
        it.kind = Kind::Action;
        it.action = std::move(*a);
        return it;
      }
    }
    if (want.files_dropped && dropped_ > 0) {
      it.kind = Kind::FilesDropped;
      it.dropped = std::exchange(dropped_, 0);
      return it;
    }
    if (want.connection_end && connection_ended_) {
      it.kind = Kind::ConnectionEnded;
      return it;
    }
    if (want.deadline) {
      auto left = *want.deadline - clock_->steady_now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        it.kind = Kind::Deadline;
        return it;
      }
      // A test clock may jump; it wakes the inbox when it does.
      cv_.wait_for(l, left);
    } else {
      cv_.wait(l);
    }
  }
}

bool RunInbox::offer_match_info(protocol::MatchInfoMsg m) {
  bool ok;
  {
    std::lock_guard l(mu_);
    ok = offerBounded(match_info_, kMatchInfoQueueSize, std::move(m));
    if (ok) files_expected_ = true;
  }
  if (ok) cv_.notify_all();
  return ok;
}

bool RunInbox::offer_command(protocol::CommandMsg m) {
  bool ok;
  {
    std::lock_guard l(mu_);
    ok = offerBounded(commands_, kCommandQueueSize, std::move(m));
  }
  if (ok) cv_.notify_all();
  return ok;
}

bool RunInbox::offer_match_status(protocol::MatchStatusMsg m) {
  bool ok;
  {
    std::lock_guard l(mu_);
    ok = offerBounded(statuses_, kMatchStatusQueueSize, std::move(m));
  }
  if (ok) cv_.notify_all();
  return ok;
}

bool RunInbox::offer_file_push(const Context& ctx, protocol::FilePushMsg m) {
  {
    std::unique_lock l(mu_);
    // ctx wakes this inbox when it ends (the run watches it).
    cv_.wait(l, [&] {
      return pushes_.size() < kFilePushQueueSize || !files_expected_ || files_stopped_ || ctx.done();
    });
    if (files_stopped_ || !offerBounded(pushes_, kFilePushQueueSize, std::move(m))) {
      ++dropped_;
      l.unlock();
      cv_.notify_all();
      return false;
    }
  }
  cv_.notify_all();
  return true;
}

void RunInbox::stop_taking_files() {
  {
    std::lock_guard l(mu_);
    files_stopped_ = true;
  }
  cv_.notify_all();
}

std::int64_t RunInbox::take_dropped() {
  std::lock_guard l(mu_);
  return std::exchange(dropped_, 0);
}

bool RunInbox::offer_server_error(std::string reason) {
  std::lock_guard l(mu_);
  return offerBounded(server_errors_, kServerErrorQueueSize, std::move(reason));
}

void RunInbox::connection_ended() {
  {
    std::lock_guard l(mu_);
    connection_ended_ = true;
  }
  cv_.notify_all();
}

std::optional<protocol::CommandMsg> RunInbox::try_command() {
  std::lock_guard l(mu_);
  return takeFront(commands_);
}

std::optional<protocol::FilePushMsg> RunInbox::try_file_push() {
  std::optional<protocol::FilePushMsg> m;
  {
    std::lock_guard l(mu_);
    m = takeFront(pushes_);
  }
  if (m) cv_.notify_all();
  return m;
}

std::optional<std::string> RunInbox::try_server_error() {
  std::lock_guard l(mu_);
  return takeFront(server_errors_);
}

void RunInbox::wake() {
  { std::lock_guard l(mu_); }
  cv_.notify_all();
}

// --- Helpers shared with the match session ---------------------------------

logging::Logger& runnerLog() {
  static logging::Logger log = logging::For("orchestrator");
  return log;
}

void Orchestrator::RunState::reportFailure(const Error& err, RunPhase phase, bool local) const {
  report(progress::Failed{.Err = err, .Phase = phase, .Local = local});
}

void Orchestrator::RunState::ring(std::string_view reason) const {
  if (settings.bell_muted) {
    ringBell(true, reason);  // says so in the log, rings nothing
    return;
  }
  if (bell) bell(reason);
}

Status Orchestrator::RunState::sendStatus(std::string_view status) const {
  protocol::Message m{.type = std::string(protocol::kTypeStatus)};
  m.status = protocol::StatusMsg{.status = std::string(status), .timestamp = clock->now()};
  return conn->Send(m);
}

Result<protocol::ClientHelloMsg> Orchestrator::RunState::hello(std::string_view agent,
                                                               std::string_view source) const {
  const auto& metadata = settings.run_metadata;
  return BuildClientHello(agent, source, "cli", metadata ? &*metadata : nullptr);
}

Status Orchestrator::RunState::receive(const protocol::FilePushMsg& push) const {
  return ReceiveFile(&push, work_dir);
}

Removal removalOf(std::string_view action) {
  if (action == "kick") return Removal::Kick;
  if (action == "leave") return Removal::Leave;
  return Removal::None;
}

void reportDropped(const Orchestrator::RunState& s, std::int64_t count) {
  if (count <= 0) return;
  runnerLog().warn("task files dropped", {{"count", count}});
  s.report(progress::FilesDropped{.Count = count});
}

void reportRemoval(const Orchestrator::RunState& s, Removal r) {
  if (r == Removal::Kick) s.report(progress::Kicked{});
  if (r == Removal::Leave) s.report(progress::Left{});
}

progress::WaveStatus convertWave(const protocol::WaveInfoMsg& w) {
  return progress::WaveStatus{.Current = w.current,
                              .Total = w.total,
                              .Status = w.status,
                              .Title = w.title,
                              .TaskPath = w.task_path,
                              .NextAt = w.next_at};
}

// --- Orchestrator ----------------------------------------------------------

Orchestrator::Orchestrator(OrchestratorDeps deps) : deps_(std::move(deps)) {
  if (!deps_.dial) {
    deps_.dial = [](const std::string& url, ConnectorOpts opts) {
      return Connector::NewConnectorWithOpts(url, std::move(opts));
    };
  }
  if (!deps_.fetch_ticket) {
    deps_.fetch_ticket = [](const std::string& server, const std::string& token) {
      return FetchWSTicket(server, token);
    };
  }
  if (!deps_.proxy_sessions) deps_.proxy_sessions = default_proxy_session_factory();
  if (!deps_.clock) deps_.clock = system_runner_clock();
  if (!deps_.bell) deps_.bell = [](std::string_view reason) { ringBell(false, reason); };
}

Orchestrator::~Orchestrator() = default;

void Orchestrator::SetRunMetadata(std::optional<RunMetadataConfig> metadata) {
  std::lock_guard l(field_mu_);
  settings_.run_metadata = std::move(metadata);
}

void Orchestrator::SetSessionActionChannel(std::shared_ptr<SessionActionQueue> actions) {
  std::lock_guard l(field_mu_);
  settings_.actions = std::move(actions);
}

void Orchestrator::SetBellEnabled(bool enabled) {
  std::lock_guard l(field_mu_);
  settings_.bell_muted = !enabled;
}

void Orchestrator::SetToken(std::string token) {
  std::lock_guard l(field_mu_);
  settings_.token = std::move(token);
}

void Orchestrator::SetServerURL(std::string serverURL) {
  std::lock_guard l(field_mu_);
  settings_.server_url = std::move(serverURL);
}

void Orchestrator::SetLogForwarder(std::shared_ptr<logging::LogForwarder> forwarder) {
  std::lock_guard l(field_mu_);
  settings_.log_forwarder = std::move(forwarder);
}

RunSettings Orchestrator::snapshot() const {
  std::lock_guard l(field_mu_);
  return settings_;
}

Time Orchestrator::parseProtocolTime(std::string_view text) {
  if (trim_space(text).empty()) return Time{};
  auto t = parse_rfc3339(text);
  return t ? *t : Time{};
}

namespace {

// The reader thread's dispatch of one envelope into the run's queues. Only a
// task file waits for room (see RunInbox); a full queue of anything else drops
// what does not fit, so pings keep being answered.
void dispatch(const Context& ctx, RunInbox& inbox, const protocol::Message& msg) {
  auto& log = runnerLog();
  if (msg.type == protocol::kTypeStatus) {
    if (!msg.status) return;
    if (auto reason = protocol::statusErrorReason(msg.status->status)) {
      log.warn("server error received", {{"reason", *reason}});
      inbox.offer_server_error(*reason);
    }
  } else if (msg.type == protocol::kTypeCommand) {
    if (!msg.command) return;
    if (!inbox.offer_command(*msg.command)) {
      log.error("command channel full, message dropped", {{"action", protocol::boundedLogCode(msg.command->action)}});
    }
  } else if (msg.type == protocol::kTypeFilePush) {
    if (!msg.file_push) return;
    if (ctx.done()) {
      log.warn("context canceled, file_push not delivered", {{"filename", msg.file_push->filename}});
    } else if (!inbox.offer_file_push(ctx, *msg.file_push)) {
      if (ctx.done()) {
        log.warn("context canceled, file_push not delivered", {{"filename", msg.file_push->filename}});
      } else {
        log.warn("file_push not taken, file dropped", {{"filename", msg.file_push->filename}});
      }
    }
  } else if (msg.type == protocol::kTypeMatchInfo) {
    if (msg.match_info) inbox.offer_match_info(*msg.match_info);
  } else if (msg.type == protocol::kTypeMatchStatus) {
    if (msg.match_status) inbox.offer_match_status(*msg.match_status);
  } else {
    log.warn("unknown message type", {{"type", protocol::boundedLogCode(msg.type)}});
  }
}

void logHello(const protocol::ClientHelloMsg& hello) {
  auto& log = runnerLog();
  const auto* d = hello.run_metadata ? &*hello.run_metadata : nullptr;
  auto present = runMetadataSectionPresence(d);
  log.info("sending client_hello", {{"agent_type", hello.agent_type},
                                    {"manifest_source", hello.manifest_source},
                                    {"metadata_schema_version", 1},
                                    {"client_version", d ? d->client.version : std::string()},
                                    {"identity_present", present.identity},
                                    {"model_present", present.model},
                                    {"capabilities_present", present.capabilities},
                                    {"sandbox_present", present.sandbox}});
  log.debug("client_hello capability counts", {{"skills", d ? d->capabilities.skills.size() : 0u},
                                               {"mcp_servers", d ? d->capabilities.mcp_servers.size() : 0u},
                                               {"tools", d ? d->capabilities.tools.size() : 0u}});
}

// Ends the run's threads and hands, in this order: the late-file thread, the
// log sender, the connection, the reader thread.
class RunTeardown {
 public:
  RunTeardown(RunStatePtr s, std::shared_ptr<logging::LogForwarder> fwd) : s_(std::move(s)), fwd_(std::move(fwd)) {}
  RunTeardown(const RunTeardown&) = delete;
  RunTeardown& operator=(const RunTeardown&) = delete;
  ~RunTeardown() {
    // A reader waiting for room in the file queue must not hold up the end.
    s_->inbox.stop_taking_files();
    if (late_cancel_) late_cancel_();
    if (late_.joinable()) late_.join();
    if (sender_cancel_) sender_cancel_();
    if (sender_installed_) fwd_->set_sender({});
    if (s_->conn) s_->conn->Close();
    if (reader_.joinable()) reader_.join();
    s_->ended = true;
  }

  void installSender(CancelFunc cancel) {
    sender_cancel_ = std::move(cancel);
    sender_installed_ = true;
  }

  std::thread reader_;
  std::thread late_;
  CancelFunc late_cancel_;

 private:
  RunStatePtr s_;
  std::shared_ptr<logging::LogForwarder> fwd_;
  CancelFunc sender_cancel_;
  bool sender_installed_ = false;
};

Status failRun(const Orchestrator::RunState& s, const Error& err, RunPhase phase, bool local = false) {
  s.reportFailure(err, phase, local);
  return fail(err);
}

// The wait once the match information said the results were collected.
Status alreadyCollectedWait(const RunStatePtr& sp, const Context& ctx, const protocol::MatchInfoMsg& info) {
  auto& s = *sp;
  auto& log = runnerLog();
  std::string srcDir = (std::filesystem::path(s.work_dir) / "src").string();
  log.info("match already collected, skipping agent", {{"eval_status", info.eval_status}});
  s.report(progress::MatchCompleted{.MatchID = info.match_id, .EvalStatus = info.eval_status});
  RunInbox::Want want{.command = true, .match_status = true, .connection_end = true, .files_dropped = true};
  for (;;) {
    auto it = s.inbox.wait(ctx, want);
    switch (it.kind) {
      case Kind::FilesDropped:
        reportDropped(s, it.dropped);
        break;
      case Kind::Canceled:
      case Kind::ConnectionEnded:
        return {};
      case Kind::MatchStatus: {
        const auto& st = it.match_status;
        log.debug("match status update",
                  {{"type", protocol::boundedLogCode(st.status_type)}, {"value", protocol::boundedLogCode(st.value)}});
        forwardCollectedStatus(s, st, "wave status update after collection");
        break;
      }
      case Kind::Command: {
        if (auto end = handleCollectedCommand(s, it.command.action, srcDir,
                                              "recollect requested in already-collected state",
                                              "removed from match during already-collected wait")) {
          return *end;
        }
        break;
      }
      default:
        break;
    }
  }
}

// From "start_timer" to the match session.
Status startMatch(const RunStatePtr& sp, const Context& ctx, RunTeardown& td, const protocol::MatchInfoMsg& info,
                  const protocol::CommandMsg& cmd, int filesReceived) {
  auto& s = *sp;
  auto& log = runnerLog();
  while (auto push = s.inbox.try_file_push()) {
    if (auto st = s.receive(*push); !st) {
      log.warn("file receive error (drain)", {{"error", st.error()}});
    } else {
      s.report(progress::FileReceived{.Filename = push->filename, .Size = static_cast<std::int64_t>(push->content.size())});
      ++filesReceived;
    }
  }
  log.info("start_timer received", {{"files_saved", filesReceived}});
  s.ring("start_timer");

  Time startedAt = Orchestrator::parseProtocolTime(cmd.started_at);
  if (startedAt.is_zero()) startedAt = Orchestrator::parseProtocolTime(info.started_at);
  if (startedAt.is_zero()) startedAt = s.clock->now();
  s.report(progress::TimerStarted{.StartedAt = startedAt});

  // Files pushed from now on are written by the late-file thread only; the
  // drain above is over, so two threads never write task files at once.
  auto [lateCtx, lateCancel] = with_cancel(ctx);
  td.late_cancel_ = lateCancel;
  td.late_ = std::thread([sp, lateCtx] {
    auto reg = lateCtx.on_done([sp] { sp->inbox.wake(); });
    for (;;) {
      auto it = sp->inbox.wait(lateCtx, {.file_push = true});
      if (it.kind != Kind::FilePush) return;
      if (auto st = sp->receive(it.file_push); !st) {
        runnerLog().warn("late file receive error", {{"error", st.error()}});
      } else {
        runnerLog().info("late file received", {{"filename", it.file_push.filename}});
      }
    }
  });

  if (aiProxyDisabled(info)) {
    log.info("starting results-only session without AI proxy", {{"match", info.match_id}});
    return runSession(sp, ctx, nullptr, {});
  }

  ProxyEventSessionConfig cfg;
  cfg.Mode = "match";
  cfg.Name = "proxy";
  cfg.StopOnHandlerError = true;
  // The handler holds this run's state only: a late call after the run has
  // ended finds it ended and does nothing.
  std::weak_ptr<Orchestrator::RunState> weak = sp;
  cfg.HandleEvent = [weak](const Context& hctx, const proxy::AIEvent& ev) -> Status {
    auto state = weak.lock();
    if (!state) return failf("orchestrator: run ended");
    return forwardProxyEvent(state, hctx, ev);
  };
  auto session = s.proxy_sessions(std::move(cfg));
  if (!session) {
    return failRun(s, wrap(session.error(), "orchestrator: create proxy event session"), RunPhase::WaitingForStart,
                   true);
  }
  auto started = (*session)->Start(ctx);
  if (!started) {
    return failRun(s, wrap(started.error(), "orchestrator: failed to start proxy"), RunPhase::WaitingForStart, true);
  }
  log.info("proxy started", {{"addr", started->Addr}});
  s.report(progress::ProxyReady{.Addr = started->Addr});
  return runSession(sp, ctx, std::move(*session), *started);
}

// The file phase: task files until the match starts.
Status filePhase(const RunStatePtr& sp, const Context& ctx, RunTeardown& td, const protocol::MatchInfoMsg& info) {
  auto& s = *sp;
  auto& log = runnerLog();
  int filesReceived = 0;
  log.debug("receiving task files");
  RunInbox::Want want{.file_push = true, .command = true, .match_status = true, .connection_end = true};
  for (;;) {
    auto it = s.inbox.wait(ctx, want);
    switch (it.kind) {
      case Kind::FilePush: {
        if (auto st = s.receive(it.file_push); !st) {
          log.warn("file receive error", {{"error", st.error()}});
        } else {
          s.report(progress::FileReceived{.Filename = it.file_push.filename,
                                      .Size = static_cast<std::int64_t>(it.file_push.content.size())});
          ++filesReceived;
        }
        break;
      }
      case Kind::MatchStatus: {
        const auto& st = it.match_status;
        if (st.status_type == "match_status" && st.value == "closed") {
          log.info("match closed during file reception");
          s.ring("match_closed");
          s.report(progress::MatchClosed{});
          return {};
        }
        if (st.status_type == "wave_status" && st.wave) {
          log.info("wave status update during file reception", {{"wave", st.wave->current},
                                                               {"total", st.wave->total},
                                                               {"status", st.wave->status},
                                                               {"task_path", st.wave->task_path}});
          s.report(convertWave(*st.wave));
        }
        break;
      }
      case Kind::Command: {
        const auto& action = it.command.action;
        if (action == "start_timer") return startMatch(sp, ctx, td, info, it.command, filesReceived);
        if (action == "collect_results") {
          log.info("collect_results received during file phase");
          s.ring("collect_results");
          s.report(progress::Collecting{});
          auto srcDir = (std::filesystem::path(s.work_dir) / "src").string();
          if (auto st = collectAndSubmit(s, srcDir); !st) return failRun(s, st.error(), RunPhase::Collecting);
          return {};
        }
        if (auto r = removalOf(action); r != Removal::None) {
          log.info("removed from match during file reception", {{"action", action}});
          s.ring(action);
          reportRemoval(s, r);
          return {};
        }
        break;
      }
      case Kind::ConnectionEnded: {
        if (auto cmd = s.inbox.try_command()) {
          if (auto r = removalOf(cmd->action); r != Removal::None) {
            log.info("removed from match (connection closed with pending command)", {{"action", cmd->action}});
            s.ring(cmd->action);
            reportRemoval(s, r);
            return {};
          }
        }
        return failRun(s, Error("orchestrator: connection closed during file reception"), RunPhase::ReceivingFiles);
      }
      case Kind::Canceled:
        return failRun(s, *ctx.err(), RunPhase::ReceivingFiles);
      default:
        break;
    }
  }
}

}  // namespace

Status Orchestrator::Run(const Context& ctx, const std::string& masterURL, const std::string& name,
                         const std::string& workDir, std::shared_ptr<RunObserver> observer) {
  (void)name;
  std::lock_guard runLock(run_mu_);
  auto& log = runnerLog();
  auto sp = std::make_shared<RunState>(snapshot(), std::move(observer), deps_.clock);
  auto& s = *sp;
  const RunSettings& set = s.settings;
  // An action meant for an earlier match must never reach this one.
  if (set.actions) set.actions->drain();
  s.bell = deps_.bell;
  s.proxy_sessions = deps_.proxy_sessions;
  s.work_dir = workDir;

  if (auto st = make_dirs(workDir, 0755); !st) {
    return failRun(s, wrap(st.error(), "orchestrator: failed to create workspace {}", workDir), RunPhase::Connecting,
                   true);
  }
  // Refused before any ticket is fetched for it or anything dialled.
  if (!set.token.empty()) {
    if (auto st = CheckMatchOrigin(masterURL, set.server_url); !st) {
      log.warn("match URL on another origin refused", {{"url", proxy::redactURL(masterURL)}});
      return failRun(s, st.error(), RunPhase::Connecting, true);
    }
  }
  log.info("connecting to master", {{"url", proxy::redactURL(masterURL)}});

  ConnectorOpts opts;
  // The token goes only to the server that issued it; without that server's
  // URL nobody is known to have issued it.
  if (!set.server_url.empty()) {
    opts.token = set.token;
    opts.token_origin = set.server_url;
  }
  if (!set.server_url.empty() && !set.token.empty() && deps_.fetch_ticket) {
    auto ticket = deps_.fetch_ticket(set.server_url, set.token);
    if (ticket) {
      log.info("obtained ws ticket for secure connection");
      opts.ticket = *ticket;
    } else {
      log.debug("ws ticket not available, using token fallback", {{"error", ticket.error()}});
    }
  }

  auto conn = deps_.dial(masterURL, std::move(opts));
  if (!conn) return failRun(s, conn.error(), RunPhase::Connecting);
  s.conn = *conn;
  RunTeardown td(sp, set.log_forwarder);

  // The first hello: the agent is still to be named.
  auto registry = agentmanifest::Active();
  auto hello = s.hello("passive", registry->JoinTrustSource("passive"));
  if (!hello) return failRun(s, wrap(hello.error(), "orchestrator: invalid run metadata"), RunPhase::Connecting);
  hello->agent_selection_pending = true;
  {
    std::lock_guard l(s.agent_mu);
    s.selected_agent.clear();
  }
  logHello(*hello);
  protocol::Message hm{.type = std::string(protocol::kTypeClientHello)};
  hm.client_hello = *hello;
  if (auto st = s.conn->Send(hm); !st) {
    return failRun(s, wrap(st.error(), "orchestrator: failed to send client_hello"), RunPhase::Connecting);
  }
  log.debug("client_hello sent successfully");

  if (set.log_forwarder) {
    // The logging side never waits for the connection: the forwarder's own
    // thread runs this, and the run cancels the send before unhooking it.
    auto [sctx, scancel] = with_cancel(Context::background());
    std::weak_ptr<RunState> weak = sp;
    set.log_forwarder->set_sender([weak, sctx](const std::string& line) {
      auto state = weak.lock();
      if (!state || state->ended) return;
      protocol::Message m{.type = std::string(protocol::kTypeAIEvent)};
      m.ai_event = protocol::AIEventMsg{.event_kind = "client_error", .content = line, .timestamp = state->clock->now()};
      (void)state->conn->SendContext(sctx, m);
    });
    td.installSender(scancel);
  }

  if (auto st = s.sendStatus("connected"); !st) {
    return failRun(s, wrap(st.error(), "orchestrator: failed to send connected status"), RunPhase::Connecting);
  }
  s.report(progress::Connected{.MasterURL = masterURL});

  auto ctxReg = ctx.on_done([sp] { sp->inbox.wake(); });
  std::shared_ptr<void> actionWatch;
  if (set.actions) actionWatch = set.actions->watch([sp] { sp->inbox.wake(); });
  td.reader_ = std::thread([sp, ctx] {
    (void)sp->conn->ReadLoopErr([&](const protocol::Message& m) { dispatch(ctx, sp->inbox, m); });
    sp->inbox.connection_ended();
  });
  log.debug("waiting for match info");

  auto it = s.inbox.wait(ctx, {.match_info = true, .connection_end = true});
  if (it.kind == Kind::Canceled) return failRun(s, *ctx.err(), RunPhase::Connected);
  if (it.kind == Kind::ConnectionEnded) {
    if (auto cmd = s.inbox.try_command()) {
      if (auto r = removalOf(cmd->action); r != Removal::None) {
        log.info("removed from match (connection closed with pending command)", {{"action", cmd->action}});
        reportRemoval(s, r);
        return {};
      }
    }
    auto reason = s.inbox.try_server_error();
    return failRun(s, Error(reason ? *reason : "connection closed before match info received"), RunPhase::Connecting);
  }

  const auto info = std::move(it.match_info);
  // Once the results are collected nothing takes task files: they are
  // dropped, and the player told.
  if (info.collected) s.inbox.stop_taking_files();
  bool proxyOff = aiProxyDisabled(info);
  log.info("received match info", {{"match", protocol::boundedLogCode(info.match_id)},
                                   {"collected", info.collected},
                                   {"eval_status", info.eval_status},
                                   {"ai_proxy_disabled", proxyOff}});
  std::optional<progress::WaveStatus> wave;
  if (info.wave) {
    log.info("received wave match info", {{"match", protocol::boundedLogCode(info.match_id)},
                                          {"wave", info.wave->current},
                                          {"total", info.wave->total},
                                          {"status", info.wave->status},
                                          {"task_path", info.wave->task_path}});
    wave = convertWave(*info.wave);
  }
  s.report(progress::MatchInfo{.MatchID = info.match_id, .Wave = wave});
  // Files pushed before the match information had no taker.
  reportDropped(s, s.inbox.take_dropped());
  if (info.started && !info.collected) {
    log.info("match started and not collected; auto-submit on reconnect disabled");
  }
  if (info.collected) return alreadyCollectedWait(sp, ctx, info);
  return filePhase(sp, ctx, td, info);
}

}  // namespace brelvox::client
