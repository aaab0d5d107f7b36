#pragma once
// The `challenge` command group: `pull` downloads and verifies a challenge
// version into a workspace, `submit` packs and submits a workspace, `status`
// shows a submission's status and result, and `proxy` runs the observation
// proxy (challenge_proxy_command.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/error.h"
#include "challenge/workspace.h"
#include "cmd/client/challenge_dependencies.h"
#include "cmd/client/command_actions.h"
#include "runmeta/declared_environment.h"

namespace brelvox::cmd {

struct challengePullRequest {
  std::string Challenge{};  // an id or a slug; empty: chosen from the list
  std::string Directory{};  // empty: the slug
  std::int64_t Version = 0;
  bool VersionSet = false;
  bool Force = false;
  std::string Format{};  // empty: "text"
  bool ActiveOnly = false;
};

struct challengePullResult {
  challenge::ChallengeWorkspace Workspace{};
  std::string Directory{};  // as given, or the slug
};

// The group with its sub-commands; a missing prompter is the terminal one,
// missing steps take their defaults.
CLI::App* newChallengeCmdWithDependencies(CLI::App& parent, CommandActions& actions,
                                          std::shared_ptr<const client::challengePrompter> prompter = nullptr,
                                          challengeCommandDependencies deps = {});

Result<challengePullResult> pullChallenge(const Context& ctx, int in, int prompt_out, std::string_view server_url,
                                          std::string_view profile, const client::challengePrompter& prompter,
                                          const challengePullRequest& req);
// pullChallenge, then the report (or JSON) on out.
Status runChallengePull(const Context& ctx, int in, int out, int prompt_out, std::string_view server_url,
                        std::string_view profile, const client::challengePrompter& prompter,
                        const challengePullRequest& req);

// The default submitChallenge step.
Status runChallengeSubmit(const Context& ctx, int in, int out, int prompt_out, const challenge::ChallengeClient& client,
                          const client::challengePrompter& prompter, const challengeCommandDependencies& deps,
                          const challengeSubmitRequest& req);

// A blank path declares nothing; otherwise exactly one strict JSON object.
Result<runmeta::DeclaredEnvironment> loadChallengeDeclaredMetadata(std::string_view path);
// Nothing but white space after the value that ends at `end`: a complete
// further value is "multiple JSON values are not allowed", a malformed rest
// its own decoding error.
Status requireJSONEOF(std::string_view text, std::size_t end);

struct challengeStatusRequest {
  std::string SubmissionID{};  // trimmed; empty: chosen among the current workspace's submissions
  bool Watch = false;
  std::chrono::nanoseconds Poll = std::chrono::seconds(2);
  std::chrono::nanoseconds Timeout = std::chrono::minutes(10);
  std::string Format = "text";  // exactly "text" or "json"
};

// The flag checks that come before anything else: the format, then the
// poll interval and the watch limit, whether or not the watch is asked for.
Status checkChallengeStatusFlags(const challengeStatusRequest& req);
// Resolves the submission (the argument, or a choice among the workspace's
// submissions), fetches its status once or watches it to a final state, and
// prints it.
Status runChallengeStatus(const Context& ctx, int in, int out, int prompt_out,
                          const challenge::ChallengeClient& client, const client::challengePrompter& prompter,
                          const challengeStatusRequest& req);
// The status as JSON ("json") or as the status report.
Status writeChallengeStatus(int out, const challenge::ChallengeStatusResponse& status, std::string_view format);

}  // namespace brelvox::cmd
