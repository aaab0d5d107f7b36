// The root command's hand-off after a pull, with a scripted prompter, a fake
// proxy and live view and a fake submission: each ending of the flow and
// what the player reads.

#include "cmd/client/root_challenge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "challenge_fakes.h"
#include "client/credentials.h"
#include "support/scratch_env.h"

namespace brelvox::cmd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kServer = "http://127.0.0.1:9";

class ScriptedPrompter final : public client::challengePrompter {
 public:
  Result<bool> observe = true;
  Result<bool> submit = true;
  mutable int observeAsked = 0;
  mutable int submitAsked = 0;

  Result<bool> ConfirmProxyObservation(const Context&, int, int) const override {
    ++observeAsked;
    return observe;
  }
  Result<bool> ConfirmSubmission(const Context&, int, int) const override {
    ++submitAsked;
    return submit;
  }
  Result<std::vector<std::string>> EnterModels(const Context&, int, int) const override { return unexpected(); }
  Result<std::string> EnterNote(const Context&, int, int) const override { return unexpected(); }
  Result<challenge::ArtifactVisibility> SelectArtifactVisibility(const Context&, int, int) const override {
    return unexpected();
  }
  Result<std::string> SelectChallenge(const Context&, int, int,
                                      const std::vector<challenge::Challenge>&) const override {
    return unexpected();
  }
  Result<challenge::SolveMode> SelectSolveMode(const Context&, int, int) const override { return unexpected(); }
  Result<std::string> SelectSubmission(const Context&, int, int,
                                       const std::vector<challenge::ChallengeSubmission>&) const override {
    return unexpected();
  }
  Result<std::int64_t> SelectVersion(const Context&, int, int,
                                     const std::vector<challenge::ChallengeVersionInfo>&) const override {
    return unexpected();
  }

 private:
  static std::unexpected<Error> unexpected() {
    ADD_FAILURE() << "a prompt the hand-off does not ask";
    return failf("unexpected prompt");
  }
};

class CredentialsScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::test_dir_path(fs::temp_directory_path(), "brelvox-rootchallenge");
    saved_.save({"BRELVOX_CONFIG_DIR", "BRELVOX_PROFILE", "SERVER_URL"});
    ::setenv("BRELVOX_CONFIG_DIR", dir_.c_str(), 1);
    ::unsetenv("BRELVOX_PROFILE");
    ::unsetenv("SERVER_URL");
  }
  void TearDown() override {
    saved_.restore();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static client::Credentials login(const std::string& server, std::chrono::hours valid_for = 1h) {
    client::Credentials c;
    c.server_url = server;
    c.token = "stored-token";
    c.username = "ada";
    c.last_master_url = "ws://127.0.0.1:9/ws/match-7";
    c.expires_at = Time::now().add(valid_for);
    EXPECT_TRUE(client::SaveCredentials(c));
    return c;
  }

  fs::path dir_;
  test::SavedEnvironment saved_;
};

challengePullResult pulled() {
  challengePullResult r;
  r.Directory = "demo";
  r.Workspace.schema_version = 1;
  r.Workspace.server_url = kServer;
  r.Workspace.challenge_id = "ch-1";
  r.Workspace.slug = "demo";
  r.Workspace.version = 2;
  r.Workspace.task_checksum = std::string(64, 'a');
  r.Workspace.bundle_checksum = std::string(64, 'b');
  return r;
}

const std::string kStopped =
    "    stopped · disconnected · capture unknown\n    events 0 · acknowledged 0 · pending 0 · dropped 0\n";
const std::string kStoppedPartial =
    "    stopped · disconnected · capture partial\n    events 0 · acknowledged 0 · pending 2 · dropped 0\n";
const std::string kSkipped = "\nSubmission skipped. Resume with `brelvox challenge submit demo`.\n";
const std::string kStarting = "Pulled Challenge demo version 2 to demo. Starting observation proxy...\n";

using RootHandOff = CredentialsScratch;

TEST_F(RootHandOff, EachEndingOfTheFlow) {
  const Error canceled = client::errChallengeSelectionCanceled;
  struct Case {
    const char* name;
    Result<bool> observe = true;
    bool signedIn = true;
    bool startFails = false;
    std::string intent = "offer_submit";
    bool interrupt = false;  // a signal while the view runs
    bool logout = false;     // the stored login gone by the end of the view
    Result<bool> submit = true;
    Status submitted;
    Status stop;  // the observation's stop
    bool partial = false;
    // What the player reads, the error ("" for none), and what was asked.
    std::string output;
    std::string error;
    bool asksSubmit = false;
    bool submits = false;
  };
  const std::string report = "Challenge ready";  // the pull report's title
  // Each row changes what it needs of the default: observed, drained with
  // ctrl+c, submitted.
  auto row = [](const char* name, const std::function<void(Case&)>& edit) {
    Case c;
    c.name = name;
    edit(c);
    return c;
  };
  const std::vector<Case> cases = {
      row("observation offer left",
          [&](Case& c) {
            c.observe = fail(canceled);
            c.output = report;
          }),
      row("solve manually",
          [&](Case& c) {
            c.observe = false;
            c.output = report;
          }),
      row("observation offer failed",
          [&](Case& c) {
            c.observe = fail(client::errChallengeNeedsTerminal);
            c.error =
                "choose challenge solve workflow: an interactive prompt needs a terminal on both its input and its "
                "output";
          }),
      row("not signed in",
          [&](Case& c) {
            c.signedIn = false;
            c.output = kStarting;
            c.error =
                "challenge pulled to demo; start recovery with `brelvox challenge proxy demo`: not authenticated (run "
                "brelvox and log in first)";
          }),
      row("observation failed",
          [&](Case& c) {
            c.startFails = true;
            c.output = kStarting;
            c.error =
                "challenge pulled to demo; resume with `brelvox challenge proxy demo`: challenge observation "
                "handshake timed out";
          }),
      row("view left with q",
          [&](Case& c) {
            c.intent = "stop";
            c.output = kStarting + kStopped;
          }),
      row("view left with ctrl+c, then a signal",
          [&](Case& c) {
            c.interrupt = true;
            c.output = kStarting + kStopped;
          }),
      row("submit offer left",
          [&](Case& c) {
            c.submit = fail(canceled);
            c.output = kStarting + kStopped + kSkipped;
            c.asksSubmit = true;
          }),
      row("exit without submitting",
          [&](Case& c) {
            c.submit = false;
            c.output = kStarting + kStopped + kSkipped;
            c.asksSubmit = true;
          }),
      row("submit offer failed",
          [&](Case& c) {
            c.submit = fail(client::errChallengeNeedsTerminal);
            c.output = kStarting + kStopped;
            c.error =
                "confirm challenge submission: an interactive prompt needs a terminal on both its input and its output";
            c.asksSubmit = true;
          }),
      row("signed out before submitting",
          [&](Case& c) {
            c.logout = true;
            c.output = kStarting + kStopped;
            c.error =
                "challenge proxy drained; submit recovery with `brelvox challenge submit demo`: not authenticated (run "
                "brelvox and log in first)";
            c.asksSubmit = true;
          }),
      row("a submit prompt left",
          [&](Case& c) {
            c.submitted = fail(wrap(canceled, "select solve mode"));
            c.output = kStarting + kStopped + kSkipped;
            c.asksSubmit = true;
            c.submits = true;
          }),
      row("submission failed",
          [&](Case& c) {
            c.submitted = failf("challenge submission rejected: too large");
            c.output = kStarting + kStopped;
            c.error =
                "challenge submission failed; retry with `brelvox challenge submit demo`: challenge submission "
                "rejected: too large";
            c.asksSubmit = true;
            c.submits = true;
          }),
      row("submitted",
          [&](Case& c) {
            c.output = kStarting + kStopped;
            c.asksSubmit = true;
            c.submits = true;
          }),
      // A server gone during the drain: the submission is offered all the
      // same, under a warning; left with q, the flow ends with the error.
      row("partial drain, then submitted",
          [&](Case& c) {
            c.stop = failf("challenge proxy: partial capture status could not be delivered");
            c.partial = true;
            c.output = kStarting + kStoppedPartial +
                       "\nWarning: the capture is partial (2 pending, 0 dropped, reason ack_timeout);\n"
                       "  the submission can use only what the server acknowledged.\n"
                       "  challenge proxy: partial capture status could not be delivered\n";
            c.asksSubmit = true;
            c.submits = true;
          }),
      row("partial drain, left with q",
          [&](Case& c) {
            c.stop = failf("challenge proxy: partial capture status could not be delivered");
            c.partial = true;
            c.intent = "stop";
            c.output = kStarting + kStoppedPartial;
            c.error =
                "challenge pulled to demo; resume with `brelvox challenge proxy demo`: challenge proxy: partial capture "
                "status could not be delivered";
          }),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (c.signedIn) login(kServer);
    auto [ctx, cancel] = with_cancel(Context::background());
    CapturedOutput out;
    ScriptedPrompter prompter;
    prompter.observe = c.observe;
    prompter.submit = c.submit;
    auto state = std::make_shared<FakeRunState>();
    state->stopResult = c.stop;
    if (c.partial) {
      state->finalSnapshot.PendingEvents = 2;
      state->finalSnapshot.Partial = true;
      state->finalSnapshot.ReasonCode = "ack_timeout";
      state->finalSnapshot.CaptureCompleteness = "partial";
    }
    challengeCommandDependencies deps;
    deps.startProxy = fakeStarter(state);
    if (c.startFails) {
      deps.startProxy = [](auto&&...) -> Result<std::unique_ptr<challengeProxyRun>> {
        return failf("challenge observation handshake timed out");
      };
    }
    deps.isInteractive = [](int, int) { return true; };
    bool offered = false;
    deps.runChallengeProxy = [&](const Context&, int, int, const client::ProxyEventSessionInfo&,
                                 client::ChallengeProxySnapshot, std::chrono::nanoseconds interval, bool offer,
                                 auto&&...) -> Result<tui::challengeProxyExitIntent> {
      EXPECT_EQ(interval, 1s);
      offered = offer;
      if (c.interrupt) cancel();
      if (c.logout) {
        EXPECT_TRUE(client::ClearCredentials());
      }
      return c.intent;
    };
    std::optional<challengeSubmitRequest> submitted;
    deps.submitChallenge = [&](const Context&, int, int, int, const challenge::ChallengeClient& client,
                               const client::challengePrompter& p, const challengeCommandDependencies& given,
                               const challengeSubmitRequest& req) -> Status {
      EXPECT_EQ(&p, &prompter);
      EXPECT_EQ(client.ServerURL, kServer);
      EXPECT_TRUE(given.startProxy && given.isInteractive && given.runChallengeProxy && given.submitChallenge);
      submitted = req;
      return c.submitted;
    };

    const auto pull = pulled();
    Status st = runRootChallengeProxyAndMaybeSubmit(ctx, STDIN_FILENO, out.fd(), STDERR_FILENO, &pull, kServer, "",
                                                    &prompter, deps);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    if (c.output == report) {
      EXPECT_NE(out.text().find(report), std::string::npos) << out.text();
      EXPECT_EQ(out.text().find("Starting observation proxy"), std::string::npos) << out.text();
    } else {
      EXPECT_EQ(out.text(), c.output);
    }
    EXPECT_EQ(prompter.observeAsked, 1);
    EXPECT_EQ(prompter.submitAsked, c.asksSubmit ? 1 : 0);
    EXPECT_EQ(submitted.has_value(), c.submits);
    if (submitted) {
      EXPECT_EQ(submitted->Directory, "demo");
      EXPECT_EQ(submitted->Format, "text");
      EXPECT_FALSE(submitted->ModeSet || submitted->NoteSet || submitted->PublicArtifactSet);
      EXPECT_TRUE(submitted->Models.empty());
      EXPECT_EQ(submitted->MetadataPath, "");
    }
    if (!c.startFails && c.signedIn && state->stops > 0) {
      EXPECT_TRUE(offered);
      EXPECT_EQ(state->started.Directory, "demo");
      EXPECT_FALSE(state->started.NewSession);
    }
  }
}

TEST_F(RootHandOff, AnIncompletePullResultIsRefused) {
  ScriptedPrompter prompter;
  const auto blank = []() {
    auto r = pulled();
    r.Directory = "  ";
    return r;
  }();
  for (const challengePullResult* pull : {static_cast<const challengePullResult*>(nullptr), &blank}) {
    Status st = runRootChallengeProxyAndMaybeSubmit(Context::background(), STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO,
                                                    pull, kServer, "", &prompter, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "root challenge pull result is incomplete");
    auto ran = runRootChallengeProxy(Context::background(), STDIN_FILENO, STDOUT_FILENO, kServer, pull, "", {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().text(), "root challenge pull result is incomplete");
  }
  EXPECT_EQ(prompter.observeAsked, 0);
}

using ConfigRefresh = CredentialsScratch;

TEST_F(ConfigRefresh, OnlyACancelledSelectionShowsTheInterfaceAgain) {
  tui::ModelConfig before;
  before.MasterURL = "ws://127.0.0.1:9/ws/match-1";
  before.ServerURL = kServer;
  before.HasToken = true;
  before.Username = "old";
  before.LastMasterURL = "ws://127.0.0.1:9/ws/match-0";
  login(kServer);

  struct Case {
    const char* name;
    Error err;
    bool again;
  };
  const Case cases[] = {
      {"the list left", client::errChallengeSelectionCanceled, true},
      {"the version list left", wrap(wrap(client::errChallengeSelectionCanceled, "select version"), "pull"), true},
      {"no active challenges", Error("no active challenges are available"), false},
      {"no versions", Error("no options are available for choose challenge version"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tui::ModelConfig cfg = before;
    EXPECT_EQ(refreshTUIConfigAfterChallengeCancellation(c.err, &cfg), c.again);
    if (!c.again) {
      EXPECT_EQ(cfg.MasterURL, before.MasterURL);
      EXPECT_EQ(cfg.Username, "old");
    }
  }
  EXPECT_FALSE(refreshTUIConfigAfterChallengeCancellation(client::errChallengeSelectionCanceled, nullptr));
}

TEST_F(ConfigRefresh, TheStoredLoginAsItStandsNow) {
  struct Case {
    const char* name;
    std::optional<std::string> loginServer;  // nullopt: no stored login
    std::chrono::hours validFor;
    bool signedIn;
  };
  const Case cases[] = {
      {"usable", kServer, 1h, true},
      {"expired", kServer, -1h, false},
      {"gone", std::nullopt, 1h, false},
      // A login counts only towards the server that issued it.
      {"another server's", "http://127.0.0.1:10", 1h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (c.loginServer) login(*c.loginServer, c.validFor);
    tui::ModelConfig cfg;
    cfg.MasterURL = "ws://127.0.0.1:9/ws/match-1";
    cfg.ServerURL = kServer;
    cfg.HasToken = !c.signedIn;
    cfg.Username = "old";
    cfg.LastMasterURL = "ws://127.0.0.1:9/ws/match-0";
    ASSERT_TRUE(refreshTUIConfigAfterChallengeCancellation(client::errChallengeSelectionCanceled, &cfg));
    EXPECT_EQ(cfg.MasterURL, "");
    EXPECT_EQ(cfg.HasToken, c.signedIn);
    EXPECT_EQ(cfg.ServerURL, kServer);
    EXPECT_EQ(cfg.Username, c.signedIn ? "ada" : "old");
    EXPECT_EQ(cfg.LastMasterURL, c.signedIn ? "ws://127.0.0.1:9/ws/match-7" : "ws://127.0.0.1:9/ws/match-0");
  }
}

TEST(RootChallengeRecovery, NamesTheDirectoryAfterAnEmptyLine) {
  CapturedOutput out;
  ASSERT_TRUE(writeRootChallengeSubmissionRecovery(out.fd(), "two-sum"));
  EXPECT_EQ(out.text(), "\nSubmission skipped. Resume with `brelvox challenge submit two-sum`.\n");
}

}  // namespace
}  // namespace brelvox::cmd::testing
