/*
 * Runs a profile's operator setup scripts against a scratch MariaDB database that holds stub ERP
 * tables, then checks their effects. A small splitter turns each script into single statements.
 * The preparation script must add sync timestamps, backfill existing rows, keep the timestamps
 * current through triggers, and survive a second run. The rollback script must remove every
 * trigger and `idx_..._sync` index, after which plain inserts into the ERP tables still succeed.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "profile/model.h"
#include "support/mariadb.h"

using namespace zs;
using namespace zs::profile;

namespace {

// Splits an operator script the way the command-line client reads it: DELIMITER lines switch
// the statement terminator; comment-only lines are dropped.
std::vector<std::string> statements(const std::string& script) {
  std::vector<std::string> out;
  std::string delim = ";", cur;
  for (const auto& raw : split(script, '\n')) {
    const std::string line = trimSpace(raw);
    // "DELIMITER " is 10 characters, so `substr(10)` is the new terminator; for example,
    // "DELIMITER $$" sets `delim` to "$$" until the next such line.
    if (startsWith(line, "DELIMITER ")) { delim = trimSpace(line.substr(10)); continue; }
    if (line.empty() || startsWith(line, "--")) continue;
    // The raw line is kept so that trigger bodies keep their layout, while the terminator test
    // uses the trimmed line. Text after the last terminator is never pushed.
    cur += raw + "\n";
    if (endsWith(line, delim)) {
      std::string stmt = trimSpace(cur);
      // Drops the terminator itself, so "END$$" becomes "END" and "SELECT 1;" becomes "SELECT 1".
      out.push_back(stmt.substr(0, stmt.size() - delim.size()));
      cur.clear();
    }
  }
  return out;
}

}  // namespace

// Operators run these scripts by hand against the ERP database; they must work there and must
// leave the ERP able to write its own rows.
TEST(BuiltInSetupScripts, PrepareAndRollBackOnMariaDB) {
  testsupport::ScratchDatabase scratch("zs_it_profile_setup");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  auto& db = scratch.db();
  auto ctx = Context::background();
  auto exec = [&](const std::string& q) {
    auto r = db.exec(ctx, q);
    ASSERT_TRUE(r.ok()) << q << "\n" << r.error().text();
  };
  auto scalar = [&](const std::string& q) -> std::string {
    auto rows = db.query(ctx, q);
    if (!rows.ok()) return "error: " + rows.error().text();
    auto has = rows.value()->next();
    if (!has.ok() || !has.value()) return "no row";
    const auto& v = rows.value()->row().at(0);
    // A Time value collapses to "time" because its exact value depends on when the script ran.
    return v.isNull() ? "NULL" : v.kind == sql::Value::Kind::Time ? "time" : v.s;
  };
  // Each table starts with only `id` and `info`; `sync_timestamp` exists only once the preparation
  // script has run.
  for (const char* t : {"orcamento", "venda_item", "venda_pag", "correntista"})
    exec(fmt::format("CREATE TABLE {} (id INT PRIMARY KEY, info VARCHAR(20))", t));
  exec("INSERT INTO orcamento (id, info) VALUES (1, 'before')");

  const Profile p = GetZeltoQuelvarProfile();
  for (const auto& s : statements(p.Setup.PreparationScript)) exec(s);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"), "8");
  EXPECT_EQ(scalar("SELECT sync_timestamp FROM orcamento WHERE id = 1"), "time");  // backfilled

  exec("INSERT INTO orcamento (id, info) VALUES (2, 'new')");
  EXPECT_EQ(scalar("SELECT sync_timestamp FROM orcamento WHERE id = 2"), "time");
  // This first sets an old timestamp explicitly; the next update leaves the column alone and must
  // still move it past 2001.
  exec("UPDATE orcamento SET sync_timestamp = '2001-01-01 00:00:00', info = 'x' WHERE id = 2");
  exec("UPDATE orcamento SET info = 'changed' WHERE id = 2");
  EXPECT_EQ(scalar("SELECT YEAR(sync_timestamp) > 2001 FROM orcamento WHERE id = 2"), "1");
  EXPECT_EQ(scalar(p.Setup.ValidationQuery), "2");
  // Running it twice is harmless.
  for (const auto& s : statements(p.Setup.PreparationScript)) exec(s);

  // The rollback runs after the second preparation, so it must also clean up after repeated runs.
  for (const auto& s : statements(p.Setup.RollbackScript)) exec(s);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                   "AND INDEX_NAME LIKE 'idx\\_%\\_sync'"),
            "0");
  // Writing after rollback shows that no leftover trigger or column blocks the ERP's own inserts.
  exec("INSERT INTO venda_item (id, info) VALUES (1, 'after')");
}
