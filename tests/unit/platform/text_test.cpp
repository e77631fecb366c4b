/*
 * Checks the text helpers in platform/text.h against fixed expected strings: duration formatting,
 * Go-style quoting, RFC 3339 parsing and formatting, and UTF-8 repair. Each test feeds literal
 * inputs and compares exact output.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

using namespace zs;
using namespace std::chrono;

TEST(Text, DurationStringMatchesGoForms) {
  // Units shrink with size: 1500µs prints as "1.5ms" and 1100ns as "1.1µs". Any value of an hour
  // or more prints every lower unit, even zeros, so one hour is "1h0m0s". Negative values get a
  // leading minus.
  struct Case { Nanos d; const char* want; } cases[] = {
      {Nanos(0), "0s"},
      {nanoseconds(999), "999ns"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(500), "2h3m0.5s"},
      {nanoseconds(1100), "1.1µs"},
      {-seconds(5), "-5s"},
  };
  // Streaming `c.want` names the failing case, because the loop body is the same for every row.
  for (auto& c : cases) EXPECT_EQ(durationString(c.d), c.want) << c.want;
}

// Quote and backslash get a backslash, tab and newline use their short escapes, and other control
// bytes use \x form. Valid multi-byte UTF-8 is copied as is, while a lone invalid byte such as
// 0xff is written as \xff.
TEST(Text, GoQuoteEscapes) {
  EXPECT_EQ(goQuote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(goQuote("tab\tnl\n"), R"("tab\tnl\n")");
  EXPECT_EQ(goQuote(std::string("\x01", 1)), R"("\x01")");
  EXPECT_EQ(goQuote("ção"), "\"ção\"");
  EXPECT_EQ(goQuote("\xff"), R"("\xff")");
}

TEST(Text, TimeForms) {
  // The fraction .500 is stored, but both formatters drop trailing zeros and print ".5".
  auto t = parseRFC3339("2025-03-01T12:34:56.500Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatStoredUTC(*t), "2025-03-01 12:34:56.5 +0000 UTC");
  EXPECT_EQ(formatRFC3339Nano(*t, true), "2025-03-01T12:34:56.5Z");
  // A -03:00 offset is folded into UTC: 09:34:56 local is 12:34:56Z. A whole second prints with no
  // fraction at all.
  auto whole = parseRFC3339("2025-03-01T09:34:56-03:00");
  ASSERT_TRUE(whole);
  EXPECT_EQ(formatStoredUTC(*whole), "2025-03-01 12:34:56 +0000 UTC");
  EXPECT_EQ(formatRFC3339(*whole, true), "2025-03-01T12:34:56Z");
  // The year-1 zero instant is the only value that far back that parses, and it maps to a
  // default-constructed SysTime.
  EXPECT_EQ(*parseRFC3339("0001-01-01T00:00:00Z"), SysTime{});
  // One second past that instant is refused, and so are the far-future date, a date with no time,
  // month 13, a missing zone and an empty fraction.
  for (const char* bad : {"", "0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z", "2025-03-01", "2025-13-01T00:00:00Z", "2025-03-01T12:34:56", "2025-03-01T12:34:56.Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(Text, InvalidUTF8IsReplaced) {
  // 0xC3 starts a two-byte sequence, but "(" is not a continuation byte. The bad byte becomes EF
  // BF BD (U+FFFD) and "(" is kept.
  EXPECT_EQ(toValidUTF8("ok\xC3("), "ok\xEF\xBF\xBD(");
  EXPECT_EQ(toValidUTF8("ção"), "ção");
}
