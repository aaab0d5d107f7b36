#pragma once
// A JSON client that plays scripted answers in order and records the prompts
// it was given; past the script every call fails as a provider error.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "taskgen/chat_client.h"
#include "taskgen/provider_error.h"

namespace brelvox::taskgen::testing {

class ScriptedClient : public JSONClient {
 public:
  explicit ScriptedClient(std::vector<Result<std::string>> answers = {}) : answers_(answers.begin(), answers.end()) {}

  Result<std::string> ChatJSON(const Context&, std::string_view system, std::string_view user) const override {
    std::lock_guard lock(mu_);
    systems_.emplace_back(system);
    prompts_.emplace_back(user);
    if (answers_.empty()) return fail(newProviderError("empty_response", "chat completion"));
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }

  std::vector<std::string> prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::vector<std::string> systems() const {
    std::lock_guard lock(mu_);
    return systems_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::deque<Result<std::string>> answers_;
  mutable std::vector<std::string> prompts_;
  mutable std::vector<std::string> systems_;
};

}  // namespace brelvox::taskgen::testing
