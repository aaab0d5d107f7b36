#include "eventparser/registry.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "eventparser/antigravity_parser.h"
#include "eventparser/claude_parser.h"
#include "eventparser/codex_parser.h"
#include "eventparser/opencode_parser.h"
#include "eventparser/passthrough_parser.h"
#include "logging/logging.h"

namespace brelvox::eventparser {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const EventParser>> parsers;
  std::shared_ptr<const EventParser> fallback;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(std::shared_ptr<const EventParser> p) {
  std::string type = p->AgentType();
  registerAlias(std::move(type), std::move(p));
}

void registerAlias(std::string name, std::shared_ptr<const EventParser> p) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.parsers.insert_or_assign(std::move(name), std::move(p));
}

std::shared_ptr<const EventParser> ParserFor(std::string_view agent_type) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  if (auto it = r.parsers.find(std::string(agent_type)); it != r.parsers.end()) return it->second;
  return r.fallback;
}

Status RegisterBuiltinParsers() {
  const auto& tables = classifierTables();
  if (!tables) return fail(tables.error());
  // Counts of classified events go here once something keeps them.
  static const logging::Logger statsLogger = logging::For("eventparser.stats");
  (void)statsLogger;

  auto passthrough = std::make_shared<const PassthroughParser>(*tables);
  {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    r.fallback = passthrough;
  }
  Register(std::make_shared<const AntigravityParser>(*tables));
  auto claude = std::make_shared<const ClaudeParser>(*tables);
  Register(claude);
  registerAlias("claude_code", claude);
  auto codex = std::make_shared<const CodexParser>(*tables);
  Register(codex);
  registerAlias("codex_cli", codex);
  Register(std::make_shared<const OpenCodeParser>(*tables));
  registerAlias("passive", passthrough);
  registerAlias("qwen", claude);
  return {};
}

}  // namespace brelvox::eventparser
