/*
 * Holds the record rules for servers and connections: field validation, DSN building for MySQL and
 * PostgreSQL, reading loosely typed SQL values and stored time text, and JSON encoding and
 * decoding. Times go to the store as text through timeArg, with the zero instant stored as NULL,
 * and parseStoreTime reads several layouts back. The JSON decoders look keys up through
 * findKeyFold and treat null the same as absent. They stop at the first type mismatch and return
 * it as a "json: cannot unmarshal" error.
 */
#include "connection/model.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/text.h"

namespace zs::connection {

// The same message serves as the error text and as the detail, so a caller can either show it
// directly or attach it to the named field.
Error validationError(std::string field, std::string message) {
  Error e(message);
  e.withDetail(ValidationError{std::move(field), std::move(message)});
  return e;
}

// Checks run in order and only the first failure is returned; for example, an empty Name hides an
// empty Host.
Status Server::Validate() const {
  if (Name.empty()) return validationError("name", "nome é obrigatório");
  if (Host.empty()) return validationError("host", "host é obrigatório");
  // Zero and negative ports fail, but no upper bound is checked.
  if (Port <= 0) return validationError("port", "porta inválida");
  if (Username.empty()) return validationError("username", "usuário é obrigatório");
  return {};
}

zs::Status Connection::Validate() const {
  if (Name.empty()) return validationError("name", "nome é obrigatório");
  if (ServerID.empty()) return validationError("server_id", "servidor é obrigatório");
  if (Database.empty()) return validationError("database", "banco de dados é obrigatório");
  if (ProfileID.empty()) return validationError("profile_id", "perfil é obrigatório");
  return {};
}

namespace {

// libpq keyword/value syntax: a value with blanks, quotes or backslashes, or an empty one,
// would otherwise run into the next keyword, so it is single-quoted with escapes.
std::string pgValue(std::string_view v) {
  // An empty value starts out as not plain, so it is written as '' and the keyword still gets a
  // value. For example, "my pass" becomes 'my pass' and a'b becomes 'a\'b'.
  bool plain = !v.empty();
  for (char c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\'' || c == '\\') plain = false;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

std::string Server::GetDSN(std::string_view database) const {
  // Type is compared exactly, so any other spelling falls through to the empty DSN at the end.
  if (Type == "mysql") {
    // Escaped so a name with '?', '&' or "@tcp(" cannot become options or another address.
    std::string db = database.empty() ? "information_schema" : http::pathEscape(database);
    return fmt::format("{}:{}@tcp({}:{})/{}", Username, Password, Host, Port, db) +
           "?parseTime=true&interpolateParams=true&collation=utf8mb4_unicode_ci&timeout=30s" +
           "&net_write_timeout=600";
  }
  if (Type == "postgres") {
    // With no database given, the connection goes to the postgres database, just as MySQL falls
    // back to information_schema.
    std::string db = database.empty() ? "postgres" : std::string(database);
    return fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable connect_timeout=30",
                       pgValue(Host), Port, pgValue(Username), pgValue(Password), pgValue(db));
  }
  // An unknown Type gives an empty string rather than an error.
  return "";
}

// ---- instants -------------------------------------------------------------------------------

namespace {

constexpr int64_t kNanosPerSec = 1000000000LL;

// A forward-only scanner over the trimmed text, where i is the next unread index. digits reads
// exactly n digits and advances i only when all of them are read; "07" gives 7.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool end() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    i++;
    return true;
  }
  bool digits(size_t n, int& out) {
    if (i + n > s.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
};

// "±hh:mm" (colon) or "±hhmm"; seconds east of UTC.
bool parseOffset(Cursor& c, bool colon, long& off) {
  // The sign is checked before the digits are read. For example, "-03:00" gives off = -(3*3600) =
  // -10800, and "+0530" without a colon gives 19800.
  if (!c.peek('+') && !c.peek('-')) return false;
  bool neg = c.s[c.i] == '-';
  c.i++;
  int hh, mm;
  if (!c.digits(2, hh)) return false;
  if (colon && !c.eat(':')) return false;
  if (!c.digits(2, mm) || hh > 23 || mm > 59) return false;
  off = (hh * 3600L + mm * 60L) * (neg ? -1 : 1);
  return true;
}

// A zone name after the numeric offset: letters ("UTC", "BRT") or a numeric name ("-03", "+0530").
bool parseZoneName(Cursor& c) {
  // The name must use up the rest of the text: either a sign followed by exactly 2 or 4 digits, or
  // one or more letters. So "-03" and "BRT" pass, while "-3" fails.
  size_t start = c.i;
  if (c.peek('+') || c.peek('-')) {
    c.i++;
    size_t d = c.i;
    while (!c.end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') c.i++;
    return (c.i - d == 2 || c.i - d == 4) && c.end();
  }
  while (!c.end() && std::isalpha(static_cast<unsigned char>(c.s[c.i]))) c.i++;
  return c.i > start && c.end();
}

}  // namespace

// Accepts a four-digit-year date, optionally followed by a space or T and then hh:mm with optional
// seconds and fraction. After that may come Z, a colon offset (optionally followed by Z), or a
// space with a colon-less offset and an optional zone name; nullopt means unparsable.
std::optional<SysTime> parseStoreTime(std::string_view text) {
  // A monotonic-clock suffix some writers appended; never at the very start.
  for (std::string_view mark : {" m=+", " m=-"}) {
    auto p = text.find(mark);
    // Text that begins with the mark is left whole and then fails the date check.
    if (p != std::string_view::npos && p > 0) text = text.substr(0, p);
  }
  std::string t = trimSpace(text);
  Cursor c{t};
  int Y, M, D, h = 0, m = 0, sec = 0;
  int64_t nanos = 0;
  long off = 0;
  if (!c.digits(4, Y) || !c.eat('-') || !c.digits(2, M) || !c.eat('-') || !c.digits(2, D)) return std::nullopt;
  // The day is checked against daysInMonth for that year and month, so day 31 in a 30-day month is
  // rejected.
  if (M < 1 || M > 12 || D < 1 || D > daysInMonth(Y, M)) return std::nullopt;
  if (!c.end()) {
    if (!c.eat(' ') && !c.eat('T')) return std::nullopt;
    if (!c.digits(2, h) || !c.eat(':') || !c.digits(2, m)) return std::nullopt;
    // Seconds are optional, and a fraction with '.' or ',' is accepted only after seconds.
    if (c.eat(':')) {
      if (!c.digits(2, sec)) return std::nullopt;
      if (c.peek('.') || c.peek(',')) {
        c.i++;
        size_t start = c.i;
        // Each fraction digit is weighted from 10^8 ns downward, so ".5" adds 500000000 ns; digits
        // past the ninth reach scale 0 and add nothing.
        int64_t scale = 100000000;
        while (!c.end() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
          nanos += (c.s[c.i] - '0') * scale;
          scale /= 10;
          c.i++;
        }
        if (c.i == start) return std::nullopt;
      }
    }
    // Ranges are checked only after all parts are read, so 24:00 and :60 seconds are rejected.
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
    if (c.eat('Z')) {
      // UTC
    } else if (c.peek('+') || c.peek('-')) {
      if (!parseOffset(c, true, off)) return std::nullopt;
      c.eat('Z');
    } else if (c.eat(' ')) {
      if (!parseOffset(c, false, off)) return std::nullopt;
      if (!c.end() && (!c.eat(' ') || !parseZoneName(c))) return std::nullopt;
    }
  } else if (c.eat('Z')) {
    // date alone with a final Z
  }
  // With no zone marker off stays 0, so the time is read as UTC; any leftover text fails.
  if (!c.end()) return std::nullopt;
  // Outside what a nanosecond clock holds (such as Go's zero year 1): the zero instant.
  if (Y < 1678 || Y > 2261) return SysTime{};
  // The offset is subtracted to get UTC; for example, 10:00 at -03:00 has off = -10800, which
  // gives 13:00 UTC.
  int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 + m * 60 +
                 sec - off;
  // duration_cast truncates the nanoseconds to SysTime's own resolution where that is coarser.
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(secs * kNanosPerSec + nanos)));
}

std::string formatStoreTime(SysTime t) { return formatStoredUTC(t); }

std::string jsonTime(SysTime t) {
  // The zero instant gets a fixed zero-year text instead of going through formatRFC3339Nano.
  if (isZeroTime(t)) return "0001-01-01T00:00:00Z";
  return formatRFC3339Nano(t, true);
}

// Turns any SQL value into text; Null and a zero Time both give "", and Time values carry
// microseconds.
std::string readText(const sql::Value& v) {
  switch (v.kind) {
    case sql::Value::Kind::Bytes: return v.s;
    case sql::Value::Kind::Int: return std::to_string(v.i);
    case sql::Value::Kind::Bool: return v.i ? "true" : "false";
    case sql::Value::Kind::Float: return fmt::format("{}", v.f);
    case sql::Value::Kind::Time: return v.zeroTime ? "" : formatStoreTime(SysTime(std::chrono::microseconds(v.micros)));
    case sql::Value::Kind::Null: break;
  }
  return "";
}

SysTime readTime(const sql::Value& v) {
  if (v.kind == sql::Value::Kind::Time) return v.zeroTime ? SysTime{} : SysTime(std::chrono::microseconds(v.micros));
  // Text that does not parse gives the zero instant rather than an error.
  if (v.kind == sql::Value::Kind::Bytes) return parseStoreTime(v.s).value_or(SysTime{});
  return SysTime{};
}

// Floats are truncated toward zero. Text must be one whole integer after trimming, so " 42 " gives
// 42, while "42x" and overflow give 0.
int64_t readInt(const sql::Value& v) {
  switch (v.kind) {
    case sql::Value::Kind::Int:
    case sql::Value::Kind::Bool: return v.i;
    case sql::Value::Kind::Float: return static_cast<int64_t>(v.f);
    case sql::Value::Kind::Bytes: {
      std::string t = trimSpace(v.s);
      int64_t out = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), out);
      return r.ec == std::errc() && r.ptr == t.data() + t.size() ? out : 0;
    }
    default: return 0;
  }
}

// Only the value 1 counts as true: 1, "1" and 1.0 are true, while 2 and the text "true" are false.
bool readBool(const sql::Value& v) {
  if (v.kind == sql::Value::Kind::Float) return v.f == 1.0;
  return v.kind != sql::Value::Kind::Null && readInt(v) == 1;
}

// The zero instant is stored as NULL, which readTime maps back to the zero instant.
sql::Value timeArg(SysTime t) { return isZeroTime(t) ? sql::Value::null() : sql::Value::bytes(formatStoreTime(t)); }

// ---- JSON -----------------------------------------------------------------------------------

namespace {

void putOmitEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Every numeric JSON type, and any other type not listed, is reported as "number".
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error typeError(const Json& v, const char* record, const char* field, const char* want) {
  return errorf("json: cannot unmarshal {} into field {}.{} of type {}", kindName(v), record, field, want);
}

// Field readers: null leaves the field as it was, like the usual JSON decoding of records.
struct Reader {
  const Json& obj;
  const char* record;
  std::optional<Error> err;

  const Json* find(const char* key) {
    const Json* v = findKeyFold(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void text(const char* key, std::string& out) {
    if (err) return;
    if (const Json* v = find(key)) {
      if (!v->is_string()) err = typeError(*v, record, key, "string");
      else out = v->get<std::string>();
    }
  }
  // Accepts integers in int32 range and floats with no fractional part up to INT32_MAX in
  // magnitude. For example, 3.0 gives 3, while 3.5 and 3000000000 are errors.
  void integer(const char* key, int& out) {
    if (err) return;
    if (const Json* v = find(key)) {
      if (v->is_number_integer()) {
        auto n = v->get<int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) err = typeError(*v, record, key, "int");
        else out = static_cast<int>(n);
      } else if (v->is_number_float() && std::trunc(v->get<double>()) == v->get<double>() &&
                 std::fabs(v->get<double>()) <= INT32_MAX) {
        out = static_cast<int>(v->get<double>());
      } else {
        err = typeError(*v, record, key, "int");
      }
    }
  }
  void boolean(const char* key, bool& out) {
    if (err) return;
    if (const Json* v = find(key)) {
      if (!v->is_boolean()) err = typeError(*v, record, key, "bool");
      else out = v->get<bool>();
    }
  }
  void time(const char* key, SysTime& out) {
    if (err) return;
    if (const Json* v = find(key)) {
      if (!v->is_string()) {
        err = typeError(*v, record, key, "time");
        return;
      }
      auto s = v->get<std::string>();
      // Besides parsing, a T is required at index 10, so date-only and space-separated forms that
      // parseStoreTime accepts are rejected here.
      if (auto t = parseStoreTime(s); t && s.size() > 10 && s[10] == 'T') {
        out = *t;
      } else {
        err = errorf("parsing time {}: not an RFC 3339 time", goQuote(s));
      }
    }
  }
  void list(const char* key, std::vector<std::string>& out) {
    if (err) return;
    if (const Json* v = find(key)) {
      if (!v->is_array()) {
        err = typeError(*v, record, key, "[]string");
        return;
      }
      // Items are collected in a temporary, so out is left unchanged when an element is not a
      // string.
      std::vector<std::string> items;
      for (const auto& e : *v) {
        if (!e.is_string()) {
          err = typeError(e, record, key, "string");
          return;
        }
        items.push_back(e.get<std::string>());
      }
      out = std::move(items);
    }
  }
};

}  // namespace

// Time fields always appear, with the zero instant as the zero-year text, while empty detection
// fields are left out.
Json toJson(const Server& s) {
  Json j = Json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["type"] = s.Type;
  j["host"] = s.Host;
  j["port"] = s.Port;
  j["username"] = s.Username;
  // The stored password is never encoded; the key is always present with an empty value.
  j["password"] = "";
  j["ssl"] = s.SSL;
  j["created_at"] = jsonTime(s.CreatedAt);
  j["updated_at"] = jsonTime(s.UpdatedAt);
  putOmitEmpty(j, "db_version", s.DBVersion);
  putOmitEmpty(j, "db_type_detected", s.DBTypeDetected);
  putList(j, "sync_methods", s.SyncMethods);
  putOmitEmpty(j, "detection_error", s.DetectionError);
  j["last_detected_at"] = jsonTime(s.LastDetectedAt);
  return j;
}

Json toJson(const Connection& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["server_id"] = c.ServerID;
  j["api_key"] = c.APIKey;
  j["database"] = c.Database;
  j["profile_id"] = c.ProfileID;
  j["profile_version"] = c.ProfileVersion;
  j["sync_mode"] = c.SyncMode;
  putOmitEmpty(j, "effective_mode", c.EffectiveMode);
  putOmitEmpty(j, "effective_mode_reason", c.EffectiveModeReason);
  j["enabled"] = c.Enabled;
  j["status"] = c.Status;
  j["last_sync"] = jsonTime(c.LastSync);
  j["next_sync"] = jsonTime(c.NextSync);
  j["error_count"] = c.ErrorCount;
  j["last_error"] = c.LastError;
  j["created_at"] = jsonTime(c.CreatedAt);
  j["updated_at"] = jsonTime(c.UpdatedAt);
  putOmitEmpty(j, "db_version", c.DBVersion);
  putOmitEmpty(j, "db_type_detected", c.DBTypeDetected);
  putList(j, "sync_methods", c.SyncMethods);
  putOmitEmpty(j, "recommended_mode", c.RecommendedMode);
  putOmitEmpty(j, "worker_id", c.WorkerID);
  putOmitEmpty(j, "profile_json", c.ProfileJSON);
  // The embedded server goes through the same encoder, so its password is blanked too.
  if (c.Server) j["server"] = toJson(*c.Server);
  return j;
}

// Fields start from Server's defaults, so keys that are absent or null keep those defaults.
Result<Server> serverFromJson(const Json& j) {
  if (!j.is_object()) return errorf("json: cannot unmarshal {} into value of type Server", kindName(j));
  Server s;
  Reader r{j, "Server", std::nullopt};
  r.text("id", s.ID);
  r.text("name", s.Name);
  r.text("type", s.Type);
  r.text("host", s.Host);
  r.integer("port", s.Port);
  r.text("username", s.Username);
  r.text("password", s.Password);
  r.boolean("ssl", s.SSL);
  r.time("created_at", s.CreatedAt);
  r.time("updated_at", s.UpdatedAt);
  r.text("db_version", s.DBVersion);
  r.text("db_type_detected", s.DBTypeDetected);
  r.list("sync_methods", s.SyncMethods);
  r.text("detection_error", s.DetectionError);
  r.time("last_detected_at", s.LastDetectedAt);
  if (r.err) return *r.err;
  return s;
}

Result<Connection> connectionFromJson(const Json& j) {
  if (!j.is_object()) return errorf("json: cannot unmarshal {} into value of type Connection", kindName(j));
  Connection c;
  Reader r{j, "Connection", std::nullopt};
  r.text("id", c.ID);
  r.text("name", c.Name);
  r.text("server_id", c.ServerID);
  r.text("api_key", c.APIKey);
  r.text("database", c.Database);
  r.text("profile_id", c.ProfileID);
  r.text("profile_version", c.ProfileVersion);
  r.text("sync_mode", c.SyncMode);
  r.text("effective_mode", c.EffectiveMode);
  r.text("effective_mode_reason", c.EffectiveModeReason);
  r.boolean("enabled", c.Enabled);
  r.text("status", c.Status);
  r.time("last_sync", c.LastSync);
  r.time("next_sync", c.NextSync);
  r.integer("error_count", c.ErrorCount);
  r.text("last_error", c.LastError);
  r.time("created_at", c.CreatedAt);
  r.time("updated_at", c.UpdatedAt);
  r.text("db_version", c.DBVersion);
  r.text("db_type_detected", c.DBTypeDetected);
  r.list("sync_methods", c.SyncMethods);
  r.text("recommended_mode", c.RecommendedMode);
  r.text("worker_id", c.WorkerID);
  r.text("profile_json", c.ProfileJSON);
  if (r.err) return *r.err;
  // The nested server is decoded only after every scalar field succeeds, and its error is returned
  // unchanged.
  if (const Json* sv = findKeyFold(j, "server"); sv && !sv->is_null()) {
    auto s = serverFromJson(*sv);
    if (!s.ok()) return s.error();
    c.Server = std::move(s.value());
  }
  // The profile value is copied as raw JSON without any checks.
  if (const Json* pv = findKeyFold(j, "profile"); pv && !pv->is_null()) c.Profile = *pv;
  return c;
}

}  // namespace zs::connection
