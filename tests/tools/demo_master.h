#pragma once
// A small playable match on a FakeMaster: sign-in, WebSocket tickets, a
// one-match catalog and a match script (match information, task files, the
// timer's start, waves on request, the submission answered with evaluation
// updates). Used by the end-to-end tests and by the fake master program that
// a developer runs to try the client by hand.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_master.h"

namespace brelvox::test {

struct DemoMatchOptions {
  std::string username = "player";
  std::string password = "secret";
  std::string match_id = "demo-match";
  std::string match_name = "Demo match";
  // Waves of the match; 0: a match without waves.
  int waves = 2;
  // Wait between the task files and the timer's start.
  std::chrono::milliseconds start_delay{0};
  // One line for each thing the server sees (for a person watching).
  std::function<void(const std::string&)> log;
  // Also an active Open Challenge ("two-sum", one version) with its
  // observation endpoint; its submissions go from "queued" through
  // "evaluating" to "evaluated" as they are read.
  bool challenge = false;
};

class DemoMaster {
 public:
  // Installs routes and the WebSocket script on master.
  DemoMaster(FakeMaster& master, DemoMatchOptions opts);
  ~DemoMaster();
  DemoMaster(const DemoMaster&) = delete;
  DemoMaster& operator=(const DemoMaster&) = delete;

  std::string match_ws_url() const;

  // Messages received from clients, by type.
  std::vector<nlohmann::json> received(const std::string& type) const;
  int connections() const;
  int current_wave() const;
  // Ends the current WebSocket connection without a close frame.
  void drop_connection();
  // Waits until pred holds (checked whenever a message arrives, and every
  // 100 ms) or the timeout passes.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeMaster& master_;
};

}  // namespace brelvox::test
