#include "judge/review_text.h"

#include <algorithm>

#include "reviewcontract/review_limits.h"

namespace brelvox::judge {

bool isSafeV2ReviewID(std::string_view id) {
  if (id.empty() || static_cast<std::int64_t>(id.size()) > reviewcontract::MaxReviewIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

std::int64_t v2ReviewTextLineCount(std::string_view text) {
  if (text.empty()) return 0;
  const auto lf = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? lf : lf + 1;
}

}  // namespace brelvox::judge
