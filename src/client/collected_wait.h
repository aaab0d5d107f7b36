#pragma once
// The steps shared by the waits that follow a collection: the wait when the
// match was already collected on joining, and the wait after our own
// submission (and, for waves, the match session).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/orchestrator_run.h"
#include "protocol/message.h"

namespace brelvox::client {

// A wave's status goes to the log (as logMsg), the bell and the screen.
void forwardWave(const Orchestrator::RunState& s, const protocol::WaveInfoMsg& w, std::string_view logMsg);

// An evaluation status or a wave status goes to the screen; false when the
// status is neither.
bool forwardCollectedStatus(const Orchestrator::RunState& s, const protocol::MatchStatusMsg& st,
                            std::string_view waveLogMsg);

// "collect_results" collects and submits srcDir again (a failure shows on the
// collecting screen and ends the wait); "kick" or "leave" ends the wait.
// Returns how the wait ends, or nothing while it goes on.
std::optional<Status> handleCollectedCommand(const Orchestrator::RunState& s, const std::string& action,
                                             const std::string& srcDir, std::string_view recollectLogMsg,
                                             std::string_view removedLogMsg);

}  // namespace brelvox::client
