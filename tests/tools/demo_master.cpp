#include "tools/demo_master.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/time.h"
#include "support/fake_challenge_api.h"
#include "support/fake_observation_server.h"

namespace brelvox::test {

using json = nlohmann::json;

struct DemoMaster::State {
  DemoMatchOptions opts;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::vector<json>> received;
  std::vector<std::string> tokens;
  std::vector<std::string> tickets;
  std::optional<WsPeer> current;
  int connections = 0;
  int wave = 1;
  std::string started_at;
  bool stopping = false;
  std::atomic<int> counter{0};
  std::unique_ptr<FakeChallengeAPI> challenges;
  std::unique_ptr<FakeObservationServer> observation;

  void log(const std::string& line) {
    if (opts.log) opts.log(line);
  }
  void record(const std::string& type, json j) {
    std::lock_guard lock(mu);
    received[type].push_back(std::move(j));
    cv.notify_all();
  }
};

namespace {

std::string envelope(const std::string& type, json member) {
  json j;
  j["type"] = type;
  j[type] = std::move(member);
  return j.dump();
}

std::string push_file(const std::string& name, const std::string& content, const std::string& save_to) {
  return envelope("file_push", {{"filename", name}, {"content", base64::encode(content)}, {"save_to", save_to}});
}

json wave_info(int current, int total) {
  return {{"mode", "sequential"},
          {"current", current},
          {"total", total},
          {"status", "active"},
          {"title", "Wave " + std::to_string(current)},
          {"task_path", "tasks/wave-" + std::to_string(current) + "/TASK.md"}};
}

std::string bearer(const ReceivedRequest& r) {
  std::string h = r.header("Authorization");
  return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
}

std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

void run_match(const std::shared_ptr<DemoMaster::State>& s, WsPeer& peer) {
  int total = s->opts.waves;
  {
    std::lock_guard lock(s->mu);
    s->current = peer;
    ++s->connections;
    s->cv.notify_all();
  }
  s->log("match connection opened");
  auto hello = peer.next_message("client_hello", std::chrono::seconds(60));
  if (!hello) return;
  s->record("client_hello", *hello);

  int wave;
  std::string started_at;
  {
    std::lock_guard lock(s->mu);
    wave = s->wave;
    started_at = s->started_at;
  }
  json info = {{"match_id", s->opts.match_id}, {"api_key", ""},        {"config", json::object()},
               {"max_players", 8},             {"connected_players", 1}, {"started", !started_at.empty()},
               {"collected", false},           {"eval_status", ""}};
  if (!started_at.empty()) info["started_at"] = started_at;
  if (total > 0) info["wave"] = wave_info(wave, total);
  peer.send_text(envelope("match_info", info));
  peer.send_text(push_file("TASK.md", "# Demo task\n\nPrint a greeting from src/main.py.\n", "tasks/"));
  for (int w = 1; w <= total; ++w) {
    peer.send_text(push_file("TASK.md", "# Wave " + std::to_string(w) + "\n",
                             "tasks/wave-" + std::to_string(w) + "/"));
  }
  peer.send_text(push_file("main.py", "print('hello')\n", "src/"));
  std::this_thread::sleep_for(s->opts.start_delay);
  if (started_at.empty()) {
    started_at = format_rfc3339(Time::now());
    std::lock_guard lock(s->mu);
    s->started_at = started_at;
  }
  peer.send_text(envelope("command", {{"action", "start_timer"}, {"started_at", started_at}}));
  s->log("timer started");

  // Pings keep the client's read deadline moving, as a real server's do.
  auto next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!peer.wait_closed(std::chrono::milliseconds(0))) {
    if (std::chrono::steady_clock::now() >= next_ping) {
      peer.ping();
      next_ping = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    }
    auto frame = peer.next_frame(std::chrono::milliseconds(200));
    if (!frame) continue;
    json j = json::parse(frame->data, nullptr, false);
    if (!j.is_object()) continue;
    std::string type = j.value("type", "");
    s->record(type, j);
    if (type == "ai_event") {
      const json& ev = j["ai_event"];
      s->log("ai_event kind=" + ev.value("event_kind", "") + " agent=" + ev.value("agent_type", ""));
    } else if (type == "status") {
      std::string st = j["status"].value("status", "");
      s->log("status " + st);
      if (st == "wave_complete" && total > 0) {
        int next;
        {
          std::lock_guard lock(s->mu);
          if (s->wave < total) ++s->wave;
          next = s->wave;
        }
        peer.send_text(envelope("match_status", {{"status_type", "wave_status"}, {"value", ""},
                                                 {"wave", wave_info(next, total)}}));
        s->log("wave " + std::to_string(next) + " of " + std::to_string(total) + " released");
      }
    } else if (type == "submission") {
      auto files = j["submission"].value("files", json::array());
      s->log("submission received: " + std::to_string(files.size()) + " file(s)");
      peer.send_text(envelope("match_status", {{"status_type", "eval_status"}, {"value", "queued"}}));
    } else if (type == "client_hello") {
      s->log("client hello agent=" + j["client_hello"].value("agent_type", ""));
    } else if (!type.empty()) {
      s->log(type);
    }
  }
  s->log("match connection closed");
}

constexpr std::string_view kObservationPath = "/ws/challenge-sessions/";

// The Open Challenge a developer can pull, observe and submit by hand.
void add_challenge(const std::shared_ptr<DemoMaster::State>& s, FakeMaster& master) {
  FakeVersion version = FakeChallengeAPI::version_with_bundle(
      "ch-demo", "two-sum", 1,
      {{"task/README.md", "# Two sum\n\nPrint the indices of the two numbers that add up to the target.\n"},
       {"task/tests/example.txt", "2 7 11 15\n9\n"}});
  ObservationIdentity identity;
  identity.challenge_id = "ch-demo";
  identity.task_checksum = version.info.value("task_checksum", "");
  // The observation server makes itself the master's WebSocket script; the
  // demo's own script, installed after it, hands it the observation paths.
  s->observation = std::make_unique<FakeObservationServer>(master, identity);
  s->observation->on_event([obs = s->observation.get(), log = s->opts.log](WsPeer& peer, int, int,
                                                                           const std::string& id) {
    if (log) log("observed AI event " + id);
    obs->send_ack(peer, id);
  });
  s->challenges = std::make_unique<FakeChallengeAPI>(master);
  s->challenges->add_challenge({{"id", "ch-demo"},
                                {"slug", "two-sum"},
                                {"title", "Two Sum"},
                                {"status", "active"},
                                {"current_version", 1}},
                               {version});
  s->challenges->script_statuses("sub-1", {"queued", "evaluating", "evaluated"});
}

}  // namespace

DemoMaster::DemoMaster(FakeMaster& master, DemoMatchOptions opts)
    : state_(std::make_shared<State>()), master_(master) {
  state_->opts = std::move(opts);
  auto s = state_;
  master.route("POST", "/api/auth/login", [s](const ReceivedRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || body.value("username", "") != s->opts.username ||
        body.value("password", "") != s->opts.password) {
      s->log("sign-in refused");
      return Reply::json(401, R"({"error":"invalid username or password"})");
    }
    std::string token = "demo-token-" + std::to_string(++s->counter);
    {
      std::lock_guard lock(s->mu);
      s->tokens.push_back(token);
    }
    s->log("signed in " + s->opts.username);
    json answer = {{"token", token},
                   {"expires_at", format_rfc3339(Time::from_unix(Time::now().unix_seconds + 86400))},
                   {"username", s->opts.username},
                   {"role", "player"}};
    return Reply::json(200, answer.dump());
  });
  auto authorized = [s](const ReceivedRequest& r) {
    std::lock_guard lock(s->mu);
    std::string t = bearer(r);
    return !t.empty() && std::find(s->tokens.begin(), s->tokens.end(), t) != s->tokens.end();
  };
  master.route("POST", "/api/auth/ws-ticket", [s, authorized](const ReceivedRequest& r) {
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    std::string ticket = "demo-ticket-" + std::to_string(++s->counter);
    std::lock_guard lock(s->mu);
    s->tickets.push_back(ticket);
    return Reply::json(200, json{{"ticket", ticket}}.dump());
  });
  master.route("GET", "/api/matches", [s, authorized](const ReceivedRequest& r) {
    if (!authorized(r)) return Reply::json(401, R"({"error":"unauthorized"})");
    json row = {{"id", s->opts.match_id},    {"name", s->opts.match_name}, {"connection_mode", "websocket"},
                {"lifecycle", "open"},       {"player_count", 0},          {"max_players", 8},
                {"private", false},          {"match_mode", "standard"}};
    return Reply::json(200, json{{"matches", json::array({row})}}.dump());
  });
  if (s->opts.challenge) add_challenge(s, master);
  master.set_ws_gate([s](const ReceivedRequest& r) -> std::optional<Reply> {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path != "/ws/" + s->opts.match_id && !(s->observation && path.starts_with(kObservationPath))) {
      return Reply::json(404, R"({"error":"no such match"})");
    }
    std::string ticket = query_value(r.target, "ticket");
    std::lock_guard lock(s->mu);
    auto it = std::find(s->tickets.begin(), s->tickets.end(), ticket);
    if (!ticket.empty() && it != s->tickets.end()) {
      s->tickets.erase(it);  // one use only
      return std::nullopt;
    }
    std::string t = bearer(r);
    if (!t.empty() && std::find(s->tokens.begin(), s->tokens.end(), t) != s->tokens.end()) return std::nullopt;
    return Reply::json(401, R"({"error":"unauthorized"})");
  });
  master.set_ws_script([s](WsPeer& peer) {
    if (s->observation && peer.handshake().target.starts_with(kObservationPath)) {
      s->log("observation connection opened");
      s->observation->serve(peer);
      s->log("observation connection closed");
      return;
    }
    run_match(s, peer);
  });
}

DemoMaster::~DemoMaster() {
  if (!state_->observation) return;
  // The observation server is used by the master's connection threads:
  // they end first.
  master_.stop();
  state_->observation.reset();
  state_->challenges.reset();
}

std::string DemoMaster::match_ws_url() const { return master_.ws_url("/ws/" + state_->opts.match_id); }

std::vector<json> DemoMaster::received(const std::string& type) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->received.find(type);
  return it == state_->received.end() ? std::vector<json>{} : it->second;
}

int DemoMaster::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

int DemoMaster::current_wave() const {
  std::lock_guard lock(state_->mu);
  return state_->wave;
}

void DemoMaster::drop_connection() {
  std::optional<WsPeer> peer;
  {
    std::lock_guard lock(state_->mu);
    peer = state_->current;
  }
  if (peer) peer->drop();
}

bool DemoMaster::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace brelvox::test
