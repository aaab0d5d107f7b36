#include "judge/grounding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentmanifest/log_capture.h"
#include "judge/source_policy_error.h"

namespace brelvox::judge {
namespace {

using nlohmann::json;
using reviewcontract::ReviewChunkSegment;

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// a.go is split in two segments (1-9, 10-40); b.go has CRLF line ends;
// c.go ends without a newline.
ReviewChunk fixtureChunk() {
  return ReviewChunk{
      .id = "chunk-0003",
      .ordinal = 3,
      .source_bytes = 0,
      .segments = {
          ReviewChunkSegment{"src/a.go", "production", 1, 9, numbered(1, 9)},
          ReviewChunkSegment{"src/a.go", "production", 10, 40, numbered(10, 40)},
          ReviewChunkSegment{"src/b.go", "production", 1, 3, "func b() {\r\n    return nil\r\n}\r\n"},
          ReviewChunkSegment{"src/c.go", "production", 1, 2, "package c\nvar x = 1"},
      }};
}

json loc(std::string path, int start, int end, std::string quote) {
  return {{"path", path}, {"start_line", start}, {"end_line", end}, {"quote", quote}};
}

json issue(std::string id, std::vector<json> locations, std::string reason = "the loop never ends") {
  return {{"id", id},           {"kind", "issue"},     {"category", "error_handling"}, {"severity", "major"},
          {"locations", locations}, {"symbol", nullptr}, {"reason", reason},             {"confidence", "high"}};
}

std::string answer(std::vector<json> items) { return json{{"items", items}}.dump(); }

// "ok:<ids>" or the validation error's text.
std::string outcome(const Result<std::vector<groundedReviewEvidence>>& r) {
  if (!r) return r.error().text();
  std::string ids;
  for (const auto& e : *r) ids += (ids.empty() ? "" : ",") + e.ID;
  return "ok:" + ids;
}

TEST(Grounding, Locations) {
  struct Case {
    std::string name;
    json location;
    bool grounded;
  } cases[] = {
      {"CRLF source, LF quote", loc("src/b.go", 1, 2, "func b() {\n    return nil"), true},
      {"CRLF quote", loc("src/b.go", 2, 2, "return nil\r\n"), true},
      {"a tab where the source has spaces", loc("src/b.go", 2, 2, "\treturn nil"), false},
      {"letter case", loc("src/b.go", 2, 2, "RETURN nil"), false},
      {"a later segment of the same path", loc("src/a.go", 10, 12, "line 11\nline 12"), true},
      {"a range over two segments", loc("src/a.go", 9, 10, "line 9"), false},
      {"the quote outside the claimed lines", loc("src/a.go", 10, 12, "line 13"), false},
      {"a last line without LF", loc("src/c.go", 2, 2, "var x = 1"), true},
      {"one line past the end", loc("src/c.go", 2, 3, "var x = 1"), false},
      {"a path of no segment", loc("src/d.go", 1, 1, "package"), false},
  };
  for (const auto& c : cases) {
    auto r = decodeAndGroundV2Extraction(answer({issue("ev-1", {c.location})}), fixtureChunk());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->size(), c.grounded ? 1u : 0u) << c.name;
  }
  auto r = groundV2ReviewLocation(fixtureChunk(), {"src/b.go", 1, 3, "return nil\r\n}"});
  ASSERT_TRUE(r.grounded);
  EXPECT_EQ(r.location.Quote, "return nil\n}");
  EXPECT_EQ(r.location.Context, "func b() {\n    return nil\n}\n");
}

TEST(Grounding, ContextIsAtMost8192Bytes) {
  const std::string longLine(8191, 'x');
  ReviewChunk chunk{.id = "chunk-0001", .ordinal = 1, .source_bytes = 0,
                    .segments = {ReviewChunkSegment{"a.js", "production", 1, 2, longLine + "\n" + "y\n"}}};
  auto fits = groundV2ReviewLocation(chunk, {"a.js", 1, 1, "xxx"});
  EXPECT_TRUE(fits.grounded);
  EXPECT_EQ(fits.location.Context.size(), 8192u);
  EXPECT_FALSE(groundV2ReviewLocation(chunk, {"a.js", 1, 2, "y"}).grounded);
}

TEST(Grounding, ItemsDroppedOrAnswerFailed) {
  const auto good = loc("src/a.go", 3, 3, "line 3");
  const auto other = loc("src/a.go", 20, 21, "line 20");
  struct Case {
    std::string name;
    std::vector<json> items;
    std::string want;
  } cases[] = {
      {"a repeated location fails the answer", {issue("ev-1", {good, good})},
       "invalid_evidence:items[0].locations[1]"},
      {"an ungrounded location drops its item",
       {issue("ev-1", {good, loc("src/a.go", 4, 4, "line 5")}), issue("ev-2", {other})}, "ok:ev-2"},
      {"a path that is not canonical drops its item",
       {issue("ev-1", {loc("./src/a.go", 3, 3, "line 3")}), issue("ev-2", {good})}, "ok:ev-2"},
      {"the same claim twice, in another order and words",
       {issue("ev-1", {good, other}), issue("ev-2", {other, good}, "another reason")}, "invalid_evidence:items[1]"},
      {"a different symbol is a different claim",
       {issue("ev-1", {good}), [&] {
          auto i = issue("ev-2", {good});
          i["symbol"] = "loop";
          return i;
        }()},
       "ok:ev-1,ev-2"},
      {"every item dropped is no error", {issue("ev-1", {loc("src/z.go", 1, 1, "q")})}, "ok:"},
  };
  agentmanifest::test_support::ScopedLogCapture logs;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decodeAndGroundV2Extraction(answer(c.items), fixtureChunk())), c.want) << c.name;
  }
  auto warnings = logs->with_message("[FIX:review-grounding] ungrounded evidence excluded");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].line.find("chunk_ordinal=3 excluded=1 accepted=1"), std::string::npos) << warnings[0].line;
}

TEST(Grounding, DecodeFailures) {
  const std::string badKind =
      answer({[] {
        auto i = issue("ev-1", {loc("src/a.go", 3, 3, "line 3")});
        i["kind"] = "opinion";
        return i;
      }()});
  const std::string typeMismatch = R"({"items":[{"id":"ev-1","kind":"issue","category":"structure","severity":"major",)"
                                   R"("locations":[{"path":"a","start_line":"1","end_line":2,"quote":"q"}],)"
                                   R"("reason":"r","confidence":"high"}]})";
  struct Case {
    std::string name, raw, code, reason;
  } cases[] = {
      {"empty", "", "response_too_large", "model response size is outside allowed bounds"},
      {"too large", std::string(65537, ' '), "response_too_large", "model response size is outside allowed bounds"},
      {"white space only", "   ", "invalid_json", "invalid JSON syntax"},
      {"syntax", "{\"items\":[}", "invalid_json", "invalid JSON syntax"},
      {"trailing value", "{\"items\":[]} {}", "invalid_json", "trailing JSON value"},
      {"not UTF-8", "{\"items\":[],\"x\":\"\xff\"}", "invalid_schema", "model response is not valid UTF-8"},
      {"duplicate key", "{\"items\":[],\"items\":[]}", "invalid_schema", "duplicate JSON field"},
      {"duplicate key of a location", R"({"items":[{"locations":[],"locations":[]}]})", "invalid_evidence",
       "duplicate JSON field"},
      {"items absent", "{}", "invalid_schema", "items: required array"},
      {"item rule", badKind, "invalid_evidence", "items[0]: kind: invalid"},
      {"type mismatch", typeMismatch, "invalid_evidence", "JSON type mismatch at items[0].locations[0].start_line"},
  };
  for (const auto& c : cases) {
    auto r = decodeAndGroundV2Extraction(c.raw, fixtureChunk());
    ASSERT_FALSE(r) << c.name;
    const auto* v = stageValidationError(r.error());
    ASSERT_NE(v, nullptr) << c.name << ": " << r.error().text();
    EXPECT_EQ(v->Code, c.code) << c.name;
    EXPECT_EQ(v->Field, "response") << c.name;
    EXPECT_EQ(v->Reason, c.reason) << c.name;
    EXPECT_EQ(r.error().text(), c.code + ":response") << c.name;
  }
}

TEST(Grounding, ValidationErrorText) {
  EXPECT_EQ((reviewStageValidationError{"invalid_reference", "items[0].locations[1].path", ""}).Error(),
            "invalid_reference:items[0].locations[1].path");
  EXPECT_EQ((reviewStageValidationError{"invalid_json", "", ""}).Error(), "invalid_json");
  EXPECT_EQ((reviewStageValidationError{"bogus", "response", ""}).Error(), "invalid_schema");
  EXPECT_EQ((reviewStageValidationError{"unknown_field", "response", "x"}).repairError(),
            (reviewcontract::ReviewRepairError{"unknown_field", "response"}));
}

ReviewRelationBundle bundle(std::string id, std::int64_t ordinal) {
  ReviewRelationBundle b;
  b.id = std::move(id);
  b.ordinal = ordinal;
  b.kind = "import";
  b.locations = {{"src/app.ts", 3, 5}, {"src/util.ts", 1, 1}};
  b.segments = {ReviewChunkSegment{"src/app.ts", "production", 3, 5, "import a\nimport b\nimport c\n"},
                ReviewChunkSegment{"src/util.ts", "production", 1, 1, "export {}\n"}};
  return b;
}

TEST(Grounding, RelationItemsMustCoverEveryEndpoint) {
  const auto util = loc("src/util.ts", 1, 1, "export");
  struct Case {
    std::string name;
    std::vector<json> items;
    std::string want;
  } cases[] = {
      {"both endpoints whole", {issue("ev-1", {loc("src/app.ts", 3, 5, "import b"), util})}, "ok:ev-1"},
      {"part of an endpoint", {issue("ev-1", {loc("src/app.ts", 3, 4, "import b"), util})}, "ok:"},
      {"one file only", {issue("ev-1", {loc("src/app.ts", 3, 5, "import b")})}, "ok:"},
  };
  agentmanifest::test_support::ScopedLogCapture logs;
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decodeAndGroundV2RelationExtraction(answer(c.items), bundle("relation-0002", 2))), c.want)
        << c.name;
  }
  auto warnings = logs->with_message("[FIX:review-grounding] incomplete relation evidence excluded");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].line.find("relation_ordinal=2"), std::string::npos) << warnings[0].line;
}

TEST(Grounding, RelationChunkChecks) {
  struct Case {
    std::string name;
    std::function<void(ReviewRelationBundle&)> edit;
  } cases[] = {
      {"ordinal", [](ReviewRelationBundle& b) { b.ordinal = 0; }},
      {"identifier", [](ReviewRelationBundle& b) { b.id = "relation 1"; }},
      {"kind", [](ReviewRelationBundle& b) { b.kind = "calls"; }},
      {"one location", [](ReviewRelationBundle& b) {
         b.locations.pop_back();
         b.segments.pop_back();
       }},
      {"a location off its segment", [](ReviewRelationBundle& b) { b.locations[0].end_line = 4; }},
      {"one path twice", [](ReviewRelationBundle& b) {
         b.locations[1].path = b.segments[1].path = "src/app.ts";
       }},
  };
  for (const auto& c : cases) {
    auto b = bundle("relation-0001", 1);
    c.edit(b);
    auto r = decodeAndGroundV2RelationExtraction(answer({}), b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(reviewSourcePolicyCode(r.error()), "review_plan_mismatch") << c.name;
  }
  auto chunk = v2ReviewRelationChunk(bundle("relation-0001", 1));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->source_bytes, 37);
  EXPECT_EQ(chunk->id, "relation-0001");
}

TEST(Grounding, RelationBatch) {
  const std::vector<ReviewRelationBundle> bundles = {bundle("A", 1), bundle("B", 2)};
  const auto item = issue("ev-1", {loc("src/app.ts", 3, 5, "import a"), loc("src/util.ts", 1, 1, "export")});
  auto batch = [&](std::vector<std::string> ids) {
    json groups = json::array();
    for (const auto& id : ids) groups.push_back({{"relation_id", id}, {"items", {item}}});
    return decodeAndGroundV2RelationBatch(json{{"groups", groups}}.dump(), bundles);
  };
  auto ok = batch({"B", "A"});
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].size(), 1u);
  EXPECT_EQ((*ok)[1].size(), 1u);

  EXPECT_EQ(batch({"A", "C"}).error().text(), "invalid_evidence:groups.relation_id");
  EXPECT_EQ(batch({"A"}).error().text(), "invalid_evidence:groups");
  auto malformed = decodeAndGroundV2RelationBatch("{\"groups\":[]}", bundles);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "invalid_schema:groups");
  EXPECT_EQ(stageValidationError(malformed.error())->Reason, "groups must contain between 1 and 4 entries");
}

TEST(Grounding, Renaming) {
  std::vector<groundedReviewEvidence> items(100);
  auto named = namespaceV2GroundedEvidence(items, "chunk-0001");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)[0].ID, "chunk-0001.e01");
  EXPECT_EQ((*named)[98].ID, "chunk-0001.e99");
  EXPECT_EQ((*named)[99].ID, "chunk-0001.e100");
  EXPECT_TRUE(items[0].ID.empty()) << "the input is not changed";

  EXPECT_TRUE(namespaceV2GroundedEvidence(items, std::string(59, 'p')));
  for (const std::string& prefix : {std::string(60, 'p'), std::string(""), std::string("chunk 1")}) {
    auto r = namespaceV2GroundedEvidence(items, prefix);
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().text(), "invalid_reference:evidence.id");
  }
}

}  // namespace
}  // namespace brelvox::judge
