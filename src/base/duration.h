#pragma once
// Duration text: "1h2m3.5s", "1m30s", "5m0s", "1.5s", "250ms", "0s".

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox {

// Hours, minutes and seconds with a fraction for one second and more
// ("1h0m0s", "1m30s", "1.5s"); below a second the largest fitting unit of
// ms, µs (micro sign) or ns ("250ms", "1.2µs", "7ns"); "0s" for zero.
std::string format_duration(std::chrono::nanoseconds d);

// A signed sequence of decimal numbers, each with an optional fraction and a
// unit: "300ms", "-1.5h", "2h45m", "1m30.5s". Units: ns, us, µs (U+00B5 or
// U+03BC), ms, s, m, h. "0" alone needs no unit. Values that do not fit in
// 64-bit nanoseconds are refused.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

}  // namespace brelvox
