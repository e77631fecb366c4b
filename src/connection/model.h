#pragma once
// Servers and connections as the operator registers them, their validation, JSON forms,
// the stored column encodings and the ERP connection strings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/sql/sql.h"
#include "platform/text.h"

namespace zs::connection {

// Runtime status of a stored connection.
namespace status {
inline constexpr const char* Stopped = "stopped";
inline constexpr const char* Active = "active";
inline constexpr const char* Paused = "paused";
inline constexpr const char* Error = "error";
}  // namespace status

namespace syncmode {
inline constexpr const char* Auto = "auto";
inline constexpr const char* CDC = "cdc";
inline constexpr const char* Trigger = "trigger";
inline constexpr const char* Polling = "polling";
}  // namespace syncmode

// The zero instant stands for "never" / NULL (JSON: 0001-01-01T00:00:00Z).
inline bool isZeroTime(SysTime t) { return t == SysTime{}; }

struct Server {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  bool SSL = false;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
  std::string DBVersion;
  std::string DBTypeDetected;
  std::vector<std::string> SyncMethods;  // memory only
  std::string DetectionError;
  SysTime LastDetectedAt{};

  Status Validate() const;
  // Connection string for `database` on this server; empty for types without a client.
  std::string GetDSN(std::string_view database) const;
};

struct Connection {
  std::string ID;
  std::string Name;
  std::string ServerID;
  std::string APIKey;
  std::string Database;
  std::string ProfileID;
  std::string ProfileVersion;
  std::string SyncMode;
  std::string EffectiveMode;
  std::string EffectiveModeReason;
  bool Enabled = false;
  std::string Status;
  SysTime LastSync{};
  SysTime NextSync{};
  int ErrorCount = 0;
  std::string LastError;
  SysTime CreatedAt{};
  SysTime UpdatedAt{};
  std::string DBVersion;
  std::string DBTypeDetected;
  std::vector<std::string> SyncMethods;  // memory only
  std::string RecommendedMode;
  std::string WorkerID;
  std::string ProfileJSON;
  std::optional<zs::connection::Server> Server;
  std::optional<Json> Profile;  // accepted on input, never stored

  zs::Status Validate() const;
};

// Detail of a rejected field; the error text is the message alone.
struct ValidationError {
  std::string Field;
  std::string Message;
};
Error validationError(std::string field, std::string message);

// JSON forms. A server's password is never written out; decoding accepts it.
Json toJson(const Server& s);
Json toJson(const Connection& c);
Result<Server> serverFromJson(const Json& j);
Result<Connection> connectionFromJson(const Json& j);
// Go's JSON text of an instant (RFC 3339 with trimmed fraction; zero -> 0001-01-01T00:00:00Z).
std::string jsonTime(SysTime t);

// Stored encodings of the local SQLite files.
// Instants are written in UTC: "2025-03-01 12:34:56.5 +0000 UTC".
std::string formatStoreTime(SysTime t);
// Reads every form writers have used: a date, optionally a time (after a blank or T) with a
// fraction, then Z, ±hh:mm, or ±hhmm and a zone name; a trailing " m=..." is ignored.
// Texts without a zone are UTC. nullopt when none fits.
std::optional<SysTime> parseStoreTime(std::string_view text);
// Column readers: NULL reads as empty / zero / false.
std::string readText(const sql::Value& v);
SysTime readTime(const sql::Value& v);
int64_t readInt(const sql::Value& v);
// True only for the integer 1.
bool readBool(const sql::Value& v);
sql::Value timeArg(SysTime t);  // zero -> NULL

}  // namespace zs::connection
