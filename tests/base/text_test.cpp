#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"
#include "base/text.h"

namespace brelvox {
namespace {

TEST(Quote, KeepsPrintableTextAndEscapesTheRest) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31m\x7f", R"("\x1b[31m\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x8F\xB3", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xE2\x8F\xB3\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},                    // combining mark is printable
      {"\xC2\xA0", R"("\u00a0")"},                        // no-break space is not
      {"\xC2\x85", R"("\u0085")"},                        // C1 control
      {"a\xE2\x80\xA8" "b", R"("a\u2028b")"},             // line separator
      {"\xEF\xBB\xBF", R"("\ufeff")"},                    // format character
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},            // tag character
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},       // emoji kept
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},               // a real U+FFFD is kept
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xC3", R"("\xc3")"},                              // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},              // surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                      // over-long form
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Text, TrimSpaceHandlesAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" a b ", "a b"},
      {"\v\fx\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},            // U+00A0, U+3000
      {"\xE2\x80\x82x\xE2\x80\xA9", "x"},        // U+2002, U+2029
      {"\xC2\x85x\xE2\x80\xAF", "x"},            // U+0085, U+202F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not white space
      {" \xff ", "\xff"},                        // invalid bytes are kept
      {"x\xE6\x97\xA5 ", "x\xE6\x97\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << quote(c.in);
}

TEST(Text, UnicodeLowerCase) {
  // Kelvin sign, E acute, Greek capital sigma; an invalid byte stays as it is.
  EXPECT_EQ(to_lower_unicode("\xE2\x84\xAA.KEY \xC3\x89\xCE\xA3\xFF"), "k.key \xC3\xA9\xCF\x83\xFF");
}

TEST(Text, AsciiCaseHelpers) {
  EXPECT_EQ(to_lower_ascii("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
  EXPECT_TRUE(equal_fold_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equal_fold_ascii("abc", "abcd"));
  EXPECT_FALSE(equal_fold_ascii("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
  EXPECT_TRUE(contains_fold_ascii("Unexpected EOF", "unexpected"));
  EXPECT_TRUE(contains_fold_ascii("xx", ""));
  EXPECT_FALSE(contains_fold_ascii("err", "error"));
  EXPECT_TRUE(contains_fold_ascii("an ERROR here", "error"));
}

TEST(Text, Utf8ValidityAndRepair) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"));
  EXPECT_FALSE(valid_utf8("\xC3"));
  EXPECT_FALSE(valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
  // A run of invalid bytes becomes one replacement; valid text in between stays.
  EXPECT_EQ(to_valid_utf8("a\xff\xfe" "b\xC3", "?"), "a?b?");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80x", "\xEF\xBF\xBD"), "\xEF\xBF\xBDx");
  EXPECT_EQ(to_valid_utf8("ok", ""), "ok");

  std::string out;
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Text, DisplayWidth) {
  struct Case {
    std::string in;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"\xE6\x97\xA5\xE6\x9C\xAC", 4},                        // wide CJK
      {"e\xCC\x81", 1},                                        // combining mark
      {"\xE2\x8F\xB3", 2},                                     // U+23F3 emoji presentation
      {"\xE2\x8F\xB1", 1},                                     // U+23F1 text presentation
      {"\x1b[1;31mred\x1b[0m", 3},                             // CSI
      {"\x1b]0;window title\x07x", 1},                         // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},         // OSC 8 hyperlink ended by ST
      {"\x1b" "7ab\x1b" "8", 2},                               // two-byte sequences
      {"a\tb\n", 2},                                           // controls take no column
      {"a\xff" "b", 3},                                        // invalid byte counts one
      {"\x1b[31", 0},                                          // unterminated CSI
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.in), c.want) << quote(c.in);
}

TEST(Text, TruncateBytes) {
  EXPECT_EQ(truncate_bytes("hello", 5), "hello");
  EXPECT_EQ(truncate_bytes("hello", 10), "hello");
  EXPECT_EQ(truncate_bytes("hello world", 5), "hello...");
  EXPECT_EQ(truncate_bytes("hello", 0), "...");
  EXPECT_EQ(truncate_bytes("", 0), "");
}

TEST(Text, ShellQuote) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/tmp/brelvox-agent-check-Ab12", "/tmp/brelvox-agent-check-Ab12"},
      {"", "''"},
      {"/tmp/tmp dir/x", "'/tmp/tmp dir/x'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brelvox
