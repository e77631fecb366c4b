#pragma once
// Rows to JSON records, written straight into a batch buffer: keys in ascending byte order (the
// dashboard's documents are maps), byte strings as text with invalid UTF-8 replaced, date-times
// as UTC RFC 3339, NULL as null.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sql/sql.h"
#include "profile/model.h"

namespace zs::connection {

class RecordEncoder {
 public:
  RecordEncoder(const std::vector<std::string>& columns, const std::vector<profile::ColumnMapping>& mappings,
                const std::string& incrementalColumn);
  // Appends one JSON object for the row.
  void encode(const std::vector<sql::Value>& row, std::string& out) const;
  // Column whose value lands under the incremental key; -1 when the result set lacks it.
  int incrementalIndex() const { return incrIndex_; }
  const std::string& incrementalKey() const { return incrKey_; }

 private:
  struct Field {
    std::string prefix;  // "\"key\":" with the separating comma when not first
    size_t column;
  };
  std::vector<Field> fields_;
  std::string incrKey_;
  int incrIndex_ = -1;
};

// JSON text helpers shared with the batch code.
void appendJSONString(std::string& out, std::string_view s);
void appendValue(std::string& out, const sql::Value& v);
// "2024-05-01T10:20:30.5Z"; the zero date-time is "0001-01-01T00:00:00Z".
void appendRFC3339Micros(std::string& out, int64_t micros, bool zero);
SysTime timeFromMicros(int64_t micros);

// Record identity for logs: external_id, externalId, id, codigo_geral (first non-null), else "?".
std::string pickID(const Json& record);
// The record as JSON, cut at 2048 bytes with "...(truncated, total=N bytes)".
std::string dumpRecord(std::string_view recordJSON);

}  // namespace zs::connection
