/*
 * Builds the SELECT for one pass over a preset table with backtick quoting: either the mapping's
 * custom SQL, extended or wrapped with the incremental filter, or a column list read from the
 * source table. Incremental column names are checked against a plain identifier pattern before
 * being quoted into SQL. canCheckpoint decides whether rows may be ordered by the incremental
 * column so a pass can resume. The parse helpers turn a delivered record's incremental value back
 * into an instant for the next start.
 */
#include "connection/query_builder.h"

#include <cctype>

#include "connection/model.h"

namespace zs::connection {

namespace {

// ASCII letters and underscore only; bytes of multibyte characters are rejected.
bool identStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }

// Blanks of any kind (newlines, tabs, runs) count as one space, so a custom query written over
// several lines is recognised as ordering or limiting its rows too.
std::string normalisedLower(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool blank = false;
  // Leading blanks also become one space: "ORDER\n\tBY x" gives "order by x".
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (blank) out += ' ';
  return out;
}

bool ordersOrLimits(std::string_view sql) {
  std::string s = normalisedLower(sql);
  // Plain substring checks, so "order by" inside a subquery also counts; "limit" must stand
  // between blanks, so a column such as "nolimit" does not match.
  return s.find("order by") != std::string::npos || s.find(" limit ") != std::string::npos;
}

std::string quoteQualified(std::string_view name) {
  // Splits at the first dot only: "a.b.c" becomes `a`.`b.c`.
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return quoteIdent(name);
  return quoteIdent(name.substr(0, dot)) + "." + quoteIdent(name.substr(dot + 1));
}

std::string sourceParam(SysTime t) {
  auto b = formatStoredUTC(t);  // "YYYY-MM-DD HH:MM:SS[.f] +0000 UTC"
  // Keeps "YYYY-MM-DD HH:MM:SS", dropping fraction and zone: 12:34:56.5 is sent as 12:34:56.
  return b.substr(0, 19);
}

}  // namespace

std::string quoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// At most 64 characters, matching [A-Za-z_][A-Za-z0-9_]*.
bool validIncrementalColumn(std::string_view name) {
  if (name.empty() || name.size() > 64 || !identStart(name[0])) return false;
  for (char c : name)
    if (!identChar(c)) return false;
  return true;
}

bool validIncrementalColumnQualified(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return validIncrementalColumn(name);
  // Exactly one dot allowed: "a.b.c" fails because "b.c" is not a valid name.
  return validIncrementalColumn(name.substr(0, dot)) && validIncrementalColumn(name.substr(dot + 1));
}

bool canCheckpoint(const profile::TableMapping& m) {
  if (m.IncrementalColumn.empty() || !validIncrementalColumn(m.IncrementalColumn)) return false;
  if (!m.IncrementalColumnQualified.empty() && !validIncrementalColumnQualified(m.IncrementalColumnQualified))
    return false;
  // Custom SQL that already orders or limits cannot take the ORDER BY a resumable pass appends.
  return m.SQL.empty() || !ordersOrLimits(m.SQL);
}

std::string checkpointOrderColumn(const profile::TableMapping& m) {
  return m.IncrementalColumnQualified.empty() ? quoteIdent(m.IncrementalColumn)
                                              : quoteQualified(m.IncrementalColumnQualified);
}

Result<PresetQuery> buildPresetQuery(const profile::TableMapping& m, SysTime start, bool checkpoint, bool resuming) {
  if (!m.IncrementalColumn.empty() && !validIncrementalColumn(m.IncrementalColumn))
    return errorf("target {}: incremental_column {} inválido — use apenas [A-Za-z_][A-Za-z0-9_]*", m.Target,
                  goQuote(m.IncrementalColumn));
  if (!m.IncrementalColumnQualified.empty() && !validIncrementalColumnQualified(m.IncrementalColumnQualified))
    return errorf(
        "target {}: incremental_column_qualified {} inválido — use `col` ou `alias.col` com [A-Za-z_][A-Za-z0-9_]*",
        m.Target, goQuote(m.IncrementalColumnQualified));

  // Filtering needs both a column and a non-zero start. When resuming, ">=" re-reads rows equal to
  // the start value; otherwise ">" skips them.
  bool filter = !m.IncrementalColumn.empty() && !isZeroTime(start);
  std::string op = resuming ? ">=" : ">";
  std::string inc = m.IncrementalColumn.empty() ? "" : quoteIdent(m.IncrementalColumn);
  // o1 serves custom SQL (qualified name when given), o2 the plain table select, o3 the subquery
  // wrapped as t.
  std::string o1, o2, o3;
  // Without an incremental column there is nothing to order by (and nothing to resume from).
  if (checkpoint && !m.IncrementalColumn.empty()) {
    o1 = " ORDER BY " + checkpointOrderColumn(m) + " ASC";
    o2 = " ORDER BY " + inc + " ASC";
    o3 = " ORDER BY t." + inc + " ASC";
  }

  PresetQuery q;
  // At most one argument, and only when filtering.
  if (filter) q.args.push_back(sql::Value::bytes(sourceParam(start)));

  // With a qualified column the filter is appended with AND, so the custom SQL must already end in
  // a WHERE clause; otherwise it is wrapped. E.g. "SELECT * FROM v", column upd, not resuming,
  // gives "SELECT t.* FROM (SELECT * FROM v) t WHERE t.`upd` > ?".
  if (!m.SQL.empty()) {
    if (!filter) q.sql = m.SQL + o1;
    else if (!m.IncrementalColumnQualified.empty())
      q.sql = m.SQL + " AND " + quoteQualified(m.IncrementalColumnQualified) + " " + op + " ?" + o1;
    else
      q.sql = "SELECT t.* FROM (" + m.SQL + ") t WHERE t." + inc + " " + op + " ?" + o3;
    return q;
  }
  if (m.Source.empty()) return errorf("target {} sem source nem SQL", m.Target);

  std::string list;
  if (m.Columns.empty()) {
    list = "*";
  } else {
    bool hasInc = false;
    for (const auto& c : m.Columns) {
      if (!list.empty()) list += ", ";
      list += quoteIdent(c.Source);
      if (c.Source == m.IncrementalColumn) hasInc = true;
    }
    // The resume point is read back from the records, so the column must reach them.
    if (checkpoint && !hasInc && !m.IncrementalColumn.empty()) list += ", " + inc;
  }
  q.sql = "SELECT " + list + " FROM " + quoteIdent(m.Source);
  if (filter) q.sql += " WHERE " + inc + " " + op + " ?";
  q.sql += o2;
  return q;
}

std::optional<SysTime> parseIncrementalString(std::string_view text) {
  std::string t = trimSpace(text);
  // Trimmed text that is empty or starts with an all-zero date yields no value.
  if (t.empty() || startsWith(t, "0000-00-00")) return std::nullopt;
  std::optional<SysTime> got;
  if (t.size() >= 19 && t[10] == ' ') {
    // Date and time with an optional fraction, no zone (read as UTC).
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
      i++;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) i++;
      // A dot with no digits after it, as in "2024-01-01 10:00:00.", is rejected; any other
      // trailing text fails the i == size check below.
      if (i == 20) return std::nullopt;
    }
    if (i == t.size()) got = parseStoreTime(t);
  } else if (t.size() > 19 && t[10] == 'T') {
    // RFC 3339: a zone is required.
    bool zoned = t.back() == 'Z' || t.back() == 'z' ||
                 (t.size() >= 25 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':');
    if (zoned) {
      if (t.back() == 'z') t.back() = 'Z';
      got = parseStoreTime(t);
    }
  }
  // A parsed zero instant is treated as no value.
  if (!got || isZeroTime(*got)) return std::nullopt;
  return got;
}

std::optional<SysTime> incrementalValueOf(const sql::Value& v) {
  switch (v.kind) {
    case sql::Value::Kind::Time:
      // A zero date-time, flagged or read as zero, is no value; integers and other kinds never
      // count.
      if (v.zeroTime) return std::nullopt;
      if (auto t = readTime(v); !isZeroTime(t)) return t;
      return std::nullopt;
    case sql::Value::Kind::Bytes: return parseIncrementalString(v.s);
    default: return std::nullopt;
  }
}

std::optional<SysTime> incrementalValueOf(const Json& v) {
  // Only strings count, the form appendValue gives date-times in records.
  if (!v.is_string()) return std::nullopt;
  return parseIncrementalString(v.get_ref<const std::string&>());
}

std::optional<SysTime> lastIncrementalValue(const std::vector<Json>& records, std::string_view key) {
  if (records.empty() || key.empty()) return std::nullopt;
  // Only the last record is read, so the result is the highest value only when rows came ordered
  // ascending, as checkpoint queries order them.
  const Json& last = records.back();
  if (!last.is_object()) return std::nullopt;
  auto it = last.find(std::string(key));
  if (it == last.end()) return std::nullopt;
  return incrementalValueOf(*it);
}

}  // namespace zs::connection
