#pragma once
// What remains of the event store on the client: its identifier rule, the
// leaderboard's grouping fields, its loggers and the avatar range. Nothing in
// the program reads them yet; they are kept so the rules stay in one place.

#include <map>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace brelvox::storage {

inline constexpr int DefaultAvatarID = 1;
inline constexpr int MaxAvatarID = 8;

// An observation event identifier: a letter or digit, then up to 127 of
// letters, digits and "._:@+-".
inline constexpr std::string_view kObservationEventIdentifierPattern = "^[A-Za-z0-9][A-Za-z0-9._:@+\\-]{0,127}$";
bool validObservationEventIdentifier(std::string_view id);

// The fields a leaderboard may be grouped by (the empty text: no grouping).
const std::map<std::string, bool, std::less<>>& leaderboardGroupFields();

logging::Logger storageLog();   // "storage"
logging::Logger postgresLog();  // "storage.postgres"
logging::Logger sqliteLog();    // "storage.sqlite"

}  // namespace brelvox::storage
