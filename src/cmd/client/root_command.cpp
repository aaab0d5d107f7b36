#include "cmd/client/root_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agentmanifest/agent_config.h"
#include "base/context.h"
#include "base/file_write.h"
#include "base/signal_hub.h"
#include "base/text.h"
#include "client/bell.h"
#include "client/credentials.h"
#include "client/env_launcher.h"
#include "client/match_catalog.h"
#include "client/orchestrator.h"
#include "client/run_metadata_file.h"
#include "cmd/client/agent_tool_run.h"
#include "cmd/client/challenge_command.h"
#include "cmd/client/root_challenge.h"
#include "cmd/client/signal_watcher.h"
#include "logging/dev_log.h"
#include "logging/log_forwarder.h"
#include "logging/logging.h"
#include "tui/event_stats.h"
#include "tui/messages.h"
#include "tui/model.h"
#include "tui/model_config.h"
#include "tui/run_progress.h"
#include "ui/program.h"
#include "ui/terminal.h"

namespace brelvox::cmd {
namespace {

namespace fs = std::filesystem;

const logging::Logger& rootLog() {
  static const logging::Logger logger = logging::For("brelvox");
  return logger;
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The results of finished runs, read without waiting. A run whose result
// finds the queue full drops it rather than wait.
class RunnerErrorQueue {
 public:
  static constexpr std::size_t kCapacity = 8;
  void try_push(std::optional<Error> result) {
    std::lock_guard lock(mu_);
    if (items_.size() < kCapacity) items_.push_back(std::move(result));
  }
  // False when nothing is waiting. A run that ended without error leaves
  // *out empty.
  bool try_pop(std::optional<Error>* out = nullptr) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return false;
    if (out != nullptr) *out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  std::deque<std::optional<Error>> items_;
};

// The interactive session's state while the interface runs.
class RootSession {
 public:
  RootSession(std::string workdir, Context root_ctx) : workdir_(std::move(workdir)), root_ctx_(std::move(root_ctx)) {}

  ~RootSession() {
    // Every run has ended by now (wait_for_runs), or the process is leaving
    // without destroying this; a thread still here is joined, never dropped.
    // The lock is let go first: a run's last step takes it.
    std::list<RunThread> left;
    {
      std::lock_guard lock(runs_mu_);
      left.swap(runs_);
    }
    join_all(left);
  }

  std::mutex login_mu;  // the values below
  std::string configured_server;
  std::string login_server;
  std::string login_token;

  std::string startup_username;
  // Gone with the stored credentials at a sign-out.
  std::string startup_last_master_url;

  std::shared_ptr<client::SessionActionQueue> actions = std::make_shared<client::SessionActionQueue>(64);
  RunnerErrorQueue runner_errors;
  std::shared_ptr<tui::EventStats> stats = std::make_shared<tui::EventStats>();
  std::shared_ptr<client::Orchestrator> orchestrator = std::make_shared<client::Orchestrator>();

  const Context& root_ctx() const { return root_ctx_; }

  // Where runs report their progress; set before the interface starts.
  void set_interface(ui::Sender sender) {
    std::lock_guard lock(runs_mu_);
    sender_ = std::move(sender);
  }

  void start(const std::string& master_url, const std::string& player, tui::RunGeneration gen) {
    if (current_cancel_) {
      current_cancel_();
      runner_errors.try_pop();
    }
    actions->drain();
    reap_finished();
    rootLog().info("starting session");
    auto [ctx, cancel] = with_cancel(root_ctx_);
    current_cancel_ = cancel;
    std::lock_guard lock(runs_mu_);
    auto observer = std::make_shared<tui::RunProgressAdapter>(
        [sender = sender_](ui::Msg m) { sender.send(std::move(m)); }, gen, stats);
    auto& run = runs_.emplace_back();
    auto done = run.done;
    run.thread = std::thread([this, ctx, master_url, player, observer, done, orch = orchestrator] {
      auto st = orch->Run(ctx, master_url, player, workdir_, observer);
      // A run the player cancelled (Esc, rejoin, quit) did not fail.
      const bool failed = !st && !st.error().is(kCanceled);
      runner_errors.try_push(failed ? std::optional<Error>(st.error()) : std::nullopt);
      std::lock_guard lk(runs_mu_);
      done->store(true);
      runs_cv_.notify_all();
    });
  }

  void disconnect() {
    if (!current_cancel_) return;
    rootLog().info("canceling current orchestrator run");
    current_cancel_();
    current_cancel_ = nullptr;
  }

  // Waits until every run thread has returned or the deadline passes; true
  // when all have.
  bool wait_for_runs(std::chrono::steady_clock::duration limit) {
    std::list<RunThread> ended;
    {
      std::unique_lock lock(runs_mu_);
      bool all = runs_cv_.wait_for(lock, limit, [this] {
        for (auto& r : runs_) {
          if (!r.done->load()) return false;
        }
        return true;
      });
      if (!all) return false;
      ended.swap(runs_);
    }
    join_all(ended);
    return true;
  }

 private:
  struct RunThread {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };

  static void join_all(std::list<RunThread>& runs) {
    for (auto& r : runs) {
      if (r.thread.joinable()) r.thread.join();
    }
  }

  // Joins the runs that have ended, outside the lock their last step takes.
  void reap_finished() {
    std::list<RunThread> ended;
    {
      std::lock_guard lock(runs_mu_);
      for (auto it = runs_.begin(); it != runs_.end();) {
        auto next = std::next(it);
        if (it->done->load()) ended.splice(ended.end(), runs_, it);
        it = next;
      }
    }
    join_all(ended);
  }

  const std::string workdir_;
  const Context root_ctx_;
  CancelFunc current_cancel_;  // touched on the interface's loop only
  std::mutex runs_mu_;  // the two below
  std::condition_variable runs_cv_;
  std::list<RunThread> runs_;
  ui::Sender sender_;
};

// The callbacks share the session: the interface runs sign-in and catalog
// commands on worker threads that may outlive the interface itself.
tui::ModelConfig make_model_config(const std::shared_ptr<RootSession>& sp, const std::string& master_url,
                                   bool has_token) {
  RootSession& s = *sp;
  tui::ModelConfig cfg;
  cfg.MasterURL = master_url;
  {
    std::lock_guard lock(s.login_mu);
    cfg.ServerURL = s.configured_server;
  }
  cfg.Profile = client::Profile();
  cfg.LiveStats = s.stats;
  cfg.HasToken = has_token;
  cfg.Username = s.startup_username;
  cfg.LastMasterURL = s.startup_last_master_url;

  cfg.StartFunc = [sp](const std::string& url, const std::string& player, tui::RunGeneration gen) {
    sp->start(url, player, gen);
  };
  cfg.DisconnectFunc = [sp] { sp->disconnect(); };
  cfg.SessionActionFunc = [sp](const client::SessionAction& action) {
    if (!sp->actions->try_push(action)) rootLog().warn("session action queue full", {{"action", action}});
  };
  cfg.LoginFunc = [sp](const std::string& server, const std::string& user, const std::string& password) -> ui::Cmd {
    return ui::Cmd([sp, server, user, password]() -> ui::Msg {
      RootSession& s = *sp;
      auto creds = client::Login(server, user, password, s.root_ctx());
      if (!creds) return tui::LoginFailedMsg{creds.error()};
      if (auto st = client::SaveCredentials(*creds); !st) {
        rootLog().warn("failed to save credentials", {{"error", st.error()}});
      }
      s.orchestrator->SetToken(creds->token);
      s.orchestrator->SetServerURL(creds->server_url);
      {
        std::lock_guard lock(s.login_mu);
        s.login_server = creds->server_url;
        s.login_token = creds->token;
        s.configured_server = creds->server_url;
      }
      tui::LoginSuccessMsg ok;
      ok.Username = creds->username;
      ok.ServerURL = creds->server_url;
      {
        std::lock_guard lock(s.login_mu);
        if (creds->username == s.startup_username) ok.LastMasterURL = s.startup_last_master_url;
      }
      return ok;
    });
  };
  cfg.LogoutFunc = [sp] {
    RootSession& s = *sp;
    {
      std::lock_guard lock(s.login_mu);
      s.login_token.clear();
      s.startup_last_master_url.clear();
    }
    // A signed-out session keeps no token for the next run either.
    s.orchestrator->SetToken("");
    if (auto st = client::ClearCredentials(); !st) rootLog().warn("failed to clear credentials", {{"error", st.error()}});
  };
  cfg.SaveMasterURL = [](const std::string& url) {
    auto creds = client::LoadCredentials();
    if (!creds) return;
    creds->last_master_url = url;
    if (auto st = client::SaveCredentials(*creds); !st) {
      rootLog().warn("failed to save last master URL", {{"error", st.error()}});
    }
  };
  cfg.LoadMatchesFunc = [sp](std::uint64_t generation) -> ui::Cmd {
    return ui::Cmd([sp, generation]() -> ui::Msg {
      RootSession& s = *sp;
      std::string server, token;
      {
        std::lock_guard lock(s.login_mu);
        server = s.login_server;
        token = s.login_token;
      }
      rootLog().debug("loading player-scoped match catalog", {{"generation", generation}});
      auto catalog = client::NewMatchCatalogClient(server, token);
      if (!catalog) return tui::MatchesLoadFailedMsg{generation, catalog.error(), false};
      auto rows = catalog->ListAvailableMatches(s.root_ctx());
      if (!rows) {
        const auto* http = rows.error().as<client::MatchCatalogHTTPError>();
        return tui::MatchesLoadFailedMsg{generation, rows.error(), http && http->StatusCode == 401};
      }
      tui::MatchesLoadedMsg loaded;
      loaded.Generation = generation;
      for (const auto& row : *rows) {
        auto ws = client::BuildMatchWebSocketURL(server, row.id);
        if (!ws) return tui::MatchesLoadFailedMsg{generation, ws.error(), false};
        tui::AvailableMatch m;
        m.ID = row.id;
        m.Name = row.name;
        m.WebSocketURL = *ws;
        m.ConnectionMode = row.connection_mode;
        m.Lifecycle = row.lifecycle;
        m.PlayerCount = row.player_count;
        m.MaxPlayers = row.max_players;
        m.Private = row.is_private;
        m.MatchMode = row.match_mode;
        loaded.Matches.push_back(std::move(m));
      }
      rootLog().debug("player-scoped match catalog ready",
                      {{"generation", generation}, {"match_count", loaded.Matches.size()}});
      return loaded;
    });
  };
  return cfg;
}

Result<int> run_interactive(const RootOptions& opts) {
  // Run metadata.
  std::string metadata_path = opts.run_metadata.empty() ? env_value("BRELVOX_RUN_METADATA") : opts.run_metadata;
  std::optional<client::RunMetadataConfig> metadata;
  if (!metadata_path.empty()) {
    auto loaded = client::LoadRunMetadataConfig(metadata_path);
    if (!loaded) return fail(wrap(loaded.error(), "invalid run metadata configuration"));
    metadata = std::move(*loaded);
  }

  std::string master_url = opts.args.empty() ? opts.url : opts.args.front();

  std::error_code ec;
  fs::path workspace = fs::absolute(opts.dir, ec);
  if (ec) return fail(wrap(Error(ec.message()), "failed to resolve workspace directory"));
  workspace = workspace.lexically_normal();
  // "dir/" names the same directory as "dir".
  if (!workspace.has_filename() && workspace.has_relative_path()) workspace = workspace.parent_path();
  if (auto st = make_dirs(workspace, 0755); !st) return fail(wrap(st.error(), "failed to create workspace"));

  // Logging: the development log in the workspace, or nothing.
  const bool dev = logging::dev_mode();
  std::shared_ptr<logging::LineWriter> destination = logging::discard_writer();
  if (dev) {
    auto file = logging::open_dev_log(workspace);
    if (!file) {
      return fail(wrap(file.error(), "failed to open log file {}", (workspace / logging::kDevLogName).string()));
    }
    destination = *file;
  }
  struct CloseLog {
    std::shared_ptr<logging::LineWriter> w;
    ~CloseLog() { (void)w->close(); }
  } close_log{destination};
  auto forwarder = logging::make_log_forwarder(destination);
  logging::SetupClient(dev, forwarder);

  rootLog().info("starting", {{"workspace", workspace.string()}, {"master", master_url}, {"server", opts.server}});

  // The interface draws on a terminal and reads its keys: in a pipe it could
  // only write escape codes and wait for keys that never come.
  if (!ui::is_terminal(STDIN_FILENO) || !ui::is_terminal(STDOUT_FILENO)) {
    return failf("brelvox needs a terminal: run it in a terminal window, without redirecting its input or output "
                 "(the other commands, such as \"brelvox self-update\", work without one)");
  }

  auto [root_ctx, root_cancel] = with_cancel(Context::background());
  auto session = std::make_shared<RootSession>(workspace.string(), root_ctx);
  bool runs_stopped = true;
  {
    struct CancelRoot {
      CancelFunc f;
      ~CancelRoot() { f(); }
    } cancel_root{root_cancel};
    SignalWatcher watcher(root_ctx, root_cancel, [](Signal sig) {
      rootLog().info("received signal, shutting down",
                     {{"signal", sig == Signal::Interrupt ? "interrupt" : "terminated"}});
    });

    std::string configured_server = opts.server;
    if (configured_server.empty()) configured_server = env_value("SERVER_URL");

    // The stored login counts only where it was issued.
    bool has_token = false;
    std::string token;
    std::string login_server = configured_server;
    if (auto creds = client::LoadCredentials()) {
      session->startup_last_master_url = creds->last_master_url;
      bool same_origin = configured_server.empty() || client::TokenAllowedFor(*creds, configured_server);
      if (creds->Valid() && same_origin) {
        rootLog().info("using cached credentials", {{"username", creds->username}});
        if (configured_server.empty()) configured_server = creds->server_url;
        login_server = configured_server;
        token = creds->token;
        session->startup_username = creds->username;
        has_token = true;
      }
    }
    session->configured_server = configured_server;
    session->login_server = login_server;
    session->login_token = token;

    auto& orch = *session->orchestrator;
    orch.SetRunMetadata(metadata);
    orch.SetSessionActionChannel(session->actions);
    orch.SetBellEnabled(opts.no_bell ? false : client::BellEnabledFromEnvValue(env_value("BRELVOX_BELL")));
    if (has_token) orch.SetToken(token);
    orch.SetServerURL(configured_server);
    orch.SetLogForwarder(forwarder);

    tui::ModelConfig cfg = make_model_config(session, master_url, has_token);
    const client::terminalChallengePrompter prompter;

    // The interface, then the Open Challenge flow when the player chose it.
    // A challenge selection the player leaves shows the interface again,
    // built anew; every other ending of the flow ends the command.
    Result<int> outcome = 0;
    for (;;) {
      ui::ProgramOptions popts;
      popts.alt_screen = true;
      ui::Program program(tui::NewModel(cfg), popts);
      session->set_interface(program.sender());
      Status ran = program.run();
      std::string activity;
      if (const tui::Model* final_model = program.model<tui::Model>()) {
        tui::Model last = *final_model;  // copies share the title updater
        last.Shutdown();
        activity = last.SelectedActivity();
      }

      if (!ran) {
        outcome = fail(wrap(ran.error(), "TUI error"));
        break;
      }
      if (activity != tui::ActivityChallenge) {
        if (std::optional<Error> result; session->runner_errors.try_pop(&result) && result) {
          rootLog().error("orchestrator error", {{"error", *result}});
        }
        break;
      }

      std::string server;
      {
        std::lock_guard lock(session->login_mu);
        server = session->configured_server;
      }
      rootLog().info("handing off to challenge pull",
                     {{"profile", client::Profile()}, {"server_configured", !trim_space(server).empty()}});
      challengePullRequest req;
      req.Format = "text";
      req.ActiveOnly = true;
      auto pulled = pullChallenge(root_ctx, STDIN_FILENO, STDERR_FILENO, server, client::Profile(), prompter, req);
      if (!pulled) {
        // A sign-in made in the interface has moved the server since start.
        cfg.ServerURL = server;
        if (refreshTUIConfigAfterChallengeCancellation(pulled.error(), &cfg)) {
          rootLog().info("challenge selection canceled, restoring activity selection",
                         {{"profile", client::Profile()}, {"authenticated", cfg.HasToken}});
          continue;
        }
        outcome = fail(terminalSafeCommandError(pulled.error()));
        break;
      }
      Status handed = runRootChallengeProxyAndMaybeSubmit(root_ctx, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                                                          &*pulled, server, client::Profile(), &prompter, {});
      if (!handed) outcome = fail(terminalSafeCommandError(handed.error()));
      break;
    }

    // Leaving: cancel every run, then give a running match the time to stop
    // its proxy (handing over the events still queued) and to close its
    // connection with a close frame.
    root_cancel();
    runs_stopped = session->wait_for_runs(std::chrono::seconds(kRunStopWaitSeconds));
    if (!runs_stopped) {
      rootLog().warn("match run still stopping at exit", {{"waited", std::chrono::seconds(kRunStopWaitSeconds)}});
      // The run's thread still uses the session: end the process here rather
      // than tear down what it holds.
      if (!outcome) std::fprintf(stderr, "%s\n", outcome.error().text().c_str());
      (void)close_log.w->close();
      std::fflush(nullptr);
      ::_exit(outcome ? *outcome : 1);
    }
    return outcome;
  }
}

}  // namespace

void configureRootFlags(CLI::App& root, RootOptions& opts) {
  root.add_option("--dir", opts.dir, "workspace directory for task files")->default_str("./workspace");
  root.add_option("--url", opts.url, "master server WebSocket URL");
  root.add_option("--server", opts.server, "master server HTTP base URL (env: SERVER_URL)");
  root.add_flag("--env", opts.env, "load proxy env vars and run a command (e.g. brelvox --env claude)");
  root.add_flag("--no-bell", opts.no_bell,
                "disable terminal bell notifications for match status changes (env: BRELVOX_BELL=0)");
  root.add_option("--profile", opts.profile,
                  "profile name to isolate credentials + proxy env file (env: BRELVOX_PROFILE). Use a unique name "
                  "per concurrent session, e.g. --profile acc1");
  root.add_option("--run-metadata", opts.run_metadata, "schema-v1 run metadata JSON file (env: BRELVOX_RUN_METADATA)");
  root.add_option("master-url", opts.args, "match WebSocket URL to join (replaces --url)");
}

Result<int> runRootCommand(const RootOptions& opts) {
  if (!opts.env && opts.args.size() > 1) return failf("accepts at most 1 arg(s), received {}", opts.args.size());
  if (!opts.profile.empty()) client::SetProfile(opts.profile);
  agentmanifest::InitAgentRegistry();
  if (opts.env) return client::runWithEnv(opts.args);
  return run_interactive(opts);
}

}  // namespace brelvox::cmd
