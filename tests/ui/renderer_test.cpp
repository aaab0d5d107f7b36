#include "ui/renderer.h"

#include <gtest/gtest.h>

#include "ui/vterm_screen.h"

namespace brelvox::ui {
namespace {

// Whatever sequence of frames is drawn, the screen shows the last one: cut to
// the width, its last lines when taller than the terminal.
TEST(Renderer, ScreenAlwaysShowsTheLastFrame) {
  const std::vector<std::vector<std::string>> sequences = {
      {"one\ntwo\nthree\n", "one\nTWO\nthree\n", "one\n", "a\nb\nc\nd\ne\n", "a\nb\n"},
      {"short", "a much longer line that does not fit in twenty cells\nx", "é€中文字\nline"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", "only"},
      {"\x1b[1mbold\x1b[0m text\nplain", "\x1b[1mbold\x1b[0m text\nchanged"},
      {"exactly twenty cells\nnext", "exactly twenty cells\nnext line"},
  };
  for (bool alt : {false, true}) {
    for (const auto& frames : sequences) {
      testing::VtermScreen screen(6, 20);
      if (alt) screen.feed("\x1b[?1049h");
      Renderer::State state;
      for (const auto& f : frames) screen.feed(Renderer::diff(state, f, TerminalSize{20, 6}, alt));
      // The expected screen: the last frame drawn on a fresh terminal.
      testing::VtermScreen want(6, 20);
      Renderer::State fresh;
      want.feed(Renderer::diff(fresh, frames.back(), TerminalSize{20, 6}, alt));
      EXPECT_EQ(screen.text(), want.text()) << "alt=" << alt << " last=" << frames.back();
    }
  }
}

TEST(Renderer, CutsLinesAndKeepsTheBottomOfTallFrames) {
  testing::VtermScreen screen(3, 10);
  Renderer::State state;
  screen.feed(Renderer::diff(state, "0123456789abc\nl2\nl3\nl4", TerminalSize{10, 3}, true));
  EXPECT_EQ(screen.text(), "l2\nl3\nl4");
  screen.feed(Renderer::diff(state, "0123456789abc\n中文字符串测试", TerminalSize{10, 3}, true));
  EXPECT_EQ(screen.text(), "0123456789\n中文字符串");
  // An unchanged frame writes nothing.
  EXPECT_EQ(Renderer::diff(state, "0123456789abc\n中文字符串测试", TerminalSize{10, 3}, true), "");
}

}  // namespace
}  // namespace brelvox::ui
