/*
 * Tests the profile model in profile/model.h: JSON writing checked against golden files, the two
 * readers FromJSON and DecodeProfile, key normalisation, number and time handling, error messages
 * for bad input, and the Profile, TableMapping and identifier rules. expectGolden writes a
 * profile, compares the text with a file in the source tree, and requires both readers to give
 * back an equal profile. mustRead turns a read failure into a test failure and yields an empty
 * Profile so the test can go on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/system.h"
#include "profile/model.h"

using namespace zs;
using namespace zs::profile;

namespace {

Profile mustRead(std::string_view text) {
  auto p = FromJSON(text);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
  // An empty Profile on failure lets later EXPECTs report their own mismatches instead of crashing
  // on a bad value.
  return p.ok() ? p.value() : Profile{};
}

}  // namespace

// Writes `p`, compares with the golden file and reads it back both ways.
// Set ZS_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change, then review the diff.
void expectGolden(const Profile& p, const std::string& name) {
  // ZS_SOURCE_DIR comes from the build, so golden files are read from the source tree, not the
  // build tree.
  const std::string path = std::string(ZS_SOURCE_DIR) + "/tests/unit/profile/golden/" + name;
  const std::string text = p.ToJSON();
  // Any non-empty value rewrites the golden file first, so the comparison that follows passes by
  // construction.
  if (!sys::getenv("ZS_UPDATE_GOLDEN").empty()) {
    ASSERT_TRUE(sys::writeFileAtomic(path, text + "\n", 0644).ok());
  }
  auto golden = sys::readFile(path);
  ASSERT_TRUE(golden.ok()) << golden.error().text();
  // The file holds the ToJSON text plus one trailing newline.
  EXPECT_EQ(text + "\n", golden.value()) << name;

  // FromJSON normalises keys, so it must still read its own output back equal.
  EXPECT_EQ(mustRead(text), p) << name;
  // DecodeProfile is the plain decoder without key normalisation, and it too must accept the
  // written form.
  auto plain = DecodeProfile(std::string_view(text));
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain.value(), p) << name;
}

TEST(BuiltInProfile, MatchesGoldenDocumentAndReadsBackEqual) {
  expectGolden(GetZeltoQuelvarProfile(), "zelto-quelvar-v1.json");
}

// One profile with every optional key set shows the full key order; an empty one shows what is
// left out and what is always written.
TEST(ProfileJSON, KeyOrderAndOmissions) {
  Profile full;
  full.ID = "full";
  full.Name = "Full";
  // Version holds arbitrary JSON, with keys given out of order and a mixed array.
  full.Version = Json::parse(R"({"b": 2, "a": [1.5, "x"]})");
  full.Vendor = "V";
  full.Description = "D";
  // Aggregate initialisation follows the member order of the Database type, so reordering those
  // members changes what this sets.
  full.Database = {"postgres", ">=12", {"db"}, {5432, 5433}};
  full.Features = profile::Features{true, true, true, true, true};
  TableMapping t;
  t.Source = "s";
  t.Target = "t";
  t.Type = "fact";
  t.SQL = "SELECT * FROM s WHERE c = '{{ company_id }}'";
  t.PrimaryKey = "s.id";
  t.SyncMode = "timestamp";
  t.RequiredColumns = {"id"};
  t.Columns = {{"a", "b", "int", true, "d"}, {"c", "d", "", false, ""}};
  t.Transformations = {{"x", "y", "rename"}};
  t.ParentTable = "p";
  t.ForeignKey = "p_id";
  t.Filter = "x > 0";
  t.Hooks = {"SELECT 1", "SELECT 2"};
  t.DeletionMode = "trigger_log";
  t.DeletionKey = "k";
  t.DeletionTarget = "dt";
  t.ReconcileWindowDays = 30;
  t.IncrementalColumn = "updated_at";
  t.IncrementalColumnQualified = "s.updated_at";
  full.Tables = {t};
  // The vars are inserted in reverse alphabetical order. The golden file fixes whichever order
  // ToJSON writes them in.
  full.Vars["z_last"] = ProfileVar{"SELECT 1", true, Json(0), "m {{ company_id }}", "d"};
  full.Vars["a_first"] = ProfileVar{"SELECT 2", false, Json(), "", ""};
  full.Setup = {{"SELECT"}, "prep", "SELECT 1", "rollback", "1 min"};
  // CreatedAt has half a second, and UpdatedAt has nine fraction digits with a -03:00 offset.
  // Together they cover fraction trimming, full precision and zone conversion.
  full.CreatedAt = parseRFC3339("2025-03-01T12:34:56.5Z");
  full.UpdatedAt = parseRFC3339("2025-03-01T09:34:56.123456789-03:00");
  expectGolden(full, "full.json");

  // A default profile with one default table shows which keys are omitted when unset and which are
  // always written.
  Profile empty;
  empty.Tables.resize(1);
  expectGolden(empty, "empty.json");
}

TEST(BuiltInProfile, LookupByIdGivesIndependentCopies) {
  auto a = GetBuiltInProfile("zelto-quelvar-v1");
  auto b = GetBuiltInProfile("zelto-quelvar-v1");
  ASSERT_TRUE(a.ok() && b.ok());
  // Changing one result must not reach the other result or the profile that GetZeltoQuelvarProfile
  // returns.
  a->Tables[0].Source = "changed";
  EXPECT_EQ(b->Tables[0].Source, "orcamento");
  EXPECT_EQ(GetZeltoQuelvarProfile().Tables[0].Source, "orcamento");

  auto missing = GetBuiltInProfile("other");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "built-in profile not found: other");
}

TEST(FromJSON, CamelCaseDocumentReadsAsItsSnakeCaseTwin) {
  // The two documents differ only in key spelling and in 1.0 against 1 and 2.0 against 2.
  const std::string camel = R"({
    "id": "p1", "name": "P", "version": 1.0, "createdAt": "2025-03-01T12:00:00Z",
    "database": {"type": "mysql"},
    "tables": [{"source": "s", "target": "t", "primaryKey": "id", "syncMode": "timestamp",
                "requiredColumns": ["id"], "deletionMode": "cdc", "deletionKey": "k",
                "reconcileWindowDays": 7, "incrementalColumnQualified": "s.updated_at",
                "parentTable": "p", "hooks": {"preSync": "SELECT 1"},
                "columns": [{"source": "a", "target": "b", "required": true}]}],
    "vars": {"companyId": {"sql": "SELECT {{ companyId }}", "required": true,
                           "errorIfNull": "sem valor", "default": {"innerKey": [{"deepKey": 2.0}]}}}
  })";
  const std::string snake = R"({
    "id": "p1", "name": "P", "version": 1, "created_at": "2025-03-01T12:00:00Z",
    "database": {"type": "mysql"},
    "tables": [{"source": "s", "target": "t", "primary_key": "id", "sync_mode": "timestamp",
                "required_columns": ["id"], "deletion_mode": "cdc", "deletion_key": "k",
                "reconcile_window_days": 7, "incremental_column_qualified": "s.updated_at",
                "parent_table": "p", "hooks": {"pre_sync": "SELECT 1"},
                "columns": [{"source": "a", "target": "b", "required": true}]}],
    "vars": {"company_id": {"sql": "SELECT {{ companyId }}", "required": true,
                            "error_if_null": "sem valor", "default": {"inner_key": [{"deep_key": 2}]}}}
  })";
  // Normalisation reaches into nested objects, covering table keys, hook keys, var names and keys
  // inside the JSON default.
  const Profile c = mustRead(camel);
  EXPECT_EQ(c, mustRead(snake));

  const TableMapping& t = c.Tables.at(0);
  EXPECT_EQ(t.PrimaryKey, "id");
  EXPECT_EQ(t.DeletionMode, "cdc");
  EXPECT_EQ(t.ReconcileWindowDays, 7);
  EXPECT_EQ(t.Hooks.PreSync, "SELECT 1");
  // The variable's name is normalised, its SQL text is not: the placeholder no longer names it.
  ASSERT_EQ(c.Vars.count("company_id"), 1u);
  // The var name became company_id, but the SQL text is left alone, so its placeholder still says
  // companyId.
  EXPECT_EQ(c.Vars.at("company_id").SQL, "SELECT {{ companyId }}");
  EXPECT_EQ(c.Vars.at("company_id").ErrorIfNull, "sem valor");
  EXPECT_EQ(c.Vars.at("company_id").Default.dump(), R"({"inner_key":[{"deep_key":2}]})");
  // 1.0 went through a double and is written back as 1; errorIfNull keeps its camelCase key.
  const std::string out = c.ToJSON();
  // Version was read as the double 1.0 and is written back as integer text.
  EXPECT_NE(out.find("\"version\": 1,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"errorIfNull\": \"sem valor\""), std::string::npos);
  EXPECT_EQ(mustRead(out), c);
}

TEST(FromJSON, NumbersPassThroughADouble) {
  const Profile p = mustRead(R"({"version": 9007199254740993, "database": {"ports": [3306.0]},
                                 "vars": {"v": {"sql": "x", "default": 0.5}}})");
  // 9007199254740993 is 2^53+1, which a double cannot hold. It rounds to 2^53, and that value is
  // what gets written.
  EXPECT_EQ(p.Version.dump(), "9007199254740992");
  // 3306.0 is a whole number, so it is accepted for an int64 port.
  EXPECT_EQ(p.Database.Ports, std::vector<int64_t>{3306});
  EXPECT_EQ(p.Vars.at("v").Default.dump(), "0.5");
}

TEST(FromJSON, KeysMatchIgnoringCaseAndUnknownKeysAreIgnored) {
  // Keys that still differ in case after normalisation (non-ASCII aside) cannot occur, so the
  // plain decoder shows the matching.
  auto p = DecodeProfile(std::string_view(R"({"ID": "x", "Name": "N", "TABLES": [{"Primary_Key": "id"}],
                                              "vars": {"V": {"ErrorIfNull": "m"}}, "extra": [1, 2]})"));
  // With DecodeProfile, key names are matched case-insensitively to fields. The unknown "extra"
  // key is skipped.
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->ID, "x");
  EXPECT_EQ(p->Name, "N");
  EXPECT_EQ(p->Tables.at(0).PrimaryKey, "id");
  // The var name "V" keeps its case, because this decoder does not normalise map keys.
  EXPECT_EQ(p->Vars.at("V").ErrorIfNull, "m");

  // 18446744073709551615 is 2^64-1, which does not fit int64. The error names the field path.
  auto big = DecodeProfile(std::string_view(R"({"database": {"ports": [18446744073709551615]}})"));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().text().find("database.ports of type int64"), std::string::npos) << big.error().text();
}

// Each ASCII upper-case letter becomes lower-case, with an underscore before it unless it is the
// first byte. Digits and non-ASCII bytes are copied unchanged, so "a1B2" gives "a1_b2" and "ID"
// gives "i_d".
TEST(NormalizeKey, CamelToSnakeByteByByte) {
  const std::pair<const char*, const char*> cases[] = {
      {"primaryKey", "primary_key"}, {"deletionMode", "deletion_mode"}, {"ID", "i_d"},
      {"DBHost", "d_b_host"},        {"primary_key", "primary_key"},    {"Source", "source"},
      {"açãoX", "ação_x"},           {"a1B2", "a1_b2"},                 {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeKey(in), want) << in;
}

// Each case only needs its message to contain the given substring. The last case nests 200000
// arrays and must hit the depth limit instead of overflowing the stack.
TEST(FromJSON, BadInputFailsWithoutCrashing) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\": ", "parse error"},
      {"[1, 2]", "cannot unmarshal array into value of type Profile"},
      {R"({"tables": [{"primary_key": 5}]})", "tables.primary_key of type string"},
      {R"({"tables": {"source": "x"}})", "field tables of type"},
      {R"({"features": {"supports_cdc": "yes"}})", "features.supports_cdc of type bool"},
      {R"({"tables": [{"reconcile_window_days": 1.5}]})", "number 1.5"},
      {R"({"tables": [{"reconcile_window_days": 1e300}]})", "reconcile_window_days of type int64"},
      {R"({"version": 1e400})", "number overflow"},
      {R"({"created_at": "yesterday"})", "parsing time \"yesterday\""},
      {R"({"vars": {"v": {"sql": ["SELECT 1"]}}})", "vars.sql of type string"},
      {std::string(200000, '[') + std::string(200000, ']'), "exceeded max depth"},
  };
  // The document is cut to 80 bytes in the failure message so the huge nesting case stays
  // readable.
  for (const auto& [doc, want] : cases) {
    auto p = FromJSON(doc);
    ASSERT_FALSE(p.ok()) << doc.substr(0, 80);
    EXPECT_NE(p.error().text().find(want), std::string::npos) << p.error().text();
  }
}

TEST(FromJSON, LargeDocumentReads) {
  Profile p = GetZeltoQuelvarProfile();
  const TableMapping t = p.Tables[3];
  // A thousand copies of table 3 push the written text past 2 MiB.
  for (int i = 0; i < 1000; i++) p.Tables.push_back(t);
  const std::string text = p.ToJSON();
  ASSERT_GT(text.size(), 2u * 1024 * 1024);
  EXPECT_EQ(mustRead(text).Tables.size(), p.Tables.size());

  // Nesting up to the limit is read and written back; one level more is refused.
  const std::string deep = std::string(999, '[') + std::string(999, ']');
  // The outer object plus 999 arrays is at the limit. It reads, and its ToJSON text reads back to
  // the same Version.
  const Profile d = mustRead("{\"version\": " + deep + "}");
  EXPECT_EQ(mustRead(d.ToJSON()).Version, d.Version);
  // One extra array level is refused with exactly "exceeded max depth".
  auto tooDeep = FromJSON("{\"version\": [" + deep + "]}");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().text(), "exceeded max depth");
}

TEST(FromJSON, ZeroAndNullTimes) {
  // The year-1 zero time and null both leave the optional time empty.
  const Profile p = mustRead(R"({"created_at": "0001-01-01T00:00:00Z", "updated_at": null})");
  EXPECT_FALSE(p.CreatedAt.has_value());
  EXPECT_FALSE(p.UpdatedAt.has_value());
  // An empty CreatedAt is still written, as the zero time string. UpdatedAt's key is not checked
  // here.
  EXPECT_NE(p.ToJSON().find("\"created_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
}

// The rules are checked in a fixed order: ID, name, database type, then tables. Each case breaks
// one rule, and the second case shows that name is checked before type.
TEST(Profile, ValidateStopsAtFirstFailingRule) {
  Profile ok;
  ok.ID = "x";
  ok.Name = "X";
  ok.Database.Type = "mysql";
  ok.Tables.resize(1);
  struct Case {
    void (*mutate)(Profile&);
    const char* want;
  } cases[] = {
      {[](Profile& p) { p = Profile{}; }, "profile ID is required"},
      {[](Profile& p) { p.Name.clear(); p.Database.Type.clear(); }, "profile name is required"},
      {[](Profile& p) { p.Database.Type.clear(); }, "database type is required"},
      {[](Profile& p) { p.Tables.clear(); }, "at least one table mapping is required"},
  };
  // The base profile must pass, so each failure comes only from its own mutation.
  EXPECT_TRUE(ok.Validate().ok());
  for (const auto& c : cases) {
    Profile p = ok;
    c.mutate(p);
    auto st = p.Validate();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(TableMapping, DeletionOperations) {
  TableMapping t;
  t.Target = "vendas";
  t.PrimaryKey = "id";
  // An empty mode and "none" both mean no deletion. Each of the three named modes enables it.
  for (const char* m : {"", "none"}) {
    t.DeletionMode = m;
    EXPECT_FALSE(t.DeletionEnabled()) << m;
  }
  for (const char* m : {"trigger_log", "cdc", "reconcile"}) {
    t.DeletionMode = m;
    EXPECT_TRUE(t.DeletionEnabled()) << m;
  }
  // With no DeletionKey or DeletionTarget set, these fall back to PrimaryKey and Target.
  EXPECT_EQ(t.EffectiveDeletionKey(), "id");
  EXPECT_EQ(t.EffectiveDeletionTarget(), "vendas");
  t.DeletionKey = "codigo";
  t.DeletionTarget = "sales";
  EXPECT_EQ(t.EffectiveDeletionKey(), "codigo");
  EXPECT_EQ(t.EffectiveDeletionTarget(), "sales");
  EXPECT_EQ(GetZeltoQuelvarProfile().Tables[0].EffectiveDeletionTarget(), "vendas");
}

TEST(Identifier, RuleAndMessage) {
  // The pattern is a letter or underscore, then letters, digits or underscores, up to 64 bytes in
  // total.
  for (const std::string& good : std::vector<std::string>{"a", "_", "venda_item", "T1", std::string(64, 'x')})
    EXPECT_TRUE(validateIdentifier(good, "table").ok()) << good;
  // A leading digit, punctuation, non-ASCII bytes, 65 bytes and an embedded NUL are all rejected.
  for (const std::string& bad : std::vector<std::string>{"", "1a", "a-b", "a b", "a.b", "a`b", "ação", std::string(65, 'x'), std::string("a\0b", 3)})
    EXPECT_FALSE(isValidIdentifier(bad)) << bad;
  // The message quotes the name with its inner quote escaped, then states the rule.
  auto st = validateIdentifier("x\"; DROP", "column");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "invalid column name \"x\\\"; DROP\": use only [A-Za-z0-9_] (max 64 chars, must start with letter/underscore)");
}

TEST(ValueText, DefaultTextForm) {
  // Numbers print in exponent form when the decimal exponent is below -4 or at least 6. So 123456
  // stays plain but 1234567 becomes 1.234567e+06, and 0.0001 stays but 0.00001 becomes 1e-05. The
  // exponent has at least two digits, and null gives empty text.
  const std::pair<Json, const char*> cases[] = {
      {Json(1000000), "1e+06"},      {Json(15), "15"},           {Json(0.00001), "1e-05"},
      {Json(123456), "123456"},      {Json(1234567), "1.234567e+06"}, {Json(0.0001), "0.0001"},
      {Json(-2.5e-7), "-2.5e-07"},   {Json(1.5), "1.5"},         {Json(1e21), "1e+21"},
      {Json(1e100), "1e+100"},       {Json(true), "true"},       {Json("texto"), "texto"},
      {Json(nullptr), ""},           {Json::parse(R"({"b":[1,"x"],"a":null})"), "map[a:<nil> b:[1 x]]"},
  };
  // Objects print as map[...] with sorted keys, a null as <nil>, and arrays space-separated.
  for (const auto& [v, want] : cases) EXPECT_EQ(valueText(v), want) << v.dump();
}
