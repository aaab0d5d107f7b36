#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/json_strict_scan.h"

namespace brelvox::json {
namespace {

using Kind = StrictScanFault::Kind;

TEST(JsonStrictScan, AcceptsOneValueWithUniqueNamesPerObject) {
  const char* good[] = {
      R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})",  // each object has its own names
      R"( [1, -0.5e+3, true, false, null, "x\u00e9\n"] )",
      R"({"a":1,"A":2})",              // names differ in case: not a repeat
      R"({"\ud83d\ude00":1,"😀x":2})",  // escaped and plain names
      "0",
      "\"\"",
  };
  for (const char* text : good) EXPECT_TRUE(scan_strict(text).has_value()) << text;
}

TEST(JsonStrictScan, RefusalsCarryTheirKind) {
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {R"({"items":[],"items":[]})", Kind::DuplicateKey, R"(duplicate field "items")"},
      {R"({"a\u0062":1,"ab":2})", Kind::DuplicateKey, R"(duplicate field "ab")"},  // compared unescaped
      {R"({"x":{"k":1,"k":2}})", Kind::DuplicateKey, R"(duplicate field "k")"},
      {R"({} {})", Kind::Trailing, "trailing JSON value"},
      {R"({}x)", Kind::Trailing, "trailing JSON value"},
      {"", Kind::EndOfInput, "unexpected end of JSON input"},
      {"  ", Kind::EndOfInput, "unexpected end of JSON input"},
      {R"({"a":[1,2)", Kind::EndOfInput, "unexpected end of JSON input"},
      {R"({"a":"b)", Kind::EndOfInput, "unexpected end of JSON input"},
      {R"({"a":tru)", Kind::EndOfInput, "unexpected end of JSON input"},
      {R"({"a":-)", Kind::EndOfInput, "unexpected end of JSON input"},
      {R"({1:2})", Kind::Syntax, "invalid character '1' looking for beginning of object key string"},
      {R"([1}])", Kind::Syntax, "invalid character '}' after array element"},
      {R"({"a":1])", Kind::Syntax, "invalid character ']' after object key:value pair"},
      {R"(])", Kind::Syntax, "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", Kind::Syntax, "invalid character '1' after object key"},
      {R"([01])", Kind::Syntax, "invalid character '1' after array element"},
      {R"([1.])", Kind::Syntax, "invalid character ']' after decimal point in numeric literal"},
      {R"([nul])", Kind::Syntax, "invalid character ']' in literal null (expecting 'l')"},
      {"[\"a\tb\"]", Kind::Syntax, "invalid character '\\x09' in string literal"},
      {R"(["\x"])", Kind::Syntax, "invalid character 'x' in string escape code"},
      {R"(["\u12g4"])", Kind::Syntax, "invalid character 'g' in \\u hexadecimal character escape"},
      {R"([,])", Kind::Syntax, "invalid character ',' looking for beginning of value"},
      {R"([1,])", Kind::Syntax, "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", Kind::Syntax, "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    auto st = scan_strict(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().text(), c.message) << c.text;
    const auto* f = as<StrictScanFault>(st.error());
    ASSERT_NE(f, nullptr) << c.text;
    EXPECT_EQ(f->kind, c.kind) << c.text;
  }
}

TEST(JsonStrictScan, DeepNestingIsWalkedWithoutRecursion) {
  const std::size_t depth = 200000;
  std::string text(depth, '[');
  text.append(depth, ']');
  EXPECT_TRUE(scan_strict(text).has_value());
  text.pop_back();
  EXPECT_EQ(as<StrictScanFault>(scan_strict(text).error())->kind, Kind::EndOfInput);
}

// Whatever the scan accepts, the reader parses (cases the scan refuses for a
// repeated name or trailing bytes aside).
TEST(JsonStrictScan, AgreesWithTheParserOnSyntax) {
  const char* texts[] = {
      R"({"a":[1,2,{"b":null}]})", R"([1e5, 1E-5, -0, 0.0])", R"("\ud800")", R"([01])", R"([1.e5])", R"([+1])",
      R"(["\/"])",                R"({"a":1,})",            "[\"\x7f\"]",  R"([.5])", R"([1e])",  R"(nulll)",
  };
  for (const char* t : texts) {
    EXPECT_EQ(scan_strict(t).has_value(), parse(t).has_value()) << t;
  }
}

}  // namespace
}  // namespace brelvox::json
