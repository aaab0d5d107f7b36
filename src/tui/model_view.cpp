// Drawing the interface: the frame, the pre-match screens, the live match
// screens and the help footer. Views only read the model.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/terminal_safe.h"
#include "tui/frame.h"
#include "tui/key_map.h"
#include "tui/model.h"
#include "tui/proxy_env.h"
#include "tui/server_url.h"
#include "tui/stats_view.h"
#include "tui/theme.h"
#include "ui/layout.h"

namespace brelvox::tui {

namespace {

// Outside text (servers, files, errors) on one terminal line.
std::string safe(std::string_view s) { return terminalSafeText(s, false); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string done_line(std::string_view label, std::string_view value) {
  return input_done_style().render("✓ ") + input_label_style().render(label) + "  " + muted_style().render(safe(value));
}

constexpr int kWideLayoutThreshold = 90;
constexpr int kMaxFilesShown = 8;

}  // namespace

std::string Model::view() const {
  if (quitting && phase != PhaseSubmitted && phase != PhaseError) return "";
  std::string body;
  switch (phase) {
    case PhaseLogin: body = viewLogin(); break;
    case PhaseActivity: body = viewActivity(); break;
    case PhaseLobby: body = viewLobby(); break;
    case PhaseInput: body = viewInput(); break;
    case PhaseConnecting: body = viewConnecting(); break;
    case PhaseConnected: body = viewConnected(); break;
    case PhaseReceivingFiles: body = viewReceivingFiles(); break;
    case PhaseWaitingForStart: body = viewWaitingForStart(); break;
    case PhaseRunning: body = viewRunning(); break;
    case PhaseCollecting: body = viewCollecting(); break;
    case PhaseSubmitted: body = viewSubmitted(); break;
    case PhaseError: body = viewError(); break;
  }
  return renderHeader(width, loggedInUser, phase) + "\n\n" + body + "\n";
}

// --- Footer ------------------------------------------------------------------

std::vector<ui::KeyBinding> Model::shortHelpFor() const {
  const KeyMap& k = keys();
  switch (phase) {
    case PhaseLogin:
      if (loginStep > 0) return {k.Confirm, k.Back, k.Quit};
      return {k.Confirm, k.Quit};
    case PhaseActivity: return {k.Navigate, k.Confirm, k.Logout, k.Quit};
    case PhaseLobby: return {k.Navigate, k.Confirm, k.Refresh, k.Back, k.Logout, k.Quit};
    case PhaseInput: return {k.Confirm, k.Clear, k.Back, k.Logout, k.Quit};
    case PhaseConnecting:
    case PhaseConnected:
    case PhaseReceivingFiles:
    case PhaseWaitingForStart: return {k.Back, k.Quit};
    case PhaseRunning: {
      std::vector<ui::KeyBinding> b;
      if (waveMode && waveCurrent < waveTotal) {
        if (!wavePending) b.push_back(k.FinishWave);
      } else {
        b.push_back(k.Submit);
      }
      if (!proxyDisabled) {
        b.push_back(k.ToggleEnv);
        b.push_back(k.CopyEnv);
      }
      b.insert(b.end(), {k.ReportStop, k.ReportResume, k.ReportContinue, k.Quit});
      return b;
    }
    case PhaseSubmitted:
      if (matchCollected || matchClosed) return {k.NewMatch, k.Quit};
      return {k.Rejoin, k.NewMatch, k.Quit};
    case PhaseError: return {k.Rejoin, k.NewMatch, k.Quit};
    default: return {k.Quit};
  }
}

std::vector<std::vector<ui::KeyBinding>> Model::fullHelpFor() const { return {shortHelpFor(), {keys().Help}}; }

std::string Model::renderFooter() const {
  if (showFullHelp) return help.full_view(fullHelpFor());
  std::vector<ui::KeyBinding> b = shortHelpFor();
  if (help.width <= 0) return help.short_view(b);
  ui::Help natural = help;
  natural.width = 0;
  auto fits = [&](const std::vector<ui::KeyBinding>& list) { return ui::width(natural.short_view(list)) <= help.width; };
  if (fits(b)) return help.short_view(b);
  // Too narrow for all: the way out and "?" for the rest always stay; the
  // report keys go first, then the others from the end.
  const KeyMap& k = keys();
  auto same = [](const ui::KeyBinding& x, const ui::KeyBinding& y) { return x.help_key == y.help_key; };
  std::vector<ui::KeyBinding> kept;
  std::optional<ui::KeyBinding> quit;
  for (const auto& x : b) {
    if (same(x, k.Quit)) {
      quit = x;
    } else if (!same(x, k.ReportStop) && !same(x, k.ReportResume) && !same(x, k.ReportContinue)) {
      kept.push_back(x);
    }
  }
  auto with_tail = [&] {
    std::vector<ui::KeyBinding> l = kept;
    if (quit) l.push_back(*quit);
    ui::KeyBinding more = k.Help;
    more.help_desc = "more";
    l.push_back(more);
    return l;
  };
  while (!kept.empty() && !fits(with_tail())) kept.pop_back();
  return help.short_view(with_tail());
}

// --- Pre-match screens ------------------------------------------------------------

std::string Model::viewLogin() const {
  std::vector<std::string> l{phase_style().render("Authentication"), ""};
  if (!loginErr.empty()) {
    l.push_back(error_style().render(safe(loginErr)));
    l.push_back("");
  }
  if ((loginStep > 0 || loginLoading) && insecureServerURL(serverURL)) {
    l.push_back(timer_style().render(kInsecureServerWarning));
    l.push_back("");
  }
  if (loginLoading) {
    l.push_back(done_line("Server", serverInput.value()));
    l.push_back(done_line("Username", usernameInput.value()));
    l.push_back("");
    l.push_back(spinner.view() + " Signing in...");
    return join_lines(l);
  }
  switch (loginStep) {
    case 0:
      l.insert(l.end(), {input_label_style().render("Server URL"), serverInput.view(), "",
                         muted_style().render("Username"), muted_style().render("  (enter server URL first)"), ""});
      break;
    case 1:
      l.insert(l.end(), {done_line("Server", serverInput.value()), "", input_label_style().render("Username"),
                         usernameInput.view(), "", muted_style().render("Password"),
                         muted_style().render("  (enter username first)"), ""});
      break;
    default:
      l.insert(l.end(), {done_line("Server", serverInput.value()), done_line("Username", usernameInput.value()), "",
                         input_label_style().render("Password"), passwordInput.view(), ""});
      break;
  }
  l.push_back(renderFooter());
  return join_lines(l);
}

std::string Model::viewActivity() const {
  std::vector<std::string> l;
  if (!loggedInUser.empty()) {
    l.push_back(status_ok_style().render("✓") + " Logged in as " + value_style().render(safe(loggedInUser)));
    l.push_back("");
  }
  l.push_back(phase_style().render("What would you like to do?"));
  l.push_back("");
  struct Entry {
    std::string_view title, desc;
  };
  std::vector<Entry> entries{{"Join available match", "Choose a match currently available to you"},
                             {"Enter match URL manually", "Join a direct-link or private lobby"}};
  if (!lastMasterURL.empty()) entries.push_back({"Reconnect to last match", "Use your saved match URL"});
  entries.push_back({"Open Challenge", "Pull an active Challenge and choose how to work"});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (static_cast<int>(i) == activityCursor) {
      l.push_back(input_active_style().render("▸ " + std::string(entries[i].title)));
    } else {
      l.push_back("  " + value_style().render(entries[i].title));
    }
    l.push_back("  " + muted_style().render(entries[i].desc));
  }
  l.push_back("");
  l.push_back(renderFooter());
  return join_lines(l);
}

std::string Model::viewLobby() const {
  std::vector<std::string> l{phase_style().render("Available Matches"), ""};
  if (matchesLoading) {
    l.push_back(spinner.view() + " Loading matches...");
  } else if (!matchCatalogErr.empty()) {
    l.push_back(error_style().render(safe(matchCatalogErr)));
    l.push_back(muted_style().render("Press r to retry or Esc to use another option."));
  } else if (!matches.empty()) {
    const int n = static_cast<int>(matches.size());
    const int page = matchPageSize();
    const int first = std::clamp(matchOffset, 0, n);
    const int end = std::min(first + page, n);
    for (int i = first; i < end; ++i) {
      const AvailableMatch& m = matches[static_cast<std::size_t>(i)];
      const std::string capacity =
          m.MaxPlayers >= 1 ? fmt::format("{}/{}", m.PlayerCount, m.MaxPlayers) : fmt::format("{}", m.PlayerCount);
      const std::string text =
          fmt::format("{}  [{}, {}, {}]", safe(m.Name), safe(m.ConnectionMode), safe(m.Lifecycle), capacity);
      if (i == matchCursor) {
        l.push_back(input_active_style().render("▸ " + text));
      } else {
        l.push_back("  " + value_style().render(text));
      }
    }
    if (n > page) l.push_back(muted_style().render(fmt::format("Showing {}-{} of {}", first + 1, end, n)));
  } else {
    l.push_back(muted_style().render("No matches are currently available to this player."));
    l.push_back(muted_style().render("Press r to refresh or Esc to enter a URL manually."));
  }
  l.push_back("");
  l.push_back(renderFooter());
  return join_lines(l);
}

std::string Model::viewInput() const {
  std::vector<std::string> l;
  if (!loggedInUser.empty()) {
    l.push_back(status_ok_style().render("✓") + " Logged in as " + value_style().render(safe(loggedInUser)));
    l.push_back("");
  }
  if (!inputErr.empty()) {
    l.push_back(error_style().render(safe(inputErr)));
    l.push_back("");
  }
  l.push_back(input_label_style().render("Match URL"));
  l.push_back(urlInput.view());
  l.push_back("");
  l.push_back(renderFooter());
  return join_lines(l);
}

std::string Model::renderStepChecklist() const {
  struct Step {
    std::string label;
    Phase active;
  };
  const Step steps[] = {
      {"Connect to master", PhaseConnecting},
      {"Receive match info", PhaseConnected},
      {files.empty() ? std::string("Receive files") : fmt::format("Receive files ({})", files.size()),
       PhaseReceivingFiles},
      {"Wait for match start", PhaseWaitingForStart},
  };
  std::vector<std::string> l;
  for (const auto& s : steps) {
    if (phase > s.active) {
      l.push_back(status_ok_style().render("✓ ") + value_style().render(s.label));
    } else if (phase == s.active) {
      l.push_back(spinner.view() + " " + phase_style().render(s.label));
    } else {
      l.push_back(muted_style().render("○ " + s.label));
    }
  }
  return join_lines(l);
}

std::string Model::droppedFilesLine() const {
  if (droppedFiles <= 0) return "";
  return error_style().render(fmt::format("⚠ {} task file{} not received", droppedFiles, droppedFiles == 1 ? "" : "s"));
}

std::string Model::viewConnecting() const {
  std::vector<std::string> l{muted_style().render("Connecting to " + safe(masterURL))};
  if (rejoinAttempts > 0) {
    l.push_back(muted_style().render(fmt::format("Rejoining after a lost connection (attempt {} of {}): {}",
                                                 rejoinAttempts, kMaxRejoinAttempts, safe(rejoinReason))));
  }
  l.insert(l.end(), {"", renderStepChecklist(), "", renderFooter()});
  return join_lines(l);
}

std::string Model::viewConnected() const { return join_lines({renderStepChecklist(), "", renderFooter()}); }

std::string Model::viewReceivingFiles() const {
  std::vector<std::string> l{renderStepChecklist(), ""};
  if (!matchID.empty()) {
    l.push_back(renderKeyValue("Match", safe(matchID)));
    l.push_back("");
  }
  l.push_back(renderFileList(files, kMaxFilesShown));
  if (auto d = droppedFilesLine(); !d.empty()) l.push_back(d);
  l.push_back("");
  l.push_back(renderFooter());
  return join_lines(l);
}

std::string Model::viewWaitingForStart() const {
  std::vector<std::string> l{renderStepChecklist(), ""};
  if (!matchID.empty()) l.push_back(renderKeyValue("Match", safe(matchID)));
  if (!timerStarted.is_zero()) l.push_back(renderTimer(timerStarted, now()));
  if (!proxyAddr.empty()) l.push_back(status_ok_style().render("✓") + " Proxy ready at " + safe(proxyAddr));
  l.push_back("");
  l.push_back(renderFooter());
  return join_lines(l);
}

// --- Live match screens -----------------------------------------------------------

std::string Model::nextWaveCountdown() const {
  if (!waveMode || waveNextAt.is_zero() || waveCurrent >= waveTotal) return "";
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(waveNextAt.since(now()));
  if (remaining <= std::chrono::seconds(0)) {
    return fmt::format("Wave {} ready after all active players finish", waveCurrent + 1);
  }
  return fmt::format("Wave {} in {}", waveCurrent + 1, formatCountdown(remaining));
}

std::string Model::runningInfoBlock(int maxWidth) const {
  std::vector<std::string> l;
  // A path too long for the column keeps its start and its file name.
  auto pathLine = [maxWidth](std::string_view label, const std::string& path) {
    const int room = maxWidth > 0 ? maxWidth - ui::width(label) - 2 : 1 << 20;
    return renderKeyValue(label, shortenMiddle(path, std::max(room, 8)));
  };
  const std::string work = safe(sessionWorkDir);
  if (waveMode) {
    std::string label = waveCurrent <= 0 ? std::string("Base") : fmt::format("Wave {}/{}", waveCurrent, waveTotal);
    if (!waveTitle.empty()) label += " - " + safe(waveTitle);
    l.push_back(renderKeyValue("Current wave", label));
    if (waveTotal > 0) {
      l.push_back(waveProgress.view_as(static_cast<double>(waveCurrent) / static_cast<double>(waveTotal)));
    }
    if (!waveTask.empty()) l.push_back(pathLine("Current assignment", work + "/" + safe(waveTask)));
    const std::string countdown = nextWaveCountdown();
    if (!countdown.empty()) l.push_back(renderKeyValue("Next wave", countdown));
    l.push_back("");
  }
  l.push_back(pathLine("Workspace", work));
  l.push_back(pathLine(waveMode ? "Base task" : "Task", work + "/tasks/TASK.md"));
  l.push_back(pathLine("Submit from", safe(sessionSrcDir)));
  return join_lines(l);
}

std::string Model::runningStatsBlock() const {
  if (!liveStats || proxyDisabled) return "";
  const EventStats snap = liveStats->SnapshotSafe();
  return phase_style().render("Live Events") + "\n" + renderEventStats(snap, tokenHistory, width);
}

namespace {

std::vector<std::string> lines_of(const std::string& block) {
  std::vector<std::string> out;
  for (auto l : ui::split_lines(block)) out.emplace_back(l);
  return out;
}

int block_width(const std::string& block) {
  int w = 0;
  for (auto l : ui::split_lines(block)) w = std::max(w, ui::width(l));
  return w;
}

// The narrowest the information column gets beside the statistics.
constexpr int kMinInfoColumn = 30;
constexpr int kColumnGap = 4;

}  // namespace

std::string Model::viewRunning() const {
  std::vector<std::string> top{status_ok_style().render("✓") + " Connected — Session Active",
                               renderKeyValue("Match", safe(matchID))};
  if (!timerStarted.is_zero()) top.push_back(renderTimer(timerStarted, now()));
  if (auto d = droppedFilesLine(); !d.empty()) top.push_back(d);

  // The Quick Start (or results-only) box, and its one-line fold.
  std::vector<std::string> quick;
  std::string folded;
  if (proxyDisabled) {
    quick.push_back(phase_style().render("Results-only match"));
    for (auto& l : lines_of(box_style().render("AI proxy is disabled. Run your agent normally and save the result in:\n" +
                                               value_style().render(safe(sessionSrcDir))))) {
      quick.push_back(std::move(l));
    }
    folded = phase_style().render("Results-only match") + muted_style().render(" · save the result in ") +
             value_style().render(safe(sessionSrcDir));
  } else {
    const ProxyEnvironmentView env{proxyAddr, caCertPath, extraCACertPath, envFile, profile};
    std::string block = RenderProxyEnvBlock(env, envExpanded, envCopied);
    while (!block.empty() && block.back() == '\n') block.pop_back();
    quick = lines_of(block);
    if (!envExpanded) {
      folded = phase_style().render("Quick Start") + muted_style().render(": run ") +
               value_style().render(ProxyAgentCommand(env, "<agent>")) + muted_style().render(" · v env vars · c copy");
      if (envCopied) folded += " " + status_ok_style().render("✓ Copied");
    }
  }
  if (width > 0 && !folded.empty()) folded = ui::truncate(folded, width);
  if (!copyError.empty()) quick.push_back(error_style().render(copyError));

  // Side by side only when both columns fit at their content widths (paths
  // may be shortened in the middle for it); else one under the other.
  const std::string statsBlock = runningStatsBlock();
  std::vector<std::string> info;
  std::vector<std::string> stats = statsBlock.empty() ? std::vector<std::string>{} : lines_of(statsBlock);
  bool side = false;
  if (!statsBlock.empty() && width >= kWideLayoutThreshold) {
    const int room = width - kColumnGap - block_width(statsBlock);
    if (block_width(runningInfoBlock(0)) <= room || room >= kMinInfoColumn) {
      side = true;
      info = lines_of(ui::join_horizontal(ui::kTop, {runningInfoBlock(room), std::string(kColumnGap, ' '), statsBlock}));
      stats.clear();
    }
  }
  if (!side) info = lines_of(runningInfoBlock(width));

  std::vector<std::string> tail;
  if (waveMode && waveCurrent < waveTotal && wavePending) tail.push_back(muted_style().render("Waiting for next wave..."));
  const std::vector<std::string> footer = lines_of(renderFooter());

  // Everything below the header must fit the window: fold the Quick Start
  // box first, then the blank lines, then put the statistics before the
  // paths and leave out what still does not fit; the connection line, the
  // timer and the footer always stay.
  const int budget = height > 0 ? height - ui::height(renderHeader(width, loggedInUser, phase)) - 1 : 0;
  auto assemble = [&](bool fold, bool compact, bool statsFirst, int keepMiddle) {
    std::vector<std::string> l = top;
    if (!compact) l.push_back("");
    if (fold && !folded.empty()) {
      l.push_back(folded);
      if (!copyError.empty()) l.push_back(error_style().render(copyError));
    } else {
      l.insert(l.end(), quick.begin(), quick.end());
    }
    if (!compact && !proxyDisabled) l.push_back("");
    std::vector<std::string> middle;
    const auto& first = statsFirst ? stats : info;
    const auto& second = statsFirst ? info : stats;
    middle.insert(middle.end(), first.begin(), first.end());
    if (!first.empty() && !second.empty() && !compact) middle.push_back("");
    middle.insert(middle.end(), second.begin(), second.end());
    if (keepMiddle >= 0 && static_cast<int>(middle.size()) > keepMiddle) middle.resize(static_cast<std::size_t>(keepMiddle));
    l.insert(l.end(), middle.begin(), middle.end());
    if (!compact && !middle.empty()) l.push_back("");
    l.insert(l.end(), tail.begin(), tail.end());
    l.insert(l.end(), footer.begin(), footer.end());
    return l;
  };
  std::vector<std::string> l = assemble(false, false, false, -1);
  if (budget > 0 && static_cast<int>(l.size()) > budget) l = assemble(true, false, false, -1);
  if (budget > 0 && static_cast<int>(l.size()) > budget) l = assemble(true, true, false, -1);
  if (budget > 0 && static_cast<int>(l.size()) > budget) {
    l = assemble(true, true, true, 0);
    const int room = budget - static_cast<int>(l.size());
    l = assemble(true, true, true, std::max(room, 0));
  }
  return join_lines(l);
}

std::string Model::viewCollecting() const {
  std::vector<std::string> l{status_ok_style().render("✓") + " Session finished"};
  if (!timerStarted.is_zero()) l.push_back(renderTimer(timerStarted, now()));
  l.push_back("");
  if (!proxyDisabled && stats && stats->Total() > 0) {
    l.push_back(phase_style().render("Event Summary"));
    l.push_back(renderEventStats(*stats, tokenHistory, width));
    l.push_back("");
  }
  l.push_back(spinner.view() + " Collecting and submitting results...");
  return join_lines(l);
}

std::string Model::viewSubmitted() const {
  std::string heading;
  bool own = false;
  if (kicked) {
    heading = error_style().render("✕ You were kicked from the match");
  } else if (left) {
    heading = muted_style().render("✕ You left the match");
  } else if (matchClosed) {
    heading = muted_style().render("■ Match Closed");
  } else if (matchCollected && evalStatus == "evaluated") {
    heading = status_ok_style().render("✓ Evaluation Complete");
  } else if (matchCollected && evalStatus == "evaluating") {
    heading = timer_style().render("⏳ Evaluation In Progress");
  } else if (matchCollected) {
    heading = status_ok_style().render("✓ Results Collected");
  } else {
    heading = status_ok_style().render("✓ Submission Complete");
    own = true;
  }
  std::vector<std::string> l{heading, "", renderKeyValue("Match", safe(matchID))};
  if (auto d = droppedFilesLine(); !d.empty()) l.push_back(d);
  if (own) {
    l.push_back(renderKeyValue("Files submitted", fmt::format("{}", submittedFiles)));
    if (!timerStarted.is_zero()) l.push_back(renderKeyValue("Time elapsed", elapsedText(timerStarted, now())));
    if (!proxyDisabled && stats && stats->Total() > 0) {
      l.push_back("");
      l.push_back(renderEventStats(*stats, tokenHistory, width));
    }
  }
  std::string content;
  if (!matchPageURL.empty()) {
    l.push_back("");
    l.push_back(link_style().render("↗ " + safe(matchPageURL)));
    l.push_back("");
    if (evalStatus == "evaluated") {
      l.push_back(status_ok_style().render("✓ Scores available on the match page."));
    } else if (evalStatus == "eval_error") {
      l.push_back(error_style().render("Evaluation failed.") + " " +
                  muted_style().render("Check the match page for details."));
    } else if (matchClosed) {
      l.push_back(muted_style().render("Match has been closed by the organizer."));
    } else if (evalStatus == "evaluating") {
      l.push_back(timer_style().render("⏳ Results are being calculated..."));
      l.push_back(muted_style().render("Check the match page for scores."));
    } else {
      l.push_back(muted_style().render("Scores will be available on the match page\nonce the organizer runs evaluation."));
    }
    content = join_lines(l);
  } else {
    content = join_lines(l) + "\n";
  }
  return join_lines({box_style().render(content), "", renderFooter()});
}

std::string Model::viewError() const {
  const std::string text = lastErr ? lastErr->text() : std::string();
  return join_lines({error_style().render("Error during " + std::string(String(errPhase))), "",
                     error_style().render(safe(text)), "", renderFooter()});
}

}  // namespace brelvox::tui
