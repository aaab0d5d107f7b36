#pragma once
// The text reports of Open Challenges: what a pull fetched, the proxy's
// ready report and its one-line status, a submission, and a submission's
// status with its scores, AI review and implementation evidence.
//
// Reports are built whole and handed to the writer in one piece (the status
// line alone is written as it is built); a missing record is refused before
// anything is written. Colour follows the console styles (none when standard
// output is not a colour terminal or NO_COLOR is set). Every text that came
// from a server passes the terminal-safe filter; JSON output is the
// commands' business and stays raw.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "challenge/api_client.h"
#include "challenge/records.h"
#include "challenge/workspace.h"
#include "client/challenge/observation_snapshot.h"
#include "client/proxy_event_session.h"
#include "runmeta/observed_usage.h"

namespace brelvox::client {

// Takes the whole text of a report and gives the error of writing it.
using ChallengeReportWriter = std::function<Status(std::string_view)>;
// A writer onto an open descriptor (standard output for the commands).
ChallengeReportWriter fdChallengeReportWriter(int fd);

// "challenge workspace is required" for a null workspace.
Status WriteChallengePull(const ChallengeReportWriter& w, const challenge::ChallengeWorkspace* workspace,
                          std::string_view directory);
Status WriteChallengeProxyReady(const ChallengeReportWriter& w, const ProxyEventSessionInfo& info,
                                const ChallengeProxySnapshot& snapshot);
// The status of a run in two lines that fit 80 columns: "stopped" when
// final, else "running", with the connection and the capture, then the
// counters; a third (wrapped) line gives why the connection ended for good.
Status WriteChallengeProxyStatus(const ChallengeReportWriter& w, const ChallengeProxySnapshot& snapshot,
                                 bool final);
// "challenge submission is required" for a null submission.
Status WriteChallengeSubmission(const ChallengeReportWriter& w, const challenge::ChallengeSubmission* submission);
// "challenge status is required" for a null status.
Status WriteChallengeStatus(const ChallengeReportWriter& w, const challenge::ChallengeStatusResponse* status);

// The text makers, exposed for their tests.
// The status with its mark, styled by how it stands ("✓ Evaluated").
std::string challengeStatusLabel(std::string_view status);
// "name@version ×count, ..." in list order; "none observed" for none.
std::string challengeInvocationSummary(const std::vector<runmeta::InvocationCount>& calls);
// Whole seconds, halves away from zero, as "1h0m5s"; "not observed" for 0 or less.
std::string challengeDuration(std::int64_t millis);
std::string challengeSolveModeLabel(std::string_view mode);
// The review's status as the report treats it: a known status as it is,
// otherwise "disabled" when skipped and "complete" when not.
std::string challengeReviewStatus(std::string_view status, bool skipped);
bool challengeReviewRated(std::string_view effective_status);
// "call \"<path>\"", with every double quote of the path doubled (cmd.exe).
std::string ChallengeProxySourceCommand(std::string_view env_file_path);
// "brelvox[ --profile <p>] challenge" for the current profile.
std::string challengeProxyCommand();

// Shared by the status lines and the live view. "connected",
// "disconnected" or "connection ended", then " · capture " and the
// completeness ("unknown" when empty).
std::string challengeProxyStateText(const ChallengeProxySnapshot& s);
// "events N · acknowledged N · pending N · dropped N".
std::string challengeProxyCountsText(const ChallengeProxySnapshot& s);
// Why the connection ended for good, terminal-safe; "" while it has not.
std::string challengeProxyConnectionEndText(const ChallengeProxySnapshot& s);

// The text word-wrapped to fit `width` columns after `indent` blanks, each
// line indented and ended by a line feed; continuation lines get
// `continuation` more blanks.
std::string challengeWrappedLines(std::string_view text, int indent, int continuation = 0, int width = 80);

}  // namespace brelvox::client
