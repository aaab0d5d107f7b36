#pragma once
// How texts are cut to fit a one-line summary. Lengths count characters
// (code points; an invalid UTF-8 byte counts as one).

#include <cstddef>
#include <string>
#include <string_view>

namespace brelvox::eventparser {

// s itself when it has at most max_len characters, else its first max_len
// characters (invalid bytes among them as U+FFFD) followed by "...".
std::string truncate(std::string_view s, std::size_t max_len);

// A file path as its parent directory and base name: ".../src/app.c" for
// "/home/u/proj/src/app.c"; the base name alone when the path has no
// directory or its directory is the root.
std::string shortenPath(std::string_view fp);

}  // namespace brelvox::eventparser
