#pragma once
// Keys as the loop delivers them, and the parser that turns terminal input
// bytes into keys.
//
// Every key has a text form that models match against: a printable key is its
// character ("q", "N", "?", "é"), the space bar is "space", and other keys
// have names: "enter", "tab", "shift+tab", "backspace", "delete", "insert",
// "esc", "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "f1".."f12", "ctrl+a".."ctrl+z" (less ctrl+i = "tab" and ctrl+m = "enter"),
// "ctrl+@", "ctrl+\", "ctrl+]", "ctrl+^", "ctrl+_". Modifiers reported by the
// terminal come first as "alt+", "ctrl+", "shift+" ("alt+x", "ctrl+up",
// "alt+backspace"). A bracketed paste is one key holding all of the pasted
// text, with the text form "[" text "]" so that a pasted "q" never matches "q".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelvox::ui {

enum class KeyType : std::uint8_t {
  Runes,  // printable text in `text` (one character, or a whole paste)
  Space,
  Enter,
  Tab,  // with shift: "shift+tab"
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  Ctrl,      // a control character; `text` holds what follows "ctrl+" ("c", "@", "\\")
  Function,  // `text` holds the number ("1".."12")
};

struct KeyMsg {
  KeyType type = KeyType::Runes;
  std::string text;
  bool alt = false;
  bool ctrl = false;   // modifier reported with a named key ("ctrl+up")
  bool shift = false;  // likewise ("shift+tab", "shift+up")
  bool paste = false;  // the whole of a bracketed paste

  // The text form described above.
  std::string str() const;
  // The text a text field inserts for this key: the characters of a rune or a
  // paste, a blank for the space bar; empty for every other key.
  std::string inserted_text() const;

  friend bool operator==(const KeyMsg&, const KeyMsg&) = default;
};

// The key whose text form is `name` ("ctrl+c", "alt+x", "shift+tab", "é");
// a name that is not a known key name counts as typed text. For tests and for
// programs that synthesise input.
KeyMsg key(std::string_view name);
// A bracketed paste of `text`.
KeyMsg paste(std::string_view text);

// Turns terminal input bytes into keys. Incomplete input (a lone Escape that
// may start a sequence, half a UTF-8 character, an unfinished paste) is kept
// until more bytes arrive or the caller decides that they will not (flush).
class KeyParser {
 public:
  // Appends bytes and returns the keys that are complete.
  std::vector<KeyMsg> feed(std::string_view bytes);
  // Whether bytes are held back waiting for more.
  bool pending() const { return !buf_.empty(); }
  // How long to wait for more bytes before flush(): short for an Escape,
  // longer inside a paste.
  std::chrono::milliseconds pending_timeout() const;
  // No more bytes are coming soon: the held bytes become keys as they stand
  // (a lone Escape becomes "esc").
  std::vector<KeyMsg> flush();

 private:
  std::string buf_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace brelvox::ui
