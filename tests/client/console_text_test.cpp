#include "client/console_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "ui/color.h"

namespace brelvox::client {
namespace {

TEST(StripANSI, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[31mred", "red"},
      {"\x1b[1;38;5;39mbold\x1b[0m text", "bold text"},
      {"ends in escape\x1b", "ends in escape"},
      {"\x1b]0;window title\x07" "after", "indow title\x07" "after"},  // up to the first letter only
      {"\x1b[12", ""},                                          // no letter: the rest goes
      {"plain\ttext\n", "plain\ttext\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << c.in;
}

TEST(TerminalSafeText, Table) {
  struct Case {
    std::string in;
    bool multi_line;
    std::string want;
  };
  const Case cases[] = {
      {"a\r\nb\tc", false, "a  b c"},
      {"a\r\nb\tc", true, "a\nb\tc"},
      {"zero\u200Bwidth", false, "zerowidth"},
      {"evil\u202Etxt.exe", false, "eviltxt.exe"},     // right-to-left override
      {"bom\uFEFF soft\u00ADhyphen", false, "bom softhyphen"},  // other format characters
      {"café 🎉 日本", false, "café 🎉 日本"},
      {"bad\xff\xfe utf8\xe2\x82", false, "bad utf8"},
      {"bell\x07 del\x7f nul", false, "bell del nul"},
      {std::string("nul\0byte", 8), false, "nulbyte"},
      {"c1\u0085\u009b31m", false, "c131m"},  // C1 controls go, their text stays
      {"\x1b[2J\x1b[Hcleared", true, "cleared"},
      {"\x1b]8;;http://x\x1b\\link", false, "ttp://xink"},  // each ESC ends at the first letter
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafeText(c.in, c.multi_line), c.want) << c.in;
}

TEST(TerminalSafeBounded, Cuts) {
  struct Case {
    std::string in;
    std::int64_t max;
    std::string want;
  };
  const Case cases[] = {
      {"héllo", 2, "h"},  // é takes bytes 2 and 3: the cut moves back
      {"héllo", 3, "hé"},
      {"héllo", 0, ""},
      {"héllo", -1, ""},
      {"héllo", 6, "héllo"},
      {"héllo", 100, "héllo"},
      {"🎉🎉", 7, "🎉"},
      {"a\x1b[31mbcdef", 3, "abc"},  // filtered before cutting
      {"a\nb", 10, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafeBounded(c.in, c.max, false), c.want) << c.in << " " << c.max;
  EXPECT_EQ(terminalSafeBounded("a\r\nb", 10, true), "a\nb");
}

std::string bar(int filled) {
  std::string s;
  for (int i = 0; i < 10; ++i) s += i < filled ? "█" : "░";
  return s;
}

TEST(ScoreBar, CellsAndColours) {
  struct Case {
    double score;
    int filled;
    std::string colour;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {79.9, 8, "214"}, {80, 8, "42"},     {85, 9, "42"},    {150, 10, "42"},   {-5, 0, "203"},
      {60, 6, "214"},   {59.99, 6, "203"}, {95, 10, "42"},   {94.9, 9, "42"},   {0, 0, "203"},
      {std::nan(""), 0, "203"}, {inf, 0, "203"}, {-inf, 0, "203"},
  };
  for (const auto& c : cases) {
    {
      ui::DefaultProfileOverride plain(ui::ColorProfile::none());
      EXPECT_EQ(scoreBar(c.score), bar(c.filled)) << c.score;
    }
    ui::DefaultProfileOverride colour(ui::ColorProfile::ansi256());
    EXPECT_EQ(scoreBar(c.score), "\x1b[38;5;" + c.colour + "m" + bar(c.filled) + "\x1b[0m") << c.score;
  }
}

TEST(Writers, PlainText) {
  ui::DefaultProfileOverride plain(ui::ColorProfile::none());
  std::string out;
  uiHeader(out, "Agent check");
  uiField(out, "Status", "ok");
  uiSection(out, "Scores");
  std::string rule;
  for (int i = 0; i < 56; ++i) rule += "─";
  EXPECT_EQ(out, "\n◆ Agent check\n" + rule + "\n" + "  Status         ok\n" + "\n  Scores\n");
}

TEST(Writers, ALongLabelStaysOnItsLine) {
  ui::DefaultProfileOverride plain(ui::ColorProfile::none());
  std::string out;
  uiField(out, "Scenario phases", "5");
  uiField(out, "A label of many words here", "x");
  uiField(out, "Exactly14Cells", "y");
  EXPECT_EQ(out, "  Scenario phases 5\n  A label of many words here x\n  Exactly14Cells y\n");
}

TEST(Writers, StyledOnAColourTerminal) {
  ui::DefaultProfileOverride colour(ui::ColorProfile::ansi256());
  std::string out;
  uiField(out, "Score", "91.5");
  // The label's padding stays outside its colour.
  EXPECT_EQ(out, "  \x1b[38;5;245mScore\x1b[0m          \x1b[38;5;252m91.5\x1b[0m\n");
  out.clear();
  uiSection(out, "Review");
  EXPECT_EQ(out, "\n  \x1b[1;38;5;39mReview\x1b[0m\n");
  EXPECT_EQ(styleVerdictFail.render("FAIL"),
            "\x1b[48;5;203m \x1b[0m\x1b[1;30;48;5;203mFAIL\x1b[0m\x1b[48;5;203m \x1b[0m");
  EXPECT_EQ(styleStage.render("proxy"), "\x1b[38;5;245mproxy\x1b[0m      ");
}

TEST(Writers, FileFormMatchesStringForm) {
  ui::DefaultProfileOverride plain(ui::ColorProfile::none());
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  uiHeader(f, "T");
  uiField(f, "L", "V");
  uiSection(f, "S");
  std::string want;
  uiHeader(want, "T");
  uiField(want, "L", "V");
  uiSection(want, "S");
  std::rewind(f);
  std::string got(want.size() + 16, '\0');
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace brelvox::client
