#pragma once
// Which model and system prompt belong to an agent's main
// conversation, shared by the adapters of one proxy so that side calls
// (titles, summaries, small models) can be told apart across requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agentmanifest/registry.h"
#include "base/time.h"

namespace brelvox::proxy {

// How much of a system prompt its fingerprint reads, and how long a repeated
// user message counts as the same one.
inline constexpr std::size_t kFingerprintPrefixLen = 2048;
inline constexpr std::chrono::seconds kUserMsgDedupWindow{3};

// systemFingerprint: "<byte length>:<FNV-1a 64 of the first 2048 bytes, hex>";
// empty for empty text. "abc" → "3:e71fa2190541574b".
std::string systemFingerprint(std::string_view text);
// modelTier: 0 empty, 1 "haiku", 2 "sonnet", 3 "opus", 1 otherwise
// (case-sensitive substring tests, in that order).
int modelTier(std::string_view model);
// isSubagentModel: the name contains "haiku".
bool isSubagentModel(std::string_view model);

struct AuxiliaryResult {
  bool auxiliary = false;
  std::string reason;  // "has_tools", "marker", "model_mismatch", "fingerprint_mismatch", "matches_main_session"
};

class SessionState {
 public:
  using TierFunc = std::function<int(std::string_view)>;

  // updateMainModelByTier: a strictly higher tier replaces the main model.
  // Returns the main model after the update.
  std::string updateMainModelByTier(std::string_view model, const TierFunc& tier = modelTier);
  // classifyAuxiliary, with the active registry's auxiliary markers.
  AuxiliaryResult classifyAuxiliary(std::string_view model, bool has_tools, std::string_view system_text);
  // The same with the markers of a given registry.
  AuxiliaryResult classifyAuxiliary(std::string_view model, bool has_tools, std::string_view system_text,
                                    const agentmanifest::Registry& registry);
  // dedupUserMessage: true when content repeats the last one let through
  // less than window ago.
  bool dedupUserMessage(std::string_view content, const Time& now, std::chrono::nanoseconds window);

  std::string MainModel() const;
  std::string MainSystemFingerprint() const;

 private:
  mutable std::mutex mu_;
  std::string main_model_;
  std::string main_system_fingerprint_;
  std::string last_user_msg_;
  Time last_user_msg_time_;
};

}  // namespace brelvox::proxy
