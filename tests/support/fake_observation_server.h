#pragma once
// A challenge observation endpoint on a FakeMaster: every WebSocket
// connection gets the session information, then each "ai_event" frame is
// recorded (per connection, in arrival order) and answered by the reply
// hook, which acknowledges it unless a test says otherwise. The hook may
// also send invalid or duplicate acknowledgements, drop the connection,
// stop reading or close it. Connections are numbered from 0. Destroying the
// server stops its master.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_master.h"

namespace brelvox::test {

struct ObservationIdentity {
  std::string session_id = "ses-1";
  std::string challenge_id = "ch-1";
  std::int64_t version = 1;
  std::string task_checksum = std::string(64, 'a');
};

class FakeObservationServer {
 public:
  // What a connection is told first: the identity, "open", "complete",
  // expiring in an hour, connection_count conn + 1, reconnect_count conn.
  using InfoFn = std::function<nlohmann::json(int conn)>;
  // Called for each event received (index: its place on this connection,
  // from 0); the default acknowledges it.
  using EventFn = std::function<void(WsPeer& peer, int conn, int index, const std::string& event_id)>;

  // record_contents false: only ids are kept (for long runs of large events).
  FakeObservationServer(FakeMaster& master, ObservationIdentity identity = {}, bool record_contents = true);
  ~FakeObservationServer();

  std::string ws_url() const;

  void on_info(InfoFn fn);
  void on_event(EventFn fn);

  // The session information this server sends by default.
  nlohmann::json default_info(int conn) const;
  // An acknowledgement frame.
  static std::string ack(const std::string& event_id, std::int64_t sequence, bool persisted = true,
                         bool duplicate = false);
  // Sends the acknowledgement of event_id with the next sequence number.
  bool send_ack(WsPeer& peer, const std::string& event_id);

  // Event ids received on one connection, in order, and their contents.
  std::vector<std::string> events(int conn) const;
  std::vector<std::string> contents(int conn) const;
  int connections() const;
  // Every frame of this type received, over all connections, as JSON.
  std::vector<nlohmann::json> messages(const std::string& type) const;
  // Until at least n distinct event ids have arrived.
  bool wait_distinct_events(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_connections(int n, std::chrono::milliseconds timeout) const;
  std::size_t distinct_events() const;

  // Serves one connection. The constructor makes it the master's WebSocket
  // script; a master that serves other WebSockets too calls it for the
  // session's path from its own script.
  void serve(WsPeer& peer);

 private:

  FakeMaster& master_;
  const ObservationIdentity identity_;
  const bool record_contents_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  InfoFn info_;
  EventFn event_;
  int connections_ = 0;
  std::int64_t sequence_ = 0;
  std::map<int, std::vector<std::string>> events_;
  std::map<int, std::vector<std::string>> contents_;
  std::map<std::string, int> seen_;
  std::vector<nlohmann::json> messages_;
  bool stopping_ = false;
};

}  // namespace brelvox::test
