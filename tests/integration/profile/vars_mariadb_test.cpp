/*
 * Exercises placeholder substitution and `ResolveVars` against a live MariaDB database. Hostile
 * strings are substituted into quoted literals and must come back unchanged without changing the
 * surrounding query, both directly and as runtime values inside resolver SQL. A set of resolvers
 * checks dependency ordering, overrides of runtime values, defaults and the text form of dates and
 * decimals. Table-driven failure cases pin each error's reason, message and cause, and a cancelled
 * context is also covered.
 */
#include <gtest/gtest.h>

#include "profile/vars.h"
#include "support/mariadb.h"

using namespace zs;
using namespace zs::profile;

namespace {

// A function-local static, so a single scratch database is created on first use and shared by
// every test in this file.
testsupport::ScratchDatabase& scratch() {
  static testsupport::ScratchDatabase db("zs_it_profile");
  return db;
}

// Uses EXPECT rather than ASSERT because the function must return a reference; a failed setup is
// recorded and callers go on.
sql::DB& db() {
  EXPECT_TRUE(scratch().ok()) << scratch().error();
  return scratch().db();
}

void exec(const std::string& q) {
  auto r = db().exec(Context::background(), q);
  ASSERT_TRUE(r.ok()) << q << ": " << r.error().text();
}

// Returns nullopt both for SQL NULL and for a failed query or empty result. Only the failures are
// also recorded as test failures.
std::optional<std::string> one(const std::string& q) {
  auto rows = db().query(Context::background(), q);
  EXPECT_TRUE(rows.ok()) << q << ": " << (rows.ok() ? "" : rows.error().text());
  if (!rows.ok()) return std::nullopt;
  auto has = rows.value()->next();
  EXPECT_TRUE(has.ok() && has.value()) << q;
  if (!has.ok() || !has.value()) return std::nullopt;
  const auto& v = rows.value()->row().at(0);
  return v.isNull() ? std::nullopt : std::optional<std::string>(v.s);
}

// The tests treat the fields in order as company document, document digits, company id and account
// id; the 7 comes back as `account_id`.
const RuntimeContext kRC{"12.345.678/0001-90", "12345678000190", 42, 7};

ProfileVar var(std::string sql, bool required = false, Json def = nullptr, std::string errorIfNull = "") {
  ProfileVar v;
  v.SQL = std::move(sql);
  v.Required = required;
  v.Default = std::move(def);
  v.ErrorIfNull = std::move(errorIfNull);
  return v;
}

// Quotes, backslashes, an embedded NUL (the explicit length 8 keeps bytes after `\0`), control
// bytes and multibyte UTF-8. Each must stay inside a single-quoted literal.
const std::vector<std::string> kNasty = {
    "O'Brien",          "\\' OR 1=1 -- ",     "trailing\\",        "\"dq\" and 'sq'",
    std::string("nul\0byte", 8), "\n\r\t\x1a ctrl",    "';DROP TABLE t;--", "x' OR '1'='1",
    "ação ✓ \xF0\x9F\x98\x80", "\\\\'",
};

}  // namespace

TEST(VarsOnMariaDB, SubstitutedValuesStayInsideTheLiteral) {
  exec("CREATE TABLE IF NOT EXISTS docs (doc VARCHAR(100))");
  exec("DELETE FROM docs");
  exec("INSERT INTO docs VALUES ('a'), ('b')");
  const Dialect d = dialectForDriver(db().driver());
  for (const auto& v : kNasty) {
    const VarValues vals{{"v", v}};
    // A round trip: the value selected back must equal the input byte for byte.
    EXPECT_EQ(one(Substitute("SELECT '{{ v }}'", vals, d)), v) << v;
    // Both rows of `docs` would match if "x' OR '1'='1" escaped its quotes, so a count of 0 shows
    // the value stayed one literal.
    EXPECT_EQ(one(Substitute("SELECT COUNT(*) FROM docs WHERE doc = '{{v}}'", vals, d)), "0") << v;
  }
  // The same through a resolver: the runtime value reaches the query only as literal content.
  for (const auto& v : kNasty) {
    RuntimeContext rc = kRC;
    rc.CompanyDocument = v;
    auto r = ResolveVars(Context::background(), db(), {{"doc", var("SELECT '{{ company_document }}'")}}, rc);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->at("doc"), v);
  }
  // Still two rows, so none of the embedded DROP or comment tricks ran as SQL.
  EXPECT_EQ(one("SELECT COUNT(*) FROM docs"), "2");
}

TEST(VarsOnMariaDB, ResolvesInDependencyOrderWithOverridesAndDefaults) {
  // The map is key-sorted, so `a_next_company` comes first while depending on `company_id`. A
  // correct result (100) therefore needs dependency order, not map order.
  const std::map<std::string, ProfileVar> vars = {
      {"a_next_company", var("SELECT {{ company_id }} + 1")},  // sorts first, needs company_id
      {"company_id", var("SELECT 99")},
      {"doc", var("SELECT '{{ company_document_digits }}'")},
      {"empty", var("SELECT ''")},
      {"from_default_big", var("SELECT NULL", false, 1000000)},
      {"from_default_small", var("SELECT 1 FROM DUAL WHERE 1 = 0", false, 15)},
      {"from_default_text", var("SELECT NULL", false, "padrão")},
      {"when", var("SELECT CAST('2025-03-01 12:34:56' AS DATETIME)")},
      {"when_far", var("SELECT CAST('9999-12-31 23:59:59.5' AS DATETIME(1))")},
      {"amount", var("SELECT CAST(1.50 AS DECIMAL(5,2))")},
  };
  auto r = ResolveVars(Context::background(), db(), vars, kRC);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The result also carries the runtime values (`account_id`, `company_document`...). The resolver
  // named `company_id` overrides the runtime 42 with 99. The numeric default 1000000 renders as
  // "1e+06", and DATETIME values come back as UTC ISO text that keeps the fraction.
  const VarValues want = {
      {"a_next_company", "100"},        {"account_id", "7"},
      {"amount", "1.50"},               {"company_document", "12.345.678/0001-90"},
      {"company_document_digits", "12345678000190"},
      {"company_id", "99"},             {"doc", "12345678000190"},
      {"empty", ""},                    {"from_default_big", "1e+06"},
      {"from_default_small", "15"},     {"from_default_text", "padrão"},
      {"when", "2025-03-01T12:34:56Z"}, {"when_far", "9999-12-31T23:59:59.5Z"},
  };
  EXPECT_EQ(r.value(), want);
}

TEST(VarsOnMariaDB, FailureReasons) {
  // One expected failure: the resolver under test, the expected `Reason` and `Message`, and
  // whether a `Cause` is attached.
  struct Case {
    const char* what;
    ProfileVar v;
    const char* reason;
    std::string message;
    bool hasCause;
  } cases[] = {
      {"unknown placeholder", var("SELECT '{{ nope }}' + {{also}} + {{ nope }}"), "invalid-placeholder",
       "SQL referencia placeholders não resolvidos: nope, also", false},
      {"bad statement", var("SELECT * FROM no_such_table"), "sql-error", "falha ao executar SQL do resolver", true},
      {"two columns", var("SELECT 1, 2"), "sql-error", "falha ao executar SQL do resolver", true},
      {"required, no row", var("SELECT 1 FROM DUAL WHERE 1 = 0", true, nullptr, "Empresa {{ company_document_digits }} sem {{ x }}"),
       "required-null", "Empresa 12345678000190 sem {{ x }}", false},
      {"required, null", var("SELECT NULL", true), "required-null", "resolver obrigatório retornou vazio", false},
      {"required, empty", var("SELECT ''", true, "ignored"), "required-null", "resolver obrigatório retornou vazio", false},
  };
  // Unknown placeholders are listed once each, in order of first appearance ("nope, also"). The
  // `ErrorIfNull` template gets known placeholders filled and unknown ones left as written. A
  // required resolver rejects NULL, no row and "" alike, even with a default set.
  for (const auto& c : cases) {
    auto r = ResolveVars(Context::background(), db(), {{"v", c.v}}, kRC);
    ASSERT_FALSE(r.ok()) << c.what;
    const auto* e = r.error().detail<VarResolveError>();
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->Name, "v");
    EXPECT_EQ(e->Reason, c.reason) << c.what;
    EXPECT_EQ(e->Message, c.message) << c.what;
    EXPECT_EQ(e->Cause.has_value(), c.hasCause) << c.what;
    // The top-level error text must equal the detail's own text, so callers see the same message
    // either way.
    EXPECT_EQ(r.error().text(), e->text());
  }

  // A context cancelled before the call still yields a `VarResolveError`, classed as "sql-error"
  // rather than some other kind.
  auto ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto r = ResolveVars(ctx, db(), {{"v", var("SELECT 1")}}, kRC);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().detail<VarResolveError>(), nullptr);
  EXPECT_EQ(r.error().detail<VarResolveError>()->Reason, "sql-error");
}
