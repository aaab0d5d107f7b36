#pragma once
// Writing text to the system clipboard through the platform's copy program:
// pbcopy on macOS; elsewhere wl-copy under Wayland, then xclip and xsel under
// X11. The program runs without a shell, from an absolute directory of PATH,
// with the text on its standard input and its output discarded, and is given
// two seconds; the first one that succeeds wins.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox::ui {

inline const Sentinel kNoClipboard{"no clipboard program available (install wl-clipboard, xclip or xsel)"};

// What decides the copy program.
struct ClipboardEnv {
  std::string path;             // PATH
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string display;          // DISPLAY

  static ClipboardEnv current();
};

Status write_clipboard(std::string_view text);
Status write_clipboard(std::string_view text, const ClipboardEnv& env,
                       std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace brelvox::ui
