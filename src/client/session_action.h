#pragma once
// The player's actions that the interface hands to the running session
// (without waiting: the session's queue drops an action when it is full).

#include <string>
#include <string_view>

namespace brelvox::client {

using SessionAction = std::string;

// Submit the workspace (no further wave to complete).
inline constexpr std::string_view SessionActionSubmit = "submit";
// Finish the current wave of a wave match.
inline constexpr std::string_view SessionActionCompleteWave = "complete_wave";
// Manual intervention reports: keys 1, 2 and 3 while running.
inline constexpr std::string_view SessionActionReportStop = "report_stop";
inline constexpr std::string_view SessionActionReportResume = "report_resume";
inline constexpr std::string_view SessionActionReportContinue = "report_continue";
// The player quits while running; the interface ends right after.
inline constexpr std::string_view SessionActionExit = "exit";

}  // namespace brelvox::client
