/*
 * Formats and parses text: Go-style quoted strings and durations, RFC 3339, stored-UTC and log
 * timestamps, and RFC 3339 parsing back to SysTime. decodeRune is the one UTF-8 decoder behind
 * goQuote and toValidUTF8. Formatting a time goes through breakDown, which splits an instant into
 * calendar fields, nanoseconds and zone offset, then through dateTime, putDigits and fracTrim,
 * which write digits by hand. The rest is civil-date arithmetic and small string helpers.
 */
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace zs {

namespace {

// Decodes one UTF-8 sequence; returns its length or 0 when invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { r = c; return 1; }
  // The lead byte gives the length: 0xC2-0xDF two, 0xE0-0xEF three, 0xF0-0xF4 four; 0x80-0xC1
  // never leads, and 0xC0 or 0xC1 would only start overlong forms.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: five for two bytes, four for three, three for four.
  // For C3 A9, r starts at 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9.
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, values past 0x10FFFF and surrogates; overlong
  // two-byte forms were already excluded by the 0xC2 bound.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Appends v in exactly `width` digits, zero-padded (v must fit).
void putDigits(std::string& out, uint64_t v, int width) {
  char b[20];
  // Fills from the right, so putDigits(out, 7, 2) appends "07"; width must be at most 20.
  for (int i = width - 1; i >= 0; i--, v /= 10) b[i] = static_cast<char>('0' + v % 10);
  out.append(b, static_cast<size_t>(width));
}

// fracTrim(500000000, 9) is "5" and fracTrim(0, 9) is "".
std::string fracTrim(uint64_t v, int digits) {
  // v holds `digits` fractional digits; trailing zeros dropped, empty when zero.
  std::string s;
  putDigits(s, v, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    // Each byte that starts no valid sequence is written as \x with two hex digits and skipped
    // alone.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (r < 0x20 || r == 0x7F) out += fmt::format("\\x{:02x}", r);
    else if (r >= 0x80 && r < 0xA0) out += fmt::format("\\u{:04x}", r);
    else out.append(s.substr(i - n, n));
  }
  out += '"';
  return out;
}

std::string durationString(Nanos d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negates via v + 1 so the most negative value does not overflow; u is the magnitude.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  // Below one second a single unit is used: 1500000 ns gives "1.5ms", 999 gives "999ns".
  if (u < 1000000000ULL) {
    const char* unit;
    int digits;
    uint64_t whole, frac;
    if (u < 1000ULL) { unit = "ns"; digits = 0; whole = u; frac = 0; }
    else if (u < 1000000ULL) { unit = "µs"; digits = 3; whole = u / 1000; frac = u % 1000; }
    else { unit = "ms"; digits = 6; whole = u / 1000000; frac = u % 1000000; }
    out = std::to_string(whole);
    if (digits) {
      auto f = fracTrim(frac, digits);
      if (!f.empty()) out += "." + f;
    }
    out += unit;
  } else {
    uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
    // From one second up, hours and minutes appear once nonzero and stay after: 90 s gives
    // "1m30s", 3600 s gives "1h0m0s".
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h) out += std::to_string(h) + "h";
    if (h || m) out += std::to_string(m) + "m";
    out += std::to_string(s);
    auto f = fracTrim(frac, 9);
    if (!f.empty()) out += "." + f;
    out += "s";
  }
  return neg ? "-" + out : out;
}

// Joins with spaces inside brackets: {"a", "b"} gives "[a b]", an empty list "[]".
std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

namespace {

struct Broken {
  std::tm tm{};
  long nanos = 0;
  long offset = 0;
};

Broken breakDown(SysTime t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000LL;
  long frac = static_cast<long>(ns % 1000000000LL);
  // Division truncates toward zero, so a negative remainder is moved up: -1 ns becomes second -1
  // plus 999999999 ns.
  if (frac < 0) { frac += 1000000000L; secs -= 1; }
  std::time_t tt = static_cast<std::time_t>(secs);
  Broken b;
  if (utc) gmtime_r(&tt, &b.tm); else localtime_r(&tt, &b.tm);
  b.nanos = frac;
  // Local time takes the zone's offset from tm_gmtoff; UTC has none.
  b.offset = utc ? 0 : b.tm.tm_gmtoff;
  return b;
}

std::string offsetText(long off, bool colon) {
  std::string out(1, off < 0 ? '-' : '+');
  long a = off < 0 ? -off : off;
  // 19800 s gives "+05:30"; hours are kept to two digits.
  putDigits(out, static_cast<uint64_t>(a / 3600 % 100), 2);
  if (colon) out += ':';
  putDigits(out, static_cast<uint64_t>((a / 60) % 60), 2);
  return out;
}

// Timestamps are formatted on hot paths (every status reply): digits by hand, not a format parse.
std::string dateTime(const std::tm& tm, char sep) {
  std::string out;
  out.reserve(40);
  int year = tm.tm_year + 1900;
  // putDigits takes no sign and assumes the value fits, so years outside 0-9999 go through fmt
  // instead.
  if (year < 0 || year > 9999) {
    out = fmt::format("{:04d}", year);
  } else {
    putDigits(out, static_cast<uint64_t>(year), 4);
  }
  out += '-';
  putDigits(out, static_cast<uint64_t>(tm.tm_mon + 1), 2);
  out += '-';
  putDigits(out, static_cast<uint64_t>(tm.tm_mday), 2);
  out += sep;
  putDigits(out, static_cast<uint64_t>(tm.tm_hour), 2);
  out += ':';
  putDigits(out, static_cast<uint64_t>(tm.tm_min), 2);
  out += ':';
  putDigits(out, static_cast<uint64_t>(tm.tm_sec), 2);
  return out;
}

}  // namespace

std::string formatRFC3339Nano(SysTime t, bool utc) {
  auto b = breakDown(t, utc);
  std::string out = dateTime(b.tm, 'T');
  auto f = fracTrim(static_cast<uint64_t>(b.nanos), 9);
  if (!f.empty()) {
    out += '.';
    out += f;
  }
  // A local zone whose offset is zero also prints Z.
  if (b.offset == 0) out += 'Z';
  else out += offsetText(b.offset, true);
  return out;
}

std::string formatRFC3339(SysTime t, bool utc) {
  auto b = breakDown(t, utc);
  return dateTime(b.tm, 'T') + (b.offset == 0 ? "Z" : offsetText(b.offset, true));
}

// Text form used for stored times: date, a space, time, an optional trimmed fraction, then " +0000
// UTC".
std::string formatStoredUTC(SysTime t) {
  auto b = breakDown(t, true);
  std::string out = dateTime(b.tm, ' ');
  auto f = fracTrim(static_cast<uint64_t>(b.nanos), 9);
  if (!f.empty()) out += "." + f;
  return out + " +0000 UTC";
}

std::string formatLogStamp(SysTime t, bool micros) {
  auto b = breakDown(t, false);
  auto out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                         b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  // Nanoseconds are cut to microseconds, printed as six digits.
  if (micros) out += fmt::format(".{:06d}", b.nanos / 1000);
  return out;
}

// Counts days in years that start in March, so a leap day is its year's last day: y drops by one
// for January and February, and January 1 gets doy (153 * 10 + 2) / 5 = 306. Years group into
// 400-year eras of 146097 days, and 719468 shifts the count so the Unix epoch is day 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m must be 1 to 12; a year divisible by 100 is a leap year only when it is also divisible by 400.
int daysInMonth(int y, int m) {
  static const int dm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return dm[m - 1];
}

namespace {

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::optional<SysTime> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // Fixed layout for the first 19 characters, with 'T', 't' or a space between date and time; 20
  // is the shortest length that has a zone.
  if (s.size() < 20 || !digitsAt(s, 0, 4, Y) || s[4] != '-' || !digitsAt(s, 5, 2, M) || s[7] != '-' ||
      !digitsAt(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digitsAt(s, 11, 2, h) ||
      s[13] != ':' || !digitsAt(s, 14, 2, m) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  // A second of 60 is accepted for leap seconds.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read and ignored; ".5" gives 500000000 ns.
      if (scale > 0) { nanos += (s[i] - '0') * scale; scale /= 10; }
      i++;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  long off = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // Offsets must be written "+hh:mm" or "-hh:mm".
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digitsAt(s, i + 4, 2, om))
      return std::nullopt;
    off = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Instants are nanoseconds since 1970 (years 1678-2261); the zero date-time stands for "never".
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && nanos == 0 && off == 0) return SysTime{};
  if (Y < 1678 || Y > 2261) return std::nullopt;
  int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  // The offset is subtracted to reach UTC: 10:00:00+02:00 becomes 08:00:00 UTC.
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - off;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

LocalParts localParts(SysTime t) {
  auto b = breakDown(t, false);
  // Local calendar fields plus weekday and the zone's offset in seconds.
  return {b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.tm.tm_wday,
          b.tm.tm_gmtoff};
}

SysTime makeLocal(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst of -1 lets mktime decide whether daylight time applies; mktime also normalises
  // out-of-range fields.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps, so a prefix longer than s just compares unequal.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Every separator ends a field, so "a&&b" gives "a", "", "b" and empty input gives one empty
// field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Each invalid byte gets its own three-byte replacement sequence.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace zs
