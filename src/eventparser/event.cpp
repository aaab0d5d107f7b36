#include "eventparser/event.h"

namespace brelvox::eventparser {

void writeParsedEvent(json::Writer& w, const ParsedEvent& pe) {
  using json::kOmitEmpty;
  json::FieldWriter io{w};
  w.begin_object();
  fields(io, pe.Raw);
  io("tool_category", pe.ToolCategory, kOmitEmpty);
  io("tool_name", pe.ToolName, kOmitEmpty);
  io("summary", pe.Summary, kOmitEmpty);
  io("mcp_server", pe.MCPServer, kOmitEmpty);
  io("mcp_tool", pe.MCPTool, kOmitEmpty);
  io("model", pe.Model, kOmitEmpty);
  io("provider", pe.Provider, kOmitEmpty);
  io("tokens_in", pe.TokensIn, kOmitEmpty);
  io("tokens_out", pe.TokensOut, kOmitEmpty);
  io("tokens_in_present", pe.TokensInPresent, kOmitEmpty);
  io("tokens_out_present", pe.TokensOutPresent, kOmitEmpty);
  io("cached_tokens_in", pe.CachedTokensIn, kOmitEmpty);
  io("reasoning_tokens", pe.ReasoningTokens, kOmitEmpty);
  io("effective_effort", pe.EffectiveEffort, kOmitEmpty);
  io("max_tokens", pe.MaxTokens, kOmitEmpty);
  io("system_prompt_length", pe.SystemPromptLen, kOmitEmpty);
  io("status_code", pe.StatusCode, kOmitEmpty);
  io("tool_id", pe.ToolID, kOmitEmpty);
  io("clean_content", pe.CleanContent, kOmitEmpty);
  io("system_prompt", pe.SystemPrompt, kOmitEmpty);
  if (pe.ParsedMeta) {
    w.key("parsed_meta");
    pe.ParsedMeta->write(w);
  }
  io("is_automated", pe.IsAutomated, kOmitEmpty);
  w.end_object();
}

std::string encodeParsedEvent(const ParsedEvent& pe, bool indent) {
  json::Writer w(indent);
  writeParsedEvent(w, pe);
  return w.take();
}

}  // namespace brelvox::eventparser
