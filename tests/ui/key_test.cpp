#include "ui/key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelvox::ui {
namespace {

std::vector<std::string> names(const std::vector<KeyMsg>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.str());
  return out;
}

std::vector<std::string> parse_all(std::string_view bytes) {
  KeyParser p;
  auto keys = p.feed(bytes);
  auto rest = p.flush();
  keys.insert(keys.end(), rest.begin(), rest.end());
  return names(keys);
}

TEST(KeyParser, TerminalBytesBecomeKeyNames) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"q?N", {"q", "?", "N"}},
      {"\r", {"enter"}},
      {"\x03\x0c\x15\x13", {"ctrl+c", "ctrl+l", "ctrl+u", "ctrl+s"}},
      {"\t\x1b[Z", {"tab", "shift+tab"}},
      {"\x7f\x08", {"backspace", "ctrl+h"}},
      {" ", {"space"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA\x1bOB", {"up", "down"}},  // application cursor mode
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", {"home", "end", "home", "end", "home"}},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"pgup", "pgdown", "delete", "insert"}},
      {"\x1b[1;5A\x1b[1;2D\x1b[1;3C", {"ctrl+up", "shift+left", "alt+right"}},
      {"\x1bOP\x1b[15~\x1b[24~", {"f1", "f5", "f12"}},
      {"\x1bx\x1b\x7f\x1b\r", {"alt+x", "alt+backspace", "alt+enter"}},
      {"\x1b", {"esc"}},
      {"\x1b\x1b[A", {"esc", "up"}},
      {"é€😀", {"é", "€", "😀"}},
      {"\x1b[I\x1b[Oa", {"a"}},  // focus reports are dropped
      {"\xff" "a", {"\xEF\xBF\xBD", "a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_all(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  }
}

TEST(KeyParser, LoneEscapeWaitsForMoreBytes) {
  KeyParser p;
  EXPECT_TRUE(p.feed("\x1b").empty());
  EXPECT_TRUE(p.pending());
  // The rest of a sequence arriving in a later read completes it.
  EXPECT_EQ(names(p.feed("[A")), std::vector<std::string>{"up"});
  EXPECT_FALSE(p.pending());
  // Nothing more: the Escape stands alone.
  EXPECT_TRUE(p.feed("\x1b").empty());
  EXPECT_EQ(names(p.flush()), std::vector<std::string>{"esc"});
  // Half a UTF-8 character waits too.
  EXPECT_TRUE(p.feed("\xc3").empty());
  EXPECT_EQ(names(p.feed("\xa9")), std::vector<std::string>{"é"});
}

TEST(KeyParser, BracketedPasteIsOneKeyEvenAcrossReads) {
  KeyParser p;
  EXPECT_TRUE(p.feed("\x1b[200~hello q\r\nwor").empty());
  EXPECT_TRUE(p.feed("ld\x1b[20").empty());
  auto keys = p.feed("1~x");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].paste);
  EXPECT_EQ(keys[0].text, "hello q\r\nworld");
  EXPECT_EQ(keys[0].str(), "[hello q\r\nworld]");
  EXPECT_EQ(keys[1].str(), "x");
}

TEST(KeyNames, RoundTrip) {
  for (std::string n : {"ctrl+c", "enter", "esc", "up", "pgdown", "shift+tab", "alt+x", "backspace", "tab", "home",
                        "end", "delete", "q", "?", "space", "ctrl+up", "f3", "alt+enter", "é", "ctrl+\\"}) {
    EXPECT_EQ(key(n).str(), n);
  }
  EXPECT_EQ(key("space").inserted_text(), " ");
  EXPECT_EQ(key("x").inserted_text(), "x");
  EXPECT_EQ(key("alt+x").inserted_text(), "");
  EXPECT_EQ(key("ctrl+i").str(), "tab");
}

}  // namespace
}  // namespace brelvox::ui
