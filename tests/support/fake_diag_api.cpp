#include "support/fake_diag_api.h"

#include <thread>

namespace brelvox::test {

FakeDiagAPI::FakeDiagAPI(FakeMaster& master, std::string match_id) : master_(master), match_id_(std::move(match_id)) {
  master_.route("POST", "/api/diag/agent-check", [this](const ReceivedRequest&) {
    std::lock_guard g(mu_);
    if (create_) return *create_;
    nlohmann::json body = {{"match_id", match_id_}, {"ws_url", master_.ws_url(ws_path())}};
    return Reply::json(201, body.dump());
  });
  master_.route("GET", "/api/diag/agent-check/" + match_id_ + "/events", [this](const ReceivedRequest&) {
    {
      std::lock_guard g(mu_);
      if (events_) return *events_;
    }
    return Reply::json(200, readback().dump());
  });
  master_.route("POST", "/api/auth/ws-ticket", [this](const ReceivedRequest&) {
    std::lock_guard g(mu_);
    if (ticket_) return *ticket_;
    return Reply::json(404, R"({"error":"not found"})");
  });
}

void FakeDiagAPI::set_create_reply(std::optional<Reply> r) {
  std::lock_guard g(mu_);
  create_ = std::move(r);
}
void FakeDiagAPI::set_events_reply(std::optional<Reply> r) {
  std::lock_guard g(mu_);
  events_ = std::move(r);
}
void FakeDiagAPI::set_ticket_reply(std::optional<Reply> r) {
  std::lock_guard g(mu_);
  ticket_ = std::move(r);
}

std::vector<nlohmann::json> FakeDiagAPI::stored_events() const {
  std::vector<nlohmann::json> out;
  auto peer = master_.ws_session(0, std::chrono::milliseconds(0));
  if (!peer) return out;
  for (const auto& f : peer->frames()) {
    auto v = nlohmann::json::parse(f.data, nullptr, false);
    if (v.is_object() && v.value("type", "") == "ai_event" && v.contains("ai_event")) out.push_back(v["ai_event"]);
  }
  return out;
}

nlohmann::json FakeDiagAPI::readback() const {
  // The client's last sends may still be in the fake's reader: take the
  // figures once they have stopped changing.
  auto events = stored_events();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto again = stored_events();
    if (again.size() == events.size()) break;
    events = std::move(again);
  }
  nlohmann::json kinds = nlohmann::json::object(), types = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : events) {
    const std::string kind = e.value("event_kind", "");
    const std::string type = e.value("agent_type", "");
    kinds[kind] = kinds.value(kind, 0) + 1;
    if (!type.empty()) types[type] = types.value(type, 0) + 1;
    list.push_back({{"event_kind", kind}, {"agent_type", type}, {"summary", e.value("content", "")},
                    {"automated", false}});
  }
  const auto n = static_cast<std::int64_t>(events.size());
  return {{"match_id", match_id_}, {"count", n},      {"kinds", kinds},         {"agent_types", types},
          {"displayed", n},        {"filtered", 0},   {"display_kinds", kinds}, {"events", list}};
}

}  // namespace brelvox::test
