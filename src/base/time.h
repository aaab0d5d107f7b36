#pragma once
// A point in time with the UTC offset it was written or read with.
//
// Unlike std::chrono::system_clock::time_point (nanoseconds in 64 bits, so
// roughly the years 1678 to 2262), Time covers years 1 to 9999 and beyond, so
// the "unset" time 0001-01-01T00:00:00Z that peers send and expect round-trips.
// A default-constructed Time is that instant (see is_zero()).

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelvox {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kYearOneUnix = -62135596800;

  std::int64_t unix_seconds = kYearOneUnix;  // the instant, in UTC
  std::int32_t nanos = 0;                    // 0 .. 999999999, added to unix_seconds
  std::int32_t utc_offset = 0;               // seconds east of UTC, for display only

  // Now, in UTC.
  static Time now();
  // Now, with the local zone's offset.
  static Time now_local();
  // An instant of the system clock, in UTC.
  static Time from_system(std::chrono::system_clock::time_point tp);
  static Time from_unix(std::int64_t seconds, std::int64_t nanos = 0);
  // Unix milliseconds, in UTC.
  static Time from_unix_millis(std::int64_t millis);

  // Clamped to the range system_clock can hold.
  std::chrono::system_clock::time_point to_system() const;
  std::int64_t unix_millis() const;

  // The zero value: 0001-01-01T00:00:00Z (any offset).
  bool is_zero() const { return unix_seconds == kYearOneUnix && nanos == 0; }

  // The same instant shown with another offset.
  Time utc() const { return in_offset(0); }
  Time local() const;  // the local zone's offset at that instant
  Time in_offset(std::int32_t offset_seconds) const;

  // Instant arithmetic (saturating on overflow of the nanosecond difference).
  Time add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds since(const Time& earlier) const;

  // Compares instants, ignoring the offsets.
  bool before(const Time& o) const { return compare(o) < 0; }
  bool after(const Time& o) const { return compare(o) > 0; }
  bool equal(const Time& o) const { return compare(o) == 0; }
  int compare(const Time& o) const;

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

  // Wall-clock fields in this time's offset.
  struct Civil {
    std::int64_t year;
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..59
    std::int32_t nanos;
  };
  Civil civil() const;
  // The instant whose wall clock at the given offset shows these fields (not
  // validated: callers check ranges).
  static Time from_civil(const Civil& c, std::int32_t offset_seconds = 0);
};

// "2006-01-02T15:04:05Z07:00": seconds, "Z" for offset 0, else ±hh:mm.
std::string format_rfc3339(const Time& t);
// As above with the fraction of a second, trailing zeros dropped (none when 0).
std::string format_rfc3339_nano(const Time& t);
// As above with exactly three fraction digits (log lines).
std::string format_rfc3339_millis(const Time& t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"; the fraction may have any
// number of digits (beyond nine they are dropped). Keeps the offset read.
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace brelvox
