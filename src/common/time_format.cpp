/*
 * Turns Unix times into RFC 3339 text and back, and durations into short text. Both date
 * formatters pass whole seconds to civil_from_unix_seconds, which works out the UTC date and clock
 * time; the parser goes the other way through days_from_civil and then takes off the zone offset.
 * The functions share no state, and text the parser cannot read gives an empty optional.
 */
#include "common/time_format.h"

#include <cstdio>
#include <ctime>

namespace common {
namespace {

struct CivilTime {
  int year, month, day, hour, minute, second;
};

CivilTime civil_from_unix_seconds(int64_t secs) {
  // Rounds down, not toward zero, so rem stays within 0 to 86399: for secs -1, days is -1 and rem
  // 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  // Howard Hinnant's days-to-civil algorithm.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here, which puts a leap day at the end of the year; January and
  // February are 10 and 11 and so belong to the next calendar year.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return {static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
          static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60)};
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string rfc3339_millis(int64_t unix_millis) {
  // Rounds down as well, so ms is never negative: -1 gives second -1 and 999 ms.
  int64_t secs = unix_millis >= 0 ? unix_millis / 1000 : -((-unix_millis + 999) / 1000);
  int ms = static_cast<int>(unix_millis - secs * 1000);
  CivilTime t = civil_from_unix_seconds(secs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.year, t.month, t.day, t.hour,
                t.minute, t.second, ms);
  return buf;
}

std::string rfc3339_seconds(int64_t unix_seconds) {
  CivilTime t = civil_from_unix_seconds(unix_seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::optional<int64_t> parse_rfc3339_millis(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) ||
      s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60, a leap second, is accepted and gives the same result as second 0 of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100;
    // Digits past the third add nothing, since scale has reached 0 by then: .1239 gives 100 + 20 +
    // 3 = 123.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      millis += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om))
      return std::nullopt;
    // A positive offset means local time is ahead of UTC, so it is subtracted below: 13:00+02:00
    // has 120 minutes and becomes 11:00 UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = days_from_civil(y, mo, d);
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset_minutes * 60;
  return secs * 1000 + millis;
}

std::string format_duration_nanos(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  struct Unit {
    int64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}};
  for (const Unit& u : units) {
    if (nanos < u.size) continue;
    std::string out = std::to_string(nanos / u.size);
    int64_t frac = nanos % u.size;
    if (frac != 0) {
      std::string digits = std::to_string(frac);
      // Leading zeros lost by to_string are put back before trailing ones go: 1050000 leaves
      // 50000, padded to 050000 and cut to 05, so the text is 1.05ms.
      digits.insert(0, static_cast<size_t>(u.digits) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return std::to_string(nanos) + "ns";
}

}  // namespace common
