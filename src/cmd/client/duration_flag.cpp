#include "cmd/client/duration_flag.h"

#include "base/duration.h"
#include "base/quote.h"

namespace brelvox::cmd {

Result<std::chrono::nanoseconds> parseDurationFlag(std::string_view flag, std::string_view text) {
  if (text.empty()) return std::chrono::nanoseconds{0};
  auto d = parse_duration(text);
  if (!d) return failf("invalid argument {} for {} flag: {}", quote(text), quote(flag), d.error().text());
  return *d;
}

}  // namespace brelvox::cmd
