#pragma once
// The live tally of the events that agent-check's proxy session delivered:
// written by the session's forwarding thread, read by the turn driver and the
// verdict through copies.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "proxy/ai_event.h"

namespace brelvox::client::agenttools {

using KindCounts = std::map<std::string, std::int64_t>;

struct AgentCheckSnapshot {
  std::int64_t total = 0;
  KindCounts kinds;
  KindCounts agentTypes;
};

class AgentCheckResult {
 public:
  // Counts an intercepted event; an "agent_selected" marker counts nowhere.
  void record(const proxy::AIEvent& ev);
  AgentCheckSnapshot snapshot() const;
  // Set once a Cursor assistant event carried a model id that is already in
  // its safe form; never cleared.
  bool observedSafeCursorModel() const;

 private:
  mutable std::mutex mu_;
  AgentCheckSnapshot counts_;
  bool safeCursorModel_ = false;
};

}  // namespace brelvox::client::agenttools
