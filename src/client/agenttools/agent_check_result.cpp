#include "client/agenttools/agent_check_result.h"

#include "client/cursor_stream_decoder.h"

namespace brelvox::client::agenttools {

void AgentCheckResult::record(const proxy::AIEvent& ev) {
  // The launcher's announcement of the agent is no model traffic: counted, it
  // would pass a turn in which the agent never called its model.
  if (ev.EventKind == proxy::kEventAgentSelected) return;
  bool safe_model = false;
  if (ev.AgentType == "cursor" && ev.EventKind == proxy::kEventAssistantMessage && ev.Metadata) {
    auto it = ev.Metadata->find("model");
    if (it != ev.Metadata->end() && it->second.is_string()) {
      const auto& model = it->second.get_ref<const std::string&>();
      safe_model = !model.empty() && cursorModelID(model) == model;
    }
  }
  std::lock_guard g(mu_);
  ++counts_.total;
  ++counts_.kinds[ev.EventKind];
  if (!ev.AgentType.empty()) ++counts_.agentTypes[ev.AgentType];
  if (safe_model) safeCursorModel_ = true;
}

AgentCheckSnapshot AgentCheckResult::snapshot() const {
  std::lock_guard g(mu_);
  return counts_;
}

bool AgentCheckResult::observedSafeCursorModel() const {
  std::lock_guard g(mu_);
  return safeCursorModel_;
}

}  // namespace brelvox::client::agenttools
