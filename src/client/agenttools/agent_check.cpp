#include "client/agenttools/agent_check.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/duration.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "client/agenttools/agent_turn.h"
#include "client/agenttools/diag_api.h"
#include "client/client_hello.h"
#include "client/connector.h"
#include "client/credentials.h"
#include "client/proxy_env_scripts.h"
#include "client/ws_ticket.h"
#include "logging/logging.h"
#include "protocol/log_code.h"
#include "protocol/message.h"
#include "safepath/contained_files.h"

namespace brelvox::client::agenttools {
namespace {

const logging::Logger& checkLog() {
  static const logging::Logger l = logging::For("agent-check");
  return l;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string tempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// The connection: closed (ending its reader) on every way out.
struct ConnectionGuard {
  std::shared_ptr<Connector> conn;
  std::thread reader;
  ~ConnectionGuard() {
    if (conn) (void)conn->CloseWithError();
    if (reader.joinable()) reader.join();
  }
};

// The proxy session: stopped once, on the flow's step or on the way out.
struct ProxyGuard {
  std::unique_ptr<ProxyEventSession> session;
  bool stopped = false;
  ProxyEventSessionStats stats;

  void stop() {
    if (stopped || !session) return;
    stopped = true;
    auto [stop_ctx, release] = with_timeout(Context::background(), kAgentCheckProxyStop);
    auto [s, err] = session->Stop(stop_ctx);
    release();
    stats = s;
    if (!err) {
      checkLog().warn("diagnostic proxy shutdown failed",
                      {{"reason", "shutdown_error"}, {"error", err.error().text()}});
    }
  }
  ~ProxyGuard() { stop(); }
};

struct WorkspaceGuard {
  std::string dir;
  ~WorkspaceGuard() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Result<std::shared_ptr<proxy::APIProxy>> realProxy(const ProxyEventSessionConfig& config) {
  auto p = proxy::NewMITMProxy(proxy::MITMConfig{config.Name, "", config.TargetURL, config.CADir});
  if (!p) return fail(p.error());
  return std::shared_ptr<proxy::APIProxy>(std::move(*p));
}

}  // namespace

Status RunAgentCheck(const Context& ctx, const AgentCheckOptions& opts) {
  ReportWriter out = opts.Stdout;
  if (!out) {
    out = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  }
  StageReporter r(out, opts.RenderEvents);
  r.headf(fmt::format("brelvox agent-check: {}", opts.Agent));
  const std::chrono::nanoseconds limit =
      opts.Timeout > std::chrono::nanoseconds::zero() ? opts.Timeout : agentCheckDefaultTimeout;

  // Manifest.
  auto registry = opts.Registry ? opts.Registry : agentmanifest::Active();
  auto manifest = registry->Resolve(opts.Agent);
  if (!manifest) {
    r.failf("manifest", "no manifest for {} — available: {}", quote(opts.Agent), joinNames(registry->Names()));
    return failf("agent-check: unknown agent {}", quote(opts.Agent));
  }
  const std::string agent = manifest->Name;
  if (auto st = manifest->Validate(); !st) {
    r.failf("manifest", "{}", st.error().text());
    return fail(wrap(st.error(), "agent-check"));
  }
  auto binary = look_path(manifest->BinaryName());
  if (!binary) {
    r.failf("manifest", "binary {} not found in PATH", quote(manifest->BinaryName()));
    r.diagnose(Diagnosis::diagBinary);
    return fail(wrap(binary.error(), "agent-check: binary {} not found", quote(manifest->BinaryName())));
  }
  r.okf("manifest", "agent={} format={} binary={} source={} hosts={} local_ports={}", agent, manifest->Format,
        *binary, manifest->Source, manifest->Hosts.size(), manifest->LocalProxyPorts.size());
  checkLog().info("manifest validated", {{"agent", agent},
                                         {"input", agent},
                                         {"format", manifest->Format},
                                         {"binary", *binary},
                                         {"source", manifest->Source}});

  // Credentials.
  if (opts.ServerURL.empty() || opts.Token.empty()) {
    r.failf("auth", "missing server URL or credentials — log in first");
    return failf("agent-check: not authenticated (run brelvox and log in, or pass --server)");
  }

  // Diagnostic match.
  auto match = createDiagMatch(ctx, opts.ServerURL, opts.Token, agent);
  if (!match) {
    r.failf("diag-match", "{}", match.error().text());
    return fail(wrap(match.error(), "agent-check: create diagnostic match"));
  }
  r.okf("diag-match", "match={}", match->match_id);
  checkLog().info("diagnostic match created", {{"match", match->match_id}, {"ws_url", match->ws_url}});

  // Connection. The connector sends the ticket or the token only to the
  // server's own origin.
  ConnectorOpts copts;
  if (auto ticket = FetchWSTicket(opts.ServerURL, opts.Token); ticket) {
    copts.ticket = *ticket;
  } else {
    checkLog().debug("ws ticket unavailable, using token", {{"error", ticket.error().text()}});
  }
  copts.token = opts.Token;
  copts.token_origin = opts.ServerURL;
  copts.ca_file = opts.ConnectorCAFile;
  ConnectionGuard connection;
  auto conn = Connector::NewConnectorWithOpts(match->ws_url, std::move(copts));
  if (!conn) {
    r.failf("connect", "{}", conn.error().text());
    return fail(wrap(conn.error(), "agent-check: connect"));
  }
  connection.conn = *conn;
  connection.reader = std::thread([c = *conn] { (void)c->ReadLoopErr([](const protocol::Message&) {}); });

  // Hello.
  auto hello = BuildClientHello(agent, registry->JoinTrustSource(agent), "diagnostic", opts.RunMetadata);
  if (!hello) return fail(wrap(hello.error(), "agent-check: invalid run metadata"));
  {
    const auto* d = hello->run_metadata ? &*hello->run_metadata : nullptr;
    auto present = runMetadataSectionPresence(d);
    checkLog().info("sending client_hello", {{"metadata_schema_version", 1},
                                             {"client_version", d ? d->client.version : std::string()},
                                             {"identity_present", present.identity},
                                             {"model_present", present.model},
                                             {"capabilities_present", present.capabilities},
                                             {"sandbox_present", present.sandbox}});
    checkLog().debug("client_hello capability counts",
                     {{"skills", d ? d->capabilities.skills.size() : 0u},
                      {"mcp_servers", d ? d->capabilities.mcp_servers.size() : 0u},
                      {"tools", d ? d->capabilities.tools.size() : 0u}});
  }
  protocol::Message hm{.type = std::string(protocol::kTypeClientHello)};
  hm.client_hello = *hello;
  if (auto st = connection.conn->SendContext(Context::background(), hm); !st) {
    r.failf("connect", "{}", st.error().text());
    return fail(wrap(st.error(), "agent-check: client_hello"));
  }
  protocol::Message sm{.type = std::string(protocol::kTypeStatus)};
  sm.status = protocol::StatusMsg{.status = "connected", .timestamp = Time{}};
  (void)connection.conn->SendContext(Context::background(), sm);
  r.line("✓", "ok", "connect", "websocket connected, client_hello sent");

  // Proxy. The agent's proxy variables are kept here as the session made
  // them: the scripts in the shared temporary directory are for the player,
  // and anyone (or another session of the profile) may have rewritten them.
  auto tally = std::make_shared<AgentCheckResult>();
  ProxyEnvironment proxy_env;
  ProxyEnvironmentWriter write_scripts = opts.WriteEnvScripts ? opts.WriteEnvScripts : ProxyEnvironmentWriter(writeEnvFile);
  auto recording_writer = [&proxy_env, write_scripts](const std::string& addr, const std::string& ca,
                                                       const std::string& extra, const std::string& url,
                                                       const std::string& token) {
    proxy_env = ProxyEnvironment{addr, ca, extra, url, token};
    return write_scripts(addr, ca, extra, url, token);
  };
  ProxyEventSessionConfig pconfig;
  pconfig.Mode = "agent-check";
  pconfig.Name = "agent-check";
  pconfig.HandleEvent = [tally, c = connection.conn](const Context& ev_ctx, const proxy::AIEvent& ev) -> Status {
    tally->record(ev);
    if (auto st = c->SendContext(ev_ctx, proxyEventMessage(ev)); !st) {
      checkLog().warn("failed to forward diagnostic proxy event",
                      {{"kind", protocol::boundedLogCode(ev.EventKind)}, {"reason", "send_error"}});
      return st;
    }
    return {};
  };
  pconfig.StopOnHandlerError = false;
  pconfig = normalizeProxyEventSessionConfig(std::move(pconfig));
  ProxyGuard proxy_guard;
  auto proxy_impl = opts.NewProxy ? opts.NewProxy(pconfig) : realProxy(pconfig);
  if (!proxy_impl) {
    r.failf("proxy", "{}", proxy_impl.error().text());
    return fail(wrap(proxy_impl.error(), "agent-check: create proxy"));
  }
  proxy_guard.session = std::make_unique<ProxyEventSession>(pconfig, std::move(*proxy_impl), recording_writer);
  auto info = proxy_guard.session->Start(ctx);
  if (!info) {
    proxy_guard.stopped = true;  // never started: nothing to stop
    r.failf("proxy", "{}", info.error().text());
    return fail(wrap(info.error(), "agent-check: start proxy"));
  }
  r.okf("proxy", "listening on {}", info->Addr);

  // Workspace.
  WorkspaceGuard workspace;
  {
    std::string pattern = (std::filesystem::path(tempRoot()) / "brelvox-agent-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      Error e = errorf("mkdtemp {}: {}", pattern, std::strerror(errno));
      r.failf("workspace", "{}", e.text());
      return fail(wrap(e, "agent-check: workspace"));
    }
    workspace.dir = pattern;
  }
  if (auto st = safepath::WriteFileNoFollow(std::filesystem::path(workspace.dir) / "TASK.md", kDiagnosticTask, 0644);
      !st) {
    r.failf("workspace", "{}", st.error().text());
    return fail(wrap(st.error(), "agent-check: write TASK.md"));
  }
  r.okf("workspace", "{}", workspace.dir);

  // Agent.
  BoundedBuffer output(kAgentOutputLimit);
  CursorStreamStats stream;
  auto check_args = manifest->CheckArgs(kDiagnosticPrompt);
  const bool launchable = check_args.has_value();
  const bool is_cursor = manifest->Format == agentmanifest::FormatCursor;
  if (launchable) {
    r.okf("launch", "{} ({} argument(s))", manifest->BinaryName(), check_args->size());
    AgentLaunch launch{.binary = *binary,
                       .args = *check_args,
                       .dir = workspace.dir,
                       .proxyVars = proxyScriptVariables(*registry, proxy_env),
                       .format = manifest->Format};
    TurnResult turn = driveAgent(ctx, launch, limit, *tally, output);
    stream = turn.stream;
    switch (turn.outcome) {
      case TurnOutcome::Exit:
        r.line("✓", "ok", "launch", "agent process finished");
        break;
      case TurnOutcome::Events:
        r.line("✓", "ok", "launch", "agent produced events; stopping");
        break;
      case TurnOutcome::Timeout:
        if (auto ended = ctx.err(); ended && is(*ended, kCanceled)) {
          r.warnf("launch", "interrupted during the agent's turn; checking what was captured");
        } else {
          r.warnf("launch", "no complete turn within {}; checking what was captured", format_duration(limit));
        }
        break;
    }
    waitForAgentEvents(ctx, kAgentCheckGrace, *tally);
  } else {
    r.warnf("launch", "no check_cmd in manifest for {} — run it manually:", quote(agent));
    const std::string profile = Profile();
    const std::string profile_flag = profile.empty() ? std::string() : " --profile " + shell_quote(profile);
    r.raw(fmt::format("    cd {} && brelvox{} --env {}   # then prompt: {}\n", shell_quote(workspace.dir),
                      profile_flag, shell_quote(agent), quote(kDiagnosticPrompt)));
    r.raw(fmt::format("    waiting up to {} for events...\n", format_duration(limit)));
    waitForAgentEvents(ctx, limit, *tally);
  }
  if (is_cursor) {
    r.okf("stream", "normalized={} malformed={} oversized={}", stream.EventsEmitted, stream.MalformedRecords,
          stream.OversizedRecords);
  }

  // Counting, after the session has handed over every queued event.
  proxy_guard.stop();
  const ProxyEventSessionStats& pstats = proxy_guard.stats;
  AgentCheckSnapshot snap = tally->snapshot();
  const bool contacted = pstats.HandledRequests > 0;
  r.okf("intercept", "proxy emitted {} event(s): {} agent_type={}", snap.total, kindSummary(snap.kinds),
        kindSummary(snap.agentTypes));
  if (snap.total == 0 && contacted) {
    r.warnf("intercept",
            "but proxy did MITM {} non-model request(s) (bootstrap/auth) — agent reached the proxy, just no model turn",
            pstats.HandledRequests);
  }
  if (pstats.Partial) {
    r.warnf("intercept", "capture was incomplete: reason={} dropped={} handler_errors={}", pstats.ReasonCode,
            pstats.DroppedEvents, pstats.HandlerErrors);
  }

  // Read-back.
  auto db = readDiagEvents(ctx, opts.ServerURL, opts.Token, match->match_id);
  if (!db) {
    r.failf("persist", "{}", db.error().text());
    return fail(wrap(db.error(), "agent-check: readback"));
  }
  r.okf("persist", "DB has {} raw event(s): {}", db->count, kindSummary(db->kinds));
  r.okf("display", "dashboard shows {} of {} ({} filtered): {}", db->displayed, db->count, db->filtered,
        kindSummary(db->display_kinds));
  if (db->filtered > 0) {
    r.warnf("display",
            "{} event(s) hidden as automated/aux (duplicate turns, system prompts, subagent calls) — like the web view",
            db->filtered);
  }
  r.eventList(db->events);

  // What the agent said, when nothing came through.
  if (snap.total == 0) {
    const std::string text = output.String();
    if (is_cursor) {
      r.warnf("agent-out", "Cursor output suppressed; stream diagnostics: normalized={} malformed={} oversized={}",
              stream.EventsEmitted, stream.MalformedRecords, stream.OversizedRecords);
    } else if (!trim_space(text).empty()) {
      r.warnf("agent-out", "last output from the agent (stdout+stderr):");
      for (const auto& l : lastLines(text, 12)) r.raw("      " + terminalSafeText(l, false) + "\n");
    } else if (launchable) {
      if (contacted) {
        r.warnf("agent-out",
                "agent produced no output but did reach the proxy — it likely stalled after auth/onboarding before "
                "any model call");
      } else {
        r.warnf("agent-out", "agent produced no output — it likely exited before any API call (auth/config?)");
      }
    }
  }

  VerdictInputs verdict{.proxyTotal = snap.total,
                        .proxyContacted = contacted,
                        .proxyKinds = snap.kinds,
                        .readback = *db,
                        .launchable = launchable,
                        .cursor = {.Required = is_cursor,
                                   .StreamEvents = stream.EventsEmitted,
                                   .ParseFailures = stream.MalformedRecords + stream.OversizedRecords,
                                   .SafeModel = tally->observedSafeCursorModel()}};
  return finalVerdict(r, verdict);
}

}  // namespace brelvox::client::agenttools
