/*
 * Tests MySQL helpers in platform/sql/mysql_util.h: DSN parsing, client-side placeholder
 * interpolation with escaping, and conversion between server DATETIME text and microseconds in
 * UTC. Every DSN error text must start with "invalid DSN: " and must never contain the password.
 */
#include <gtest/gtest.h>

#include "platform/sql/mysql_util.h"

using zs::sql::Value;
namespace my = zs::sql::mysql;

namespace {
// parseTime, interpolateParams, collation and timeout fill named fields. net_write_timeout is not
// one of them, so it ends up as a session variable.
const std::string kOpts =
    "?parseTime=true&interpolateParams=true&collation=utf8mb4_unicode_ci&timeout=30s&net_write_timeout=600";
}

TEST(MysqlDSN, EveryPasswordSurvivesTheGetDSNForm) {
  struct Case {
    std::string user, password, host;
    int port;
    std::string db;
  };
  // Passwords hold '@', '/', ':', '?', '&', ')' and even a full "@tcp(...)/..." sequence. The
  // address must still be found after them, and the user must end at the first colon.
  const Case cases[] = {
      {"root", "secret", "127.0.0.1", 3306, "erp"},
      {"root", "", "db.local", 3307, "information_schema"},
      {"app", "p@ss", "10.0.0.5", 3306, "erp"},
      {"app", "a/b/c", "h", 1, "erp"},
      {"app", "x:y:z", "h", 65535, "erp"},
      {"app", "what?now&x=1", "h", 3306, "erp"},
      {"app", "@tcp(evil:1)/other?", "h", 3306, "erp"},
      {"app", ")/db?timeout=1s", "h", 3306, "erp"},
      {"app", "'\"\\ ;%20+", "h", 3306, "erp"},
      {"app", "p@ss:w/rd?@tcp(", "::1", 3306, "erp"},
      {"", "pw", "h", 3306, "erp"},
  };
  // The same options are appended to every case, so each must come back with the same flags,
  // timeout and single session variable.
  for (const auto& c : cases) {
    std::string dsn =
        c.user + ":" + c.password + "@tcp(" + c.host + ":" + std::to_string(c.port) + ")/" + c.db + kOpts;
    auto r = my::parseDSN(dsn);
    ASSERT_TRUE(r.ok()) << c.password << ": " << r.error().text();
    EXPECT_EQ(r->user, c.user) << c.password;
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->host, c.host) << c.password;
    EXPECT_EQ(r->port, c.port) << c.password;
    EXPECT_EQ(r->database, c.db) << c.password;
    EXPECT_TRUE(r->parseTime);
    EXPECT_TRUE(r->interpolateParams);
    EXPECT_EQ(r->collation, "utf8mb4_unicode_ci");
    EXPECT_EQ(r->connectTimeout, std::chrono::seconds(30));
    ASSERT_EQ(r->sessionVars.size(), 1u);
    EXPECT_EQ(r->sessionVars[0].first, "net_write_timeout");
    EXPECT_EQ(r->sessionVars[0].second, "600");
  }
  // With no colon, the whole part before '@' is the user and the password is empty.
  auto noPass = my::parseDSN("reader@tcp(h:3306)/db");
  ASSERT_TRUE(noPass.ok());
  EXPECT_EQ(noPass->user, "reader");
  EXPECT_EQ(noPass->password, "");
  // parseTime is false unless it is given in the DSN.
  EXPECT_FALSE(noPass->parseTime);
  // Timeouts take a unit, and fractions are allowed: 1.5s is 1500ms.
  auto ms = my::parseDSN("u:p@tcp(h:1)/d?timeout=1.5s&readTimeout=250ms");
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(ms->connectTimeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(ms->readTimeout, std::chrono::milliseconds(250));
}

TEST(MysqlDSN, MalformedStringsFailClearlyWithoutEchoingThePassword) {
  struct Case {
    std::string dsn, want;
  };
  // Ports must be in 1..65535 and numeric. Hosts must not be empty, a timeout needs a unit, and
  // bools must be in the accepted form. Collation and session variable values are checked, as are
  // parameter names and percent escapes, and only tcp is accepted.
  const Case cases[] = {
      {"", "missing the address part"},
      {"root:hunter2@localhost/db", "missing the address part"},
      {"root:hunter2@tcp(h:3306)db", "missing \")/\""},
      {"root:hunter2@tcp(h:3306", "missing \")/\""},
      {"root:hunter2@tcp(h:port)/db", "invalid port"},
      {"root:hunter2@tcp(h:0)/db", "invalid port"},
      {"root:hunter2@tcp(h:70000)/db", "invalid port"},
      {"root:hunter2@tcp(h:)/db", "invalid port"},
      {"root:hunter2@tcp(:3306)/db", "empty host"},
      {"root:hunter2@tcp(h:1)/db?timeout=30", "invalid timeout"},
      {"root:hunter2@tcp(h:1)/db?timeout=abc", "invalid timeout"},
      {"root:hunter2@tcp(h:1)/db?parseTime=yes", "invalid bool"},
      {"root:hunter2@tcp(h:1)/db?collation=utf8mb4;DROP", "invalid collation"},
      {"root:hunter2@tcp(h:1)/db?sql_mode=1;DROP TABLE x", "invalid value for session variable sql_mode"},
      {"root:hunter2@tcp(h:1)/db?a-b=1", "invalid parameter name"},
      {"root:hunter2@tcp(h:1)/db?novalue", "invalid parameter"},
      {"root:hunter2@tcp(h:1)/db?x=%zz", "invalid escape"},
      {"root:hunter2@unix(/tmp/s)/db", "only the tcp network"},
  };
  for (const auto& c : cases) {
    auto r = my::parseDSN(c.dsn);
    ASSERT_FALSE(r.ok()) << c.dsn;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.dsn << " -> " << r.error().text();
    // The password "hunter2" is in every DSN, so this checks that no error echoes it.
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("invalid DSN: ", 0), 0u) << r.error().text();
  }
}

TEST(MysqlInterpolate, PlaceholdersAndEscaping) {
  struct Case {
    std::string sql;
    std::vector<Value> args;
    bool noBackslash;
    std::string want;
  };
  std::string nul("a\0b", 3);
  // Without NO_BACKSLASH_ESCAPES, quote, backslash, NUL, LF, CR, 0x1A and the double quote get
  // backslash escapes. With it, only the single quote is doubled.
  const Case cases[] = {
      {"SELECT ?", {Value::bytes("O'Brien")}, false, "SELECT 'O\\'Brien'"},
      {"SELECT ?", {Value::bytes("O'Brien")}, true, "SELECT 'O''Brien'"},
      {"SELECT ?", {Value::bytes("back\\slash")}, false, "SELECT 'back\\\\slash'"},
      {"SELECT ?", {Value::bytes("back\\slash")}, true, "SELECT 'back\\slash'"},
      {"SELECT ?", {Value::bytes(nul)}, false, "SELECT 'a\\0b'"},
      {"SELECT ?", {Value::bytes("l1\nl2\r\x1a\"q")}, false, "SELECT 'l1\\nl2\\r\\Z\\\"q'"},
      {"SELECT ?", {Value::bytes("\\'; DROP TABLE t; --")}, false, "SELECT '\\\\\\'; DROP TABLE t; --'"},
      {"SELECT ?", {Value::bytes("\\'; DROP TABLE t; --")}, true, "SELECT '\\''; DROP TABLE t; --'"},
      {"SELECT ?, ?, ?, ?", {Value::null(), Value::integer(-42), Value::boolean(true), Value::real(2.5)}, false,
       "SELECT NULL, -42, 1, 2.5"},
      {"SELECT ?, ?", {Value::time(1714558830123456), Value::zeroDateTime()}, false,
       "SELECT '2024-05-01 10:20:30.123456', '0000-00-00'"},
      {"SELECT ?", {Value::time(1714558830000000)}, false, "SELECT '2024-05-01 10:20:30'"},
      // '?' inside literals, identifiers and comments is text.
      {"SELECT '?', \"?\", `a?`, ? -- why?\n, ? # what?\n/* ? */", {Value::integer(1), Value::integer(2)}, false,
       "SELECT '?', \"?\", `a?`, 1 -- why?\n, 2 # what?\n/* ? */"},
      {"SELECT 'it\\'s ?', ?", {Value::integer(7)}, false, "SELECT 'it\\'s ?', 7"},
      {"SELECT 'it''s ?', ?", {Value::integer(7)}, false, "SELECT 'it''s ?', 7"},
      // Under NO_BACKSLASH_ESCAPES a backslash does not escape the closing quote.
      {"SELECT 'a\\', ?", {Value::integer(7)}, true, "SELECT 'a\\', 7"},
      {"SELECT 1-?", {Value::integer(-1)}, false, "SELECT 1--1"},
      {"SELECT ?", {Value::bytes("ação 🚀")}, false, "SELECT 'ação 🚀'"},
  };
  // A failure message shows the SQL, because several cases share the same argument.
  for (const auto& c : cases) {
    auto r = my::interpolate(c.sql, c.args, c.noBackslash);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.sql;
  }
  // No arguments: the text goes as written, '?' and all.
  EXPECT_EQ(*my::interpolate("SELECT '?' , ?", {}, false), "SELECT '?' , ?");
  // Too few or too many arguments fail, and the error states both counts.
  auto few = my::interpolate("SELECT ?, ?", {Value::integer(1)}, false);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().text(), "sql: expected 2 arguments, got 1");
  auto many = my::interpolate("SELECT ?", {Value::integer(1), Value::integer(2)}, false);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().text(), "sql: expected 1 arguments, got 2");
  // Infinity has no SQL literal form, so interpolation fails.
  EXPECT_FALSE(my::interpolate("SELECT ?", {Value::real(std::numeric_limits<double>::infinity())}, false).ok());
}

// parseDateTime reads the text as a UTC wall clock and stores microseconds since the epoch.
// All-zero dates and 0001-01-01 00:00:00 set zeroTime with micros 0. Time-only text and a 'T'
// separator are refused.
TEST(MysqlDateTime, ServerTextToWallClockUTC) {
  struct Case {
    std::string text;
    bool ok, zero;
    int64_t micros;
  };
  const Case cases[] = {
      {"2024-05-01 10:20:30", true, false, 1714558830000000},
      {"2024-05-01 10:20:30.123456", true, false, 1714558830123456},
      {"2024-05-01 10:20:30.5", true, false, 1714558830500000},
      {"2024-05-01", true, false, 1714521600000000},
      {"1969-12-31 23:59:59", true, false, -1000000},
      {"0000-00-00 00:00:00", true, true, 0},
      {"0000-00-00", true, true, 0},
      {"0000-00-00 00:00:00.000000", true, true, 0},
      {"0001-01-01 00:00:00", true, true, 0},
      {"2024-00-00", true, false, 1704067200000000},  // zero month/day read as 1
      {"10:20:30", false, false, 0},
      {"2024-05-01T10:20:30", false, false, 0},
  };
  for (const auto& c : cases) {
    Value v;
    // The function returns success as a bool and fills `v` only on success.
    bool ok = my::parseDateTime(c.text.data(), c.text.size(), v);
    ASSERT_EQ(ok, c.ok) << c.text;
    if (!ok) continue;
    EXPECT_EQ(v.kind, Value::Kind::Time);
    EXPECT_EQ(v.zeroTime, c.zero) << c.text;
    EXPECT_EQ(v.micros, c.micros) << c.text;
    // Only full date-times that are not zero times are checked, and they must format back to the
    // same text. The fraction has no trailing zeros, so 500000µs prints as ".5".
    if (!c.zero && c.text.size() >= 19) {
      EXPECT_EQ(my::formatDateTime(v), c.text);  // the interpolated form of the same value
    }
  }
}
