#pragma once
// ".env" files: NAME=value lines loaded into the process environment.
//
// The syntax is a subset of the usual one:
//   # a comment line; blank lines are skipped
//   NAME=value              value trimmed; " #" starts a trailing comment
//   export NAME=value       "export " is ignored
//   NAME='literal $text'    single quotes: taken as written, may span lines
//   NAME="a\nb \"q\""       double quotes: \n \r \t \\ \" \$ escapes, may span lines
//   NAME=                   an empty value
// Names are letters, digits, "_" and "." and do not start with a digit.
// Values are never expanded: "$OTHER" stays as written. Anything else (a line
// without "=", an unterminated quote, text after a closing quote) makes the
// whole file invalid, and nothing of it is loaded.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelvox::dotenv {

// Largest file read; a bigger one is refused.
inline constexpr std::size_t kMaxFileBytes = 1u << 20;

// The assignments of the text, in order (a name may repeat; the last wins
// when loaded).
Result<std::vector<std::pair<std::string, std::string>>> parse(std::string_view text);

using Entries = std::vector<std::pair<std::string, std::string>>;

// What a load did with the file's names, each once, in file order.
struct Loaded {
  std::vector<std::string> taken{};    // set in the environment
  std::vector<std::string> ignored{};  // refused by the caller's rule
};

// Whether a name of the file must not be loaded; it sees all of the file's
// assignments, so a rule may depend on what else the file sets.
using RefuseFunc = std::function<bool(std::string_view name, const Entries& file)>;

// Reads the file (a regular file, possibly through a symbolic link, of at most
// kMaxFileBytes) and sets each variable that the environment does not hold yet
// and that `refuse` (when given) does not refuse; variables already set, even
// to an empty value, keep their values and are neither taken nor ignored.
Result<Loaded> load(const std::string& path, const RefuseFunc& refuse);
Status load(const std::string& path);

}  // namespace brelvox::dotenv
