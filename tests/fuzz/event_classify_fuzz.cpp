// The stored-event classifiers on arbitrary events: the first two bytes pick
// the agent type and the kind, the rest is the content, then a NUL, then the
// metadata text. Every classifier must finish, leave the raw content as it
// was, and give a JSON form that reads back; decoded metadata must write
// back as an object of the same members, and its counts read as the rules say.

#include <cstdint>
#include <string>

#include "base/json.h"
#include "eventparser/metadata.h"
#include "eventparser/registry.h"
#include "fuzz/fuzz_support.h"

using namespace brelvox;
using namespace brelvox::eventparser;

namespace {

constexpr const char* kAgents[] = {"antigravity", "claude", "claude_code", "codex", "codex_cli",
                                   "opencode",    "passive", "qwen",       "cursor"};
constexpr const char* kKinds[] = {"user_message", "assistant_message", "tool_use", "tool_result",
                                  "error",        "client_error",      "agent_selected", ""};

void check_metadata(std::string_view text) {
  auto meta = parseMeta(text);
  if (!meta) return;
  fuzz::require(!meta->members().empty(), "decoded metadata has members");
  json::Writer w;
  meta->write(w);
  auto back = json::parse(w.take());
  fuzz::require(back.has_value() && back->is_object(), "decoded metadata writes an object");
  fuzz::require(back->size() == meta->members().size(), "every member is written once");
  for (const auto& [key, raw] : meta->members()) {
    const std::int64_t n = metaInt64(meta, key);
    fuzz::require(n == metaInt(meta, key) || n == -1, "metaInt64 is metaInt or -1");
    if (!metaString(meta, key).empty()) fuzz::require(n == -1, "a text is no count");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::setup(data, size);
  static const bool registered = RegisterBuiltinParsers().has_value();
  fuzz::require(registered, "the built-in classifiers register");
  if (input.size() < 2) return 0;

  RawEvent event;
  event.AgentType = kAgents[static_cast<unsigned char>(input[0]) % std::size(kAgents)];
  event.EventKind = kKinds[static_cast<unsigned char>(input[1]) % std::size(kKinds)];
  std::string_view rest = input.substr(2);
  const std::size_t nul = rest.find('\0');
  event.Content = std::string(rest.substr(0, nul));
  if (nul != std::string_view::npos) event.Metadata = std::string(rest.substr(nul + 1));

  check_metadata(event.Metadata);
  const ParsedEvent pe = ParserFor(event.AgentType)->Parse(event);
  fuzz::require(pe.Raw.Content == event.Content && pe.Raw.Metadata == event.Metadata, "the raw event is kept");
  auto form = json::parse(encodeParsedEvent(pe));
  fuzz::require(form.has_value() && form->is_object(), "the JSON form reads back");
  fuzz::require(encodeParsedEvent(ParserFor(event.AgentType)->Parse(event)) == encodeParsedEvent(pe),
                "classifying twice gives the same event");
  return 0;
}
