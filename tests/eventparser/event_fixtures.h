#pragma once
// Stored events as the proxy's adapters emit them: the content an adapter
// extracts and its metadata as a JSON object with sorted keys.

#include <string>
#include <string_view>

#include "base/json.h"
#include "eventparser/classifier_tables.h"
#include "eventparser/registry.h"

namespace brelvox::eventparser::test {

inline RawEvent event(std::string_view agent, std::string_view kind, std::string content,
                      const json::Value& metadata = json::Value()) {
  RawEvent e;
  e.ID = 7;
  e.MatchID = "m-1";
  e.PlayerID = 3;
  e.AgentType = std::string(agent);
  e.EventKind = std::string(kind);
  e.Content = std::move(content);
  if (!metadata.is_null()) {
    json::Writer w;
    json::write_sorted(w, metadata);
    e.Metadata = w.take();
  }
  return e;
}

// A tool call's arguments as the adapters write them (compact, sorted keys).
inline std::string args(const json::Value& v) {
  json::Writer w;
  json::write_sorted(w, v);
  return w.take();
}

inline const ClassifierTables& tables() {
  const auto& t = classifierTables();
  if (!t) throw std::runtime_error(t.error().text());
  return **t;
}

// The registered classifier of an agent type (registering on first use).
inline const EventParser& parser(std::string_view agent) {
  static const bool registered = [] {
    auto st = RegisterBuiltinParsers();
    if (!st) throw std::runtime_error(st.error().text());
    return true;
  }();
  (void)registered;
  return *ParserFor(agent);
}

inline ParsedEvent parse(const RawEvent& e) { return parser(e.AgentType).Parse(e); }

}  // namespace brelvox::eventparser::test
