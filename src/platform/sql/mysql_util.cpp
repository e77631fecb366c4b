/*
 * Parses a DSN into the MySQL Config and builds client-side statement text, where escaped argument
 * values replace '?' markers. It also converts DATE/DATETIME text to and from Value's microsecond
 * count. parseDSN checks each option with the helpers above it, so a collation or session variable
 * that reaches the session SET statement is an identifier or a plain literal. interpolate's
 * escaping mode must match the connection's NO_BACKSLASH_ESCAPES state.
 */
#include "platform/sql/mysql_util.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/text.h"

namespace zs::sql::mysql {
namespace {

Error dsnError(std::string_view what) { return Error(fmt::format("invalid DSN: {}", what)); }

// These names are spliced into SQL unquoted, so only non-empty runs of letters, digits and '_'
// pass.
bool isIdent(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// The path form (database name) keeps '+' as it is; the query form reads it as a blank.
std::string queryUnescape(std::string_view s, bool& ok, bool pathForm = false) {
  ok = true;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A '%' needs two hex digits after it, else the whole string fails with ok false; "a%20b+c"
    // gives "a b c" in query form and "a b+c" in path form.
    if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        ok = false;
        return {};
      }
      auto hex = [](char h) { return std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10); };
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && !pathForm) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Only these eight spellings are accepted; "yes" or an empty value is a DSN error naming the key.
Result<bool> parseBool(std::string_view k, std::string_view v) {
  if (v == "true" || v == "1" || v == "TRUE" || v == "True") return true;
  if (v == "false" || v == "0" || v == "FALSE" || v == "False") return false;
  return dsnError(fmt::format("invalid bool value for {}: {}", k, goQuote(v)));
}

// A session variable value sent as is: a number or a bare word, or a quoted literal without
// quotes or backslashes inside. Anything else could change the SET statement.
bool safeSessionValue(std::string_view v) {
  // "'abc'" passes, while "'a'b'" and "'a\b'" fail. A lone "'" is shorter than two, so it reaches
  // the bare-word check and fails there.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    auto in = v.substr(1, v.size() - 2);
    return in.find_first_of("'\\") == std::string_view::npos;
  }
  if (v.empty()) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+')) return false;
  return true;
}

constexpr int64_t kZeroTimeMicros = -62135596800LL * 1000000;  // 0001-01-01T00:00:00Z

}  // namespace

// Sums number-unit pairs in nanoseconds as doubles: "1h30m" is 3600e9 + 30*60e9 = 5.4e12 ns, and
// "-1.5s" is -1.5e9. A bare "0" is the only number accepted without a unit, so "5" fails.
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
  if (s.empty()) return Error("time: invalid duration \"\"");
  std::string_view orig = s;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  double total = 0;
  bool any = false;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) return Error(fmt::format("time: invalid duration {}", goQuote(orig)));
    double num = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !(std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
    auto unit = s.substr(0, j);
    s.remove_prefix(j);
    double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return Error(fmt::format("time: missing unit in duration {}", goQuote(orig)));
    else return Error(fmt::format("time: unknown unit {} in duration {}", goQuote(unit), goQuote(orig)));
    total += num * mult;
    any = true;
  }
  // The cap keeps the cast to int64_t in range, whose maximum is about 9.22e18. A sign on its own
  // also fails here, because no pair was read.
  if (!any || total > 9.2e18) return Error(fmt::format("time: invalid duration {}", goQuote(orig)));
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

// Shape: [user[:password]@]tcp(host[:port])/dbname[?key=value&...]. The split is at the last
// "@tcp(" and the user ends at the first ':', so "u:p:w@tcp(h:3306)/db" gives password "p:w".
Result<Config> parseDSN(std::string_view dsn) {
  Config c;
  static constexpr std::string_view kAt = "@tcp(";
  std::string_view rest;
  size_t at = dsn.rfind(kAt);
  if (at != std::string_view::npos) {
    std::string_view cred = dsn.substr(0, at);
    size_t colon = cred.find(':');
    if (colon == std::string_view::npos) {
      c.user = std::string(cred);
    } else {
      c.user = std::string(cred.substr(0, colon));
      c.password = std::string(cred.substr(colon + 1));
    }
    rest = dsn.substr(at + kAt.size());
  } else if (startsWith(dsn, "tcp(")) {
    rest = dsn.substr(4);
  } else if (dsn.find("@unix(") != std::string_view::npos) {
    return dsnError("only the tcp network is supported");
  } else {
    return dsnError("missing the address part \"@tcp(host:port)\"");
  }
  size_t close = rest.find(")/");
  if (close == std::string_view::npos) return dsnError("missing \")/\" closing the address before the database name");
  std::string_view addr = rest.substr(0, close);
  rest.remove_prefix(close + 2);

  if (!addr.empty()) {
    size_t colon = addr.rfind(':');
    std::string_view host = addr, port;
    // The address is split at its last ':' unless it is bracketed whole, so "[::1]:3306" gives
    // port 3306 and host "::1" once the brackets are stripped.
    if (colon != std::string_view::npos && (addr.front() != '[' || addr.back() != ']')) {
      host = addr.substr(0, colon);
      port = addr.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return dsnError("empty host name");
    c.host = std::string(host);
    if (!port.empty() || colon != std::string_view::npos) {
      int p = 0;
      // At most five digits keeps p well inside int before the 1..65535 range check; "0", "70000"
      // and "+1" all fail.
      if (port.empty() || port.size() > 5) return dsnError(fmt::format("invalid port {}", goQuote(port)));
      for (char ch : port) {
        if (!std::isdigit(static_cast<unsigned char>(ch))) return dsnError(fmt::format("invalid port {}", goQuote(port)));
        p = p * 10 + (ch - '0');
      }
      if (p < 1 || p > 65535) return dsnError(fmt::format("invalid port {}", goQuote(port)));
      c.port = p;
    }
  }

  size_t q = rest.find('?');
  bool dbOk;
  // The database name stops at the first '?' and is unescaped in path form, so '+' stays literal.
  c.database = queryUnescape(rest.substr(0, q), dbOk, true);
  if (!dbOk) return dsnError("invalid escape in the database name");
  if (q == std::string_view::npos) return c;
  // Empty pairs, as from "&&" or a trailing '&', are skipped. A repeated known key overwrites the
  // earlier value, but each unknown key is kept as a separate session variable.
  for (const auto& kv : split(rest.substr(q + 1), '&')) {
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    if (eq == std::string::npos) return dsnError(fmt::format("invalid parameter {} (want name=value)", goQuote(kv)));
    std::string key = kv.substr(0, eq);
    bool ok;
    std::string val = queryUnescape(std::string_view(kv).substr(eq + 1), ok);
    if (!ok) return dsnError(fmt::format("invalid escape in parameter {}", key));
    if (key == "parseTime") {
      auto b = parseBool(key, val);
      if (!b) return b.error();
      c.parseTime = *b;
    } else if (key == "interpolateParams") {
      auto b = parseBool(key, val);
      if (!b) return b.error();
      c.interpolateParams = *b;
    } else if (key == "collation") {
      // The part before the first '_' names the charset for SET NAMES, so "utf8mb4_general_ci"
      // gives "utf8mb4".
      if (!isIdent(val)) return dsnError(fmt::format("invalid collation {}", goQuote(val)));
      c.collation = val;
    } else if (key == "charset") {
      // The collation names the character set; utf8mb4 is what every text here is read as.
      if (!isIdent(val)) return dsnError(fmt::format("invalid charset {}", goQuote(val)));
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto d = parseGoDuration(val);
      if (!d) return dsnError(fmt::format("invalid {}: {}", key, d.error().text()));
      if (d->count() < 0) return dsnError(fmt::format("invalid {}: negative", key));
      // The value is rounded up so that a sub-millisecond timeout does not become zero, which the
      // connection code treats as no timeout; "1500us" becomes 2ms.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d);
      (key == "timeout" ? c.connectTimeout : key == "readTimeout" ? c.readTimeout : c.writeTimeout) = ms;
    } else if (key == "loc") {
      if (val != "UTC") return dsnError("only loc=UTC is supported");
    } else if (key == "tls") {
      if (val != "false" && !val.empty()) return dsnError("tls is not supported");
    } else if (key == "allowNativePasswords" || key == "allowOldPasswords" || key == "clientFoundRows" ||
               key == "columnsWithAlias" || key == "multiStatements" || key == "rejectReadOnly" ||
               key == "maxAllowedPacket" || key == "checkConnLiveness" || key == "allowCleartextPasswords" ||
               key == "allowAllFiles" || key == "strict") {
      // Accepted for compatibility; the behaviour they select is fixed here.
    } else {
      // Any other key is appended as ", key=value" to the SET NAMES statement that runs on each
      // new connection, so both parts are checked here.
      if (!isIdent(key)) return dsnError(fmt::format("invalid parameter name {}", goQuote(key)));
      if (!safeSessionValue(val)) return dsnError(fmt::format("invalid value for session variable {}", key));
      c.sessionVars.emplace_back(key, val);
    }
  }
  return c;
}

// In the no-backslash mode only a quote needs doubling, so "it's" becomes "it''s"; otherwise
// backslash escapes apply and "it's" becomes "it\'s". The caller adds the enclosing quotes.
void appendEscaped(std::string& out, std::string_view s, bool noBackslashEscapes) {
  if (noBackslashEscapes) {
    for (char ch : s) {
      if (ch == '\'') out += '\'';
      out += ch;
    }
    return;
  }
  for (char ch : s) {
    switch (ch) {
      case '\0': out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\x1a': out += "\\Z"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += ch;
    }
  }
}

// This is the inverse of parseDateTime: a zeroTime value prints as the zero date, and anything
// else as "YYYY-MM-DD hh:mm:ss" with up to six fraction digits.
std::string formatDateTime(const Value& v) {
  if (v.zeroTime) return "0000-00-00";
  int64_t us = v.micros;
  // Floor division puts times before the epoch on the previous day: us = -1 gives days = -1 and
  // rem = 86399999999, which prints as 23:59:59.999999.
  int64_t days = us >= 0 ? us / 86400000000LL : -((-us + 86400000000LL - 1) / 86400000000LL);
  int64_t rem = us - days * 86400000000LL;
  // civil_from_days
  int64_t z = days + 719468;
  // The day count is split into 400-year eras so the leap pattern repeats. Within an era the year
  // counts from March, which is why January and February bump the year below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  int64_t secs = rem / 1000000, frac = rem % 1000000;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  // Trailing zeros are trimmed, so frac 500000 prints as ".5" and a zero fraction prints nothing.
  if (frac) {
    std::string f = fmt::format("{:06}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

// Hot on wide date-heavy tables: straight-line digit checks, no allocation.
bool parseDateTime(const char* p, size_t n, Value& out) {
  auto isd = [p](size_t i) { return static_cast<unsigned>(p[i] - '0') < 10; };
  auto d2 = [p](size_t i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
  // Each length gate comes before the indices it guards, so p is never read at or past n.
  if (n < 10 || !(isd(0) && isd(1) && isd(2) && isd(3) && p[4] == '-' && isd(5) && isd(6) && p[7] == '-' && isd(8) &&
                  isd(9)))
    return false;
  int y = d2(0) * 100 + d2(2), mo = d2(5), d = d2(8), h = 0, mi = 0, s = 0;
  int64_t frac = 0;
  // Accepted shapes are "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss" and the latter with '.' and up to six
  // fraction digits. Anything else returns false, and the row reader then keeps the raw bytes.
  if (n > 10) {
    if (n < 19 || p[10] != ' ' || !(isd(11) && isd(12) && p[13] == ':' && isd(14) && isd(15) && p[16] == ':' &&
                                    isd(17) && isd(18)))
      return false;
    h = d2(11), mi = d2(14), s = d2(17);
    if (n > 19) {
      if (p[19] != '.' || n > 26) return false;
      int64_t scale = 100000;
      // Each fraction digit is weighted by its place in microseconds: ".25" gives 200000 + 50000 =
      // 250000.
      for (size_t i = 20; i < n; ++i, scale /= 10) {
        if (!isd(i)) return false;
        frac += (p[i] - '0') * scale;
      }
    }
  }
  out.kind = Value::Kind::Time;
  // An all-zero value is the zero date. Otherwise each zero year, month or day is raised to 1, so
  // "2020-00-00" reads as 2020-01-01.
  if ((y | mo | d | h | mi | s) == 0 && frac == 0) {
    out.zeroTime = true;
    out.micros = 0;
    return true;
  }
  if (y == 0) y = 1;
  if (mo == 0) mo = 1;
  if (d == 0) d = 1;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  out.micros = ((days * 86400 + h * 3600 + mi * 60 + s) * 1000000) + frac;
  // A value equal to kZeroTimeMicros is also flagged, so it and the zero date both print back as
  // "0000-00-00".
  out.zeroTime = out.micros == kZeroTimeMicros;
  if (out.zeroTime) out.micros = 0;
  return true;
}

// With no arguments the text is returned unchanged, even if it holds '?'. Otherwise one pass
// copies quoted text and comments whole, so a '?' inside them stays text, and each other '?' takes
// the next argument.
Result<std::string> interpolate(std::string_view sql, const std::vector<Value>& args, bool noBackslashEscapes) {
  if (args.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + args.size() * 16);
  size_t argi = 0;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A literal or quoted identifier: copied through, '?' inside is text.
      size_t j = i + 1;
      while (j < n) {
        // Outside backticks, a backslash skips the next character unless backslash is ordinary on
        // this connection. A doubled quote is an escaped quote, so "'it''s ?'" stays one literal.
        if (sql[j] == '\\' && c != '`' && !noBackslashEscapes) { j += 2; continue; }
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) { j += 2; continue; }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, n);
      out.append(sql.substr(i, j - i));
      i = j;
    } else if ((c == '-' && i + 1 < n && sql[i + 1] == '-' &&
                (i + 2 == n || std::isspace(static_cast<unsigned char>(sql[i + 2])))) ||
               c == '#') {
      // A comment starts at '#' or at "--" followed by whitespace or the end, so "1--1" is not a
      // comment. A comment runs up to the newline, and the next pass copies that newline.
      size_t j = sql.find('\n', i);
      j = j == std::string_view::npos ? n : j;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      j = j == std::string_view::npos ? n : j + 2;
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '?') {
      if (argi >= args.size()) {  // keep counting for the error text
        ++argi;
        ++i;
        continue;
      }
      const Value& v = args[argi++];
      switch (v.kind) {
        // Numbers go in unquoted and a bool becomes 1 or 0; NaN or infinity fails the whole call.
        case Value::Kind::Null: out += "NULL"; break;
        case Value::Kind::Int: out += fmt::format("{}", v.i); break;
        case Value::Kind::Bool: out += v.i ? '1' : '0'; break;
        case Value::Kind::Float:
          if (!std::isfinite(v.f)) return Error("sql: cannot send a non-finite float to MySQL");
          out += fmt::format("{}", v.f);
          break;
        case Value::Kind::Bytes:
          out += '\'';
          appendEscaped(out, v.s, noBackslashEscapes);
          out += '\'';
          break;
        case Value::Kind::Time:
          out += '\'';
          out += formatDateTime(v);
          out += '\'';
          break;
      }
      ++i;
    } else {
      size_t j = i + 1;
      while (j < n && !std::strchr("'\"`-#/?", sql[j])) ++j;
      out.append(sql.substr(i, j - i));
      i = j;
    }
  }
  // A mismatch in either direction fails: "? ?" with one argument gives "expected 2 arguments, got
  // 1", and extra arguments fail the same way.
  if (argi != args.size()) return errorf("sql: expected {} arguments, got {}", argi, args.size());
  return out;
}

}  // namespace zs::sql::mysql
