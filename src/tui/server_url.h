#pragma once
// The master server address as the player types it on the sign-in form.

#include <string>
#include <string_view>

namespace brelvox::tui {

// Surrounding white space removed; an address without a scheme gets
// "https://" (a password must not travel in clear by default); "http://" and
// "https://" are recognised in any letter case and written in lower case;
// every trailing "/" removed. Empty input gives empty text.
std::string normalizeServerURL(std::string_view typed);

// Whether the address sends the password in clear to another machine: an
// "http://" address whose host is not loopback (localhost, 127.0.0.0/8, ::1).
bool insecureServerURL(std::string_view url);

// The warning shown under the sign-in form for such an address.
inline constexpr std::string_view kInsecureServerWarning =
    "Warning: http:// sends your password unencrypted; use https:// unless the server runs on this machine.";

}  // namespace brelvox::tui
