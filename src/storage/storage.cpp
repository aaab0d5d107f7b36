#include "storage/storage.h"

#include <re2/re2.h>

namespace brelvox::storage {

bool validObservationEventIdentifier(std::string_view id) {
  static const RE2 pattern{std::string(kObservationEventIdentifierPattern)};
  return RE2::FullMatch(id, pattern);
}

const std::map<std::string, bool, std::less<>>& leaderboardGroupFields() {
  static const std::map<std::string, bool, std::less<>> fields{
      {"", true}, {"client", true}, {"model", true}, {"effort", true}, {"task_version", true}, {"task_checksum", true},
  };
  return fields;
}

logging::Logger storageLog() { return logging::For("storage"); }
logging::Logger postgresLog() { return logging::For("storage.postgres"); }
logging::Logger sqliteLog() { return logging::For("storage.sqlite"); }

}  // namespace brelvox::storage
