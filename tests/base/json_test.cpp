#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/sha256.h"

namespace brelvox::json {
namespace {

Value must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : Value();
}

// ---- writer ----

TEST(JsonWriter, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"é漢🙂", "\"é漢🙂\""},
      // Each invalid byte on its own, as Go's decoder sees it.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                   // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},               // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                         // overlong
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                      // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.in;
    EXPECT_EQ(Writer().string(c.in).take(), c.want);
  }
}

TEST(JsonWriter, FloatsInGoForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {66.0, "66"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {123456789.125, "123456789.125"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Writer().number(c.in).take(), c.want) << c.in;
  EXPECT_EQ(Writer().integer(std::numeric_limits<std::int64_t>::min()).take(), "-9223372036854775808");
  EXPECT_EQ(Writer().uinteger(std::numeric_limits<std::uint64_t>::max()).take(), "18446744073709551615");
}

TEST(JsonWriter, CompactKeepsWrittenOrder) {
  Writer w;
  w.begin_object()
      .member("zeta", 1)
      .member("alpha", "x")
      .member("mid", true)
      .key("list")
      .begin_array()
      .integer(1)
      .null()
      .number(2.5)
      .end_array()
      .key("empty")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(w.take(), R"({"zeta":1,"alpha":"x","mid":true,"list":[1,null,2.5],"empty":{}})");
}

TEST(JsonWriter, IndentTwoSpacesTrailingNewline) {
  Writer w(true);
  w.begin_object()
      .member("a", 1)
      .key("b")
      .begin_array()
      .string("x")
      .begin_object()
      .member("c", false)
      .end_object()
      .end_array()
      .key("e")
      .begin_array()
      .end_array()
      .key("o")
      .begin_object()
      .end_object()
      .end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"c\": false\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {}\n"
            "}\n");
  EXPECT_EQ(Writer(true).begin_array().end_array().take(), "[]\n");
  EXPECT_EQ(Writer(true).string("s").take(), "\"s\"\n");
}

TEST(JsonWriter, RawReindentedAtDepth) {
  const std::string raw = "{ \"k\" : [1 , 2.50, {}],\n\t\"s\":\"a  b\\u00e9<\", \"e\":[ ] }";
  Writer w(true);
  w.begin_object().key("items").begin_array().raw(raw).raw("  7 ").end_array().end_object();
  EXPECT_EQ(w.take(),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"k\": [\n"
            "        1,\n"
            "        2.50,\n"
            "        {}\n"
            "      ],\n"
            "      \"s\": \"a  b\\u00e9\\u003c\",\n"
            "      \"e\": []\n"
            "    },\n"
            "    7\n"
            "  ]\n"
            "}\n");

  Writer c;
  c.begin_object().key("v").raw(raw).end_object();
  EXPECT_EQ(c.take(), R"({"v":{"k":[1,2.50,{}],"s":"a  b\u00e9\u003c","e":[]}})");
}

TEST(JsonWriter, RawInvalidOrEmptyIsNull) {
  for (std::string_view bad : {"", "   ", "{", "[1,]", "1 2", "{\"a\":}", "tru"}) {
    EXPECT_EQ(Writer().begin_array().raw(bad).end_array().take(), "[null]") << bad;
  }
  // Invalid UTF-8 inside a raw string is repaired like any other string.
  EXPECT_EQ(Writer().raw("\"a\xff\"").take(), R"("a\ufffd")");
}

TEST(JsonWriter, SinkReceivesTheCompactTextInPieces) {
  // Long enough to be handed over in several pieces, with escapes and a
  // pre-encoded value among them.
  auto write = [](Writer& w) {
    w.begin_object().key("list").begin_array();
    for (int i = 0; i < 3000; ++i) w.string("<item> & \u2028 " + std::to_string(i));
    w.end_array().key("raw").raw(R"({ "a" : [1, 2] })").member("n", 7).end_object();
  };
  Writer whole;
  write(whole);
  const std::string expected = whole.take();

  std::string streamed;
  int pieces = 0;
  Writer sunk([&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
  });
  write(sunk);
  EXPECT_EQ(sunk.take(), "");
  EXPECT_EQ(streamed, expected);
  EXPECT_GT(pieces, 2);

  Sha256 hash;
  Writer hashed([&](std::string_view piece) { hash.update(piece); });
  write(hashed);
  hashed.take();
  EXPECT_EQ(hash.hex(), sha256_hex(expected));
  // The hash starts over after a digest.
  EXPECT_EQ(hash.hex(), sha256_hex(""));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(JsonDump, OrderedValueAndNumbers) {
  Value v = must_parse(R"({"b":1,"a":[0.1,66.0,1e21,-3,18446744073709551615],"c":{"x<":"&"},"n":null})");
  EXPECT_EQ(dump(v), R"({"b":1,"a":[0.1,66,1e+21,-3,18446744073709551615],"c":{"x\u003c":"\u0026"},"n":null})");
  EXPECT_EQ(dump(Value::array(), true), "[]\n");
  EXPECT_EQ(dump(must_parse(R"({"a":[1]})"), true), "{\n  \"a\": [\n    1\n  ]\n}\n");
  Value s = std::string("bad\xfe");
  EXPECT_EQ(dump(s), R"("bad\ufffd")");
}

// ---- parse ----

TEST(JsonParse, RefusesTrailingValuesAndOversize) {
  EXPECT_TRUE(parse(" {\"a\":1} \n").has_value());
  for (std::string_view bad : {"{} {}", "{}x", "1 2", "[1]]", "", "  ", "{\"a\":1,}", "nul"}) {
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  }
  auto big = parse("[1,2,3]", 6);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().text().find("exceeds the limit of 6 bytes"), std::string::npos);
  EXPECT_TRUE(parse("[1,2,3]", 7).has_value());
  // The library's exception tag does not leak into messages.
  auto err = parse("{");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text().find("[json.exception"), std::string::npos) << err.error().text();
}

TEST(JsonParse, InvalidTextReadsAsReplacementLikeGo) {
  Value v = must_parse("[\"a\xff" "b\", \"\\ud800x\", \"\\udc00\", \"\\ud83d\\ude42\", \"\\ud800\\u0041\"]");
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v[0], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(v[1], "\xef\xbf\xbdx");
  EXPECT_EQ(v[2], "\xef\xbf\xbd");
  EXPECT_EQ(v[3], "🙂");
  EXPECT_EQ(v[4], "\xef\xbf\xbd" "A");
}

TEST(JsonParse, DepthIsCapped) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto v = parse(ok);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v).size(), ok.size());
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(parse(deep).has_value());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse("\"" + std::string(20000, '[') + "\"").has_value());
}

// ---- reader ----

TEST(JsonReader, NamesExactThenCaseInsensitiveNullAbsent) {
  Value v = must_parse(R"({"Name":"folded","name":"exact","ID":7,"Id":null,"tags":null,"Flag":true,"FLAG":false})");
  auto r = ObjectReader::open(v);
  ASSERT_TRUE(r.has_value());
  std::string name;
  ASSERT_TRUE(r->get("name", name));
  EXPECT_EQ(name, "exact");
  name.clear();
  ASSERT_TRUE(r->get("NAME", name));
  EXPECT_EQ(name, "exact");  // no exact "NAME": the last case-insensitive one
  std::int64_t id = 0;
  ASSERT_TRUE(r->get("id", id));  // "Id" is null, so "ID" is the match
  EXPECT_EQ(id, 7);
  std::vector<std::string> tags{"keep"};
  ASSERT_TRUE(r->get("tags", tags));
  EXPECT_EQ(tags, std::vector<std::string>{"keep"});
  EXPECT_FALSE(r->has("tags"));
  EXPECT_FALSE(r->has("missing"));
  bool flag = true;
  ASSERT_TRUE(r->get("flag", flag));
  EXPECT_FALSE(flag);  // later member wins among case-insensitive matches
  std::optional<std::string> opt;
  ASSERT_TRUE(r->get("missing", opt));
  EXPECT_FALSE(opt.has_value());
  ASSERT_TRUE(r->get("Name", opt));
  EXPECT_EQ(opt, "folded");

  // Null as a whole object reads as empty.
  const Value null_value;
  auto n = ObjectReader::open(null_value, "cfg", Mode::Strict);
  ASSERT_TRUE(n.has_value());
  EXPECT_FALSE(n->has("x"));
  EXPECT_TRUE(n->finish().has_value());
  const Value array_value = Value::array();
  auto wrong = ObjectReader::open(array_value, "cfg");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "cfg: expected object");
}

TEST(JsonReader, StrictRefusesUnknownMembers) {
  Value v = must_parse(R"({"a":1,"B":2,"extra":null,"c<":3})");
  auto r = ObjectReader::open(v, "", Mode::Strict);
  ASSERT_TRUE(r.has_value());
  std::int64_t a = 0, b = 0;
  ASSERT_TRUE(r->get("a", a));
  ASSERT_TRUE(r->get("b", b));  // "B" is known through its folded name
  auto st = r->finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unknown field \"extra\"");  // null members count too
  EXPECT_FALSE(r->has("EXTRA"));
  st = r->finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "unknown field \"c<\"");
  EXPECT_TRUE(r->has("c<"));
  EXPECT_TRUE(r->finish().has_value());

  Value z = must_parse(R"({"z":1})");
  auto nested = ObjectReader::open(z, "agents[0]", Mode::Strict);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->finish().error().text(), "agents[0]: unknown field \"z\"");
  auto lenient = ObjectReader::open(z);
  EXPECT_TRUE(lenient->finish().has_value());
}

TEST(JsonReader, WrongTypesFailWithPaths) {
  Value v = must_parse(R"({"agents":[{"name":"a"},{"name":5}]})");
  auto root = ObjectReader::open(v, "", Mode::Strict);
  ASSERT_TRUE(root.has_value());
  auto st = root->get_with("agents", [](const Value& list, const std::string& path) -> Status {
    if (!list.is_array()) return failf("{}: expected array", path);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto item = ObjectReader::open(list[i], index_path(path, i), Mode::Strict);
      if (!item) return fail(item.error());
      std::string name;
      if (auto s = item->get("name", name); !s) return s;
      if (auto s = item->finish(); !s) return s;
    }
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "agents[1].name: expected string");

  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"s":1})", "x.s: expected string"},
      {R"({"b":"true"})", "x.b: expected boolean"},
      {R"({"i":"1"})", "x.i: expected integer"},
      {R"({"d":"1.5"})", "x.d: expected number"},
      {R"({"l":"a"})", "x.l: expected array"},
      {R"({"l":["a",2]})", "x.l[1]: expected string"},
      {R"({"m":[]})", "x.m: expected object"},
      {R"({"m":{"k":1}})", "x.m.k: expected string"},
  };
  for (const auto& c : cases) {
    Value d = must_parse(c.doc);
    auto r = ObjectReader::open(d, "x");
    ASSERT_TRUE(r.has_value());
    std::string s;
    bool b;
    std::int64_t i;
    double dbl;
    std::vector<std::string> l;
    std::map<std::string, std::string> m;
    Status got;
    if (r->has("s")) got = r->get("s", s);
    if (r->has("b")) got = r->get("b", b);
    if (r->has("i")) got = r->get("i", i);
    if (r->has("d")) got = r->get("d", dbl);
    if (r->has("l")) got = r->get("l", l);
    if (r->has("m")) got = r->get("m", m);
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error().text(), c.want);
    // The path travels as a detail too, so callers need not parse the text.
    const auto* at = as<ReadFault>(got.error());
    ASSERT_NE(at, nullptr) << c.doc;
    EXPECT_EQ(std::string(c.want).substr(0, at->path.size() + 2), at->path + ": ");
  }
}

TEST(JsonReader, LastWinsBindsMembersInDocumentOrder) {
  struct Case {
    const char* doc;
    std::string want;  // "" when the field stays empty
  };
  const Case cases[] = {
      {R"({"name":"exact","Name":"later"})", "later"},  // the later member wins, exact or not
      {R"({"NAME":"first","name":"exact"})", "exact"},
      {R"({"name":"set","Name":null})", ""},            // a later null empties the field
      {R"({"Name":null,"name":"set"})", "set"},
      {R"({"other":"x"})", ""},                         // unknown members are ignored
  };
  for (const auto& c : cases) {
    Value v = must_parse(c.doc);
    auto r = ObjectReader::open(v, "", Mode::LastWins);
    ASSERT_TRUE(r.has_value());
    std::string name;
    ASSERT_TRUE(r->get("name", name)) << c.doc;
    EXPECT_EQ(name, c.want) << c.doc;
    EXPECT_TRUE(r->finish().has_value()) << c.doc;
  }
}

TEST(JsonReader, IntegersRefuseFractionsAndRange) {
  struct Case {
    const char* num;
    bool ok64;
    bool ok32;
  };
  const Case cases[] = {
      {"0", true, true},
      {"-0", true, true},
      {"2147483647", true, true},
      {"2147483648", true, false},
      {"-2147483649", true, false},
      {"9223372036854775807", true, false},
      {"-9223372036854775808", true, false},
      {"9223372036854775808", false, false},
      {"-9223372036854775809", false, false},
      {"1.5", false, false},
      {"1.0", false, false},
      {"1e2", false, false},
      {"100000000000000000000000", false, false},
  };
  for (const auto& c : cases) {
    Value v = must_parse(std::string("{\"n\":") + c.num + "}");
    auto r = ObjectReader::open(v);
    std::int64_t i64 = 0;
    int i32 = 0;
    EXPECT_EQ(r->get("n", i64).has_value(), c.ok64) << c.num;
    EXPECT_EQ(r->get("n", i32).has_value(), c.ok32) << c.num;
  }
  Value v = must_parse(R"({"n":1.5,"u":-1,"d":7})");
  auto r = ObjectReader::open(v);
  std::int64_t i = 0;
  EXPECT_EQ(r->get("n", i).error().text(), "n: expected integer, got 1.5");
  std::uint64_t u = 0;
  EXPECT_EQ(r->get("u", u).error().text(), "u: integer -1 out of range");
  double d = 0;
  ASSERT_TRUE(r->get("d", d));
  EXPECT_EQ(d, 7.0);
}

TEST(JsonReader, ListsReplaceMapsMergeNullElementsEmpty) {
  Value v = must_parse(R"({"l":["a",null,"c"],"m":{"x":"1","y":null}})");
  auto r = ObjectReader::open(v);
  std::vector<std::string> l{"old"};
  ASSERT_TRUE(r->get("l", l));
  EXPECT_EQ(l, (std::vector<std::string>{"a", "", "c"}));
  std::map<std::string, std::string> m{{"keep", "k"}, {"x", "0"}};
  ASSERT_TRUE(r->get("m", m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"keep", "k"}, {"x", "1"}, {"y", ""}}));
}

// ---- raw scanner ----

TEST(JsonScan, MembersKeepSourceBytes) {
  std::string text = " {\"a\" : { \"x\" : [1, 2.50] } ,\"b\\u00e9\":\"s}\\\"]\", \"n\":null,\"a\":-1e3 } \n";
  auto m = scan_members(text);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].name, "a");
  EXPECT_EQ((*m)[0].raw, "{ \"x\" : [1, 2.50] }");
  EXPECT_EQ((*m)[1].name, "bé");
  EXPECT_EQ((*m)[1].raw, "\"s}\\\"]\"");
  EXPECT_EQ((*m)[2].raw, "null");
  EXPECT_EQ((*m)[3].name, "a");
  EXPECT_EQ((*m)[3].raw, "-1e3");
  ASSERT_TRUE(scan_members("{}")->empty());

  auto e = scan_elements("[ {\"k\":[]} ,\"x\", true,3 ]");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (std::vector<std::string_view>{"{\"k\":[]}", "\"x\"", "true", "3"}));
  ASSERT_TRUE(scan_elements(" [ ] ")->empty());
}

TEST(JsonScan, RefusesInvalidAndTrailing) {
  for (std::string_view bad :
       {"", "[]", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":1} x", "{\"a\":1}{}", "{\"a\":tru}",
        "{\"a\":[1,]}", "{\"a\":{\"b\":1]}", "{a:1}", "{\"a\":1 \"b\":2}", "{\"a\":01}", "{\"a\":\"x}"}) {
    EXPECT_FALSE(scan_members(bad).has_value()) << bad;
  }
  for (std::string_view bad : {"{}", "[1 2]", "[1,,2]", "[1]]", "[\"a\":1]", "[1,"}) {
    EXPECT_FALSE(scan_elements(bad).has_value()) << bad;
  }
}

// Members found in the text pick what the reader picks on the parsed object,
// without building it.
TEST(JsonScan, FindMembersPicksAsTheReaderDoes) {
  static constexpr std::string_view kNames[] = {"a", "b", "c"};
  for (std::string_view text : {
           R"({"a":1,"b":[2],"c":{"x":3}})",
           R"({"A":1,"a":2,"B":3})",          // exact first
           R"({"A":1,"b":2,"a":null,"B":4})",  // null absent; the last folded one
           R"({"a":1,"a":2})",                 // a repeated name keeps its last value
           R"({"A":1,"b":5,"A":2,"a":null})",
           R"({"x":[[[[1]]]],"c":"A"})",
           R"(null)",
           R"({})",
       }) {
    SCOPED_TRACE(text);
    auto found = json::find_members(text, kNames, "p", json::kDefaultMaxBytes);
    ASSERT_TRUE(found) << found.error().text();
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    auto reader = json::ObjectReader::open(*doc);
    ASSERT_TRUE(reader);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      const json::Value* want = reader->find(kNames[i]);
      ASSERT_EQ(want != nullptr, (*found)[i].has_value()) << kNames[i];
      if (want) {
        EXPECT_EQ(*json::parse(*(*found)[i]), *want) << kNames[i];
      }
    }
  }
  auto array = json::find_members("[1]", kNames, "usage", json::kDefaultMaxBytes);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().text(), "usage: expected object");
  EXPECT_FALSE(json::find_members(R"({"a":1,})", kNames, "", json::kDefaultMaxBytes));
  EXPECT_FALSE(json::find_members(R"({"a":1} 2)", kNames, "", json::kDefaultMaxBytes));
  EXPECT_FALSE(json::find_members(R"({"a":1})", kNames, "", 3));

  // Spellings are few in any real answer; past the bound the object is refused.
  std::string many = "{";
  for (int i = 0; i < 17; ++i) {
    std::string name = "aaaaa";
    for (int bit = 0; bit < 5; ++bit) {
      if (i & (1 << bit)) name[bit] = 'A';
    }
    many += (i ? ",\"" : "\"") + name + "\":1";
  }
  many += "}";
  static constexpr std::string_view kLong[] = {"aaaaa"};
  auto refused = json::find_members(many, kLong, "", json::kDefaultMaxBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "member aaaaa is given in more than 16 spellings");

  std::vector<std::string> elements;
  ASSERT_TRUE(json::for_each_element(
      R"([1, {"a":[2]} ,"x"])",
      [&](std::string_view e) -> Status {
        elements.emplace_back(e);
        return {};
      },
      json::kDefaultMaxBytes));
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"({"a":[2]})", R"("x")"}));
  auto stopped = json::for_each_element(
      "[1,2,3]", [](std::string_view e) -> Status { return e == "2" ? failf("stop") : Status{}; },
      json::kDefaultMaxBytes);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "stop");
}

TEST(Json, ParseFirstReadsOneValueAndIgnoresTheRest) {
  struct Case {
    const char* in;
    const char* want;  // dump of the value, "" for an error
  };
  const Case cases[] = {
      {R"( {"a":1} {"a":2})", R"({"a":1})"},
      {R"([1,"]"] trailing)", R"([1,"]"])"},
      {R"("x\"y" more)", R"("x\"y")"},
      {"42 43", "42"},
      {R"({"a":)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_first(c.in);
    if (*c.want == 0) {
      EXPECT_FALSE(v) << c.in;
    } else {
      ASSERT_TRUE(v) << c.in << ": " << v.error().text();
      EXPECT_EQ(v->dump(), c.want);
    }
  }
}

TEST(Json, MapsOfIntegers) {
  auto v = parse(R"({"k":{"a":1,"b":null},"bad":{"a":1.5}})");
  ASSERT_TRUE(v);
  auto r = ObjectReader::open(*v);
  ASSERT_TRUE(r);
  std::map<std::string, std::int64_t> m{{"keep", 7}};
  ASSERT_TRUE(r->get("k", m));
  EXPECT_EQ(m, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 0}, {"keep", 7}}));
  std::map<std::string, std::int64_t> bad;
  auto st = r->get("bad", bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("bad.a"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace brelvox::json
