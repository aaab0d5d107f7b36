#include "client/orchestrator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/log_forwarder.h"
#include "orchestrator_harness.h"

namespace brelvox::client::testing {
namespace {

namespace fs = std::filesystem;

// A run of its own on a master of its own, for tables whose cases each need a
// fresh connection. The test joins the thread.
struct SeparateRun {
  test::FakeMaster master;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Orchestrator orch;
  std::optional<Status> result;
  std::thread thread;

  SeparateRun(const OrchestratorDeps& deps, const std::string& work_dir) : orch(deps) {
    thread = std::thread(
        [this, work_dir] { result = orch.Run(Context::background(), master.ws_url(), "p", work_dir, rec); });
  }
};

TEST_F(RunnerTest, StaleActionIsDrainedWhenTheRunStarts) {
  ASSERT_TRUE(actions_->try_push("submit"));
  auto peer = toSession();
  EXPECT_EQ(actions_->size(), 0u);
  // Only what the player does now counts.
  ASSERT_TRUE(actions_->try_push("exit"));
  EXPECT_TRUE(finish());
  EXPECT_TRUE(messagesOf(peer, "submission").empty());
  auto hellos = messagesOf(peer, "client_hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["client_hello"]["agent_type"], "passive");
  EXPECT_EQ(hellos[0]["client_hello"]["agent_selection_pending"], true);
  auto statuses = messagesOf(peer, "status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["status"]["status"], "connected");
  EXPECT_EQ(statuses[1]["status"]["status"], "working");
}

TEST_F(RunnerTest, TicketOnlyWithServerURLAndToken) {
  struct Case {
    std::string name;
    bool server;
    std::string token;
    int ticket_status;
    bool want_ticket_call;
    std::string want_query;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      // A token whose issuing server is unknown goes nowhere.
      {"token without server", false, "tok", 200, false, "", ""},
      {"server without token", true, "", 200, false, "", ""},
      {"both", true, "tok", 200, true, "?ticket=tk-1", ""},
      {"ticket refused: token fallback", true, "tok", 500, true, "", "Bearer tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMaster master;
    master.route("POST", "/api/auth/ws-ticket", [=](const test::ReceivedRequest&) {
      test::Reply r;
      r.status = c.ticket_status;
      r.body = R"({"ticket":"tk-1"})";
      return r;
    });
    Orchestrator orch(deps_);
    orch.SetToken(c.token);
    if (c.server) orch.SetServerURL(master.base_url());
    auto [ctx, cancel] = with_cancel(Context::background());
    std::thread run([&, ctx = ctx] { (void)orch.Run(ctx, master.ws_url(), "p", workDir()); });
    auto peer = master.ws_session(0, kWait);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(waitMessages(*peer, "status", 1));
    cancel();
    run.join();

    std::vector<test::ReceivedRequest> tickets;
    for (const auto& r : master.requests()) {
      if (r.target == "/api/auth/ws-ticket") tickets.push_back(r);
    }
    ASSERT_EQ(tickets.size(), c.want_ticket_call ? 1u : 0u);
    if (c.want_ticket_call) {
      EXPECT_EQ(tickets[0].header("Authorization"), "Bearer tok");
    }
    auto hs = master.ws_handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, "/ws/match-1" + c.want_query);
    EXPECT_EQ(hs[0].header("Authorization"), c.want_auth);
  }
}

TEST_F(RunnerTest, AMatchOnAnotherOriginIsRefusedBeforeAnythingIsSent) {
  // Signed in at "localhost", the match names 127.0.0.1: another origin.
  test::FakeMaster master;
  Orchestrator orch(deps_);
  orch.SetToken("tok");
  orch.SetServerURL(master.base_url("localhost"));
  auto st = orch.Run(Context::background(), master.ws_url(), "p", workDir(), rec_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("ws://127.0.0.1:"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("http://localhost:"), std::string::npos) << st.error().text();
  auto failed = rec_->wait<progress::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Phase, RunPhase::Connecting);
  EXPECT_TRUE(failed->Local);
  EXPECT_TRUE(master.requests().empty());
  EXPECT_TRUE(master.ws_handshakes().empty());
}

TEST_F(RunnerTest, InvalidRunMetadataFailsTheConnection) {
  RunMetadataConfig meta;
  meta.schema_version = 1;
  meta.model = "two words";
  orch_ = std::make_unique<Orchestrator>(deps_);
  orch_->SetRunMetadata(meta);
  start();
  auto failed = finishFailing(RunPhase::Connecting);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.text().starts_with("orchestrator: invalid run metadata: ")) << failed->error.text();
  auto peer = master_.ws_session(0, kWait);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->wait_closed(kWait));
  EXPECT_TRUE(messagesOf(*peer, "client_hello").empty());
}

TEST_F(RunnerTest, ServerErrorBeforeMatchInfoEndsTheRunWithItsReason) {
  struct Case {
    std::string status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"error: match is full", "match is full"},
      {"error:no-blank", "error:no-blank"},
      {"waiting", "connection closed before match info received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SeparateRun run(deps_, workDir());
    auto peer = run.master.ws_session(0, kWait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(run.rec->wait<progress::Connected>());
    peer->send_text(envelope("status", {{"status", c.status}, {"timestamp", "2026-01-01T00:00:00Z"}}));
    peer->close(1000);
    run.thread.join();
    ASSERT_TRUE(run.result && !*run.result);
    EXPECT_EQ(run.result->error().text(), c.want);
    auto err = run.rec->wait<progress::Failed>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Phase, RunPhase::Connecting);
    EXPECT_EQ(err->Err.text(), c.want);
  }
}

TEST_F(RunnerTest, RemovalWhileWaitingOrReceivingFiles) {
  struct Case {
    std::string name;
    bool after_info;
    std::string action;
    bool close_after;
    std::vector<std::string> want_bells;
    std::string want_msg;
  };
  const std::vector<Case> cases = {
      // A removal still queued when the connection ends wins over the failure.
      {"kick queued at connection end before match info", false, "kick", true, {}, "Kicked"},
      {"leave queued at connection end before match info", false, "leave", true, {}, "Left"},
      {"kick while receiving files", true, "kick", false, {"kick"}, "Kicked"},
      {"leave while receiving files", true, "leave", false, {"leave"}, "Left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> bells;
    std::mutex bell_mu;
    OrchestratorDeps deps = deps_;
    deps.bell = [&](std::string_view r) {
      std::lock_guard l(bell_mu);
      bells.emplace_back(r);
    };
    SeparateRun run(deps, workDir());
    auto peer = run.master.ws_session(0, kWait);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(run.rec->wait<progress::Connected>());
    if (c.after_info) {
      peer->send_text(envelope("match_info", {{"match_id", "m-1"}}));
      peer->send_text(pushFile("a.txt", "A"));
      ASSERT_TRUE(run.rec->wait<progress::FileReceived>());
    }
    peer->send_text(command(c.action));
    if (c.close_after) peer->close(1000);
    run.thread.join();
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(*run.result) << run.result->error().text();
    auto names = run.rec->names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), c.want_msg);
    EXPECT_EQ(run.rec->count<progress::Failed>(), 0u);
    EXPECT_EQ(bells, c.want_bells);
  }
}

TEST_F(RunnerTest, ConnectionEndsWhileReceivingFiles) {
  auto peer = toFiles();
  peer.close(1000);
  auto failed = finishFailing(RunPhase::ReceivingFiles);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.text(), "orchestrator: connection closed during file reception");
}

TEST_F(RunnerTest, CancelWhileWaitingForMatchInfo) {
  auto peer = connect();
  cancel_();
  auto failed = finishFailing(RunPhase::Connected);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(is(failed->error, kCanceled));
  // The run closes its connection normally.
  EXPECT_TRUE(peer.wait_closed(kWait));
  EXPECT_EQ(peer.client_close_code(), 1000);
}

TEST_F(RunnerTest, AIProxyDisabledValues) {
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool want_disabled;
  };
  const std::vector<Case> cases = {
      {"TRUE", "TRUE", true},
      {"true", "true", true},
      {"yes", "yes", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMaster master;
    auto rec = std::make_shared<Recorder>();
    auto fake = std::make_shared<FakeProxyState>();
    OrchestratorDeps deps = deps_;
    deps.proxy_sessions = fakeProxyFactory(fake);
    auto actions = std::make_shared<SessionActionQueue>();
    Orchestrator orch(deps);
    orch.SetSessionActionChannel(actions);
    std::optional<Status> result;
    std::thread run([&] { result = orch.Run(Context::background(), master.ws_url(), "p", workDir(), rec); });
    auto peer = master.ws_session(0, kWait);
    ASSERT_TRUE(peer);
    json info = {{"match_id", "m-1"}, {"config", json::object()}};
    if (c.value) info["config"]["ai_proxy_disabled"] = *c.value;
    peer->send_text(envelope("match_info", info));
    peer->send_text(command("start_timer"));
    auto ready = rec->wait<progress::SessionReady>();
    ASSERT_TRUE(ready);
    actions->try_push("exit");
    run.join();
    EXPECT_TRUE(result && *result);

    EXPECT_EQ(ready->ProxyDisabled, c.want_disabled);
    std::lock_guard l(fake->mu);
    if (c.want_disabled) {
      EXPECT_EQ(fake->created, 0);
      EXPECT_EQ(ready->ProxyAddr, "");
      EXPECT_EQ(ready->EnvFilePath, "");
      EXPECT_EQ(rec->count<progress::ProxyReady>(), 0u);
    } else {
      EXPECT_EQ(fake->created, 1);
      EXPECT_EQ(fake->config.Mode, "match");
      EXPECT_EQ(fake->config.Name, "proxy");
      EXPECT_TRUE(fake->config.StopOnHandlerError);
      EXPECT_EQ(fake->stopped, 1);
      EXPECT_EQ(ready->ProxyAddr, "127.0.0.1:4711");
      EXPECT_EQ(ready->EnvFilePath, "/tmp/brelvox-env.bat");
      EXPECT_EQ(ready->SrcDir, (fs::path(workDir()) / "src").string());
      EXPECT_EQ(rec->count<progress::ProxyReady>(), 1u);
    }
  }
}

TEST_F(RunnerTest, StartedAtFallbacks) {
  const Time now = Time::from_unix(1'800'000'000);
  struct Case {
    std::string name;
    std::string command_at;
    std::string info_at;
    Time want;
  };
  const std::vector<Case> cases = {
      {"command time with zone", "2026-03-01T10:00:00+02:00", "2026-03-01T09:00:00Z",
       *parse_rfc3339("2026-03-01T08:00:00Z")},
      {"empty command time", "", "2026-03-01T09:00:00.5Z", *parse_rfc3339("2026-03-01T09:00:00.5Z")},
      {"leading blank", " 2026-03-01T10:00:00Z", "2026-03-01T09:00:00Z", *parse_rfc3339("2026-03-01T09:00:00Z")},
      {"both malformed", "yesterday", "2026-03-01 09:00", now},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeMaster master;
    auto rec = std::make_shared<Recorder>();
    auto actions = std::make_shared<SessionActionQueue>();
    auto clock = std::make_shared<ManualClock>();
    clock->set_now(now);
    OrchestratorDeps deps = deps_;
    deps.clock = clock;
    Orchestrator orch(deps);
    orch.SetSessionActionChannel(actions);
    std::thread run([&] { (void)orch.Run(Context::background(), master.ws_url(), "p", workDir(), rec); });
    auto peer = master.ws_session(0, kWait);
    ASSERT_TRUE(peer);
    peer->send_text(envelope("match_info", {{"match_id", "m-1"}, {"started_at", c.info_at}}));
    peer->send_text(command("start_timer", c.command_at));
    auto timer = rec->wait<progress::TimerStarted>();
    ASSERT_TRUE(rec->wait<progress::SessionReady>());
    actions->try_push("exit");
    run.join();
    ASSERT_TRUE(timer);
    EXPECT_TRUE(timer->StartedAt.equal(c.want)) << format_rfc3339(timer->StartedAt);
  }
}

TEST_F(RunnerTest, FilesBeforeTheStartAreShownAndLateOnesOnlyWritten) {
  auto peer = toFiles();
  peer.send_text(pushFile("TASK.md", "# task", "tasks/"));
  peer.send_text(pushFile("../escape.txt", "x"));
  peer.send_text(pushFile("b.txt", "B"));
  ASSERT_TRUE(rec_->wait<progress::FileReceived>(1));
  peer.send_text(command("start_timer"));
  ASSERT_TRUE(rec_->wait<progress::SessionReady>());
  EXPECT_EQ(bells(), std::vector<std::string>{"start_timer"});

  peer.send_text(pushFile("late.txt", "late content", "src/"));
  auto late = fs::path(workDir()) / "src" / "late.txt";
  for (int i = 0; i < 1500 && !fs::exists(late); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(late));
  std::ifstream in(late);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "late content");

  actions_->try_push("exit");
  EXPECT_TRUE(finish());
  // The unsafe name was refused without ending the phase; the late file was
  // not announced.
  EXPECT_FALSE(fs::exists(fs::path(workDir()).parent_path() / "escape.txt"));
  EXPECT_TRUE(fs::exists(fs::path(workDir()) / "tasks" / "TASK.md"));
  ASSERT_EQ(rec_->count<progress::FileReceived>(), 2u);
  EXPECT_EQ(rec_->wait<progress::FileReceived>(0)->Filename, "TASK.md");
  EXPECT_EQ(rec_->wait<progress::FileReceived>(0)->Size, static_cast<std::int64_t>(base64::encode("# task").size()));
  EXPECT_EQ(rec_->wait<progress::FileReceived>(1)->Filename, "b.txt");
}

TEST_F(RunnerTest, PushesBeforeTheMatchInfoIsTakenAreKept) {
  // They arrive right behind the match information, in one burst.
  start();
  auto peer = master_.ws_session(0, kWait);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(waitMessages(*peer, "status", 1));
  peer->send_text(envelope("match_info", {{"match_id", "m-1"}}));
  for (int i = 0; i < 40; ++i) peer->send_text(pushFile("f" + std::to_string(i) + ".txt", "x"));
  peer->send_text(command("start_timer"));
  ASSERT_TRUE(rec_->wait<progress::SessionReady>());
  EXPECT_EQ(rec_->count<progress::FileReceived>(), 40u);
  actions_->try_push("exit");
  EXPECT_TRUE(finish());
}

TEST_F(RunnerTest, AlreadyCollectedMatch) {
  auto peer = toFiles({{"collected", true}, {"eval_status", "running"}});
  auto done = rec_->wait<progress::MatchCompleted>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->EvalStatus, "running");
  peer.send_text(pushFile("ignored.txt", "x"));
  peer.send_text(envelope("match_status", {{"status_type", "eval_status"}, {"value", "done"}}));
  auto eval = rec_->wait<progress::EvalStatusUpdate>();
  ASSERT_TRUE(eval);
  EXPECT_EQ(eval->Status, "done");
  peer.close(1000);
  EXPECT_TRUE(finish());
  EXPECT_EQ(bells(), std::vector<std::string>{"eval_status:done"});
  EXPECT_FALSE(fs::exists(fs::path(workDir()) / "ignored.txt"));
  EXPECT_EQ(rec_->count<progress::TimerStarted>(), 0u);
  EXPECT_EQ(rec_->count<progress::Failed>(), 0u);
}

TEST_F(RunnerTest, AFullFileQueueNeverStopsTheReader) {
  // Nothing takes pushes while the match is already collected: they are
  // dropped, the player is told how many, and later messages still get
  // through.
  const std::size_t n = kFilePushQueueSize + 20;
  auto peer = toFiles({{"collected", true}});
  for (std::size_t i = 0; i < n; ++i) peer.send_text(pushFile("f.txt", "x"));
  ASSERT_TRUE(peer.ping("still there?"));
  peer.send_text(envelope("match_status", {{"status_type", "eval_status"}, {"value", "done"}}));
  EXPECT_TRUE(rec_->wait<progress::EvalStatusUpdate>());
  for (int i = 0; i < 1500 && rec_->dropped() < static_cast<std::int64_t>(n); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec_->dropped(), static_cast<std::int64_t>(n));
  peer.send_text(command("leave"));
  EXPECT_TRUE(finish());
}

TEST_F(RunnerTest, ASlowFilePhaseLosesNoPushBeyondTheQueuesRoom) {
  // The run thread is held at its first file while the server pushes more
  // than the queue holds: the reader waits for room instead of dropping.
  const int n = static_cast<int>(kFilePushQueueSize) * 2 + 88;
  rec_->holdFiles(true);
  auto peer = toFiles();
  for (int i = 0; i < n; ++i) peer.send_text(pushFile("f" + std::to_string(i) + ".txt", std::to_string(i)));
  peer.send_text(command("start_timer"));
  rec_->holdFiles(false);
  ASSERT_TRUE(rec_->wait<progress::SessionReady>());
  EXPECT_EQ(rec_->count<progress::FileReceived>(), static_cast<std::size_t>(n));
  EXPECT_EQ(rec_->dropped(), 0);
  for (int i = 0; i < n; ++i) {
    std::ifstream in(fs::path(workDir()) / ("f" + std::to_string(i) + ".txt"));
    std::string content((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(content, std::to_string(i)) << i;
  }
  actions_->try_push("exit");
  EXPECT_TRUE(finish());
}

TEST_F(RunnerTest, AReaderWaitingForRoomLetsTheRunEnd) {
  // Cancelled while the queue is full and its consumer held: the run and the
  // reader still end.
  rec_->holdFiles(true);
  auto peer = toFiles();
  for (std::size_t i = 0; i < kFilePushQueueSize + 10; ++i) peer.send_text(pushFile("f.txt", "x"));
  cancel_();
  rec_->holdFiles(false);
  EXPECT_FALSE(finish());
}

TEST_F(RunnerTest, CollectInTheFilePhaseWithoutSrcFailsWithPhaseCollecting) {
  auto peer = toFiles();
  peer.send_text(command("collect_results"));
  auto failed = finishFailing(RunPhase::Collecting);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.text().starts_with("orchestrator: ")) << failed->error.text();
  EXPECT_EQ(rec_->names(), (std::vector<std::string>{"Connected", "MatchInfo", "Collecting", "Error"}));
}

TEST_F(RunnerTest, BinaryNameAnnouncesTheCanonicalAgentOnce) {
  auto peer = toSession();
  ASSERT_TRUE(proxy_->emit(event("user_message", "agy")));
  ASSERT_TRUE(proxy_->emit(event("assistant_message", "claude")));
  ASSERT_TRUE(proxy_->emit(event("tool_use", "agy")));
  ASSERT_TRUE(waitMessages(peer, "ai_event", 3));
  actions_->try_push("exit");
  EXPECT_TRUE(finish());

  auto hellos = messagesOf(peer, "client_hello");
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[1]["client_hello"]["agent_type"], "antigravity");
  EXPECT_FALSE(hellos[1]["client_hello"].contains("agent_selection_pending"));
  auto events = messagesOf(peer, "ai_event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["ai_event"]["event_kind"], "user_message");
  EXPECT_EQ(events[0]["ai_event"]["agent_type"], "agy");
  EXPECT_FALSE(events[0]["ai_event"].contains("event_id"));
  EXPECT_EQ(rec_->sentKinds(), (std::vector<std::string>{"user_message", "assistant_message", "tool_use"}));
}

TEST_F(RunnerTest, AgentSelectedEventsAnnounceButAreNeverForwarded) {
  auto peer = toSession();
  // Unknown agents are forwarded with the selection still pending.
  ASSERT_TRUE(proxy_->emit(event("user_message", "someone-else")));
  ASSERT_TRUE(proxy_->emit(event("agent_selected", " Claude ")));
  // Another known agent later: a warning only.
  ASSERT_TRUE(proxy_->emit(event("agent_selected", "codex")));
  ASSERT_TRUE(proxy_->emit(event("agent_selected", "claude")));
  auto unknown = proxy_->emit(event("agent_selected", "no-such-agent"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "orchestrator: select agent: unknown agent");
  ASSERT_TRUE(proxy_->emit(event("assistant_message", "codex")));
  ASSERT_TRUE(waitMessages(peer, "ai_event", 2));
  actions_->try_push("exit");
  EXPECT_TRUE(finish());

  auto hellos = messagesOf(peer, "client_hello");
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[1]["client_hello"]["agent_type"], "claude");
  auto events = messagesOf(peer, "ai_event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["ai_event"]["agent_type"], "someone-else");
  EXPECT_EQ(events[1]["ai_event"]["agent_type"], "codex");
  EXPECT_EQ(rec_->sentKinds(), (std::vector<std::string>{"user_message", "assistant_message"}));
}

TEST_F(RunnerTest, LateHandlerCallsOfAnEndedRunDoNothing) {
  auto peer = toSession();
  actions_->try_push("exit");
  EXPECT_TRUE(finish());
  // The stop cancelled the handler context; the run is over besides.
  auto st = proxy_->emit(event("user_message", "claude"));
  EXPECT_FALSE(st);
  std::lock_guard l(proxy_->mu);
  auto handler = proxy_->config.HandleEvent;
  auto late = handler(Context::background(), event("user_message", "claude"));
  EXPECT_FALSE(late);
  EXPECT_TRUE(messagesOf(peer, "ai_event").empty());
  EXPECT_EQ(messagesOf(peer, "client_hello").size(), 1u);
  EXPECT_TRUE(rec_->sent().empty());
}

TEST_F(RunnerTest, ExitEndsWithoutSubmissionAndStopsTheProxy) {
  writeSrc("main.py", "print(1)\n");
  auto peer = toSession();
  actions_->try_push("exit");
  EXPECT_TRUE(finish());
  EXPECT_TRUE(messagesOf(peer, "submission").empty());
  EXPECT_EQ(rec_->names().back(), "SessionReady");
  std::lock_guard l(proxy_->mu);
  EXPECT_EQ(proxy_->stopped, 1);
}

TEST_F(RunnerTest, PlayerActionsDuringTheSession) {
  auto peer = toSession();
  for (auto a : {"report_stop", "report_resume", "report_continue", "complete_wave"}) actions_->try_push(a);
  ASSERT_TRUE(waitMessages(peer, "intervention", 3));
  ASSERT_TRUE(waitMessages(peer, "status", 3));
  // Ignored during the session: a second start, an evaluation update.
  peer.send_text(command("start_timer"));
  peer.send_text(envelope("match_status", {{"status_type", "eval_status"}, {"value", "x"}}));
  actions_->try_push("exit");
  EXPECT_TRUE(finish());

  auto iv = messagesOf(peer, "intervention");
  ASSERT_EQ(iv.size(), 3u);
  EXPECT_EQ(iv[0]["intervention"]["kind"], "stop");
  EXPECT_EQ(iv[1]["intervention"]["kind"], "resume");
  EXPECT_EQ(iv[2]["intervention"]["kind"], "continue");
  std::string id = iv[0]["intervention"]["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, iv[1]["intervention"]["event_id"]);
  EXPECT_TRUE(std::string(iv[0]["intervention"]["timestamp"]).ends_with("Z"));
  auto statuses = messagesOf(peer, "status");
  EXPECT_EQ(statuses.back()["status"]["status"], "wave_complete");
  EXPECT_EQ(rec_->count<progress::EvalStatusUpdate>(), 0u);
  EXPECT_EQ(rec_->count<progress::TimerStarted>(), 1u);
}

TEST_F(RunnerTest, ClosedMatchSubmitsThenClosesWithoutWaiting) {
  writeSrc("main.py", "print(1)\n");
  auto peer = toSession();
  peer.send_text(matchStatus("match_status", "closed"));
  // No clock movement: the run ends without the post-submission wait.
  EXPECT_TRUE(finish());
  auto names = rec_->names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"Collecting", "Submitted", "MatchClosed"}));
  auto sub = messagesOf(peer, "submission");
  ASSERT_EQ(sub.size(), 1u);
  ASSERT_EQ(sub[0]["submission"]["files"].size(), 1u);
  EXPECT_EQ(sub[0]["submission"]["files"][0]["filename"], "main.py");
  EXPECT_EQ(messagesOf(peer, "status").back()["status"]["status"], "submitted");
  auto submitted = rec_->wait<progress::Submitted>();
  EXPECT_EQ(submitted->FileCount, 1);
  EXPECT_EQ(submitted->EventCount, 0);
  EXPECT_EQ(bells(), (std::vector<std::string>{"start_timer", "match_closed"}));
  std::lock_guard l(proxy_->mu);
  EXPECT_EQ(proxy_->stopped, 1);
}

TEST_F(RunnerTest, SecondCollectKeepsTheDeadline) {
  writeSrc("main.py", "print(1)\n");
  auto peer = toSession();
  peer.send_text(command("collect_results"));
  ASSERT_TRUE(rec_->wait<progress::MatchCollected>());
  ASSERT_TRUE(clock_->wait_watched(kWait));
  clock_->advance(20min);
  writeSrc("extra.py", "x = 2\n");
  peer.send_text(command("collect_results"));
  ASSERT_TRUE(rec_->wait<progress::MatchCollected>(1));
  EXPECT_FALSE(finished());
  // Thirty minutes after the first submission, not after the second.
  clock_->advance(10min + 1s);
  EXPECT_TRUE(finish());
  auto sub = messagesOf(peer, "submission");
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[1]["submission"]["files"].size(), 2u);
  auto names = rec_->names();
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"Collecting", "Submitted", "MatchCollected", "Collecting", "Submitted",
                                      "MatchCollected"}));
}

TEST_F(RunnerTest, AfterSubmissionStatusesAndRemoval) {
  writeSrc("main.py", "print(1)\n");
  auto peer = toSession();
  actions_->try_push("submit");
  ASSERT_TRUE(rec_->wait<progress::Submitted>());
  ASSERT_TRUE(clock_->wait_watched(kWait));
  peer.send_text(envelope("match_status", {{"status_type", "eval_status"}, {"value", "scored"}}));
  ASSERT_TRUE(rec_->wait<progress::EvalStatusUpdate>());
  peer.send_text(command("kick"));
  EXPECT_TRUE(finish());
  EXPECT_EQ(rec_->names().back(), "Kicked");
  EXPECT_EQ(bells(), (std::vector<std::string>{"start_timer", "eval_status:scored", "kick"}));
  EXPECT_EQ(rec_->count<progress::MatchCollected>(), 0u);
}

TEST_F(RunnerTest, ValidationFailureSendsNothing) {
  writeSrc("README.md", "no entry point\n");
  auto peer = toSession();
  actions_->try_push("submit");
  auto failed = finishFailing(RunPhase::Collecting);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.text().starts_with("orchestrator: ")) << failed->error.text();
  EXPECT_EQ(failed->posted.Err.text(), failed->error.text());
  EXPECT_TRUE(peer.wait_closed(kWait));
  EXPECT_TRUE(messagesOf(peer, "submission").empty());
  EXPECT_NE(messagesOf(peer, "status").back()["status"]["status"], "submitted");
  std::lock_guard l(proxy_->mu);
  EXPECT_EQ(proxy_->stopped, 1);
}

TEST_F(RunnerTest, ConnectionLostDuringTheSession) {
  auto peer = toSession();
  peer.drop();
  auto failed = finishFailing(RunPhase::Running);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.text(), "connection closed during session");
  std::lock_guard l(proxy_->mu);
  EXPECT_EQ(proxy_->stopped, 1);
}

TEST_F(RunnerTest, ProxyThatCannotStartIsALocalFailure) {
  proxy_->start_error = Error("address in use");
  auto peer = toFiles();
  peer.send_text(command("start_timer"));
  auto failed = finishFailing(RunPhase::WaitingForStart);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.text(), "orchestrator: failed to start proxy: address in use");
  EXPECT_TRUE(failed->posted.Local);
}

TEST_F(RunnerTest, SrcDirThatCannotBeCreatedIsPosted) {
  // A file where the src directory belongs.
  fs::create_directories(workDir());
  std::ofstream(fs::path(workDir()) / "src") << "not a directory";
  auto peer = toFiles();
  peer.send_text(command("start_timer"));
  auto failed = finishFailing(RunPhase::WaitingForStart);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error.text().starts_with("orchestrator: create src dir: ")) << failed->error.text();
  EXPECT_TRUE(failed->posted.Local);
  EXPECT_EQ(rec_->count<progress::SessionReady>(), 0u);
  std::lock_guard l(proxy_->mu);
  EXPECT_EQ(proxy_->stopped, 1);
}

TEST_F(RunnerTest, TroubleLinesAreForwardedAsClientErrorsWhileConnected) {
  auto forwarder = logging::make_log_forwarder(logging::discard_writer());
  orch_ = std::make_unique<Orchestrator>(deps_);
  orch_->SetLogForwarder(forwarder);
  auto peer = toFiles();
  ASSERT_TRUE(forwarder->write("level=ERROR msg=\"disk full\"\n"));
  ASSERT_TRUE(forwarder->write("level=INFO msg=\"proxy started\"\n"));
  ASSERT_TRUE(waitMessages(peer, "ai_event", 1));
  peer.send_text(command("leave"));
  EXPECT_TRUE(finish());
  auto events = messagesOf(peer, "ai_event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ai_event"]["event_kind"], "client_error");
  EXPECT_EQ(events[0]["ai_event"]["content"], "level=ERROR msg=\"disk full\"");
  EXPECT_EQ(events[0]["ai_event"]["agent_type"], "");
}

TEST_F(RunnerTest, ANewRunWaitsForTheCancelledOneAndReportsOnlyToItsOwnObserver) {
  auto peer = toFiles();
  auto second = std::make_shared<Recorder>();
  auto [ctx2, cancel2] = with_cancel(Context::background());
  cancel_();
  std::optional<Status> result2;
  std::thread run2([&, ctx2 = ctx2] { result2 = orch_->Run(ctx2, master_.ws_url(), "p", workDir(), second); });
  auto failed = finishFailing(RunPhase::ReceivingFiles);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(is(failed->error, kCanceled));
  EXPECT_TRUE(peer.wait_closed(kWait));

  auto peer2 = master_.ws_session(1, kWait);
  ASSERT_TRUE(peer2);
  ASSERT_TRUE(second->wait<progress::Connected>());
  cancel2();
  run2.join();
  ASSERT_TRUE(result2);
  EXPECT_EQ(second->count<progress::MatchInfo>(), 0u);
  // The first run's steps all went to its own observer.
  EXPECT_EQ(rec_->count<progress::Connected>(), 1u);
}

}  // namespace
}  // namespace brelvox::client::testing
