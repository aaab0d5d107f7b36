#include "proxy/ai_event.h"

namespace brelvox::proxy {

bool validLocalEventKind(std::string_view kind) {
  return kind == kEventUserMessage || kind == kEventAssistantMessage || kind == kEventToolUse ||
         kind == kEventToolResult || kind == kEventError || kind == kEventAgentSelected;
}

}  // namespace brelvox::proxy
