/*
 * Tests placeholder handling in profile/vars.h: finding {{ name }} markers, substituting values
 * into text or SQL with per-dialect escaping, the RuntimeContext variable map, VarResolveError
 * text and cause chains, and masking values for display and logs.
 */
#include <gtest/gtest.h>

#include "profile/vars.h"

using namespace zs;
using namespace zs::profile;

TEST(Placeholders, FoundOnceInOrderAndOnlyWhenWellFormed) {
  // Any whitespace is allowed inside the braces. The name must start with a letter or underscore
  // and contain only letters, digits and underscores. Each name is reported once, in order of
  // first appearance, and names that differ in case are distinct.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"{{company_id}} {{ company_id }} {{\tcompany_id\t}}", {"company_id"}},
      {"a {{ b }} c {{a}} {{ b }} {{ b }}", {"b", "a"}},
      {"{{ company-id }} {{1x}} {{ a.b }} {{}} { {x} } {{ x }", {}},
      {"{{{x}}} {{\n  y\r\f}}", {"x", "y"}},
      {"{{ Company_ID }} {{company_id}}", {"Company_ID", "company_id"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(FindUnresolvedPlaceholders(text), want) << text;
}

TEST(Substitute, ReplacesKnownNamesOnlyAndNeverRescans) {
  // "loop" holds a placeholder, to show that inserted values are not scanned again.
  const VarValues v{{"a", "1"}, {"empty", ""}, {"loop", "{{ a }}"}};
  // Names with no value are left exactly as written, including their spacing. A known empty value
  // removes the marker.
  EXPECT_EQ(SubstituteText("x={{a}} y={{ a }} z={{\tmissing }} w=[{{empty}}]", v),
            "x=1 y=1 z={{\tmissing }} w=[]");
  // A value that holds a placeholder is inserted as it is, and is then reported.
  const std::string once = SubstituteText("{{loop}}", v);
  EXPECT_EQ(once, "{{ a }}");
  EXPECT_EQ(FindUnresolvedPlaceholders(once), std::vector<std::string>{"a"});
}

TEST(Substitute, EscapesValuesAsLiteralContentPerDialect) {
  // The value holds both quote kinds, a backslash, NUL, CR, LF, 0x1A and comment-like text.
  const std::string nasty = std::string("O'Brien \"x\" \\ ") + '\0' + "\n\r\x1a;--";
  const VarValues v{{"v", nasty}};
  // MySQL escapes with backslashes: 0x1A becomes \Z and NUL becomes \0.
  EXPECT_EQ(Substitute("SELECT '{{ v }}'", v, Dialect::MySQL),
            std::string("SELECT 'O\\'Brien \\\"x\\\" \\\\ \\0\\n\\r\\Z;--'"));
  // PostgreSQL only doubles the single quote, and every other byte goes in raw.
  EXPECT_EQ(Substitute("SELECT '{{ v }}'", v, Dialect::PostgreSQL),
            std::string("SELECT 'O''Brien \"x\" \\ ") + '\0' + "\n\r\x1a;--'");
  EXPECT_EQ(dialectForDriver("postgres"), Dialect::PostgreSQL);
  EXPECT_EQ(dialectForDriver("mysql"), Dialect::MySQL);
}

// The numeric ids are written as decimal text, including the negative account id.
TEST(RuntimeContext, ToMapHasExactlyTheFourKeys) {
  RuntimeContext rc{"12.345.678/0001-90", "12345678000190", 42, -7};
  EXPECT_EQ(rc.ToMap(), (VarValues{{"company_document", "12.345.678/0001-90"},
                                   {"company_document_digits", "12345678000190"},
                                   {"company_id", "42"},
                                   {"account_id", "-7"}}));
}

TEST(VarResolveError, TextDetailAndCause) {
  VarResolveError plain{"x", "required-null", "vazio", std::nullopt};
  Error e = plain.toError();
  // The name is quoted, and the message follows a colon. Reason is kept only in the detail, not in
  // the text.
  EXPECT_EQ(e.text(), "var \"x\": vazio");
  ASSERT_NE(e.detail<VarResolveError>(), nullptr);
  EXPECT_EQ(e.detail<VarResolveError>()->Reason, "required-null");

  // The name contains a quote, which is escaped in the text.
  Error wrapped = Error::wrap("resolver", VarResolveError{"a\"b", "sql-error", "falha", Error("boom")}.toError());
  // Error::wrap adds "resolver: " in front, and the cause follows an em dash.
  EXPECT_EQ(wrapped.text(), "resolver: var \"a\\\"b\": falha — boom");
  ASSERT_NE(wrapped.detail<VarResolveError>(), nullptr);
  EXPECT_EQ(wrapped.detail<VarResolveError>()->Cause->text(), "boom");
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->text(), "boom");
}

// Values of six bytes or fewer are shown whole. Longer ones keep their first two and last two
// bytes. Entries are joined by spaces in key order.
TEST(Masks, ShortenValuesOverSixBytes) {
  const VarValues v{{"a", "123456"}, {"b", "1234567"}, {"c", ""}, {"d", "12.345.678/0001-90"}};
  // maskResolvedVars puts one "…" in place of the hidden middle.
  EXPECT_EQ(maskResolvedVars(v), "a=123456 b=12…67 c= d=12…90");
  // maskVarsForLog puts one '*' per hidden byte, so the 18-byte document hides 14 bytes.
  EXPECT_EQ(maskVarsForLog(v), "a=123456 b=12***67 c= d=12**************90");
  EXPECT_EQ(maskResolvedVars({}), "");
  // Cutting "ééé…" by bytes splits characters; the line stays valid UTF-8.
  const std::string line = maskResolvedVars({{"n", "éééé"}});
  EXPECT_EQ(line, toValidUTF8(line));
  EXPECT_EQ(line.rfind("n=é", 0), 0u);
}
