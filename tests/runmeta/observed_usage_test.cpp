#include "runmeta/observed_usage.h"

#include <gtest/gtest.h>

#include "runmeta/provenance.h"

namespace brelvox::runmeta {
namespace {

TEST(TokenUsage, EffectiveEvidence) {
  struct Case {
    std::int64_t input, cached, output, reasoning;
    std::string evidence;
    std::string want;
  };
  const Case cases[] = {
      {10, 0, 0, 0, "", "partial"},
      {0, 0, 5, 0, "", "partial"},
      {10, 0, 5, 0, "", "complete"},
      {0, 100, 0, 100, "", "missing"},  // cached input and reasoning do not count
      {0, 0, 0, 0, "", "missing"},
      {10, 0, 5, 0, "partial", "partial"},  // stored values win
      {0, 0, 0, 0, "complete", "complete"},
      {10, 0, 5, 0, "bogus", "missing"},
      {10, 0, 5, 0, "Complete", "missing"},
  };
  for (const auto& c : cases) {
    TokenUsage t{c.input, c.cached, c.output, c.reasoning, c.evidence};
    EXPECT_EQ(t.EffectiveEvidence(), c.want) << c.input << "/" << c.output << " " << c.evidence;
  }
}

TEST(ValidateObserved, Errors) {
  struct Case {
    const char* name;
    void (*change)(ObservedUsage&);
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](ObservedUsage&) {}, ""},
      {"negative input", [](ObservedUsage& o) { o.tokens.input = -1; }, "tokens.input: must be non-negative"},
      {"negative reasoning", [](ObservedUsage& o) { o.tokens.reasoning = -1; },
       "tokens.reasoning: must be non-negative"},
      {"negative active time", [](ObservedUsage& o) { o.active_ms = -5; }, "active_ms: must be non-negative"},
      {"counters come first",
       [](ObservedUsage& o) {
         o.tokens.evidence = "x";
         o.reconnects = -1;
       },
       "reconnects: must be non-negative"},
      {"evidence", [](ObservedUsage& o) { o.tokens.evidence = "mostly\n"; },
       "tokens.evidence: invalid value \"mostly\\n\""},
      {"effort", [](ObservedUsage& o) { o.effective_effort = "very high"; },
       "effective_effort: identifier contains unsupported characters"},
      {"too many models", [](ObservedUsage& o) { o.models.assign(129, "m"); }, "models: too many values: 129"},
      {"primary model", [](ObservedUsage& o) { o.primary_model = "/m"; }, "primary_model: absolute paths are not allowed"},
      {"empty model", [](ObservedUsage& o) { o.models = {"a", " "}; }, "models: value is required"},
      {"tool call name", [](ObservedUsage& o) { o.tool_calls = {{"", "", 1}}; }, "tool_calls.name: value is required"},
      {"skill call version", [](ObservedUsage& o) { o.skill_calls = {{"pdf", "v 1", 1}}; },
       "skill_calls.version: identifier contains unsupported characters"},
      {"mcp call count", [](ObservedUsage& o) { o.mcp_calls = {{"fs", "", -1}}; }, "mcp_calls.count: must be non-negative"},
      {"too many calls", [](ObservedUsage& o) { o.tool_calls.assign(257, {"t", "", 1}); },
       "tool_calls: too many values: 257"},
  };
  for (const auto& c : cases) {
    ObservedUsage o;
    o.models = {"b", "a", "A"};  // duplicates and order are not this check's business
    o.primary_model = "a";
    o.tokens = {100, 10, 50, 0, "complete"};
    o.tool_calls = {{"Bash", "", 3}};
    o.tool_calls.reserve(300);
    o.skill_calls.reserve(300);
    o.mcp_calls.reserve(300);
    c.change(o);
    const ObservedUsage before = o;
    auto st = ValidateObserved(o);
    EXPECT_EQ(o, before) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
  ObservedUsage at_limit;
  at_limit.models.assign(128, "m");
  at_limit.tool_calls.assign(256, {"t", "", 0});
  EXPECT_TRUE(ValidateObserved(at_limit).has_value());
}

// Whichever invocation list is checked first, the error names a broken one.
TEST(ValidateObserved, SeveralBrokenListsNameOneOfThem) {
  ObservedUsage o;
  o.skill_calls = {{"", "", 0}};
  o.mcp_calls = {{"fs", "", -1}};
  const std::string got = ValidateObserved(o).error().text();
  EXPECT_TRUE(got == "skill_calls.name: value is required" || got == "mcp_calls.count: must be non-negative") << got;
}

template <class T, class W>
std::string to_json(const T& v, W write) {
  json::Writer w;
  write(w, v);
  return w.take();
}

TEST(ObservedUsageJSON, OmitsEmptyListsAndEvidence) {
  EXPECT_EQ(to_json(ObservedUsage{}, WriteObservedUsage),
            R"({"primary_model":"","effective_effort":"","tokens":{"input":0,"cached_input":0,"output":0,)"
            R"("reasoning":0},"sessions":0,"reconnects":0,"wall_clock_ms":0,"active_ms":0})");
  ObservedUsage o;
  o.models = {"m1"};
  o.tokens = {1, 2, 3, -4, "partial"};
  o.mcp_calls = {{"fs", "1", 2}};
  o.wall_clock_ms = 9'000'000'000;
  const std::string text = to_json(o, WriteObservedUsage);
  EXPECT_EQ(text,
            R"({"models":["m1"],"primary_model":"","effective_effort":"","tokens":{"input":1,"cached_input":2,)"
            R"("output":3,"reasoning":-4,"evidence":"partial"},"mcp_calls":[{"name":"fs","version":"1","count":2}],)"
            R"("sessions":0,"reconnects":0,"wall_clock_ms":9000000000,"active_ms":0})");
  auto back = ReadObservedUsage(json::parse(text).value(), "observed", json::Mode::Strict);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, o);

  auto frac = ReadObservedUsage(json::parse(R"({"sessions":1.5})").value(), "observed");
  EXPECT_FALSE(frac.has_value());
}

TEST(ProvenanceJSON, RoundTripAndOmissions) {
  EvaluationProvenance p;
  p.metadata_schema_version = 1;
  p.server_version = "2.0.0";
  p.runner = {"docker", "runner", "v1", "sha256:abc", "c1"};
  p.limits = {2000, 1 << 30, 600000};
  std::string text = to_json(p, WriteEvaluationProvenance);
  EXPECT_EQ(text.find("\"review\""), std::string::npos);
  EXPECT_NE(text.find(R"("limits":{"cpu_units":2000,"memory_bytes":1073741824,"timeout_ms":600000})"),
            std::string::npos);

  ReviewProvenance r;
  r.pipeline_version = 3;
  r.semantics_digest = "d";
  r.limits.max_chunks = 40;
  p.review = r;
  text = to_json(p, WriteEvaluationProvenance);
  EXPECT_NE(text.find(R"("review":{"pipeline_version":3,"result_schema_version":0,"rubric_version":0,)"
                      R"("source_policy_version":0,"repair_policy_version":0,"semantics_digest":"d","limits":{)"),
            std::string::npos)
      << text;
  p.review->relation_batch_size = 8;
  p.review->candidates = {{"openai", "json_schema", {"tools"}}, {"local", "text", {}}};
  text = to_json(p, WriteEvaluationProvenance);
  EXPECT_NE(text.find(R"("relation_batch_size":8,"candidates":[{"provider":"openai","response_mode":"json_schema",)"
                      R"("capabilities":["tools"]},{"provider":"local","response_mode":"text"}])"),
            std::string::npos)
      << text;
  auto back = ReadEvaluationProvenance(json::parse(text).value(), "provenance", json::Mode::Strict);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace brelvox::runmeta
