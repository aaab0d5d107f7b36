#pragma once
// The live view of a running Open Challenge observation: the session, the
// proxy address, the live counters, the proxy environment block, the most
// recent captured events and whether the observed evidence qualifies. It
// polls the observation once per interval and ends on a key; the key tells
// the caller whether the player wants to stop, or to drain and submit. It
// never stops the proxy itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/challenge/observation_capture.h"
#include "client/challenge/observation_snapshot.h"
#include "client/proxy_event_session.h"
#include "tui/proxy_env.h"
#include "ui/command.h"

namespace brelvox::tui {

// How the view ended: "stop" or "offer_submit".
using challengeProxyExitIntent = std::string;
inline constexpr std::string_view challengeProxyExitStop = "stop";
inline constexpr std::string_view challengeProxyExitOfferSubmit = "offer_submit";

// Asks the view to refresh.
struct challengeProxyTickMsg {};

// Where the view reads the running observation; both are called on the
// view's loop thread while the observation runs on others.
using challengeProxySnapshotFunc = std::function<client::ChallengeProxySnapshot()>;
using challengeProxyEventsFunc = std::function<std::vector<client::ChallengeProxyEventSummary>()>;
// Writes a text to the system clipboard.
using challengeProxyCopyFunc = std::function<Status(std::string_view)>;

inline constexpr std::chrono::seconds kChallengeProxyViewInterval{1};

struct challengeProxyModel {
  ProxyEnvironmentView environment;
  client::ChallengeProxySnapshot snapshot;
  challengeProxySnapshotFunc snapshotFunc;
  std::vector<client::ChallengeProxyEventSummary> events;
  challengeProxyEventsFunc eventsFunc;
  challengeProxyCopyFunc copyText;
  std::chrono::nanoseconds interval{kChallengeProxyViewInterval};
  int width = 80;
  // Rows of the terminal once known (0: unknown). When the view would be
  // taller, the oldest recent events are left out, so the session and the
  // live counters stay on screen.
  int height = 0;
  bool envExpanded = false;
  bool envCopied = false;
  std::string copyError;
  challengeProxyExitIntent exitIntent;
  bool offerSubmit = false;

  ui::Cmd init() { return nextTick(); }
  ui::Cmd update(const ui::Msg& msg);
  std::string view() const;
  ui::Cmd nextTick() const;
};

// The environment from the proxy's information and the active profile, the
// first snapshot, the system clipboard, a width of 80, and the recent events
// read once. An interval of 0 or less is the default second.
challengeProxyModel newChallengeProxyModel(const client::ProxyEventSessionInfo& info,
                                           client::ChallengeProxySnapshot first, std::chrono::nanoseconds interval,
                                           challengeProxySnapshotFunc snapshots, challengeProxyEventsFunc events);

// Runs the view in the alternate screen until it ends and gives the exit
// intent ("stop" when the view ended without one, or because ctx ended).
// Fails "run challenge proxy UI: ..." when the view cannot run while ctx is
// live, including when input or output is not a terminal.
Result<challengeProxyExitIntent> runChallengeProxyUI(const Context& ctx, int in, int out,
                                                     const client::ProxyEventSessionInfo& info,
                                                     client::ChallengeProxySnapshot first,
                                                     std::chrono::nanoseconds interval, bool offerSubmit,
                                                     challengeProxySnapshotFunc snapshots,
                                                     challengeProxyEventsFunc events);

// The pieces of the view, exposed for their tests.
std::string challengeProxyTUIField(std::string_view label, std::string_view value, int width);
std::string challengeProxyEventSummaryText(const client::ChallengeProxyEventSummary& summary, int width);
std::string challengeProxyEventList(const std::vector<client::ChallengeProxyEventSummary>& events, int width);

}  // namespace brelvox::tui
