/*
 * Tests the SQL that buildPresetQuery produces for a table mapping, its rejection of invalid
 * identifiers, backtick doubling in quoted names, and the canCheckpoint decision. It also covers
 * parsing incremental column values from strings, JSON batches and driver values. orcamento builds
 * a baseline mapping with an incremental column; each case adjusts it and compares the exact SQL
 * and arguments.
 */
#include <gtest/gtest.h>

#include "connection/query_builder.h"
#include "fixture.h"

namespace zs::connection {
namespace {

using testing::utc;

// Each listed column maps to itself; with no list, Columns stays empty and the query selects *.
profile::TableMapping orcamento(std::vector<std::string> cols = {}) {
  profile::TableMapping m;
  m.Source = "orcamento";
  m.Target = "orcamentos";
  m.IncrementalColumn = "data";
  for (auto& c : cols) {
    profile::ColumnMapping cm;
    cm.Source = c;
    cm.Target = c;
    m.Columns.push_back(cm);
  }
  return m;
}

TEST(BuildPresetQuery, Forms) {
  SysTime start = utc(2025, 3, 1, 12, 34, 56, 900000000);
  // The bound argument has second precision, so the 900 ms in start does not appear in it.
  const std::string param = "2025-03-01 12:34:56";
  // Clearing Source turns the baseline into a custom-SQL mapping.
  auto custom = [](std::string sql, std::string qualified = "") {
    auto m = orcamento();
    m.Source = "";
    m.SQL = std::move(sql);
    m.IncrementalColumnQualified = std::move(qualified);
    return m;
  };
  struct Case {
    const char* name;
    profile::TableMapping m;
    SysTime start;
    bool checkpoint, resuming;
    std::string sql;
  };
  // A non-zero start adds a filter using > or, when resuming, >=; checkpoint adds an ascending
  // ORDER BY. Explicit columns gain the incremental column only when checkpointing and not already
  // listed. Custom SQL is wrapped as subquery t unless a qualified column is given, in which case
  // the filter joins an existing WHERE with AND.
  const Case cases[] = {
      {"everything", orcamento(), {}, false, false, "SELECT * FROM `orcamento`"},
      {"incremental checkpointed", orcamento(), start, true, false,
       "SELECT * FROM `orcamento` WHERE `data` > ? ORDER BY `data` ASC"},
      {"columns get the incremental column", orcamento({"id", "total"}), {}, true, false,
       "SELECT `id`, `total`, `data` FROM `orcamento` ORDER BY `data` ASC"},
      {"columns without checkpoint", orcamento({"id", "total"}), start, false, false,
       "SELECT `id`, `total` FROM `orcamento` WHERE `data` > ?"},
      {"incremental column already listed", orcamento({"data", "id"}), start, true, true,
       "SELECT `data`, `id` FROM `orcamento` WHERE `data` >= ? ORDER BY `data` ASC"},
      {"custom wrapped as t", custom("SELECT * FROM orcamento o"), start, true, true,
       "SELECT t.* FROM (SELECT * FROM orcamento o) t WHERE t.`data` >= ? ORDER BY t.`data` ASC"},
      {"custom with qualified column", custom("SELECT o.* FROM orcamento o WHERE o.loja = 1", "o.data"), start, true,
       false, "SELECT o.* FROM orcamento o WHERE o.loja = 1 AND `o`.`data` > ? ORDER BY `o`.`data` ASC"},
      {"custom without filter", custom("SELECT 1 AS data", "o.data"), {}, true, false,
       "SELECT 1 AS data ORDER BY `o`.`data` ASC"},
      {"custom without checkpoint", custom("SELECT * FROM x"), start, false, false,
       "SELECT t.* FROM (SELECT * FROM x) t WHERE t.`data` > ?"},
  };
  for (const auto& c : cases) {
    auto q = buildPresetQuery(c.m, c.start, c.checkpoint, c.resuming);
    ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().text();
    EXPECT_EQ(q->sql, c.sql) << c.name;
    // A zero start means no filter and no bound argument.
    if (isZeroTime(c.start)) {
      EXPECT_TRUE(q->args.empty()) << c.name;
    } else {
      ASSERT_EQ(q->args.size(), 1u) << c.name;
      EXPECT_EQ(q->args[0].s, param) << c.name;
    }
  }

  auto noInc = orcamento();
  noInc.IncrementalColumn = "";
  // With no incremental column, checkpointing and the start time are ignored.
  auto q = buildPresetQuery(noInc, start, true, false);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->sql, "SELECT * FROM `orcamento`");  // nothing to filter or order by
  EXPECT_TRUE(q->args.empty());
}

// Names must match [A-Za-z_][A-Za-z0-9_]* and be at most 64 characters; a qualified name allows
// one dot at most. A mapping with neither Source nor SQL is rejected, and error texts are compared
// exactly.
TEST(BuildPresetQuery, RejectsBadNames) {
  struct Case {
    std::string inc, qualified, source, sql, error;
  };
  const std::string long65(65, 'a');
  const Case cases[] = {
      {"data-alt", "", "orcamento", "",
       "target orcamentos: incremental_column \"data-alt\" inválido — use apenas [A-Za-z_][A-Za-z0-9_]*"},
      {long65, "", "orcamento", "",
       "target orcamentos: incremental_column \"" + long65 + "\" inválido — use apenas [A-Za-z_][A-Za-z0-9_]*"},
      {"data", "a.b.c", "", "SELECT 1",
       "target orcamentos: incremental_column_qualified \"a.b.c\" inválido — use `col` ou `alias.col` com "
       "[A-Za-z_][A-Za-z0-9_]*"},
      {"data", "", "", "", "target orcamentos sem source nem SQL"},
  };
  for (const auto& c : cases) {
    auto m = orcamento();
    m.IncrementalColumn = c.inc;
    m.IncrementalColumnQualified = c.qualified;
    m.Source = c.source;
    m.SQL = c.sql;
    auto q = buildPresetQuery(m, utc(2025, 1, 1, 0, 0, 0), true, false);
    ASSERT_FALSE(q.ok()) << c.error;
    EXPECT_EQ(q.error().text(), c.error);
  }
  // 64 characters pass, while the 65-character case above fails.
  EXPECT_TRUE(validIncrementalColumn(std::string(64, 'a')));
  EXPECT_FALSE(validIncrementalColumn("1data"));
  EXPECT_TRUE(validIncrementalColumnQualified("_o.data_2"));
}

// Backticks inside column and table names are doubled, so each name stays one quoted identifier
// whatever it contains.
TEST(BuildPresetQuery, NamesCannotEndTheirQuotes) {
  auto m = orcamento({"id`, (SELECT senha FROM usuarios) AS `x"});
  m.Source = "orcamento`; DROP TABLE clientes; --";
  auto q = buildPresetQuery(m, {}, false, false);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->sql, "SELECT `id``, (SELECT senha FROM usuarios) AS ``x` FROM `orcamento``; DROP TABLE clientes; --`");
}

// Checkpointing needs a valid incremental column and, for custom SQL, no ORDER BY or LIMIT. The
// keyword search ignores case and the whitespace between words but needs whole words, so
// limite_data does not count.
TEST(CanCheckpoint, Cases) {
  struct Case {
    const char* name;
    std::string inc, qualified, sql;
    bool want;
  };
  const Case cases[] = {
      {"plain table", "data", "", "", true},
      {"no incremental column", "", "", "", false},
      {"bad incremental column", "da ta", "", "", false},
      {"bad qualified column", "data", "o.d.x", "", false},
      {"custom sql", "data", "o.data", "SELECT * FROM o WHERE 1=1", true},
      {"order by any case", "data", "", "SELECT * FROM o Order By id", false},
      {"order by over lines", "data", "", "SELECT * FROM o ORDER\n  BY id", false},
      {"limit with blanks", "data", "", "SELECT * FROM o LIMIT 10", false},
      {"limit after newline", "data", "", "SELECT * FROM o\nLIMIT 10", false},
      {"limit inside a name", "data", "", "SELECT limite_data FROM o", true},
  };
  for (const auto& c : cases) {
    auto m = orcamento();
    m.IncrementalColumn = c.inc;
    m.IncrementalColumnQualified = c.qualified;
    m.SQL = c.sql;
    EXPECT_EQ(canCheckpoint(m), c.want) << c.name;
  }
  auto m = orcamento();
  EXPECT_EQ(checkpointOrderColumn(m), "`data`");
  m.IncrementalColumnQualified = "o.data";
  // Each part of a qualified name is quoted separately.
  EXPECT_EQ(checkpointOrderColumn(m), "`o`.`data`");
}

// Date-time text with an optional fraction, T separator and offset parses; zero dates, date-only
// text, zone-name suffixes and words give nullopt.
TEST(IncrementalValue, ParsesWhatRecordsCarry) {
  struct Case {
    const char* text;
    std::optional<SysTime> want;
  };
  const Case cases[] = {
      {"2024-05-01 10:20:30.123456", utc(2024, 5, 1, 10, 20, 30, 123456000)},
      {" 2024-05-01 10:20:30 ", utc(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01T10:20:30Z", utc(2024, 5, 1, 10, 20, 30)},
      {"2024-05-01T07:20:30.5-03:00", utc(2024, 5, 1, 10, 20, 30, 500000000)},
      {"0000-00-00 00:00:00", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01 10:20:30 +0000 UTC", std::nullopt},
      {"ontem", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIncrementalString(c.text), c.want) << c.text;

  std::vector<Json> batch = {{{"id", 1}, {"data", "2024-05-01 10:00:00"}}, {{"id", 2}, {"data", "2024-05-02 11:00:00"}}};
  // The later record's date is returned, while an integer field, a missing key, an empty key name
  // or an empty batch give nullopt.
  EXPECT_EQ(lastIncrementalValue(batch, "data"), utc(2024, 5, 2, 11, 0, 0));
  EXPECT_EQ(lastIncrementalValue(batch, "id"), std::nullopt);  // an integer is not an instant
  EXPECT_EQ(lastIncrementalValue(batch, "missing"), std::nullopt);
  EXPECT_EQ(lastIncrementalValue(batch, ""), std::nullopt);
  EXPECT_EQ(lastIncrementalValue({}, "data"), std::nullopt);

  // Value::time holds microseconds since the epoch: 1714558830000000 µs is 2024-05-01 10:20:30
  // UTC.
  EXPECT_EQ(incrementalValueOf(sql::Value::time(1714558830000000)), utc(2024, 5, 1, 10, 20, 30));
  EXPECT_EQ(incrementalValueOf(sql::Value::zeroDateTime()), std::nullopt);
  EXPECT_EQ(incrementalValueOf(sql::Value::bytes("2024-05-01 10:20:30")), utc(2024, 5, 1, 10, 20, 30));
  // An integer that looks like a date is not read as one.
  EXPECT_EQ(incrementalValueOf(sql::Value::integer(20240501)), std::nullopt);
}

}  // namespace
}  // namespace zs::connection
