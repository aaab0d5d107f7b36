#pragma once
// The ".env" file of the current directory at start-up. It comes with
// whatever repository the player happens to stand in, so it may fill in
// settings but never choose where a secret or a program comes from: the
// sign-in server, the configuration directory, the release key, the proxies,
// or a provider's address for a key it does not set itself.

#include <string>
#include <string_view>

#include "base/dotenv.h"

namespace brelvox::cmd {

// Whether the file may not set `name` (given all of its assignments).
bool dotenvRefuses(std::string_view name, const dotenv::Entries& file);

// The one line for standard error that names what was taken and what was
// ignored; empty when the file set nothing and ignored nothing.
std::string dotenvNotice(const dotenv::Loaded& loaded);

// Loads `path` under these rules and writes the notice (with a newline) to
// standard error. A missing or invalid file changes nothing and says nothing.
void loadDotenvFile(const std::string& path);

}  // namespace brelvox::cmd
