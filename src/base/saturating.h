#pragma once
// Sums of counts that come from outside, such as the token usage a model
// provider reports: a sum past the 64-bit range stays at its end instead of
// wrapping around (signed overflow is undefined behaviour besides).

#include <cstdint>
#include <limits>

namespace brelvox {

constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace brelvox
