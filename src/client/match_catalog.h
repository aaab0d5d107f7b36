#pragma once
// The matches a signed-in player may join, and the WebSocket URL of a match.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelvox::client {

// One row of the catalog, in the server's order.
struct AvailableMatch {
  std::string id{};
  std::string name{};
  std::string connection_mode{};
  std::string lifecycle{};
  std::int64_t player_count = 0;
  std::int64_t max_players = 0;
  bool is_private = false;  // "private"
  std::string match_mode{};
  bool operator==(const AvailableMatch&) const = default;
};

// Detail of "match catalog failed (HTTP %d)"; 401 means the stored login is
// no longer accepted.
struct MatchCatalogHTTPError {
  int StatusCode = 0;
};

class MatchCatalogClient {
 public:
  std::string ServerURL;  // the origin, without a trailing "/"
  std::string Token;

  // GET <origin>/api/matches?view=available with the bearer token.
  Result<std::vector<AvailableMatch>> ListAvailableMatches(const Context& ctx) const;
};

// The server URL must be a credential-free http(s) origin ("server URL must
// be a credential-free HTTP(S) origin"); the token must not be blank
// ("authentication token is required").
Result<MatchCatalogClient> NewMatchCatalogClient(std::string_view server_url, std::string_view token);

// "wss" for an https origin, else "ws"; the path "/ws/" and the trimmed match
// id as one escaped segment ("match ID is required" when blank).
Result<std::string> BuildMatchWebSocketURL(std::string_view server_url, std::string_view match_id);

}  // namespace brelvox::client
