/*
 * Encodes result rows as JSON objects straight into a byte buffer, without building a JSON tree.
 * RecordEncoder is built once per result set: it maps each column to its output key through the
 * column mappings, sorts the keys and precomputes each quoted key prefix, so encode only appends
 * prefixes and values per row. appendJSONString escapes text and replaces bytes that aren't valid
 * UTF-8; appendRFC3339Micros formats microsecond instants as UTC with its own calendar arithmetic.
 * pickID and dumpRecord shape records for log lines.
 */
#include "connection/record.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace zs::connection {

RecordEncoder::RecordEncoder(const std::vector<std::string>& columns,
                             const std::vector<profile::ColumnMapping>& mappings, const std::string& incrementalColumn) {
  // The first mapping with this source and a non-empty target wins; unmapped columns keep their
  // own name.
  auto keyOf = [&](const std::string& col) -> std::string {
    for (auto& m : mappings)
      if (m.Source == col && !m.Target.empty()) return m.Target;
    return col;
  };
  // A later column with the same key replaces an earlier one, as in a map.
  std::map<std::string, size_t> byKey;
  // std::map iterates keys in ascending byte order; if columns 0 and 3 map to the same key, column
  // 3 is kept.
  for (size_t i = 0; i < columns.size(); i++) byKey[keyOf(columns[i])] = i;
  bool first = true;
  for (auto& [key, col] : byKey) {
    std::string prefix = first ? "" : ",";
    // The key goes through appendJSONString, so odd characters in it are escaped like any value.
    appendJSONString(prefix, key);
    prefix += ':';
    fields_.push_back({prefix, col});
    first = false;
  }
  if (!incrementalColumn.empty()) {
    incrKey_ = keyOf(incrementalColumn);
    // The index is that of whichever column won the incremental key; it stays -1 when the key is
    // absent.
    if (auto it = byKey.find(incrKey_); it != byKey.end()) incrIndex_ = static_cast<int>(it->second);
  }
}

// `row` must hold at least as many values as the columns given at construction; indexes are not
// checked.
void RecordEncoder::encode(const std::vector<sql::Value>& row, std::string& out) const {
  out += '{';
  for (auto& f : fields_) {
    out += f.prefix;
    appendValue(out, row[f.column]);
  }
  out += '}';
}

namespace {

const char kHex[] = "0123456789abcdef";

// Length of a valid UTF-8 sequence at s[i], 0 when invalid.
size_t utf8Len(const unsigned char* s, size_t i, size_t n) {
  unsigned char c = s[i];
  size_t len;
  uint32_t min;
  // Lead bytes C0, C1 and F5 or above, and stray continuation bytes, fail here.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
  else return 0;
  if (i + len > n) return 0;
  // 0x7F >> len keeps the payload bits of the lead byte, e.g. 0x1F for a two-byte sequence.
  uint32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    r = (r << 6) | (s[i + k] & 0x3F);
  }
  // Overlong forms fail the minimum check: E0 80 80 decodes to 0, below 0x800; surrogates and
  // values above 0x10FFFF fail too.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  size_t n = sv.size();
  out += '"';
  // Safe ASCII and valid sequences only extend the pending run; it is copied in one append when an
  // escape is needed or at the end.
  size_t run = 0;  // start of the pending run of bytes copied verbatim
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8Len(s, i, n);
      if (len) {
        i += len;
        continue;
      }
    }
    out.append(sv.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += "\\ufffd";  // invalid UTF-8 byte
        }
    }
    i++;
    run = i;
  }
  out.append(sv.data() + run, n - run);
  out += '"';
}

namespace {

// Turns days since 1970-01-01 into a Gregorian date through 400-year eras of 146097 days, counting
// each year from March so the leap day falls last; y += m <= 2 moves January and February into the
// next year. Day 0 gives 1970-01-01.
void civil(int64_t days, int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void put2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void appendRFC3339Micros(std::string& out, int64_t micros, bool zero) {
  if (zero) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  // Floor division keeps negative instants right: micros -1 gives secs -1 and frac 999999, i.e.
  // 1969-12-31T23:59:59.999999Z.
  int64_t secs = micros / 1000000, frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs--;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  int64_t y;
  unsigned m, d;
  civil(days, y, m, d);
  // Years outside 0–9999 go through fmt, which adds a minus sign for negative years.
  if (y < 0 || y > 9999) {
    out += fmt::format("{:04d}", y);
  } else {
    char buf[4] = {static_cast<char>('0' + y / 1000), static_cast<char>('0' + y / 100 % 10),
                   static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10)};
    out.append(buf, 4);
  }
  out += '-';
  put2(out, m);
  out += '-';
  put2(out, d);
  out += 'T';
  put2(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  put2(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  put2(out, static_cast<unsigned>(rem % 60));
  // The fraction is written as six digits with trailing zeros cut: 500000 gives ".5"; none when
  // zero.
  if (frac) {
    char digits[7];
    for (int k = 5; k >= 0; k--) {
      digits[k] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 6;
    while (digits[len - 1] == '0') len--;
    out += '.';
    out.append(digits, static_cast<size_t>(len));
  }
  out += 'Z';
}

SysTime timeFromMicros(int64_t micros) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::microseconds(micros)));
}

void appendValue(std::string& out, const sql::Value& v) {
  using K = sql::Value::Kind;
  switch (v.kind) {
    case K::Null: out += "null"; break;
    case K::Bytes: appendJSONString(out, v.s); break;
    case K::Time:
      out += '"';
      appendRFC3339Micros(out, v.micros, v.zeroTime);
      out += '"';
      break;
    case K::Int: out += fmt::format("{}", v.i); break;
    // Any non-zero integer payload is true.
    case K::Bool: out += v.i ? "true" : "false"; break;
    case K::Float: out += Json(v.f).dump(); break;
  }
}

// Keys are tried in order and null values skipped; a non-string id is dumped as JSON text, e.g. 42
// gives "42".
std::string pickID(const Json& record) {
  for (const char* k : {"external_id", "externalId", "id", "codigo_geral"}) {
    auto it = record.find(k);
    if (it == record.end() || it->is_null()) continue;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
  }
  return "?";
}

std::string dumpRecord(std::string_view recordJSON) {
  // A 3000-byte record becomes its first 2048 bytes plus "...(truncated, total=3000 bytes)".
  if (recordJSON.size() <= 2048) return std::string(recordJSON);
  return fmt::format("{}...(truncated, total={} bytes)", recordJSON.substr(0, 2048), recordJSON.size());
}

}  // namespace zs::connection
