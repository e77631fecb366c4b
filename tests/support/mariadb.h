#pragma once
// The throwaway MariaDB of scripts/mariadb-fixture.sh, for integration tests and benchmarks.
// Settings come from ZS_TEST_MYSQL_HOST/PORT/USER/PASSWORD, defaulting to the fixture's.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/sql/sql.h"

namespace zs::testsupport {

struct MariaDBSettings {
  std::string host = "127.0.0.1";
  int port = 33306;
  std::string user = "root";
  std::string password = "zs-test-root";
};

inline MariaDBSettings mariadbSettings() {
  MariaDBSettings s;
  auto env = [](const char* k) -> const char* {
    const char* v = std::getenv(k);
    return v && *v ? v : nullptr;
  };
  if (auto v = env("ZS_TEST_MYSQL_HOST")) s.host = v;
  if (auto v = env("ZS_TEST_MYSQL_PORT")) s.port = std::atoi(v);
  if (auto v = env("ZS_TEST_MYSQL_USER")) s.user = v;
  if (auto v = std::getenv("ZS_TEST_MYSQL_PASSWORD")) s.password = v;  // may be set to empty
  return s;
}

// The connection string in the exact form the connection store's GetDSN builds for MySQL.
inline std::string mysqlDSN(const std::string& database, const MariaDBSettings& s = mariadbSettings()) {
  return fmt::format(
      "{}:{}@tcp({}:{})/{}?parseTime=true&interpolateParams=true&collation=utf8mb4_unicode_ci&timeout=30s"
      "&net_write_timeout=600",
      s.user, s.password, s.host, s.port, database.empty() ? "information_schema" : database);
}

// A database created for one test program and dropped when the object goes away. The name is
// `prefix` plus the process id, so programs (and parallel runs) never share one.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const std::string& prefix, bool dropOnExit = true)
      : name_(fmt::format("{}_{}", prefix, ::getpid())), drop_(dropOnExit) {
    for (char c : prefix)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        error_ = "scratch database prefix must be letters, digits and _";
        return;
      }
    auto admin = zs::sql::open("mysql", mysqlDSN(""));
    if (!admin.ok()) { error_ = admin.error().text(); return; }
    admin_ = *admin;
    auto ctx = zs::Context::background();
    for (auto q : {fmt::format("DROP DATABASE IF EXISTS `{}`", name_),
                   fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", name_)}) {
      auto r = admin_->exec(ctx, q);
      if (!r.ok()) {
        error_ = fmt::format("{} (is the fixture running? bash scripts/mariadb-fixture.sh start)", r.error().text());
        return;
      }
    }
    auto db = zs::sql::open("mysql", dsn());
    if (!db.ok()) { error_ = db.error().text(); return; }
    db_ = *db;
  }
  ~ScratchDatabase() {
    if (db_) db_->close();
    if (admin_ && drop_ && error_.empty())
      (void)admin_->exec(zs::Context::background(), fmt::format("DROP DATABASE IF EXISTS `{}`", name_));
    if (admin_) admin_->close();
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::string dsn() const { return mysqlDSN(name_); }
  // A pool on the scratch database (and one on information_schema for admin statements).
  zs::sql::DB& db() const { return *db_; }
  std::shared_ptr<zs::sql::DB> dbPtr() const { return db_; }
  zs::sql::DB& admin() const { return *admin_; }

 private:
  std::string name_;
  bool drop_;
  std::string error_;
  std::shared_ptr<zs::sql::DB> admin_, db_;
};

}  // namespace zs::testsupport
