#pragma once
// Go-style texts shared by every module: %q quoting, durations, time stamps, list text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zs {

using SysTime = std::chrono::system_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// %q of a text: double-quoted with Go's escapes; invalid UTF-8 bytes become \x.. escapes.
std::string goQuote(std::string_view s);
// Go's time.Duration text: "0s", "1.5s", "500ms", "1h0m0s", "2m3.5s", "1µs".
std::string durationString(Nanos d);
template <class Rep, class Period>
std::string durationString(std::chrono::duration<Rep, Period> d) {
  return durationString(std::chrono::duration_cast<Nanos>(d));
}
// %v of a list of texts: "[a b c]".
std::string listText(const std::vector<std::string>& items);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped ("2025-03-01T12:34:56.5-03:00").
// `utc` selects "Z"; otherwise the local zone's offset.
std::string formatRFC3339Nano(SysTime t, bool utc = false);
// RFC 3339 without fraction ("2025-03-01T12:34:56Z").
std::string formatRFC3339(SysTime t, bool utc = false);
// Parses RFC 3339 with optional fraction and Z or ±hh:mm offset.
std::optional<SysTime> parseRFC3339(std::string_view s);
// The stored form of instants: "2025-03-01 12:34:56.5 +0000 UTC" (UTC, fraction trimmed).
std::string formatStoredUTC(SysTime t);
// "YYYY/MM/DD HH:MM:SS" in local time (process log prefix); with micros adds ".uuuuuu".
std::string formatLogStamp(SysTime t, bool micros = false);

// Local-time calendar pieces, for schedules and policies.
struct LocalParts {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  long gmtoffSeconds;
};
LocalParts localParts(SysTime t);
// Builds a local time from calendar pieces (normalising overflow like Go's time.Date).
SysTime makeLocal(int year, int month, int day, int hour, int minute, int second);

// Days from 1970-01-01 to a proleptic Gregorian date; month 1-12.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);
int daysInMonth(int year, int month);

std::string trimSpace(std::string_view s);
std::string toLower(std::string_view s);
bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
std::vector<std::string> split(std::string_view s, char sep);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace zs
