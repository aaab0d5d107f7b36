#include "ui/clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brelvox::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of fake copy programs that record their arguments and input.
class FakeTools {
 public:
  FakeTools() {
    std::string tmpl = (fs::temp_directory_path() / "clipXXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~FakeTools() { fs::remove_all(dir_); }

  void add(const std::string& name, const std::string& body) {
    auto p = fs::path(dir_) / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // Records into <name>.args and <name>.in, then exits with `code`.
  void add_recorder(const std::string& name, int code = 0) {
    add(name, "echo \"$@\" > \"" + dir_ + "/" + name + ".args\"; cat > \"" + dir_ + "/" + name + ".in\"; exit " +
                  std::to_string(code));
  }
  std::string read(const std::string& file) const {
    std::ifstream in(fs::path(dir_) / file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& file) const { return fs::exists(fs::path(dir_) / file); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(Clipboard, PicksTheProgramForTheDisplayAndFeedsItTheText) {
  FakeTools tools;
  tools.add_recorder("wl-copy");
  tools.add_recorder("xclip");
  const std::string text = "$env:HTTPS_PROXY = 'http://127.0.0.1:1'\n; rm -rf / `x`";
  // X11 only: xclip with the clipboard selection.
  ASSERT_TRUE(write_clipboard(text, ClipboardEnv{tools.dir(), "", ":0"}).has_value());
  EXPECT_EQ(tools.read("xclip.in"), text);
  EXPECT_EQ(tools.read("xclip.args"), "-selection clipboard\n");
  EXPECT_FALSE(tools.exists("wl-copy.in"));
  // Wayland first when there is a Wayland display.
  ASSERT_TRUE(write_clipboard("w", ClipboardEnv{tools.dir(), "wayland-0", ":0"}).has_value());
  EXPECT_EQ(tools.read("wl-copy.in"), "w");
}

TEST(Clipboard, FallsBackAndReportsFailures) {
  FakeTools tools;
  tools.add_recorder("xclip", 1);
  tools.add_recorder("xsel");
  ASSERT_TRUE(write_clipboard("t", ClipboardEnv{tools.dir(), "", ":0"}).has_value());
  EXPECT_EQ(tools.read("xsel.in"), "t");
  EXPECT_EQ(tools.read("xsel.args"), "--clipboard --input\n");

  FakeTools failing;
  failing.add_recorder("xclip", 3);
  auto st = write_clipboard("t", ClipboardEnv{failing.dir(), "", ":0"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "clipboard: xclip exited with status 3");

  FakeTools hanging;
  hanging.add("xclip", "exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  st = write_clipboard("t", ClipboardEnv{hanging.dir(), "", ":0"}, 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "clipboard: xclip did not finish in 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Clipboard, NoProgramIsAnError) {
  FakeTools tools;
  tools.add_recorder("xclip");
  // No display at all, an empty PATH, or only a relative PATH entry.
  for (const auto& env : {ClipboardEnv{tools.dir(), "", ""}, ClipboardEnv{"", "", ":0"},
                          ClipboardEnv{"relative/dir:", "", ":0"}}) {
    auto st = write_clipboard("t", env);
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), kNoClipboard));
  }
  EXPECT_FALSE(tools.exists("xclip.in"));
}

}  // namespace
}  // namespace brelvox::ui
