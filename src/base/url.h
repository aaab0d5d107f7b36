#pragma once
// URLs the way Go's net/url reads and writes them, for the http, https, ws
// and wss URLs the program deals in, plus the escaping and query helpers and
// the origin rules that decide where a login token may go.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelvox {

struct Url {
  std::string scheme;                   // lower-cased
  std::string opaque;                   // "mailto:x" style URLs only (no "//")
  std::optional<std::string> username;  // decoded; present when the URL had "@" in its authority
  std::optional<std::string> password;  // decoded; present when the user info had ":"
  std::string host;                     // "host" or "host:port", "[::1]:8080" for IPv6
  std::string path;                     // decoded
  std::string raw_path;                 // the path as written, when it differs from path's default escaping
  bool force_query = false;             // a "?" with nothing after it
  std::string raw_query;                // without the "?"
  std::string fragment;                 // decoded, without the "#"
  std::string raw_fragment;             // as written, when it differs from fragment's default escaping

  // Host without the port and without IPv6 brackets.
  std::string hostname() const;
  // The port text after the host ("" when none).
  std::string port() const;
  // The path as it goes on the wire: raw_path when it is a valid encoding of
  // path, else path escaped.
  std::string escaped_path() const;
  std::string escaped_fragment() const;
  // Escaped path (or "/") plus "?" and the query: the target of a request.
  std::string request_uri() const;
  // The URL as text (Go's URL.String).
  std::string to_string() const;
};

// Parses an absolute or relative URL. Errors read like Go's:
// `parse "http://a b": invalid character " " in host name`.
Result<Url> parse_url(std::string_view text);

// The error text of every refusal by parse_http_origin.
inline constexpr std::string_view kOriginError = "server URL must be a credential-free HTTP(S) origin";

// A server origin as typed: white space around it removed; scheme http or
// https in any letter case; a host (a port may follow); no user info, query
// or fragment; path "" or "/". Returns the URL without its path
// (scheme lower-cased), or kOriginError.
Result<Url> parse_http_origin_url(std::string_view text);
// The same, as text: "scheme://host[:port]".
Result<std::string> parse_http_origin(std::string_view text);

// Whether two URLs name the same origin: same scheme, host (ASCII
// case-insensitive) and port, where ws counts as http and wss as https and
// a missing port is the scheme's default (80, 443). URLs that do not parse
// or have no host are never the same origin.
bool same_origin(std::string_view a, std::string_view b);

// The origin of a URL as the player would read it, "scheme://host[:port]"
// with its own scheme and the host lower-cased; the URL itself, white space
// trimmed, when it does not parse or has no host.
std::string origin_text(std::string_view url);

// "localhost" (any letter case), an IPv4 address in 127.0.0.0/8 or ::1: the
// hosts that plain http may carry a secret to. Brackets are not stripped.
bool is_loopback_host(std::string_view host);

// Go's url.PathEscape: one path segment; letters, digits and - _ . ~ $ & + :
// = @ stay, every other byte becomes %XX (upper-case hex), "/" included.
std::string path_escape(std::string_view segment);
// Go's url.PathUnescape.
Result<std::string> path_unescape(std::string_view s);
// Go's url.QueryEscape: letters, digits and - _ . ~ stay, blank becomes "+",
// every other byte %XX.
std::string query_escape(std::string_view s);
// Go's url.QueryUnescape ("+" is a blank).
Result<std::string> query_unescape(std::string_view s);

// Query values: keys sorted, values of one key in insertion order.
using QueryValues = std::multimap<std::string, std::string>;

// Go's url.Values.Encode: "k=v&k=w&l=x", sorted by key, stable within a key.
std::string query_encode(const QueryValues& values);
std::string query_encode(const std::vector<std::pair<std::string, std::string>>& values);
std::string query_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Go's url.ParseQuery, but failing as a whole on the first bad pair
// (a bad escape, or a ";" in a key).
Result<QueryValues> parse_query(std::string_view raw);
// The pairs that parse; the others (bad escapes, semicolons) are dropped.
QueryValues parse_query_lenient(std::string_view raw);

}  // namespace brelvox
