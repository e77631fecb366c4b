#pragma once
// devdash's SQLite data: API keys (hashed), records per company and table, tombstones,
// deletion and reconcile logs, the request log, settings and worker registrations.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "platform/error.h"
#include "platform/json.h"

namespace devdash {

using zs::Json;
using zs::Result;
using zs::Status;

// One prepared statement; binds by position starting at 1.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, int64_t v);
  Stmt& bindBlob(int i, std::string_view v);
  Stmt& bindNull(int i);
  // True while a row is available; false at the end or on error (see error()).
  bool step();
  void reset();
  int64_t i64(int c) const;
  std::string text(int c) const;
  bool failed() const { return failed_; }
  std::string error() const { return err_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  bool failed_ = false;
  std::string err_;
};

struct KeyInfo {
  std::string apiKey;  // only on input; stored as its SHA-256
  int64_t companyId = 0;
  std::string companyName, document, documentDigits, syncPurgedAt, apiKeyName, profileSlug;
  int64_t accountId = 0;
  std::string accountSlug, accountName, databaseName;
  bool active = true;
};

struct UpsertCounts {
  int64_t inserted = 0, updated = 0;
};

struct DeleteCounts {
  int64_t applied = 0, alreadyDeleted = 0, notFound = 0;
};

struct ReconcileCounts {
  int64_t dashboardActive = 0, flagged = 0;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();

  Status upsertKey(const KeyInfo& k);
  std::optional<KeyInfo> findKey(std::string_view apiKey);
  Json listKeys();
  // Sets syncPurgedAt of a company; false when no key has that company.
  bool setPurgedAt(int64_t companyId, const std::string& at);

  // Records are (key, JSON text) pairs.
  Result<UpsertCounts> upsertRecords(int64_t company, const std::string& table,
                                     const std::vector<std::pair<std::string, std::string>>& records);
  Result<DeleteCounts> deleteRecords(int64_t company, const std::string& table, const std::vector<std::string>& ids,
                                     const std::string& source, const std::string& reason);
  Result<ReconcileCounts> reconcile(int64_t company, const std::string& table, const std::vector<std::string>& present,
                                    const std::string& from, const std::string& to, bool allowEmpty);

  void logRequest(const std::string& method, const std::string& path, int status, int64_t company,
                  std::string_view body, const std::string& note);
  Status registerWorker(const std::string& id, int64_t company, const std::string& name, const std::string& host,
                        const std::string& version);
  bool unregisterWorker(const std::string& id);

  std::string setting(const std::string& k);
  void setSetting(const std::string& k, const std::string& v);

  Json tables();
  Json records(int64_t company, const std::string& table, int64_t limit);
  Json deletions(const std::string& table, int64_t limit);
  Json reconciles(const std::string& table, int64_t limit);
  Json requests(const std::string& path, int64_t limit, bool bodies);
  Json workers();
  void reset();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status exec(const char* sql);
  void rollback();

  std::mutex mu_;
  sqlite3* db_;
};

std::string nowRFC3339();

}  // namespace devdash
