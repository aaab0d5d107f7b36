#include "proxy/session_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "proxy/proxy_log.h"

namespace brelvox::proxy {

std::string systemFingerprint(std::string_view text) {
  if (text.empty()) return {};
  std::uint64_t h = 14695981039346656037ull;
  std::size_t n = std::min(text.size(), kFingerprintPrefixLen);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 1099511628211ull;
  }
  return fmt::format("{}:{:x}", text.size(), h);
}

int modelTier(std::string_view model) {
  if (model.empty()) return 0;
  if (model.find("haiku") != std::string_view::npos) return 1;
  if (model.find("sonnet") != std::string_view::npos) return 2;
  if (model.find("opus") != std::string_view::npos) return 3;
  return 1;
}

bool isSubagentModel(std::string_view model) { return model.find("haiku") != std::string_view::npos; }

std::string SessionState::updateMainModelByTier(std::string_view model, const TierFunc& tier) {
  std::lock_guard lock(mu_);
  if (tier(main_model_) < tier(model)) {
    main_model_ = std::string(model);
    Log().debug("session: main model set by tier", {{"model", main_model_}});
  }
  return main_model_;
}

AuxiliaryResult SessionState::classifyAuxiliary(std::string_view model, bool has_tools, std::string_view system_text) {
  auto registry = agentmanifest::Active();
  return classifyAuxiliary(model, has_tools, system_text, *registry);
}

AuxiliaryResult SessionState::classifyAuxiliary(std::string_view model, bool has_tools, std::string_view system_text,
                                                const agentmanifest::Registry& registry) {
  std::string fp = systemFingerprint(system_text);
  std::lock_guard lock(mu_);
  auto record = [&](const AuxiliaryResult& r, std::initializer_list<logging::Attr> extra) {
    std::vector<logging::Attr> attrs = {{"model", model}, {"has_tools", has_tools}, {"auxiliary", r.auxiliary},
                                        {"reason", r.reason}};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    if (!Log().enabled(logging::Level::Debug)) return;
    Log().with(std::move(attrs)).debug("session: classified request");
  };
  if (has_tools) {
    if (model != main_model_ || fp != main_system_fingerprint_) {
      Log().debug("session: main session established", {{"model", model}, {"fingerprint", fp}});
    }
    main_model_ = std::string(model);
    if (!fp.empty()) main_system_fingerprint_ = fp;
    AuxiliaryResult r{false, "has_tools"};
    record(r, {});
    return r;
  }
  std::string lowered = to_lower_ascii(system_text);
  for (const auto& marker : registry.AuxMarkers()) {
    if (lowered.find(marker) != std::string::npos) {
      AuxiliaryResult r{true, "marker"};
      record(r, {{"marker", marker}});
      return r;
    }
  }
  if (!main_model_.empty() && main_model_ != model) {
    AuxiliaryResult r{true, "model_mismatch"};
    record(r, {{"main_model", main_model_}});
    return r;
  }
  if (!main_system_fingerprint_.empty() && main_system_fingerprint_ != fp) {
    AuxiliaryResult r{true, "fingerprint_mismatch"};
    record(r, {{"fingerprint", fp}, {"main_fingerprint", main_system_fingerprint_}});
    return r;
  }
  AuxiliaryResult r{false, "matches_main_session"};
  record(r, {});
  return r;
}

bool SessionState::dedupUserMessage(std::string_view content, const Time& now, std::chrono::nanoseconds window) {
  if (content.empty()) return false;
  std::lock_guard lock(mu_);
  if (content == last_user_msg_ && now.since(last_user_msg_time_) < window) return true;
  last_user_msg_ = std::string(content);
  last_user_msg_time_ = now;
  return false;
}

std::string SessionState::MainModel() const {
  std::lock_guard lock(mu_);
  return main_model_;
}

std::string SessionState::MainSystemFingerprint() const {
  std::lock_guard lock(mu_);
  return main_system_fingerprint_;
}

}  // namespace brelvox::proxy
