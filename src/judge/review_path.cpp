#include "judge/review_path.h"

#include <algorithm>

#include "base/text.h"
#include "reviewcontract/review_limits.h"
#include "safepath/safe_path.h"

namespace brelvox::judge {

bool hasV2WindowsDrivePrefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  const char c = name[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Result<std::string> canonicalV2ReviewPath(std::string_view name) {
  auto refuse = [] { return failf("invalid review path"); };
  if (name.empty() || static_cast<std::int64_t>(name.size()) > reviewcontract::MaxReviewPathBytes) return refuse();
  if (!valid_utf8(name)) return refuse();
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse();
  }
  if (name[0] == '/' || name[0] == '\\' || hasV2WindowsDrivePrefix(name)) return refuse();
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string cleaned = safepath::Clean(slashed);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) return refuse();
  return cleaned;
}

}  // namespace brelvox::judge
