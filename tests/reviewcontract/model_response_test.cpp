#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "reviewcontract/model_response.h"

namespace brelvox::reviewcontract {
namespace {

using Kind = ModelResponseFault::Kind;

std::string Item(const std::string& id, const std::string& kind = "issue", const std::string& category = "structure",
                 const std::string& severity = "major", const std::string& location = "") {
  const std::string loc =
      location.empty() ? R"({"path":"src/a.go","start_line":3,"end_line":4,"quote":"func a() {"})" : location;
  const std::string sev = severity.empty() ? "" : fmt::format(R"("severity":"{}",)", severity);
  return fmt::format(R"({{"id":"{}","kind":"{}","category":"{}",{}"locations":[{}],"reason":"r","confidence":"high"}})",
                     id, kind, category, sev, loc);
}

std::string Items(const std::vector<std::string>& items) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

std::string Issues(int n) {
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) items.push_back(Item("ev-" + std::to_string(i)));
  return Items(items);
}

struct Outcome {
  std::string error;  // "" on success
  Kind kind{};
  std::string path;
};

template <class R>
Outcome outcome(const Result<R>& r) {
  if (r) return {};
  Outcome o;
  o.error = r.error().text();
  const auto* f = as<ModelResponseFault>(r.error());
  EXPECT_NE(f, nullptr) << o.error;
  if (f) {
    o.kind = f->kind;
    o.path = f->path;
  }
  return o;
}

struct Case {
  const char* name;
  std::string raw;
  std::string want;  // "" when accepted
  Kind kind = Kind::Validation;
  std::string path = "";
};

void check(const Case& c, const Outcome& got) {
  EXPECT_EQ(got.error, c.want) << c.name;
  if (!c.want.empty()) {
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.path, c.path) << c.name;
  }
}

std::string padded(std::string text, std::size_t size) {
  text.append(size - text.size(), ' ');
  return text;
}

TEST(ModelResponseDecoding, ExtractionAnswers) {
  const std::string start_line = R"({"path":"a.go","start_line":"1","end_line":2,"quote":"q"})";
  const std::string fraction = R"({"path":"a.go","start_line":1.5,"end_line":2,"quote":"q"})";
  const std::string whole_float = R"({"path":"a.go","start_line":1.0,"end_line":2,"quote":"q"})";
  const Case cases[] = {
      {"empty list: no evidence", R"({"items":[]})", ""},
      {"exactly the size cap", padded(R"({"items":[]})", 65536), ""},
      {"one byte over the cap", padded(R"({"items":[]})", 65537), "model response size is outside allowed bounds",
       Kind::Size},
      {"empty", "", "model response size is outside allowed bounds", Kind::Size},
      {"not UTF-8", "{\"items\":[],\"x\":\"\xc3\x28\"}", "model response is not valid UTF-8", Kind::UTF8},
      {"items twice", R"({"items":[],"items":[]})", R"(decode model response: duplicate field "items")",
       Kind::Duplicate},
      {"the same name in two objects", Items({Item("a", "issue", "structure", "major",
                                                   R"({"path":"p","start_line":1,"end_line":1,"quote":"q","id":1})")}),
       ""},
      {"items then Items: the later wins", R"({"items":[],"Items":[{"id":"bad id"}]})",
       "items[0]: id: contains unsupported characters"},
      {"Items then items: the later wins", R"({"Items":[{"id":"bad id"}],"items":[]})", ""},
      {"a later null empties the list", R"({"items":[],"ITEMS":null})", "items: required array"},
      {"empty object", "{}", "items: required array"},
      {"items null", R"({"items":null})", "items: required array"},
      {"unknown member ignored", R"({"items":[],"notes":"x"})", ""},
      {"top-level null", "null", "items: required array"},
      {"a second object", R"({"items":[]} {"items":[]})", "decode model response: trailing JSON value",
       Kind::Trailing},
      {"cut short", R"({"items":[)", "decode model response: unexpected end of JSON input", Kind::EndOfInput},
      {"malformed", R"({"items":[}})", "decode model response: invalid character '}' looking for beginning of value",
       Kind::Syntax},
      {"array at the top", "[]", "decode model response: expected object", Kind::Type, ""},
      {"start_line as a string", Items({Item("a", "issue", "structure", "major", start_line)}),
       "decode model response: items[0].locations[0].start_line: expected integer", Kind::Type,
       "items[0].locations[0].start_line"},
      {"fractional start_line", Items({Item("a", "issue", "structure", "major", fraction)}),
       "decode model response: items[0].locations[0].start_line: expected integer, got 1.5", Kind::Type,
       "items[0].locations[0].start_line"},
      {"1.0 is no integer either", Items({Item("a", "issue", "structure", "major", whole_float)}),
       "decode model response: items[0].locations[0].start_line: expected integer, got 1", Kind::Type,
       "items[0].locations[0].start_line"},
      {"reason as an array", R"({"items":[{"reason":["r"]}]})",
       "decode model response: items[0].reason: expected string", Kind::Type, "items[0].reason"},
      {"24 issues", Issues(24), ""},
      {"25 issues: counted after every item passed", Issues(25), "items: issue count must not exceed 24"},
      {"33 items", Issues(33), "items must contain at most 32 entries"},
      {"strength severity is cleared", Items({Item("s", "strength", "readability", "major")}), ""},
      {"two readability strengths", Items({Item("s1", "strength", "readability", ""), Item("i", "issue"),
                                           Item("s2", "strength", "readability", "")}),
       "items[2]: at most one strength per category is allowed"},
      {"repeated id", Items({Item("a"), Item("a")}), "items[1].id: duplicate"},
      {"issue without severity", Items({Item("a", "issue", "structure", "")}), "items[0]: severity: invalid"},
      {"kind", Items({Item("a", "praise")}), "items[0]: kind: invalid"},
      {"category", Items({Item("a", "issue", "style")}), "items[0]: category: invalid"},
      {"line range", Items({Item("a", "issue", "structure", "major",
                                 R"({"path":"p","start_line":4,"end_line":3,"quote":"q"})")}),
       "items[0]: locations[0]: line range: invalid"},
      {"missing quote", Items({Item("a", "issue", "structure", "major", R"({"path":"p","start_line":4,"end_line":4})")}),
       "items[0]: locations[0]: quote: required"},
      {"no locations", R"({"items":[{"id":"a","kind":"issue","category":"structure","severity":"minor","locations":[],"reason":"r","confidence":"low"}]})",
       "items[0]: locations must contain between 1 and 4 entries"},
      {"confidence", R"({"items":[{"id":"a","kind":"issue","category":"structure","severity":"minor","locations":[{"path":"p","start_line":1,"end_line":1,"quote":"q"}],"reason":"r","confidence":"sure"}]})",
       "items[0]: confidence: invalid"},
      {"names folded to the fields", R"({"ITEMS":[{"ID":"a","Kind":"issue","CATEGORY":"structure","Severity":"minor","Locations":[{"Path":"p","Start_Line":1,"END_LINE":1,"Quote":"q"}],"Reason":"r","Confidence":"low"}]})",
       ""},
  };
  for (const auto& c : cases) check(c, outcome(DecodeModelExtraction(c.raw)));
}

TEST(ModelResponseDecoding, DecodedExtractionKeepsTheAnswer) {
  auto r = DecodeModelExtraction(Items({Item("s", "strength", "readability", "major"), Item("i")}));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->items.has_value());
  ASSERT_EQ(r->items->size(), 2u);
  EXPECT_EQ((*r->items)[0].severity, "");  // cleared for the strength
  EXPECT_EQ((*r->items)[1].severity, "major");
  EXPECT_EQ((*r->items)[1].locations[0],
            (ModelEvidenceLocation{.path = "src/a.go", .start_line = 3, .end_line = 4, .quote = "func a() {"}));

  // Checked directly, the same strength with its severity is refused.
  ModelExtractionResponse direct{std::vector<ModelEvidenceItem>{(*r->items)[0]}};
  (*direct.items)[0].severity = "major";
  auto st = ValidateModelExtraction(direct);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "items[0]: severity: strengths must not set severity");
}

TEST(ModelResponseDecoding, RelationBatches) {
  auto group = [](const std::string& id, const std::vector<std::string>& items) {
    std::string g = fmt::format(R"({{"relation_id":"{}","items":[)", id);
    for (std::size_t i = 0; i < items.size(); ++i) g += (i ? "," : "") + items[i];
    return g + "]}";
  };
  auto batch = [](const std::vector<std::string>& groups) {
    std::string b = R"({"groups":[)";
    for (std::size_t i = 0; i < groups.size(); ++i) b += (i ? "," : "") + groups[i];
    return b + "]}";
  };
  const std::string g = group("relation-0001", {});
  const Case cases[] = {
      {"one group", batch({g}), ""},
      {"no groups", batch({}), "groups must contain between 1 and 4 entries"},
      {"groups absent", "{}", "groups must contain between 1 and 4 entries"},
      {"five groups",
       batch({group("r1", {}), group("r2", {}), group("r3", {}), group("r4", {}), group("r5", {})}),
       "groups must contain between 1 and 4 entries"},
      {"a strength of one category in each of two groups",
       batch({group("r1", {Item("a", "strength", "readability", "minor")}),
              group("r2", {Item("a", "strength", "readability", "")})}),
       ""},
      {"repeated relation", batch({group("r1", {}), group("r1", {})}), "groups[1].relation_id: duplicate"},
      {"bad relation id", batch({group("r 1", {})}), "groups[0]: relation_id: contains unsupported characters"},
      {"group without items", batch({R"({"relation_id":"r1"})"}), "groups[0]: items: required array"},
      {"bad item in the second group", batch({group("r1", {}), group("r2", {Item("a", "issue", "style")})}),
       "groups[1]: items[0]: category: invalid"},
      {"groups twice", R"({"groups":[],"groups":[]})", R"(decode model response: duplicate field "groups")",
       Kind::Duplicate},
  };
  for (const auto& c : cases) check(c, outcome(DecodeModelRelationBatch(c.raw)));
}

TEST(ModelResponseDecoding, Verifications) {
  const Case cases[] = {
      {"supported without a reason", R"({"verdicts":[{"id":"ev-1","verdict":"supported"}]})", ""},
      {"supported, reason null", R"({"verdicts":[{"id":"ev-1","verdict":"supported","reason_code":null}]})", ""},
      {"no verdicts", R"({"verdicts":[]})", ""},
      {"verdicts absent", R"({"other":[]})", "verdicts: required array"},
      {"uncertain without a reason", R"({"verdicts":[{"id":"a","verdict":"supported"},{"id":"b","verdict":"uncertain"}]})",
       "verdicts[1].reason_code: invalid for verdict"},
      {"ambiguous unsupported", R"({"verdicts":[{"id":"a","verdict":"unsupported","reason_code":"ambiguous"}]})",
       "verdicts[0].reason_code: invalid for verdict"},
      {"unknown verdict", R"({"verdicts":[{"id":"a","verdict":"maybe"}]})", "verdicts[0].verdict: invalid"},
      {"bad id", R"({"verdicts":[{"id":"","verdict":"supported"}]})", "verdicts[0]: id: required"},
      {"repeated id", R"({"verdicts":[{"id":"a","verdict":"supported"},{"id":"a","verdict":"supported"}]})",
       "verdicts[1].id: duplicate"},
      {"reason code as a number", R"({"verdicts":[{"id":"a","verdict":"supported","reason_code":1}]})",
       "decode model response: verdicts[0].reason_code: expected string", Kind::Type, "verdicts[0].reason_code"},
  };
  for (const auto& c : cases) check(c, outcome(DecodeModelVerification(c.raw)));
  std::string many = R"({"verdicts":[)";
  for (int i = 0; i < 33; ++i) many += fmt::format(R"({}{{"id":"e{}","verdict":"supported"}})", i ? "," : "", i);
  check({"33 verdicts", many + "]}", "verdicts must contain at most 32 entries"},
        outcome(DecodeModelVerification(many + "]}")));
}

TEST(ModelResponseDecoding, Aggregations) {
  auto answer = [](const std::vector<std::string>& assessments) {
    std::string a = R"({"assessments":[)";
    for (std::size_t i = 0; i < assessments.size(); ++i) a += (i ? "," : "") + assessments[i];
    return a + "]}";
  };
  auto one = [](const std::string& category, const std::string& level, const std::string& ids = "[]") {
    return fmt::format(R"({{"category":"{}","level":"{}","evidence_ids":{}}})", category, level, ids);
  };
  std::string many = "[";
  for (int i = 0; i < 33; ++i) many += fmt::format(R"({}"e{}")", i ? "," : "", i);
  many += "]";
  const Case cases[] = {
      {"four", answer({one("structure", "good", R"(["ev-1"])"), one("error_handling", "poor"),
                       one("readability", "adequate"), one("best_practices", "excellent", R"(["s-1"])")}),
       ""},
      {"three", answer({one("structure", "good"), one("error_handling", "poor"), one("readability", "adequate")}),
       "assessments must contain exactly 4 categories"},
      {"structure twice", answer({one("structure", "good"), one("structure", "poor"), one("readability", "adequate"),
                                  one("best_practices", "good")}),
       "assessments[1].category: duplicate"},
      {"bad category", answer({one("style", "good"), one("error_handling", "poor"), one("readability", "adequate"),
                               one("best_practices", "good")}),
       "assessments[0].category: invalid"},
      {"bad level", answer({one("structure", "great"), one("error_handling", "poor"), one("readability", "adequate"),
                            one("best_practices", "good")}),
       "assessments[0].level: invalid"},
      {"ids absent", answer({one("structure", "good"), one("error_handling", "poor"), one("readability", "adequate"),
                             R"({"category":"best_practices","level":"good"})"}),
       "assessments[3].evidence_ids: required array"},
      {"ids null", answer({one("structure", "good", "null"), one("error_handling", "poor"),
                           one("readability", "adequate"), one("best_practices", "good")}),
       "assessments[0].evidence_ids: required array"},
      {"too many ids", answer({one("structure", "good", many), one("error_handling", "poor"),
                               one("readability", "adequate"), one("best_practices", "good")}),
       "assessments[0].evidence_ids: too many"},
      {"bad id", answer({one("structure", "good"), one("error_handling", "poor", R"(["ok","no way"])"),
                         one("readability", "adequate"), one("best_practices", "good")}),
       "assessments[1].evidence_ids[1]: evidence_id: contains unsupported characters"},
      {"repeated id", answer({one("structure", "good", R"(["a","a"])"), one("error_handling", "poor"),
                              one("readability", "adequate"), one("best_practices", "good")}),
       "assessments[0].evidence_ids[1]: duplicate"},
      {"id as a number", answer({one("structure", "good", "[1]"), one("error_handling", "poor"),
                                 one("readability", "adequate"), one("best_practices", "good")}),
       "decode model response: assessments[0].evidence_ids[0]: expected string", Kind::Type,
       "assessments[0].evidence_ids[0]"},
  };
  for (const auto& c : cases) check(c, outcome(DecodeModelAggregation(c.raw)));
}

TEST(ModelResponseDecoding, RepairErrors) {
  struct RepairCase {
    const char* name;
    std::vector<ReviewRepairError> errors;
    const char* want;
  };
  const RepairCase cases[] = {
      {"one with a field path", {{"invalid_schema", "items[0].locations[1].path"}}, ""},
      {"one without a field", {{"invalid_json", ""}}, ""},
      {"none", {}, "repair errors must contain between 1 and 8 entries"},
      {"nine", std::vector<ReviewRepairError>(9, {"invalid_json", ""}),
       "repair errors must contain between 1 and 8 entries"},
      {"bad code", {{"invalid_json", ""}, {"bad_code", ""}}, "repair_errors[1].code: invalid"},
      {"field with a colon", {{"invalid_schema", "items:0"}}, "repair_errors[0].field: contains unsupported characters"},
      {"field with a space", {{"invalid_schema", "items 0"}}, "repair_errors[0].field: contains unsupported characters"},
      {"field too long", {{"invalid_schema", std::string(129, 'f')}}, "repair_errors[0]: field: exceeds 128 bytes"},
      {"field not UTF-8", {{"invalid_schema", "\xff"}}, "repair_errors[0]: field: invalid UTF-8"},
      {"same pair twice", {{"invalid_schema", "items"}, {"invalid_json", "items"}, {"invalid_schema", "items"}},
       "repair_errors[2]: duplicate"},
  };
  for (const auto& c : cases) {
    auto st = ValidateRepairErrors(c.errors);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brelvox::reviewcontract
