// The stored-event classifiers over events of 1 MB contents, shaped as the
// agents send them: prompts inside injected context (system reminders,
// AGENTS.md instructions, OPENCODE.md context, USER_REQUEST blocks), long
// replies, a tool call writing a 1 MB file, a 1 MB tool result. Reports the
// time of each shape and of 10,000 events taken from them in turn.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "eventparser/registry.h"
#include "logging/logging.h"

namespace {

using namespace brelvox;
using namespace brelvox::eventparser;

constexpr std::size_t kContentBytes = 1 << 20;

// Prose of about `bytes`, in lines, with some non-ASCII text.
std::string prose(std::size_t bytes) {
  static const std::string line =
      "The handler returns early when the cache misses; see café.go for the retry loop (ünïcode ok).\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  out.resize(bytes);
  return out;
}

RawEvent event(std::string agent, std::string kind, std::string content, std::string metadata) {
  RawEvent e;
  e.ID = 1;
  e.AgentType = std::move(agent);
  e.EventKind = std::move(kind);
  e.Content = std::move(content);
  e.Metadata = std::move(metadata);
  return e;
}

std::string reminders(std::size_t bytes) {
  std::string out;
  const std::string block = "<system-reminder>\n" + prose(4000) + "\n</system-reminder>\n";
  while (out.size() + block.size() < bytes) out += block;
  return out;
}

struct Shape {
  const char* name;
  RawEvent event;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = [] {
    const std::string user_md = R"({"max_tokens":32000,"model":"claude-sonnet-4-5","system_prompt_length":15833})";
    const std::string usage = R"({"input_tokens":1200,"model":"claude-sonnet-4-5","output_tokens":45})";
    json::Writer w;
    w.begin_object().member("content", prose(kContentBytes)).member("file_path", "/repo/src/big.txt").end_object();
    const std::string write_args = w.take();
    std::vector<Shape> v;
    v.push_back({"claude_prompt", event("claude", "user_message",
                                        "<system-reminder>todo list empty</system-reminder>\n" + prose(kContentBytes),
                                        user_md)});
    v.push_back({"claude_reminders", event("claude", "user_message", reminders(kContentBytes) + "Fix the test", user_md)});
    v.push_back({"claude_reply", event("claude", "assistant_message", prose(kContentBytes), usage)});
    v.push_back({"claude_write_call", event("claude", "tool_use", write_args,
                                            R"({"tool_id":"toolu_01","tool_name":"Write"})")});
    v.push_back({"tool_result", event("claude", "tool_result", prose(kContentBytes), R"({"tool_id":"toolu_01"})")});
    v.push_back({"codex_prompt",
                 event("codex", "user_message",
                       "# AGENTS.md instructions for /repo\n\n<INSTRUCTIONS>\n" + prose(kContentBytes) +
                           "\n</INSTRUCTIONS>\n<environment_context>\n<cwd>/repo</cwd>\n</environment_context>\n"
                           "Refactor the parser",
                       R"({"model":"gpt-5-codex","system_prompt_length":9000})")});
    v.push_back({"opencode_prompt", event("opencode", "user_message",
                                          "# OPENCODE.md instructions for /repo\n<context>\n" + prose(kContentBytes) +
                                              "\n</context>\nAdd tests",
                                          R"({"model":"glm-4.6","provider":"opencode"})")});
    v.push_back({"antigravity_prompt",
                 event("antigravity", "user_message",
                       "<USER_REQUEST>\nFix the bug\n</USER_REQUEST>\n<ADDITIONAL_METADATA>\n" + prose(kContentBytes) +
                           "\n</ADDITIONAL_METADATA>",
                       R"({"model":"gemini-3-pro","provider":"antigravity"})")});
    v.push_back({"passthrough_other", event("cursor", "agent_selected", reminders(kContentBytes), "{}")});
    return v;
  }();
  return all;
}

void BM_ClassifyShape(benchmark::State& state) {
  logging::SetupClient(false, logging::discard_writer());
  if (!RegisterBuiltinParsers()) {
    state.SkipWithError("classifiers did not register");
    return;
  }
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(shape.name);
  auto parser = ParserFor(shape.event.AgentType);
  for (auto _ : state) {
    ParsedEvent pe = parser->Parse(shape.event);
    benchmark::DoNotOptimize(pe.Summary.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shape.event.Content.size()));
}
BENCHMARK(BM_ClassifyShape)->DenseRange(0, 8)->Unit(benchmark::kMillisecond);

void BM_Classify10000(benchmark::State& state) {
  logging::SetupClient(false, logging::discard_writer());
  if (!RegisterBuiltinParsers()) {
    state.SkipWithError("classifiers did not register");
    return;
  }
  const auto& all = shapes();
  for (auto _ : state) {
    std::size_t summaries = 0;
    for (int i = 0; i < 10000; ++i) {
      const RawEvent& e = all[static_cast<std::size_t>(i) % all.size()].event;
      summaries += ParserFor(e.AgentType)->Parse(e).Summary.size();
    }
    benchmark::DoNotOptimize(summaries);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(10000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Classify10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
