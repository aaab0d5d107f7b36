#pragma once
// The interface's phases. A run's failure maps onto Connecting to Collecting
// (run_progress.h).

#include <string_view>

namespace brelvox::tui {

enum Phase : int {
  PhaseLogin = 0,
  PhaseActivity = 1,
  PhaseLobby = 2,
  PhaseInput = 3,
  PhaseConnecting = 4,
  PhaseConnected = 5,
  PhaseReceivingFiles = 6,
  PhaseWaitingForStart = 7,
  PhaseRunning = 8,
  PhaseCollecting = 9,
  PhaseSubmitted = 10,
  PhaseError = 11,
};

// "Login", "Choose Activity", "Available Matches", "Input", "Connecting",
// "Connected", "Receiving Files", "Waiting for Start", "Running",
// "Collecting Results", "Submitted", "Error"; "Unknown" for any other value.
std::string_view String(Phase p);

}  // namespace brelvox::tui
