#include "cmd/client/root_challenge.h"

#include <fmt/format.h>

#include <string>

#include "base/file_write.h"
#include "base/terminal_safe.h"
#include "base/text.h"
#include "client/challenge/challenge_report.h"
#include "client/credentials.h"
#include "logging/logging.h"
#include "ui/layout.h"

namespace brelvox::cmd {
namespace {

const logging::Logger& promptLog() {
  static const logging::Logger logger = logging::For("client.challenge.prompt");
  return logger;
}

bool incomplete(const challengePullResult* pull) { return pull == nullptr || trim_space(pull->Directory).empty(); }

}  // namespace

Status writeRootChallengeSubmissionRecovery(int out, std::string_view directory) {
  return write_all(out, fmt::format("\nSubmission skipped. Resume with `brelvox challenge submit {}`.\n", directory));
}

Status writeRootChallengePartialCaptureWarning(int out, const Error& stop_error,
                                              const client::ChallengeProxySnapshot& snapshot) {
  std::string text = "\n";
  const std::string headline =
      snapshot.Partial
          ? fmt::format("Warning: the capture is partial ({} pending, {} dropped{}); the submission can use only "
                        "what the server acknowledged.",
                        snapshot.PendingEvents, snapshot.DroppedEvents,
                        snapshot.ReasonCode.empty() ? std::string() : ", reason " + snapshot.ReasonCode)
          : std::string("Warning: the observation did not stop cleanly.");
  text += client::challengeWrappedLines(headline, 0, 2);
  const std::string details = terminalSafeText(stop_error.text(), true);
  for (std::string_view l : ui::split_lines(details)) {
    if (!trim_space(l).empty()) text += client::challengeWrappedLines(l, 2, 2);
  }
  return write_all(out, text);
}

bool refreshTUIConfigAfterChallengeCancellation(const Error& err, tui::ModelConfig* cfg) {
  if (cfg == nullptr || !err.is(client::errChallengeSelectionCanceled)) return false;
  auto creds = client::LoadCredentials();
  cfg->MasterURL.clear();
  // As at start: a stored login counts only towards the server that issued it.
  const bool usable = creds && creds->Valid() &&
                      (trim_space(cfg->ServerURL).empty() || client::TokenAllowedFor(*creds, cfg->ServerURL));
  cfg->HasToken = usable;
  if (usable) {
    cfg->ServerURL = creds->server_url;
    cfg->Username = creds->username;
    cfg->LastMasterURL = creds->last_master_url;
  }
  return true;
}

Result<challengeProxyRunResult> runRootChallengeProxy(const Context& ctx, int in, int out, std::string_view server_url,
                                                      const challengePullResult* pull, std::string_view profile,
                                                      challengeCommandDependencies deps) {
  if (incomplete(pull)) return failf("root challenge pull result is incomplete");
  const std::string& dir = pull->Directory;
  auto client = resolveChallengeCommandClient(server_url, profile);
  if (!client) {
    return fail(
        wrap(client.error(), "challenge pulled to {}; start recovery with `brelvox challenge proxy {}`", dir, dir));
  }
  challengeProxyRunRequest req;
  req.Directory = dir;
  req.Format = "text";
  req.Interval = defaultChallengeProxyStatusInterval;
  req.OfferSubmit = true;
  auto ran = runChallengeProxyLifecycle(ctx, in, out, *client, std::move(deps), req);
  if (!ran) {
    return fail(wrap(ran.error(), "challenge pulled to {}; resume with `brelvox challenge proxy {}`", dir, dir));
  }
  return ran;
}

Status runRootChallengeProxyAndMaybeSubmit(const Context& ctx, int in, int out, int prompt_out,
                                           const challengePullResult* pull, std::string_view server_url,
                                           std::string_view profile, const client::challengePrompter* prompter,
                                           challengeCommandDependencies deps) {
  if (incomplete(pull)) return failf("root challenge pull result is incomplete");
  static const client::terminalChallengePrompter terminal;
  if (prompter == nullptr) prompter = &terminal;
  deps = normalizeChallengeCommandDependencies(std::move(deps));
  const challenge::ChallengeWorkspace& ws = pull->Workspace;
  const std::string& dir = pull->Directory;
  const client::ChallengeReportWriter writer = client::fdChallengeReportWriter(out);

  auto observe = prompter->ConfirmProxyObservation(ctx, in, prompt_out);
  if (!observe) {
    if (observe.error().is(client::errChallengeSelectionCanceled)) return client::WriteChallengePull(writer, &ws, dir);
    return fail(wrap(observe.error(), "choose challenge solve workflow"));
  }
  if (!*observe) {
    promptLog().info(
        "challenge proxy observation declined after pull",
        {{"workflow_state", "proxy_observation_declined"}, {"challenge_id", ws.challenge_id}, {"version", ws.version}});
    return client::WriteChallengePull(writer, &ws, dir);
  }

  BRELVOX_TRY(write_all(out, fmt::format("Pulled Challenge {} version {} to {}. Starting observation proxy...\n",
                                         terminalSafeText(ws.slug, false), ws.version, terminalSafeText(dir, false))));
  auto ran = runRootChallengeProxy(ctx, in, out, server_url, pull, profile, deps);
  challengeProxyRunResult run_result;
  if (ran) {
    run_result = std::move(*ran);
  } else if (const auto* ended = ran.error().as<challengeProxyRunResult>();
             ended != nullptr && ended->ExitIntent == tui::challengeProxyExitOfferSubmit && !ctx.done()) {
    // The observation did end, only not cleanly (a server that went away
    // during the drain): the submission is still the player's to make, on
    // what the server did receive.
    run_result = *ended;
    BRELVOX_TRY(writeRootChallengePartialCaptureWarning(out, Error(run_result.StopError), run_result.Snapshot));
  } else {
    return fail(ran.error());
  }
  // Only the live view's ctrl+c asks for the offer; a signal ends the flow.
  if (run_result.ExitIntent != tui::challengeProxyExitOfferSubmit || ctx.done()) return {};

  const std::string session = run_result.Snapshot.SessionID;
  promptLog().info("challenge proxy drained before submission offer", {{"workflow_state", "proxy_drained"},
                                                                       {"challenge_id", ws.challenge_id},
                                                                       {"version", ws.version},
                                                                       {"session_id", session}});
  auto submit = prompter->ConfirmSubmission(ctx, in, prompt_out);
  if (!submit) {
    if (submit.error().is(client::errChallengeSelectionCanceled)) return writeRootChallengeSubmissionRecovery(out, dir);
    return fail(wrap(submit.error(), "confirm challenge submission"));
  }
  if (!*submit) {
    promptLog().info("challenge submission declined after proxy drain", {{"workflow_state", "submission_declined"},
                                                                         {"challenge_id", ws.challenge_id},
                                                                         {"version", ws.version},
                                                                         {"session_id", session}});
    return writeRootChallengeSubmissionRecovery(out, dir);
  }

  auto client = resolveChallengeCommandClient(server_url, profile);
  if (!client) {
    return fail(
        wrap(client.error(), "challenge proxy drained; submit recovery with `brelvox challenge submit {}`", dir));
  }
  promptLog().info("challenge submission accepted after proxy drain", {{"workflow_state", "submission_accepted"},
                                                                       {"challenge_id", ws.challenge_id},
                                                                       {"version", ws.version},
                                                                       {"session_id", session}});
  challengeSubmitRequest req;
  req.Directory = dir;
  req.Format = "text";
  Status submitted = deps.submitChallenge(ctx, in, out, prompt_out, *client, *prompter, deps, req);
  if (!submitted) {
    if (submitted.error().is(client::errChallengeSelectionCanceled)) {
      return writeRootChallengeSubmissionRecovery(out, dir);
    }
    return fail(wrap(submitted.error(), "challenge submission failed; retry with `brelvox challenge submit {}`", dir));
  }
  return {};
}

}  // namespace brelvox::cmd
