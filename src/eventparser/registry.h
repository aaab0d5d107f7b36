#pragma once
// The classifiers of stored AI events, one per agent family, found by the
// agent type that produced the event.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "eventparser/event.h"

namespace brelvox::eventparser {

// A classifier. Parse never fails and keeps no state, so one instance serves
// every thread at once.
class EventParser {
 public:
  virtual ~EventParser() = default;
  // The agent type it serves ("" for the passthrough classifier).
  virtual std::string AgentType() const = 0;
  // A new classified event; the raw event is left as it is.
  virtual ParsedEvent Parse(const RawEvent& event) const = 0;
};

// Stores p under its agent type; a later registration under the same type
// replaces the earlier one.
void Register(std::shared_ptr<const EventParser> p);
// The same under another name.
void registerAlias(std::string name, std::shared_ptr<const EventParser> p);

// The classifier registered for the agent type, else the passthrough
// classifier; null before RegisterBuiltinParsers has succeeded.
std::shared_ptr<const EventParser> ParserFor(std::string_view agent_type);

// The start-up step: builds the shared tables (a fault in them is the error,
// and nothing is registered) and registers "antigravity", "claude",
// "claude_code", "codex", "codex_cli", "opencode", "passive" (the
// passthrough classifier, also the fallback) and "qwen".
Status RegisterBuiltinParsers();

}  // namespace brelvox::eventparser
