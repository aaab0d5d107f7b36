#include "tui/phase.h"

namespace brelvox::tui {

std::string_view String(Phase p) {
  switch (p) {
    case PhaseLogin: return "Login";
    case PhaseActivity: return "Choose Activity";
    case PhaseLobby: return "Available Matches";
    case PhaseInput: return "Input";
    case PhaseConnecting: return "Connecting";
    case PhaseConnected: return "Connected";
    case PhaseReceivingFiles: return "Receiving Files";
    case PhaseWaitingForStart: return "Waiting for Start";
    case PhaseRunning: return "Running";
    case PhaseCollecting: return "Collecting Results";
    case PhaseSubmitted: return "Submitted";
    case PhaseError: return "Error";
  }
  return "Unknown";
}

}  // namespace brelvox::tui
