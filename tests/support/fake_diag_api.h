#pragma once
// The master server's diagnostic endpoints on a FakeMaster: creating a
// diagnostic match answers with a WebSocket URL on the same fake, and the
// read-back reports the ai_event frames that the fake received on that
// match's WebSocket, as a server would have stored them.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_master.h"

namespace brelvox::test {

class FakeDiagAPI {
 public:
  // Installs the routes (and a ws-ticket route that refuses, as an old
  // server would) on master.
  explicit FakeDiagAPI(FakeMaster& master, std::string match_id = "diag-1");

  // Replace a route's answer; nullopt restores the default.
  void set_create_reply(std::optional<Reply> r);
  void set_events_reply(std::optional<Reply> r);
  void set_ticket_reply(std::optional<Reply> r);

  // ai_event payloads received on the match's WebSocket so far.
  std::vector<nlohmann::json> stored_events() const;
  // The read-back the default route answers with.
  nlohmann::json readback() const;
  std::string match_id() const { return match_id_; }
  std::string ws_path() const { return "/ws/diag/" + match_id_; }

 private:
  FakeMaster& master_;
  const std::string match_id_;
  mutable std::mutex mu_;
  std::optional<Reply> create_, events_, ticket_;
};

}  // namespace brelvox::test
