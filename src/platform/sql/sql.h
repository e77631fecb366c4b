#pragma once
// One SQL interface over three drivers: "mysql" (MariaDB Connector/C), "postgres" (libpq) and
// "sqlite3" (SQLite). Rows are streamed; values come back the way the MySQL client of the
// Parts delivers them (see Value).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace zs::sql {

// One column value. MySQL rows hold only Null, Bytes (every non-date value, in the server's
// text form) and Time; PostgreSQL and SQLite also produce Int, Float and Bool.
struct Value {
  enum class Kind : uint8_t { Null, Int, Float, Bool, Bytes, Time };
  Kind kind = Kind::Null;
  int64_t i = 0;        // Int, Bool (0/1)
  double f = 0;         // Float
  std::string s;        // Bytes
  // Time: microseconds since 1970-01-01 UTC holding the server's wall-clock digits as UTC.
  int64_t micros = 0;
  bool zeroTime = false;  // 0000-00-00 read as the zero date-time (0001-01-01T00:00:00Z)

  static Value null() { return {}; }
  static Value integer(int64_t v) { Value x; x.kind = Kind::Int; x.i = v; return x; }
  static Value real(double v) { Value x; x.kind = Kind::Float; x.f = v; return x; }
  static Value boolean(bool v) { Value x; x.kind = Kind::Bool; x.i = v; return x; }
  static Value bytes(std::string v) { Value x; x.kind = Kind::Bytes; x.s = std::move(v); return x; }
  static Value time(int64_t micros) { Value x; x.kind = Kind::Time; x.micros = micros; return x; }
  static Value zeroDateTime() { Value x; x.kind = Kind::Time; x.zeroTime = true; return x; }
  bool isNull() const { return kind == Kind::Null; }
};

// A streaming result. Holds its connection until closed or destroyed.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<std::string>& columns() const = 0;
  // Advances to the next row: true when there is one, false at the end, an error mid-stream.
  virtual Result<bool> next() = 0;
  // The current row; valid until the next call to next(). Storage is reused between rows.
  virtual const std::vector<Value>& row() const = 0;
  virtual void close() = 0;
};

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

class Tx;

// A pool of connections to one database.
class DB {
 public:
  virtual ~DB() = default;
  virtual const std::string& driver() const = 0;
  virtual Status ping(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                              const std::vector<Value>& args = {}) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {}) = 0;
  virtual Result<std::unique_ptr<Tx>> begin(const Context& ctx) = 0;
  virtual void setMaxOpenConns(int n) = 0;
  virtual void setMaxIdleConns(int n) = 0;
  virtual void setConnMaxLifetime(std::chrono::seconds d) = 0;
  virtual void close() = 0;
};

class Tx {
 public:
  virtual ~Tx() = default;  // rolls back when neither committed nor rolled back
  virtual Result<std::unique_ptr<Rows>> query(const Context& ctx, std::string_view sql,
                                              const std::vector<Value>& args = {}) = 0;
  virtual Result<ExecResult> exec(const Context& ctx, std::string_view sql, const std::vector<Value>& args = {}) = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
};

// Opens a pool by driver name ("mysql", "postgres", "sqlite3") and connection string as
// GetDSN builds it. Nothing connects until first use or ping, as with Go's sql.Open.
Result<std::shared_ptr<DB>> open(std::string_view driver, std::string_view dsn);

}  // namespace zs::sql
