/*
 * Checks RecordEncoder's JSON for one row: keys renamed through column mappings and sorted, values
 * written by kind, invalid UTF-8 replaced, and duplicate keys collapsed. It also covers pickID's
 * choice of identifier and dumpRecord's truncation.
 */
#include <gtest/gtest.h>

#include "connection/record.h"

using namespace zs;
using namespace zs::connection;
using V = sql::Value;

static profile::ColumnMapping col(const char* s, const char* t) {
  profile::ColumnMapping m;
  m.Source = s;
  m.Target = t;
  return m;
}

TEST(Record, KeysSortedMappedAndValuesByKind) {
  std::vector<std::string> cols = {"total", "id", "data", "obs", "nada", "zero", "n"};
  std::vector<profile::ColumnMapping> maps = {col("id", "external_id"), col("obs", "")};
  RecordEncoder enc(cols, maps, "data");
  std::vector<V> row = {V::bytes("12.50"), V::bytes("42"), V::time(1714558830123000), V::bytes("a\"b\\c\n\x01"),
                        V::null(), V::zeroDateTime(), V::integer(-7)};
  std::string out;
  enc.encode(row, out);
  EXPECT_EQ(out,
            R"({"data":"2024-05-01T10:20:30.123Z","external_id":"42","n":-7,"nada":null,"obs":"a\"b\\c\n\u0001",)"
            R"("total":"12.50","zero":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(enc.incrementalKey(), "data");
  // The index is the position in the input columns, not in the sorted output.
  EXPECT_EQ(enc.incrementalIndex(), 2);
  auto parsed = Json::parse(out);
  EXPECT_EQ(pickID(parsed), "42");
}

TEST(Record, InvalidUTF8BecomesReplacementAndBodyStaysValidJSON) {
  RecordEncoder enc({"t"}, {}, "");
  std::string out;
  enc.encode({V::bytes("ok\xC3(\xFFção\xF0\x9F\x98\x80")}, out);
  // Each invalid byte becomes U+FFFD while valid multi-byte characters pass through unchanged.
  EXPECT_EQ(out, "{\"t\":\"ok\\ufffd(\\ufffdção😀\"}");
  EXPECT_TRUE(Json::accept(out));
  // -1 means the encoder has no incremental column.
  EXPECT_EQ(enc.incrementalIndex(), -1);
}

TEST(Record, DuplicateKeysKeepTheLastColumnAndIncrementalThroughMapping) {
  RecordEncoder enc({"id", "id", "dt"}, {col("dt", "updated")}, "dt");
  std::string out;
  enc.encode({V::bytes("1"), V::bytes("2"), V::time(0)}, out);
  // The later of two same-named columns wins, and the incremental key follows its mapping to
  // "updated".
  EXPECT_EQ(out, R"({"id":"2","updated":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(enc.incrementalKey(), "updated");
  EXPECT_EQ(enc.incrementalIndex(), 2);
}

TEST(Record, IdsAndDumps) {
  // pickID prefers external_id over id, falls back to externalId when external_id is null, prints
  // numbers as text, uses codigo_geral alone, and returns "?" when none is found.
  struct Case { const char* json; const char* want; } cases[] = {
      {R"({"external_id":"E1","id":5})", "E1"},
      {R"({"external_id":null,"externalId":7})", "7"},
      {R"({"id":5.5})", "5.5"},
      {R"({"codigo_geral":"CG"})", "CG"},
      {R"({"nome":"x"})", "?"},
  };
  for (auto& c : cases) EXPECT_EQ(pickID(Json::parse(c.json)), c.want) << c.json;
  std::string big(3000, 'x');
  auto d = dumpRecord(big);
  // Long records keep their first 2048 bytes plus a note with the full size; short ones are
  // returned unchanged.
  EXPECT_EQ(d.size(), 2048 + std::string("...(truncated, total=3000 bytes)").size());
  EXPECT_EQ(dumpRecord("{}"), "{}");
}
