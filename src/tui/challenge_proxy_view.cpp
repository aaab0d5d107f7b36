#include "tui/challenge_proxy_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/terminal_safe.h"
#include "client/challenge/challenge_prompts.h"
#include "client/challenge/challenge_report.h"
#include "client/challenge/challenge_screens.h"
#include "client/credentials.h"
#include "tui/event_list.h"
#include "ui/clipboard.h"
#include "ui/key.h"
#include "ui/layout.h"
#include "ui/program.h"
#include "ui/style.h"

namespace brelvox::tui {

namespace {

using client::truncateChallengeSelectText;

constexpr std::string_view kQualifiesHint =
    "Observed model evidence qualifies. Submit will use all observed models automatically; no model prompt.";
constexpr std::string_view kEvaluatedHint =
    "Evidence is evaluated during submission; models are requested only if needed.";
constexpr std::string_view kHelpOfferSubmit = "v env vars · c copy env · q/esc stop · ctrl+c drain and submit";
constexpr std::string_view kHelpStop = "v env vars · c copy env · q/esc/ctrl+c stop and drain";

ui::Style muted() { return ui::Style().foreground(client::challengeMutedColor); }

}  // namespace

std::string challengeProxyTUIField(std::string_view label, std::string_view value, int width) {
  const int room = std::max(width - ui::width(label) - 2, 1);
  return muted().render(std::string(label) + ": ") +
         ui::Style().bold().render(truncateChallengeSelectText(terminalSafeText(value, false), room));
}

std::string challengeProxyEventSummaryText(const client::ChallengeProxyEventSummary& e, int width) {
  std::vector<std::string> parts;
  if (!e.AgentType.empty() && e.AgentType != "unknown") parts.push_back("agent=" + e.AgentType);
  if (!e.Model.empty()) parts.push_back("model=" + e.Model);
  if (!e.ToolName.empty()) parts.push_back("tool=" + e.ToolName);
  if (e.InputTokens > 0 || e.CachedInput > 0 || e.OutputTokens > 0 || e.ReasoningTokens > 0) {
    parts.push_back(fmt::format("tokens in={} cached={} out={} reasoning={}", e.InputTokens, e.CachedInput,
                                e.OutputTokens, e.ReasoningTokens));
  }
  std::string text;
  for (const auto& p : parts) {
    if (!text.empty()) text += " · ";
    text += p;
  }
  if (text.empty()) text = "captured";
  return truncateChallengeSelectText(terminalSafeText(text, false), width);
}

std::string challengeProxyEventList(const std::vector<client::ChallengeProxyEventSummary>& events, int width) {
  std::vector<EventListItem> items;
  items.reserve(events.size());
  const int summary_width = std::max(width - 30, 12);
  for (const auto& e : events) {
    items.push_back({.Index = e.Index,
                     .Kind = terminalSafeText(e.EventKind, false),
                     .Summary = challengeProxyEventSummaryText(e, summary_width),
                     .Filtered = false});
  }
  return RenderEventList("Recent events", items);
}

challengeProxyModel newChallengeProxyModel(const client::ProxyEventSessionInfo& info,
                                           client::ChallengeProxySnapshot first, std::chrono::nanoseconds interval,
                                           challengeProxySnapshotFunc snapshots, challengeProxyEventsFunc events) {
  challengeProxyModel m;
  m.environment = {.ProxyAddr = info.Addr,
                   .CACertPath = info.CACertPath,
                   .ExtraCACertPath = info.ExtraCACertPath,
                   .EnvFilePath = info.EnvFilePath,
                   .Profile = client::Profile()};
  m.snapshot = std::move(first);
  m.interval = interval > std::chrono::nanoseconds::zero() ? interval : kChallengeProxyViewInterval;
  m.snapshotFunc = std::move(snapshots);
  m.eventsFunc = std::move(events);
  m.copyText = [](std::string_view text) { return ui::write_clipboard(text); };
  if (m.eventsFunc) m.events = m.eventsFunc();
  return m;
}

ui::Cmd challengeProxyModel::nextTick() const {
  return ui::tick(interval, [](ui::TimePoint) { return ui::Msg(challengeProxyTickMsg{}); });
}

ui::Cmd challengeProxyModel::update(const ui::Msg& msg) {
  if (ui::msg_is<challengeProxyTickMsg>(msg)) {
    if (snapshotFunc) snapshot = snapshotFunc();
    if (eventsFunc) events = eventsFunc();
    return nextTick();
  }
  if (const auto* ws = ui::msg_as<ui::WindowSizeMsg>(msg)) {
    width = std::max(ws->width, 1);
    height = std::max(ws->height, 0);
    return nullptr;
  }
  const auto* k = ui::msg_as<ui::KeyMsg>(msg);
  if (k == nullptr || !exitIntent.empty()) return nullptr;
  const std::string key = k->str();
  if (key == "q" || key == "esc") {
    exitIntent = challengeProxyExitStop;
    return ui::quit();
  }
  if (key == "ctrl+c") {
    exitIntent = offerSubmit ? challengeProxyExitOfferSubmit : challengeProxyExitStop;
    return ui::quit();
  }
  if (key == "v" || key == "V") {
    envExpanded = !envExpanded;
    envCopied = false;
    copyError.clear();
  } else if (key == "c" || key == "C") {
    const Status copied = copyText ? copyText(ProxyEnvClipboardText(environment)) : fail(Error(ui::kNoClipboard));
    envCopied = copied.has_value();
    if (envCopied) {
      copyError.clear();
    } else {
      copyError = "Clipboard copy failed";
    }
  }
  return nullptr;
}

std::string challengeProxyModel::view() const {
  const int w = width;
  std::string out = ui::Style().bold().foreground(client::challengeAccentColor).render("Challenge proxy") + "\n\n";
  out += challengeProxyTUIField("Session", snapshot.SessionID, w) + "\n";
  out += challengeProxyTUIField("Proxy", environment.ProxyAddr, w) + "\n";
  out += challengeProxyTUIField("Live observation", client::challengeProxyStateText(snapshot), w) + "\n";
  out += challengeProxyTUIField("Delivery", client::challengeProxyCountsText(snapshot), w) + "\n";
  if (snapshot.ConnectionEnded) {
    // No reconnect follows: said in full, since the counters alone would
    // only show pending events piling up.
    out += ui::Style().foreground(client::challengeNoticeColor)
               .render(ui::wrap(terminalSafeText(client::challengeProxyConnectionEndText(snapshot), false), w)) +
           "\n";
  }
  out += "\n";
  std::string tail;
  if (!copyError.empty()) tail += ui::Style().foreground(client::challengeNoticeColor).render(copyError) + "\n";
  if (snapshot.Qualifies) {
    tail += ui::Style().foreground(client::challengeSuccessColor).render(ui::wrap(kQualifiesHint, w));
  } else {
    tail += muted().render(ui::wrap(kEvaluatedHint, w));
  }
  tail += "\n\n";
  tail += muted().render(truncateChallengeSelectText(offerSubmit ? kHelpOfferSubmit : kHelpStop, w));

  // A terminal draws the bottom of a view taller than itself, so what does
  // not fit goes, least useful first: the oldest recent events, then the
  // list of variable names under the expanded environment lines. The title,
  // the session and the live counters stay on screen.
  std::string block = RenderProxyEnvBlock(environment, envExpanded, envCopied);
  if (height > 0 && envExpanded && ui::height(out + block + tail) > height) {
    block = RenderProxyEnvBlock(environment, envExpanded, envCopied, false);
    // Still too tall (the assignments of a session without a script): the
    // lines that fit, and a note that the copy holds them all.
    const int room = height - ui::height(out + tail);
    const std::vector<std::string_view> lines = ui::split_lines(block);
    if (room >= 2 && static_cast<int>(lines.size()) > room) {
      std::string cut;
      for (int i = 0; i < room - 1; ++i) cut += std::string(lines[static_cast<std::size_t>(i)]) + "\n";
      cut += muted().render(truncateChallengeSelectText(
                 fmt::format("… {} more lines; c copies them all", lines.size() - static_cast<std::size_t>(room - 1)),
                 w)) +
             "\n";
      block = std::move(cut);
    }
  }
  out += block;
  std::size_t keep = events.size();
  if (height > 0) {
    const int room = height - ui::height(out + tail) - 2;
    keep = std::min(keep, static_cast<std::size_t>(std::max(room, 0)));
  }
  if (keep == events.size()) {
    out += challengeProxyEventList(events, w);
  } else if (keep > 0) {
    out += challengeProxyEventList({events.end() - static_cast<std::ptrdiff_t>(keep), events.end()}, w);
  }
  return out + tail;
}

Result<challengeProxyExitIntent> runChallengeProxyUI(const Context& ctx, int in, int out,
                                                     const client::ProxyEventSessionInfo& info,
                                                     client::ChallengeProxySnapshot first,
                                                     std::chrono::nanoseconds interval, bool offerSubmit,
                                                     challengeProxySnapshotFunc snapshots,
                                                     challengeProxyEventsFunc events) {
  if (!client::challengeProxyTerminalInteractive(in, out)) {
    return fail(wrap(Error(client::errChallengeNeedsTerminal), "run challenge proxy UI"));
  }
  challengeProxyModel model = newChallengeProxyModel(info, std::move(first), interval, std::move(snapshots),
                                                     std::move(events));
  model.offerSubmit = offerSubmit;
  ui::ProgramOptions opts;
  opts.input_fd = in;
  opts.output_fd = out;
  opts.alt_screen = true;
  opts.context = ctx;
  ui::Program program(std::move(model), opts);
  const Status ran = program.run();
  if (!ran && !ctx.err()) return fail(wrap(ran.error(), "run challenge proxy UI"));
  const challengeProxyModel* final_model = program.model<challengeProxyModel>();
  if (final_model != nullptr && !final_model->exitIntent.empty()) return final_model->exitIntent;
  return std::string(challengeProxyExitStop);
}

}  // namespace brelvox::tui
