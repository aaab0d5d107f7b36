#include "base/json_fields.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelvox::json {
namespace {

struct Inner {
  std::string name;
  std::int64_t n = 0;
  bool operator==(const Inner&) const = default;
};

void fields(auto& io, RecordOf<Inner> auto& r) {
  io("name", r.name);
  io("n", r.n, kOmitEmpty);
}

// One member of every kind the tables know.
struct Outer {
  std::string text;
  bool flag = false;
  int small = 0;
  std::int64_t big = 0;
  std::uint64_t unsigned_big = 0;
  double ratio = 0;
  Time at;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Value extra;
  Value sorted;
  Value items;
  Inner inner;
  std::vector<Inner> list;
  std::optional<Inner> maybe;
  std::vector<Inner> nullable;
  bool operator==(const Outer&) const = default;
};

void fields(auto& io, RecordOf<Outer> auto& r) {
  io("text", r.text);
  io("flag", r.flag);
  io("small", r.small);
  io("big", r.big);
  io("unsigned_big", r.unsigned_big);
  io("ratio", r.ratio);
  io("at", r.at);
  io("tags", r.tags);
  io("labels", r.labels);
  io("extra", r.extra);
  io("sorted", r.sorted, kSortedKeys | kObjectOnly);
  io("items", r.items, kArrayOnly);
  io("inner", r.inner);
  io("list", r.list);
  io("maybe", r.maybe);
  io("nullable", r.nullable, kNullWhenEmpty);
}

// Every member left out when empty.
struct Sparse {
  std::string text;
  bool flag = false;
  std::int64_t n = 0;
  double d = 0;
  Time at;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Value extra;
  std::vector<Inner> list;
  std::optional<Inner> maybe;
};

void fields(auto& io, RecordOf<Sparse> auto& r) {
  io("text", r.text, kOmitEmpty);
  io("flag", r.flag, kOmitEmpty);
  io("n", r.n, kOmitEmpty);
  io("d", r.d, kOmitEmpty);
  io("at", r.at, kOmitEmpty);
  io("tags", r.tags, kOmitEmpty);
  io("labels", r.labels, kOmitEmpty);
  io("extra", r.extra, kOmitEmpty);
  io("list", r.list, kOmitEmpty);
  io("maybe", r.maybe, kOmitEmpty);
}

TEST(JsonFields, EveryMemberTypeRoundTripsInTableOrder) {
  Outer o;
  o.text = "a<b";
  o.flag = true;
  o.small = -7;
  o.big = -9007199254740993;
  o.unsigned_big = 18446744073709551615u;
  o.ratio = 0.5;
  o.at = *parse_rfc3339("2026-12-17T09:00:00.25+02:00");
  o.tags = {"x", "y"};
  o.labels = {{"b", "2"}, {"a", "1"}};
  o.extra = *parse(R"({"z":1,"a":[true,null]})");
  o.sorted = *parse(R"({"z":{"y":1,"b":2},"a":0})");
  o.items = *parse("[1]");
  o.inner = {"in", 0};
  o.list = {{"one", 1}, {"two", 2}};
  o.maybe = Inner{"m", 3};

  const std::string text = encode_record(o);
  EXPECT_EQ(text,
            R"({"text":"a\u003cb","flag":true,"small":-7,"big":-9007199254740993,)"
            R"("unsigned_big":18446744073709551615,"ratio":0.5,"at":"2026-12-17T09:00:00.25+02:00",)"
            R"("tags":["x","y"],"labels":{"a":"1","b":"2"},"extra":{"z":1,"a":[true,null]},)"
            R"("sorted":{"a":0,"z":{"b":2,"y":1}},"items":[1],"inner":{"name":"in"},)"
            R"("list":[{"name":"one","n":1},{"name":"two","n":2}],"maybe":{"name":"m","n":3},"nullable":null})");
  // What comes back is what went out, the sorted object in its written order.
  Outer want = o;
  want.sorted = *parse(R"({"a":0,"z":{"b":2,"y":1}})");
  for (Mode mode : {Mode::Lenient, Mode::Strict}) {
    auto back = decode_record<Outer>(text, mode);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == want) << encode_record(*back);
  }
}

TEST(JsonFields, OmitEmptyLeavesOutEveryEmptyKind) {
  EXPECT_EQ(encode_record(Sparse{}), "{}");
  Sparse s;
  s.extra = Value::object();
  EXPECT_EQ(encode_record(s), "{}");
  s.extra = Value::array();
  EXPECT_EQ(encode_record(s), "{}");
  s.extra = 0;  // a zero value is not empty
  s.maybe = Inner{};
  EXPECT_EQ(encode_record(s), R"({"extra":0,"maybe":{"name":""}})");
}

TEST(JsonFields, ReadingFollowsTheReaderRules) {
  struct Case {
    const char* text;
    Mode mode;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"TEXT":"folded","inner":null,"unknown":1})", Mode::Lenient, ""},
      {R"({"text":"x","unknown":1})", Mode::Strict, R"(unknown field "unknown")"},
      {R"({"inner":{"name":"x","extra":1}})", Mode::Strict, R"(inner: unknown field "extra")"},
      {R"({"inner":{"name":"x","extra":1}})", Mode::Lenient, ""},
      {R"({"small":1.5})", Mode::Lenient, "small: expected integer, got 1.5"},
      {R"({"small":4294967296})", Mode::Lenient, "small: integer 4294967296 out of range"},
      {R"({"list":[{"n":"1"}]})", Mode::Lenient, "list[0].n: expected integer"},
      {R"({"list":{}})", Mode::Lenient, "list: expected array"},
      {R"({"at":"yesterday"})", Mode::Lenient, "at: "},
      {R"({"sorted":[1]})", Mode::Lenient, "sorted: expected object"},
      {R"({"items":{}})", Mode::Lenient, "items: expected array"},
      {R"({"maybe":{"n":true}})", Mode::Lenient, "maybe.n: expected integer"},
  };
  for (const auto& c : cases) {
    auto got = decode_record<Outer>(c.text, c.mode);
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << c.text << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.text << ": " << got.error().text();
    }
  }
  auto folded = decode_record<Outer>(R"({"TEXT":"folded","maybe":null,"extra":"kept"})", Mode::Lenient);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->text, "folded");
  EXPECT_FALSE(folded->maybe.has_value());
  EXPECT_EQ(folded->extra, Value("kept"));
}

struct View {
  const Value* any = nullptr;
  const Value* object = nullptr;
};

void fields(auto& io, RecordOf<View> auto& r) {
  io("any", r.any);
  io("object", r.object, kObjectOnly);
}

TEST(JsonFields, ViewsPointIntoTheDocumentRead) {
  const Value doc = *parse(R"({"Any":[1,{"b":2}],"object":null})");
  auto v = read_fields<View>(doc, "", Mode::Strict);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->any, &doc.at("Any"));  // no copy; names fold as everywhere
  EXPECT_EQ(v->object, nullptr);      // null is absent
  EXPECT_EQ(encode_record(*v), R"({"any":[1,{"b":2}]})");

  const Value wrong = *parse(R"({"object":[]})");
  auto bad = read_fields<View>(wrong, "top", Mode::Lenient);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "top.object: expected object");
}

}  // namespace
}  // namespace brelvox::json
