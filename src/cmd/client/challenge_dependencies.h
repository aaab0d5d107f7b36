#pragma once
// What the challenge commands (pull, proxy, submit, status) and the root
// command's hand-off to an Open Challenge share: the replaceable steps that
// tests swap for fakes, the API client resolution and the one JSON writer of
// their results.
//
// Streams are descriptors: prompts read `in` and draw on `prompt_out`
// (standard error for the commands), results go to `out`.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "challenge/api_client.h"
#include "client/challenge/challenge_prompts.h"
#include "client/challenge/challenge_proxy.h"
#include "client/challenge/observation_capture.h"
#include "client/challenge/observation_snapshot.h"
#include "client/proxy_event_session.h"
#include "tui/challenge_proxy_view.h"

namespace brelvox::cmd {

// The group's --server and --profile, which every sub-command takes.
struct challengeGroupFlags {
  std::string Server;
  std::string Profile;
};

// What the proxy lifecycle needs of a started observation proxy.
class challengeProxyRun {
 public:
  virtual ~challengeProxyRun() = default;
  virtual client::ProxyEventSessionInfo ProxyInfo() const = 0;
  virtual std::vector<client::ChallengeProxyEventSummary> RecentEvents() const = 0;
  virtual client::ChallengeProxySnapshot Snapshot() const = 0;
  // The final snapshot and the stop's error (the proxy's own Stop).
  virtual std::pair<client::ChallengeProxySnapshot, Status> Stop(const Context& ctx) = 0;
};

// The real observation proxy seen as a run.
std::unique_ptr<challengeProxyRun> challengeProxyRunOf(std::unique_ptr<client::ChallengeProxy> proxy);

using challengeProxyStarter = std::function<Result<std::unique_ptr<challengeProxyRun>>(
    const Context&, const challenge::ChallengeClient&, client::ChallengeProxyOptions)>;
using challengeProxyInteractiveDetector = std::function<bool(int in, int out)>;
using challengeProxyUIRunner = std::function<Result<tui::challengeProxyExitIntent>(
    const Context&, int in, int out, const client::ProxyEventSessionInfo&, client::ChallengeProxySnapshot first,
    std::chrono::nanoseconds interval, bool offer_submit, tui::challengeProxySnapshotFunc snapshots,
    tui::challengeProxyEventsFunc events)>;

struct challengeSubmitRequest {
  std::string Directory{};  // empty: "."
  std::string Mode{};
  bool ModeSet = false;
  std::vector<std::string> Models{};  // as given; a value may hold several names separated by commas
  std::string MetadataPath{};
  std::string Note{};
  bool NoteSet = false;
  bool PublicArtifact = false;
  bool PublicArtifactSet = false;
  std::string Format{};  // empty: "text"
};

struct challengeCommandDependencies;

using challengeSubmitRunner =
    std::function<Status(const Context&, int in, int out, int prompt_out, const challenge::ChallengeClient&,
                         const client::challengePrompter&, const challengeCommandDependencies&,
                         const challengeSubmitRequest&)>;

// A missing step takes its default (normalizeChallengeCommandDependencies):
// the real observation proxy, both descriptors terminals, the live view, and
// runChallengeSubmit.
struct challengeCommandDependencies {
  challengeProxyStarter startProxy;
  challengeProxyInteractiveDetector isInteractive;
  challengeProxyUIRunner runChallengeProxy;
  challengeSubmitRunner submitChallenge;
};

challengeCommandDependencies normalizeChallengeCommandDependencies(challengeCommandDependencies deps);

// Sets the profile when one is given, then builds the API client from the
// server (trimmed; else SERVER_URL, else the stored login's) and the stored
// login. Errors come back unchanged ("not authenticated (run brelvox and log
// in first)", "server URL is required (pass --server, set SERVER_URL, or log
// in first)").
Result<challenge::ChallengeClient> resolveChallengeCommandClient(std::string_view server_url,
                                                                 std::string_view profile);

// Prints one JSON result: what `build` writes, indented by two spaces (with
// "<", ">" and "&" escaped, as the writer always does) and ended by one
// newline. A record goes in with json::write_fields(w, rec).
Status writeChallengeJSON(int out, const std::function<void(json::Writer&)>& build);

}  // namespace brelvox::cmd
