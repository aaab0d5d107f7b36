#pragma once
// `challenge proxy [directory]`: observes the player's AI usage while they
// solve a pulled challenge. The lifecycle starts the observation proxy for
// the workspace, says it is ready and how to point an agent at it, shows the
// observation's progress until the player stops it (the live view in a
// terminal, otherwise status lines or JSON records), then stops the proxy,
// which drains the pending events, and reports the final state. The root
// command's hand-off to an Open Challenge runs the same lifecycle.

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "challenge/api_client.h"
#include "client/challenge/challenge_proxy.h"
#include "client/challenge/observation_snapshot.h"
#include "client/proxy_event_session.h"
#include "cmd/client/challenge_dependencies.h"
#include "cmd/client/command_actions.h"
#include "tui/challenge_proxy_view.h"

namespace brelvox::cmd {

inline constexpr std::chrono::seconds defaultChallengeProxyStatusInterval{1};
// The longest the lifecycle waits for the proxy's stop and drain: the whole
// shutdown, so that what it reports is the outcome. It runs under a context
// of its own, since the command's has usually ended by then.
inline constexpr std::chrono::nanoseconds challengeProxyLifecycleStopTimeout = client::challengeProxyShutdownBudget();
// How often the drain's progress is redrawn below a live view that ended.
inline constexpr std::chrono::milliseconds challengeProxyDrainProgressInterval{250};

struct challengeProxyRunRequest {
  std::string Directory;  // empty: "."
  bool NewSession = false;
  std::string Format;  // "text" or "json"
  std::chrono::nanoseconds Interval{0};
  // The live view's ctrl+c asks for the submit offer.
  bool OfferSubmit = false;
};

struct challengeProxyRunResult {
  // "stop" or "offer_submit"; the status loop always ends with "stop".
  tui::challengeProxyExitIntent ExitIntent;
  client::ChallengeProxySnapshot Snapshot;  // the final one, from the stop
  // The stop's error, when the result rides on it (as<challengeProxyRunResult>).
  std::string StopError;
};

// One record of --format json: "ready", "status" or "stopped".
struct challengeProxyOutput {
  std::string Type;
  std::optional<client::ProxyEventSessionInfo> Proxy;  // only in "ready"
  std::string Source;                                  // only in "ready"
  client::ChallengeProxySnapshot Snapshot;
  bool Final = false;  // true only in "stopped"
  std::string StopError;
};

// The record's members in their fixed order; absent ones left out ("final"
// and "snapshot" always written).
void writeChallengeProxyOutput(json::Writer& w, const challengeProxyOutput& record);

// Validates the request, starts the proxy, reports it ready, observes until
// the view ends or ctx does, then stops the proxy (within the shutdown's
// whole budget, under its own context; below a live view the drain's
// progress is shown meanwhile) and writes the final state. Once started, the
// proxy is stopped exactly once on every way out. A failure before the stop
// gives no result; a failed stop's error carries the result as its detail
// (as<challengeProxyRunResult>), since the run did end.
Result<challengeProxyRunResult> runChallengeProxyLifecycle(const Context& ctx, int in, int out,
                                                           const challenge::ChallengeClient& client,
                                                           challengeCommandDependencies deps,
                                                           const challengeProxyRunRequest& req);

// The `proxy` sub-command of `challenge`, taking the group's --server and
// --profile.
CLI::App* newChallengeProxyCmd(CLI::App& challenge, CommandActions& actions,
                               std::shared_ptr<const challengeGroupFlags> flags, challengeCommandDependencies deps);

}  // namespace brelvox::cmd
