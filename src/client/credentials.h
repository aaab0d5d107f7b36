#pragma once
// Sign-in to the master server and the stored login, one credentials file per
// profile.
//
// The file lives in BRELVOX_CONFIG_DIR when set, else in ~/.brelvox; its name
// is "credentials", "-<profile>" when a profile is active, and ".json". It is
// for the user alone: mode 0600 in a 0700 directory, replaced through a
// temporary file, and never written through (or read from) a symlink or a
// file that another user owns.
//
// A stored token belongs to the origin (scheme, host, port) that issued it:
// use TokenAllowedFor before sending it anywhere.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace brelvox::client {

// Longest sign-in wait: the server has this long to answer.
inline constexpr std::chrono::seconds kLoginTimeout{60};

struct Credentials {
  std::string server_url{};  // the server base URL used to sign in, as given
  std::string token{};
  Time expires_at{};
  std::string username{};
  std::string last_master_url{};  // omitted when empty

  // A token that has not expired by the local clock.
  bool Valid() const;
  bool operator==(const Credentials&) const = default;
};

// Signs in with POST <base>/api/auth/login. Refusals are worded from the
// server's "error" text (made safe for a terminal), the Retry-After header on
// 429, or the status. An answer without a token is an error.
Result<Credentials> Login(std::string_view server_base_url, std::string_view username, std::string_view password,
                          const Context& ctx = Context::background());

// Whether a token issued by creds.server_url may go to `url` (http/https,
// ws/wss): same scheme family, host and port.
bool TokenAllowedFor(const Credentials& creds, std::string_view url);

// BRELVOX_PROFILE when it matches ^[A-Za-z0-9._-]+$, else "".
std::string Profile();
// Sets (or, for "", removes) BRELVOX_PROFILE for this process and its
// children; an invalid name changes nothing.
void SetProfile(std::string_view name);
bool ValidProfileName(std::string_view name);

std::string CredentialsPath();
// The stored login of the active profile, valid or not; none when the file is
// missing, unreadable, not a JSON object, or not a regular file of the user.
std::optional<Credentials> LoadCredentials();
Status SaveCredentials(const Credentials& creds);
// Removing a login that was never saved succeeds.
Status ClearCredentials();

// The stored form: two-space indentation, no trailing newline.
std::string EncodeCredentials(const Credentials& creds);

}  // namespace brelvox::client
