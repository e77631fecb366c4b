#pragma once
// The pure parts of the MySQL driver: connection-string parsing and client-side interpolation
// of statement parameters.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/sql/sql.h"

namespace zs::sql::mysql {

struct Config {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string database;
  bool parseTime = false;
  bool interpolateParams = false;
  std::string collation = "utf8mb4_general_ci";
  std::chrono::milliseconds connectTimeout{0};  // 0: the library's default
  std::chrono::milliseconds readTimeout{0};
  std::chrono::milliseconds writeTimeout{0};
  // Other parameters are session variables, set right after connecting ("SET name=value").
  std::vector<std::pair<std::string, std::string>> sessionVars;
};

// Parses "user:password@tcp(host:port)/database?name=value&...".
//
// The password is never escaped by the code that builds these strings, so it may hold any
// character, '@', '/', ':', '?' and "@tcp(" included. The split that keeps every password intact:
//   - the user name is the text before the first ':' (no ':' at all: the whole credential part
//     is the user name and the password is empty);
//   - the address starts after the LAST "@tcp(" of the string and ends at the first ")/" after
//     it; the port is what follows the address's last ':';
//   - the database runs from there to the first '?', the parameters after it.
// So a user name cannot hold ':', and a database name cannot hold '?' or "@tcp(": names the
// MySQL world does not use in practice. Errors never repeat the string (it holds the password).
Result<Config> parseDSN(std::string_view dsn);

// Go-style duration text ("30s", "1m30s", "500ms", "1.5s").
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s);

// Appends `s` escaped as the content of a single-quoted string literal. With backslash escapes
// (the server default) NUL, \n, \r, \\, ', " and ^Z are backslash-escaped; under the
// NO_BACKSLASH_ESCAPES SQL mode only ' is doubled. Correct for utf8mb4 connections, where no
// multi-byte character contains the bytes escaped here.
void appendEscaped(std::string& out, std::string_view s, bool noBackslashEscapes);

// Replaces each '?' placeholder outside string literals, quoted identifiers and comments with
// the literal form of its argument. Without arguments the statement is returned unchanged.
Result<std::string> interpolate(std::string_view sql, const std::vector<Value>& args, bool noBackslashEscapes);

// "YYYY-MM-DD HH:MM:SS[.ffffff]" of a Time value's digits (fraction trimmed), "0000-00-00" for zero.
std::string formatDateTime(const Value& v);

// Reads a DATE/DATETIME/TIMESTAMP text as delivered by the server. The all-zero date is the zero
// time; zero month or day parts count as 1. False when the text is not a date.
bool parseDateTime(const char* p, size_t n, Value& out);

}  // namespace zs::sql::mysql
