#pragma once
// The master server's diagnostic endpoints used by agent-check: create a
// throwaway diagnostic match, and read back what the server stored for it and
// what its dashboard would show.
//
// Both calls carry the stored bearer token, so they refuse a server reached
// over plain http unless it is a loopback host. Each call has a 15 s limit
// for the whole exchange; answers are read leniently (unknown members
// ignored, missing ones zero, only the first JSON value of the body). A
// match whose ws_url is not a ws/wss URL on the server's own origin is
// refused: the check's hello and events would go there.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fields.h"

namespace brelvox::client::agenttools {

inline constexpr std::chrono::seconds kDiagRequestTimeout{15};
inline constexpr std::size_t kDiagErrorExcerptBytes = 512;
// A read-back lists every stored event with its summary; far beyond any
// diagnostic turn, small enough that a broken server cannot flood us.
inline constexpr std::size_t kDiagMaxAnswerBytes = 8u << 20;

struct DiagCreateResponse {
  std::string match_id{};
  std::string ws_url{};
  bool operator==(const DiagCreateResponse&) const = default;
};

struct DiagEvent {
  std::string event_kind{};
  std::string agent_type{};
  std::string summary{};
  bool automated = false;
  bool operator==(const DiagEvent&) const = default;
};

struct DiagEventsResponse {
  std::string match_id{};
  std::int64_t count = 0;
  std::map<std::string, std::int64_t> kinds{};
  std::map<std::string, std::int64_t> agent_types{};
  std::int64_t displayed = 0;
  std::int64_t filtered = 0;
  std::map<std::string, std::int64_t> display_kinds{};
  std::vector<DiagEvent> events{};
  bool operator==(const DiagEventsResponse&) const = default;
};

template <class IO, json::RecordOf<DiagCreateResponse> R>
void fields(IO& io, R& rec) {
  io("match_id", rec.match_id);
  io("ws_url", rec.ws_url);
}

template <class IO, json::RecordOf<DiagEvent> R>
void fields(IO& io, R& rec) {
  io("event_kind", rec.event_kind);
  io("agent_type", rec.agent_type);
  io("summary", rec.summary);
  io("automated", rec.automated);
}

template <class IO, json::RecordOf<DiagEventsResponse> R>
void fields(IO& io, R& rec) {
  io("match_id", rec.match_id);
  io("count", rec.count);
  io("kinds", rec.kinds);
  io("agent_types", rec.agent_types);
  io("displayed", rec.displayed);
  io("filtered", rec.filtered);
  io("display_kinds", rec.display_kinds);
  io("events", rec.events);
}

// POST <server>/api/diag/agent-check {"agent": agent}; status 201 expected.
Result<DiagCreateResponse> createDiagMatch(const Context& ctx, std::string_view server_url, std::string_view token,
                                           std::string_view agent);
// GET <server>/api/diag/agent-check/<match id>/events; status 200 expected.
Result<DiagEventsResponse> readDiagEvents(const Context& ctx, std::string_view server_url, std::string_view token,
                                          std::string_view match_id);

// At most the first 512 bytes of an error body, white space trimmed.
std::string readErrBody(std::string_view body);

}  // namespace brelvox::client::agenttools
