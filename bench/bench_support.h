/*
 * Helpers the benchmarks share. peakRssKb reports this process's peak resident size, and must
 * prints a failed Result to stderr and returns its ok flag. ensureTable builds the fixture table
 * once and reuses it while its row count matches. streamRawQuery times the stock mariadb client
 * reading a query in a child process and reports that child's peak RSS; streamRaw wraps it for
 * SELECT * of one table.
 */
#pragma once
// Shared by the benchmarks: the wide test table in the fixture, the stock client as the
// reference reader, peak RSS.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../tests/support/mariadb.h"
#include "platform/sql/sql.h"

namespace zs::bench {

using Clock = std::chrono::steady_clock;
using zs::Context;
using zs::sql::Value;

// On Linux ru_maxrss is in kilobytes and is the high-water mark of the whole process, so it never
// drops between calls.
inline long peakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

template <class T>
inline bool must(const zs::Result<T>& r, const char* what) {
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  return r.ok();
}

// Creates `db`.`table` with `rows` rows unless it already holds exactly that many.
inline bool ensureTable(zs::sql::DB& admin, const std::string& db, const std::string& table, long rows) {
  auto ctx = Context::background();
  if (!must(admin.exec(ctx, "CREATE DATABASE IF NOT EXISTS `" + db + "` CHARACTER SET utf8mb4"), "create database"))
    return false;
  auto cnt = admin.query(ctx, "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_NAME=?",
                         {Value::bytes(db), Value::bytes(table)});
  if (!must(cnt, "probe")) return false;
  // TABLE_ROWS is only probed to see whether a row exists, since InnoDB gives an estimate there;
  // the exact COUNT(*) decides reuse.
  bool exists = *(*cnt)->next();
  (*cnt)->close();
  if (exists) {
    auto exact = admin.query(ctx, fmt::format("SELECT COUNT(*) FROM `{}`.`{}`", db, table));
    if (!must(exact, "count")) return false;
    // The count comes back as text in .s and is compared with rows in decimal; any mismatch
    // rebuilds the table from scratch.
    if (*(*exact)->next() && (*exact)->row()[0].s == std::to_string(rows)) return true;
  }
  std::fprintf(stderr, "creating %s.%s with %ld rows...\n", db.c_str(), table.c_str(), rows);
  auto t0 = Clock::now();
  // One connection for the whole load, so the session setting below holds for all of it.
  auto one = zs::sql::open("mysql", zs::testsupport::mysqlDSN(db));
  if (!must(one, "open")) return false;
  auto& t = **one;
  t.setMaxOpenConns(1);
  // Bulk load without writing the binlog (the capture tests do not need a million events).
  if (!must(t.exec(ctx, "SET SESSION sql_log_bin = 0"), "sql_log_bin")) return false;
  if (!must(t.exec(ctx, fmt::format("DROP TABLE IF EXISTS `{}`.`{}`", db, table)), "drop")) return false;
  if (!must(t.exec(ctx, fmt::format(
                            "CREATE TABLE `{}`.`{}` ("
                            " id BIGINT PRIMARY KEY, customer_id INT NOT NULL, qty SMALLINT NOT NULL,"
                            " price DECIMAL(12,2) NOT NULL, total DECIMAL(14,4) NOT NULL, name VARCHAR(64) NOT NULL,"
                            " city VARCHAR(40) NULL, note VARCHAR(200) NULL, created_at DATETIME NOT NULL,"
                            " updated_at DATETIME(6) NULL, status TINYINT NOT NULL, ratio DOUBLE NULL"
                            ") ENGINE=InnoDB",
                            db, table)),
            "create"))
    return false;
  // Rows come from MariaDB's seq_1_to_N sequence table, one per id from 1 to rows. The modulo
  // terms spread the values and put NULLs in city, note, updated_at and ratio on every 7th, 3rd,
  // 11th and 13th row.
  auto ins = t.exec(ctx, fmt::format(
                             "INSERT INTO `{}`.`{}` SELECT seq, seq % 50021, seq % 97, (seq % 100000) / 100,"
                             " seq * 1.0625, CONCAT('Cliente ', seq, ' Comércio Ltda'),"
                             " IF(seq % 7 = 0, NULL, ELT(1 + seq % 5, 'São Paulo', 'Curitiba', 'Recife', 'Belém', 'Natal')),"
                             " IF(seq % 3 = 0, NULL, REPEAT(CONCAT('obs ', seq % 1000, ' '), 1 + seq % 8)),"
                             " '2020-01-01' + INTERVAL (seq % 1500) DAY + INTERVAL (seq % 86400) SECOND,"
                             " IF(seq % 11 = 0, NULL, '2024-01-01 00:00:00' + INTERVAL seq SECOND + INTERVAL (seq % 999999) MICROSECOND),"
                             " seq % 4, IF(seq % 13 = 0, NULL, seq / 7)"
                             " FROM seq_1_to_{}",
                             db, table, rows));
  if (!must(ins, "load")) return false;
  t.close();
  std::fprintf(stderr, "  loaded in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return true;
}


// Runs the mariadb client in a child with stdout on /dev/null, so the time covers the query and
// reading every row but no terminal output. The password goes in through MYSQL_PWD, not argv.
// seconds is wall time from before fork to after reaping, and peakKb is the child's maximum RSS
// from wait4. Returns false when fork fails or the client exits non-zero, including 127 when
// mariadb can't be started.
inline bool streamRawQuery(const zs::testsupport::MariaDBSettings& s, const std::string& q, double& seconds, long& peakKb) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    setenv("MYSQL_PWD", s.password.c_str(), 1);
    std::string host = "-h" + s.host, port = "-P" + std::to_string(s.port), user = "-u" + s.user;
    execlp("mariadb", "mariadb", "--no-defaults", "--quick", "--batch", "--skip-column-names", "--protocol=tcp",
           host.c_str(), port.c_str(), user.c_str(), "-e", q.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  peakKb = u.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


inline bool streamRaw(const zs::testsupport::MariaDBSettings& s, const std::string& from, double& seconds, long& peakKb) {
  return streamRawQuery(s, "SELECT * FROM " + from, seconds, peakKb);
}

}  // namespace zs::bench
