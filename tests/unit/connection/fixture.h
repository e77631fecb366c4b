#pragma once
// A temporary directory holding a connection store, plus raw access to its SQLite file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "connection/manager.h"
#include "platform/sql/local_db.h"

namespace zs::connection::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zs-conn-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A second handle on a store file, for inspecting or damaging it behind the store's back.
inline std::shared_ptr<sql::DB> rawDB(const std::string& path) {
  auto db = sql::OpenLocalDB(path);
  EXPECT_TRUE(db.ok()) << db.error().text();
  return *db;
}

inline void rawExec(sql::DB& db, const std::string& q, const std::vector<sql::Value>& args = {}) {
  auto r = db.exec(Context::background(), q, args);
  ASSERT_TRUE(r.ok()) << q << ": " << r.error().text();
}

// First column of the first row as text ("" for NULL or no row).
inline std::string rawScalar(sql::DB& db, const std::string& q, const std::vector<sql::Value>& args = {}) {
  auto rows = db.query(Context::background(), q, args);
  EXPECT_TRUE(rows.ok()) << q << ": " << rows.error().text();
  if (!rows.ok()) return "";
  auto has = (*rows)->next();
  if (!has.ok() || !*has) return "";
  return readText((*rows)->row()[0]);
}

inline SysTime utc(int y, int mo, int d, int h, int mi, int s, long nanos = 0) {
  auto t = parseStoreTime(fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, mo, d, h, mi, s));
  return *t + std::chrono::nanoseconds(nanos);
}

}  // namespace zs::connection::testing
