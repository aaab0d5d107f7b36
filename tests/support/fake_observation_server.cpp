#include "support/fake_observation_server.h"

#include <set>

#include "base/time.h"

namespace brelvox::test {

using namespace std::chrono_literals;

FakeObservationServer::FakeObservationServer(FakeMaster& master, ObservationIdentity identity, bool record_contents)
    : master_(master), identity_(std::move(identity)), record_contents_(record_contents) {
  master_.set_ws_script([this](WsPeer& peer) { serve(peer); });
}

FakeObservationServer::~FakeObservationServer() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  master_.stop();
}

std::string FakeObservationServer::ws_url() const {
  return master_.ws_url("/ws/challenge-sessions/" + identity_.session_id);
}

void FakeObservationServer::on_info(InfoFn fn) {
  std::lock_guard l(mu_);
  info_ = std::move(fn);
}

void FakeObservationServer::on_event(EventFn fn) {
  std::lock_guard l(mu_);
  event_ = std::move(fn);
}

nlohmann::json FakeObservationServer::default_info(int conn) const {
  return {{"type", "challenge_session_info"},
          {"challenge_session_info",
           {{"session_id", identity_.session_id},
            {"challenge_id", identity_.challenge_id},
            {"version", identity_.version},
            {"task_checksum", identity_.task_checksum},
            {"status", "open"},
            {"capture_completeness", "complete"},
            {"expires_at", format_rfc3339(Time::now().add(std::chrono::hours(1)))},
            {"connection_count", conn + 1},
            {"reconnect_count", conn},
            {"qualification_status", "qualified"},
            {"qualifies", true}}}};
}

std::string FakeObservationServer::ack(const std::string& event_id, std::int64_t sequence, bool persisted,
                                       bool duplicate) {
  nlohmann::json body = {{"event_id", event_id},
                         {"sequence", sequence},
                         {"persisted", persisted},
                         {"received_at", format_rfc3339(Time::now())}};
  if (duplicate) body["duplicate"] = true;
  return nlohmann::json{{"type", "challenge_event_ack"}, {"challenge_event_ack", body}}.dump();
}

bool FakeObservationServer::send_ack(WsPeer& peer, const std::string& event_id) {
  std::int64_t seq = 0;
  {
    std::lock_guard l(mu_);
    seq = ++sequence_;
  }
  return peer.send_text(ack(event_id, seq));
}

void FakeObservationServer::serve(WsPeer& peer) {
  int conn = 0;
  InfoFn info;
  {
    std::lock_guard l(mu_);
    conn = connections_++;
    info = info_;
  }
  cv_.notify_all();
  nlohmann::json first = info ? info(conn) : default_info(conn);
  if (!first.is_null()) peer.send_text(first.dump());
  for (int index = 0;;) {
    auto frame = peer.next_frame(100ms);
    if (!frame) {
      std::lock_guard l(mu_);
      if (stopping_ || peer.wait_closed(0ms)) return;
      continue;
    }
    auto j = nlohmann::json::parse(frame->data, nullptr, false);
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) continue;
    if (j["type"] != "ai_event") {
      std::lock_guard l(mu_);
      messages_.push_back(std::move(j));
      cv_.notify_all();
      continue;
    }
    const std::string id = j["ai_event"].value("event_id", "");
    EventFn hook;
    {
      std::lock_guard l(mu_);
      events_[conn].push_back(id);
      if (record_contents_) contents_[conn].push_back(j["ai_event"].value("content", ""));
      ++seen_[id];
      hook = event_;
    }
    cv_.notify_all();
    if (hook) {
      hook(peer, conn, index, id);
    } else {
      send_ack(peer, id);
    }
    ++index;
  }
}

std::vector<std::string> FakeObservationServer::events(int conn) const {
  std::lock_guard l(mu_);
  auto it = events_.find(conn);
  return it == events_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeObservationServer::contents(int conn) const {
  std::lock_guard l(mu_);
  auto it = contents_.find(conn);
  return it == contents_.end() ? std::vector<std::string>{} : it->second;
}

int FakeObservationServer::connections() const {
  std::lock_guard l(mu_);
  return connections_;
}

std::vector<nlohmann::json> FakeObservationServer::messages(const std::string& type) const {
  std::lock_guard l(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& m : messages_) {
    if (m["type"] == type) out.push_back(m);
  }
  return out;
}

std::size_t FakeObservationServer::distinct_events() const {
  std::lock_guard l(mu_);
  return seen_.size();
}

bool FakeObservationServer::wait_distinct_events(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return seen_.size() >= n; });
}

bool FakeObservationServer::wait_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return connections_ >= n; });
}

}  // namespace brelvox::test
