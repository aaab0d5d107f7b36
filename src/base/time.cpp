#include "base/time.h"

#include <time.h>

#include <limits>

#include <fmt/format.h>

#include "base/quote.h"

namespace brelvox {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  std::int64_t y;
  int m;
  int d;
};

constexpr Ymd civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1, 1, 1) * 86400 == Time::kYearOneUnix);

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::int32_t local_offset_at(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// digits: -1 = trimmed fraction, 0 = none, 3 = milliseconds.
std::string format(const Time& t, int digits) {
  const Time::Civil c = t.civil();
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04d}", c.year);
  } else {
    out = fmt::format("{}", c.year);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (digits == 3) {
    out += fmt::format(".{:03d}", c.nanos / 1'000'000);
  } else if (digits < 0 && c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.utc_offset == 0) {
    out += 'Z';
  } else {
    std::int32_t off = t.utc_offset;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

Time Time::now() { return from_system(std::chrono::system_clock::now()); }

Time Time::now_local() { return now().local(); }

Time Time::from_system(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return from_unix(0, ns);
}

Time Time::from_unix(std::int64_t seconds, std::int64_t nanos) {
  Time t;
  t.unix_seconds = seconds + floor_div(nanos, kNanosPerSecond);
  t.nanos = static_cast<std::int32_t>(nanos - floor_div(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.utc_offset = 0;
  return t;
}

Time Time::from_unix_millis(std::int64_t millis) {
  return from_unix(floor_div(millis, 1000), (millis - floor_div(millis, 1000) * 1000) * 1'000'000);
}

std::chrono::system_clock::time_point Time::to_system() const {
  using Dur = std::chrono::system_clock::duration;
  using Tp = std::chrono::system_clock::time_point;
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::max()).count() - 1;
  constexpr auto kMinSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Dur::min()).count() + 1;
  if (unix_seconds > kMaxSeconds) return Tp::max();
  if (unix_seconds < kMinSeconds) return Tp::min();
  return Tp(std::chrono::duration_cast<Dur>(std::chrono::seconds(unix_seconds) +
                                            std::chrono::nanoseconds(nanos)));
}

std::int64_t Time::unix_millis() const { return unix_seconds * 1000 + nanos / 1'000'000; }

Time Time::local() const { return in_offset(local_offset_at(unix_seconds)); }

Time Time::in_offset(std::int32_t offset_seconds) const {
  Time t = *this;
  t.utc_offset = offset_seconds;
  return t;
}

Time Time::add(std::chrono::nanoseconds d) const {
  const std::int64_t n = d.count();
  Time t = *this;
  const std::int64_t secs = floor_div(n, kNanosPerSecond);
  std::int64_t ns = nanos + (n - secs * kNanosPerSecond);
  t.unix_seconds += secs;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    t.unix_seconds += 1;
  }
  t.nanos = static_cast<std::int32_t>(ns);
  return t;
}

std::chrono::nanoseconds Time::since(const Time& earlier) const {
  using Lim = std::numeric_limits<std::int64_t>;
  const std::int64_t ds = unix_seconds - earlier.unix_seconds;
  const std::int64_t dn = std::int64_t(nanos) - earlier.nanos;
  // Saturate where the difference does not fit in 64-bit nanoseconds.
  if (ds > Lim::max() / kNanosPerSecond - 1) return std::chrono::nanoseconds(Lim::max());
  if (ds < Lim::min() / kNanosPerSecond + 1) return std::chrono::nanoseconds(Lim::min());
  return std::chrono::nanoseconds(ds * kNanosPerSecond + dn);
}

int Time::compare(const Time& o) const {
  if (unix_seconds != o.unix_seconds) return unix_seconds < o.unix_seconds ? -1 : 1;
  if (nanos != o.nanos) return nanos < o.nanos ? -1 : 1;
  return 0;
}

Time::Civil Time::civil() const {
  const std::int64_t wall = unix_seconds + utc_offset;
  const std::int64_t days = floor_div(wall, 86400);
  const std::int64_t secs = wall - days * 86400;
  const Ymd ymd = civil_from_days(days);
  return Civil{ymd.y, ymd.m, ymd.d, int(secs / 3600), int((secs / 60) % 60), int(secs % 60), nanos};
}

Time Time::from_civil(const Civil& c, std::int32_t offset_seconds) {
  const std::int64_t days = days_from_civil(c.year, c.month, c.day);
  Time t = from_unix(days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_seconds, c.nanos);
  t.utc_offset = offset_seconds;
  return t;
}

std::string format_rfc3339(const Time& t) { return format(t, 0); }
std::string format_rfc3339_nano(const Time& t) { return format(t, -1); }
std::string format_rfc3339_millis(const Time& t) { return format(t, 3); }

Result<Time> parse_rfc3339(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return failf("parsing time {} as RFC 3339: {}", quote(text), why);
  };
  std::size_t pos = 0;
  auto digits = [&](std::size_t n, int& out) -> bool {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char ch = text[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    pos += n;
    out = v;
    return true;
  };
  auto lit = [&](char a, char b = 0) -> bool {
    if (pos >= text.size()) return false;
    if (text[pos] != a && (b == 0 || text[pos] != b)) return false;
    ++pos;
    return true;
  };

  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) ||
      !lit('T', 't') || !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') ||
      !digits(2, second)) {
    return bad("bad layout");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > days_in_month(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  std::int32_t ns = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ns += static_cast<std::int32_t>((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("bad fraction");
  }

  std::int32_t offset = 0;
  if (lit('Z', 'z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return bad("bad time zone offset");
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad("missing time zone");
  }
  if (pos != text.size()) return bad("extra text after time");
  return Time::from_civil(Time::Civil{year, month, day, hour, minute, second, ns}, offset);
}

}  // namespace brelvox
