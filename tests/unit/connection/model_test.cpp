/*
 * Exercises the connection model's pure helpers: Server::GetDSN building driver connection
 * strings, the JSON conversions for Server and Connection, and parsing and formatting of stored
 * timestamps. Tests build Server values with srv and fixed instants with testing::utc, then
 * compare exact strings or round-trip results, so no database is involved.
 */
#include <gtest/gtest.h>

#include "connection/model.h"
#include "connection/watermark.h"
#include "fixture.h"
#include "platform/sql/mysql_util.h"

namespace zs::connection {
namespace {

// Fills every field GetDSN reads; Name is fixed because only the JSON tests look at it.
Server srv(std::string type, std::string host, int port, std::string user, std::string password) {
  Server s;
  s.Name = "n";
  s.Type = std::move(type);
  s.Host = std::move(host);
  s.Port = port;
  s.Username = std::move(user);
  s.Password = std::move(password);
  return s;
}

TEST(GetDSN, BuildsEachClientsConnectionString) {
  Server my = srv("mysql", "db.local", 3307, "root", "p@ss:/?");
  // The MySQL form is user:password@tcp(host:port)/db followed by fixed options, and the password
  // appears raw, ':' and '/' included.
  EXPECT_EQ(my.GetDSN("erp"),
            "root:p@ss:/?@tcp(db.local:3307)/erp?parseTime=true&interpolateParams=true"
            "&collation=utf8mb4_unicode_ci&timeout=30s&net_write_timeout=600");
  // An empty database name falls back to information_schema.
  EXPECT_TRUE(startsWith(my.GetDSN(""), "root:p@ss:/?@tcp(db.local:3307)/information_schema?"));
  // A database name that looks like options or another address stays one name.
  for (std::string name : {"erp?timeout=1s&sql_mode=x", "a@tcp(evil:1)/b", "loja 2%+"}) {
    // Parsing the built DSN back shows the name was escaped: it returns whole, the host is
    // unchanged, and only the fixed net_write_timeout session variable appears.
    auto parsed = sql::mysql::parseDSN(my.GetDSN(name));
    ASSERT_TRUE(parsed.ok()) << name << ": " << parsed.error().text();
    EXPECT_EQ(parsed->database, name);
    EXPECT_EQ(parsed->host, "db.local");
    EXPECT_TRUE(parsed->sessionVars.size() == 1 && parsed->sessionVars[0].first == "net_write_timeout") << name;
  }

  Server pg = srv("postgres", "pg", 5432, "u", "pw");
  // Postgres uses keyword=value pairs, and an empty database name falls back to postgres.
  EXPECT_EQ(pg.GetDSN("erp"), "host=pg port=5432 user=u password=pw dbname=erp sslmode=disable connect_timeout=30");
  EXPECT_EQ(pg.GetDSN(""), "host=pg port=5432 user=u password=pw dbname=postgres sslmode=disable connect_timeout=30");

  // A blank or quote in a value, or an empty value, must not spill into the next keyword.
  pg.Password = "a b' sslmode=require";
  // A value containing a blank or quote is wrapped in single quotes with inner quotes
  // backslash-escaped; an empty value becomes '' so the next keyword is not read as its value.
  EXPECT_EQ(pg.GetDSN("x"),
            "host=pg port=5432 user=u password='a b\\' sslmode=require' dbname=x sslmode=disable connect_timeout=30");
  pg.Password = "";
  EXPECT_EQ(pg.GetDSN("x"), "host=pg port=5432 user=u password='' dbname=x sslmode=disable connect_timeout=30");

  // Type matching is exact and case-sensitive: "MySQL", an empty type and other drivers all give
  // an empty DSN.
  for (const char* type : {"mssql", "", "MySQL"}) {
    Server other = srv(type, "h", 1, "u", "");
    EXPECT_EQ(other.GetDSN("erp"), "") << type;
  }
}

// Reading matches "NAME" to Name and ignores unknown keys; writing blanks the password, prints a
// zero last_detected_at as year 1, and omits an empty db_version.
TEST(ModelJson, ServerPasswordIsReadButNeverWritten) {
  auto s = serverFromJson(Json::parse(
      R"({"NAME":"erp","type":"mysql","host":"h","port":3306,"username":"u","password":"segredo","ssl":true,"extra":1})"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Name, "erp");
  EXPECT_EQ(s->Password, "segredo");
  EXPECT_TRUE(s->SSL);
  Json out = toJson(*s);
  EXPECT_EQ(out["password"], "");
  EXPECT_EQ(out.dump().find("segredo"), std::string::npos);
  EXPECT_EQ(out["last_detected_at"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(out.contains("db_version"));

  auto bad = serverFromJson(Json::parse(R"({"port":"3306"})"));
  ASSERT_FALSE(bad.ok());
  // A port given as a JSON string fails, and the error names the field.
  EXPECT_NE(bad.error().text().find("port"), std::string::npos);
}

TEST(ModelJson, ConnectionRoundTripsTimesAndNestedServer) {
  Connection c;
  c.ID = "c1";
  c.Name = "loja";
  c.Enabled = true;
  c.LastSync = testing::utc(2025, 3, 1, 12, 34, 56, 500000000);
  c.Server = srv("mysql", "h", 1, "u", "x");
  c.Server->Name = "srv";
  Json j = toJson(c);
  // Trailing zeros of the fraction are trimmed: 500000000 ns prints as .5.
  EXPECT_EQ(j["last_sync"], "2025-03-01T12:34:56.5Z");
  EXPECT_EQ(j["server"]["password"], "");
  EXPECT_FALSE(j.contains("effective_mode"));
  // Any JSON object under profile is accepted on read and only marked as present.
  j["profile"] = {{"anything", true}};
  auto back = connectionFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->LastSync, c.LastSync);
  // NextSync, never set, comes back as the zero time.
  EXPECT_TRUE(isZeroTime(back->NextSync));
  EXPECT_EQ(back->Server->Name, "srv");
  EXPECT_TRUE(back->Profile.has_value());
}

// Accepts the "date time offset zone [m=...]" text, RFC 3339 with T, minute and date-only forms,
// and surrounding blanks; offsets are applied, so 09:34:56 -0300 is 12:34:56 UTC.
TEST(StoredTime, AcceptsEveryWrittenFormAndRejectsOthers) {
  SysTime base = testing::utc(2025, 3, 1, 12, 34, 56);
  struct Case {
    const char* text;
    SysTime want;
  };
  const Case ok[] = {
      {"2025-03-01 12:34:56.123 +0000 UTC m=+0.000000001", base + std::chrono::milliseconds(123)},
      {"2025-03-01 12:34:56 +0000 UTC", base},
      {"2025-03-01 09:34:56 -0300 -03", base},
      {"2025-03-01 09:34:56.5 -0300 BRT", base + std::chrono::milliseconds(500)},
      {"2025-03-01 12:34:56.5+00:00", base + std::chrono::milliseconds(500)},
      {"  2025-03-01 12:34:56  ", base},
      {"2025-03-01T12:34:56Z", base},
      {"2025-03-01T13:34:56.000000001+01:00", base + std::chrono::nanoseconds(1)},
      {"2025-03-01 12:34", base - std::chrono::seconds(56)},
      {"2025-03-01", testing::utc(2025, 3, 1, 0, 0, 0)},
      {"0001-01-01 00:00:00 +0000 UTC", SysTime{}},
  };
  for (const auto& c : ok) {
    auto t = parseSQLiteTimestamp(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Invalid calendar dates, hour 24, trailing words, a bare monotonic suffix and unpadded fields
  // are all rejected.
  for (const char* bad : {"01/03/2025", "", "2025-02-30 00:00:00", "2025-03-01 24:00:00", "2025-03-01 12:34:56 junk",
                          "2025-03-01 12:34:56 +0000 UTC trailing", "m=+1", "2025-3-1"}) {
    auto t = parseSQLiteTimestamp(bad);
    EXPECT_FALSE(t.ok()) << bad;
  }
  auto t = parseSQLiteTimestamp(" 01/03/2025 ");
  // The error quotes the input after trimming its blanks.
  EXPECT_TRUE(startsWith(t.error().text(), "parse timestamp \"01/03/2025\": ")) << t.error().text();

  // Written form: UTC, trimmed fraction, reads back to the same instant.
  SysTime odd = base + std::chrono::nanoseconds(120000000);
  // 120000000 ns prints as .12, and that text parses back to the same instant.
  EXPECT_EQ(formatStoreTime(odd), "2025-03-01 12:34:56.12 +0000 UTC");
  EXPECT_EQ(*parseSQLiteTimestamp(formatStoreTime(odd)), odd);
}

}  // namespace
}  // namespace zs::connection
