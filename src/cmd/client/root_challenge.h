#pragma once
// The root command's hand-off to an Open Challenge, once its interface has
// ended with the "challenge" activity: after the pull, an offer to observe
// the solving through the proxy, the observation with its live view, and,
// when the player drained it with ctrl+c, an offer to submit. The pulled
// workspace stays on disk whatever happens; every failure or skip after the
// pull names the command that resumes the flow.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/challenge/challenge_prompts.h"
#include "cmd/client/challenge_command.h"
#include "cmd/client/challenge_dependencies.h"
#include "cmd/client/challenge_proxy_command.h"
#include "tui/model_config.h"

namespace brelvox::cmd {

// Offers the observation, runs it, offers the submission and submits. A
// null prompter is the terminal one; missing steps take their defaults.
Status runRootChallengeProxyAndMaybeSubmit(const Context& ctx, int in, int out, int prompt_out,
                                           const challengePullResult* pull, std::string_view server_url,
                                           std::string_view profile, const client::challengePrompter* prompter,
                                           challengeCommandDependencies deps);

// The observation of a pulled workspace: the lifecycle in text with the
// live view's submit offer on, each failure naming `challenge proxy` for
// the directory.
Result<challengeProxyRunResult> runRootChallengeProxy(const Context& ctx, int in, int out, std::string_view server_url,
                                                      const challengePullResult* pull, std::string_view profile,
                                                      challengeCommandDependencies deps);

// True when err is a cancelled challenge selection, after which the
// interface is shown again: the configuration then starts from the stored
// login as it stands now (no match to join on its own; signed in only while
// the stored login is usable, whose server, user and last match it takes).
bool refreshTUIConfigAfterChallengeCancellation(const Error& err, tui::ModelConfig* cfg);

// After a drain that ended badly (the stop's error) but was asked for with
// ctrl+c: an empty line, the partial capture with its counts, and the
// error's lines, all wrapped to 80 columns. The submission offer follows.
Status writeRootChallengePartialCaptureWarning(int out, const Error& stop_error,
                                              const client::ChallengeProxySnapshot& snapshot);

// An empty line, then "Submission skipped. Resume with `brelvox challenge
// submit <directory>`.".
Status writeRootChallengeSubmissionRecovery(int out, std::string_view directory);

}  // namespace brelvox::cmd
