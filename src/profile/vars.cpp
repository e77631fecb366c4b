/*
 * Resolves a profile's run-time variables and fills {{ name }} placeholders. ResolveVars seeds the
 * values with the RuntimeContext keys and orders the variables so that those referenced by others
 * run first. It substitutes the values known so far into each resolver query, escaped for the
 * database's dialect, runs it, and stores the single text result, falling back to the default or
 * failing when that result is empty. Every failure is a VarResolveError carried as the error's
 * detail, and the mask functions turn the final map into one log line.
 */
#include "profile/vars.h"

#include <set>

#include "platform/sql/mysql_util.h"

namespace zs::profile {

// Ids become decimal text, so {{ company_id }} substitutes as digits; ResolveVars starts from this
// map, and a variable of the same name later replaces an entry.
VarValues RuntimeContext::ToMap() const {
  return {
      {"company_document", CompanyDocument},
      {"company_document_digits", CompanyDocumentDigits},
      {"company_id", std::to_string(CompanyID)},
      {"account_id", std::to_string(AccountID)},
  };
}

std::string VarResolveError::text() const {
  if (Cause) return fmt::format("var {}: {} — {}", goQuote(Name), Message, Cause->text());
  return fmt::format("var {}: {}", goQuote(Name), Message);
}

// With a cause, the error wraps it so the cause stays reachable beside the combined text;
// attaching the struct as detail lets callers read Name and Reason without parsing the message.
Error VarResolveError::toError() const {
  Error e = Cause ? Error::wrapText(text(), *Cause) : Error(text());
  e.withDetail(*this);
  return e;
}

// ---------------------------------------------------------------------------------------------
// Placeholders

namespace {

struct Match {
  size_t begin, end;  // [begin, end) of the whole {{ ... }}
  std::string_view name;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Leftmost, non-overlapping matches of {{\s*([A-Za-z_][A-Za-z0-9_]*)\s*}}. Hand-written: the
// classes are disjoint, so a single forward scan finds what the expression would.
template <class F>
void forEachPlaceholder(std::string_view s, F f) {
  // On any mismatch the scan moves on one byte, not past the braces, so in "{{{x}}" the first
  // attempt fails at the third brace and the match starts at index 1; after a match scanning
  // resumes at its end, which keeps matches non-overlapping.
  size_t i = 0;
  while (i + 1 < s.size()) {
    if (s[i] != '{' || s[i + 1] != '{') { i++; continue; }
    size_t j = i + 2;
    while (j < s.size() && isSpace(s[j])) j++;
    if (j >= s.size() || !nameStart(s[j])) { i++; continue; }
    size_t n0 = j;
    while (j < s.size() && nameChar(s[j])) j++;
    size_t n1 = j;
    while (j < s.size() && isSpace(s[j])) j++;
    if (j + 1 >= s.size() || s[j] != '}' || s[j + 1] != '}') { i++; continue; }
    f(Match{i, j + 2, s.substr(n0, n1 - n0)});
    i = j + 2;
  }
}

template <class Esc>
std::string substituteWith(std::string_view text, const VarValues& values, Esc esc) {
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  // A name absent from values returns before last moves, so its whole {{ ... }} is copied verbatim
  // with the next slice or the final tail, where FindUnresolvedPlaceholders can still see it
  // afterwards.
  forEachPlaceholder(text, [&](const Match& m) {
    auto it = values.find(std::string(m.name));
    if (it == values.end()) return;
    out.append(text.substr(last, m.begin - last));
    esc(out, it->second);
    last = m.end;
  });
  out.append(text.substr(last));
  return out;
}

}  // namespace

Dialect dialectForDriver(std::string_view driver) {
  auto d = toLower(driver);
  return (d == "postgres" || d == "postgresql" || d == "pgx") ? Dialect::PostgreSQL : Dialect::MySQL;
}

std::string escapeLiteral(std::string_view v, Dialect d) {
  std::string out;
  out.reserve(v.size() + 8);
  if (d == Dialect::PostgreSQL) {
    for (char c : v) {
      // Only single quotes are doubled, O'Neil becoming O''Neil; backslashes pass unchanged.
      if (c == '\'') out += '\'';
      out += c;
    }
    return out;
  }
  // Backslash escapes, the server default: substitution has no session to ask for its mode.
  sql::mysql::appendEscaped(out, v, false);
  return out;
}

std::string Substitute(std::string_view sql, const VarValues& values, Dialect d) {
  return substituteWith(sql, values, [d](std::string& out, const std::string& v) { out += escapeLiteral(v, d); });
}

std::string SubstituteText(std::string_view text, const VarValues& values) {
  return substituteWith(text, values, [](std::string& out, const std::string& v) { out += v; });
}

std::vector<std::string> FindUnresolvedPlaceholders(std::string_view text) {
  std::vector<std::string> names;
  std::set<std::string_view> seen;
  forEachPlaceholder(text, [&](const Match& m) {
    if (seen.insert(m.name).second) names.emplace_back(m.name);
  });
  return names;
}

// ---------------------------------------------------------------------------------------------
// Resolution

std::string renderDefault(const Json& v) { return valueText(v); }

namespace {

// Text of a resolver's single value, as the rest of the agent reads source values.
std::optional<std::string> valueAsText(const sql::Value& v) {
  switch (v.kind) {
    case sql::Value::Kind::Null: return std::nullopt;
    case sql::Value::Kind::Bytes: return v.s;
    case sql::Value::Kind::Int: return std::to_string(v.i);
    case sql::Value::Kind::Bool: return std::string(v.i ? "true" : "false");
    case sql::Value::Kind::Float: return valueText(Json(v.f));
    case sql::Value::Kind::Time:
      if (v.zeroTime) return std::string("0001-01-01T00:00:00Z");
      {
        // From the digits, not the clock type: dates such as 9999-12-31 are beyond its range.
        std::string t = sql::mysql::formatDateTime(v);
        // Overwrites the byte at index 10, right after the YYYY-MM-DD date, with 'T' and appends
        // 'Z', giving the same shape as the zero-time text above.
        t[10] = 'T';
        return t + "Z";
      }
  }
  return std::nullopt;
}

// First column of the first row; nullopt for NULL or no row.
Result<std::optional<std::string>> queryOne(const Context& ctx, sql::DB& db, const std::string& q) {
  auto rows = db.query(ctx, q);
  if (!rows.ok()) return rows.error();
  auto& r = *rows.value();
  // A resolver must select exactly one column; only the first row is read and any others are
  // ignored.
  if (r.columns().size() != 1)
    return errorf("expected 1 column in the resolver result, got {}", r.columns().size());
  auto has = r.next();
  if (!has.ok()) return has.error();
  if (!has.value()) return std::optional<std::string>();
  auto out = valueAsText(r.row().at(0));
  r.close();
  return out;
}

// Variables that others use come first; ties and cycles are broken by name.
std::vector<std::string> resolveOrder(const std::map<std::string, ProfileVar>& vars) {
  // deps maps each variable to the other variables its SQL names; self-references and names that
  // are not variables, such as runtime keys, are left out so they never block ordering.
  std::map<std::string, std::set<std::string>> deps;
  for (const auto& [name, v] : vars) {
    auto& d = deps[name];
    for (auto& ref : FindUnresolvedPlaceholders(v.SQL))
      if (ref != name && vars.count(ref)) d.insert(ref);
  }
  std::vector<std::string> order;
  std::set<std::string> done;
  auto ready = [&](const std::set<std::string>& d) {
    for (const auto& x : d)
      if (!done.count(x)) return false;
    return true;
  };
  // Each pass takes the first name in map order whose dependencies are all done. Example: a uses
  // {{ b }} and b uses nothing; the first pass skips a and picks b, the second picks a. With a
  // cycle nothing is ready, so the first remaining name is taken and its unresolved placeholder
  // then fails in ResolveVars.
  while (order.size() < vars.size()) {
    const std::string* pick = nullptr;
    for (const auto& [name, d] : deps) {
      if (done.count(name)) continue;
      if (!pick) pick = &name;  // a cycle: the first remaining name goes anyway
      if (ready(d)) { pick = &name; break; }
    }
    done.insert(*pick);
    order.push_back(*pick);
  }
  return order;
}

}  // namespace

Result<VarValues> ResolveVars(const Context& ctx, sql::DB& db, const std::map<std::string, ProfileVar>& vars,
                              const RuntimeContext& rc) {
  VarValues values = rc.ToMap();
  const Dialect dialect = dialectForDriver(db.driver());
  for (const auto& name : resolveOrder(vars)) {
    const ProfileVar& v = vars.at(name);
    // values already holds every variable that resolveOrder put earlier, so references to them are
    // filled here.
    const std::string q = Substitute(v.SQL, values, dialect);
    // Any placeholder left, whether a variable not yet resolved or a name that is neither a
    // runtime key nor a variable, stops resolution before the query reaches the database.
    if (auto missing = FindUnresolvedPlaceholders(q); !missing.empty()) {
      std::string list;
      for (size_t i = 0; i < missing.size(); i++) list += (i ? ", " : "") + missing[i];
      return VarResolveError{name, std::string(kReasonInvalidPlaceholder),
                             "SQL referencia placeholders não resolvidos: " + list, std::nullopt}
          .toError();
    }
    auto got = queryOne(ctx, db, q);
    if (!got.ok())
      return VarResolveError{name, std::string(kReasonSQLError), "falha ao executar SQL do resolver", got.error()}
          .toError();
    std::string value;
    // An empty text counts as no value, the same as NULL or no row: a required variable fails, an
    // optional one takes its default, and a null default renders as the empty string.
    if (got.value() && !got.value()->empty()) {
      value = *got.value();
    } else if (v.Required) {
      std::string msg = v.ErrorIfNull.empty() ? std::string("resolver obrigatório retornou vazio")
                                              : SubstituteText(v.ErrorIfNull, values);
      return VarResolveError{name, std::string(kReasonRequiredNull), msg, std::nullopt}.toError();
    } else {
      value = renderDefault(v.Default);
    }
    values[name] = std::move(value);
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Masks

namespace {

template <class Shorten>
std::string maskLine(const VarValues& values, Shorten shorten) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    // Values of 6 bytes or fewer are shown whole; for 12345678 the resolved mask gives 12…78 and
    // the log mask 12****78.
    out += v.size() > 6 ? shorten(v) : v;
  }
  // Cutting by bytes can split a character; the line must stay valid text for the logs.
  return toValidUTF8(out);
}

}  // namespace

std::string maskResolvedVars(const VarValues& values) {
  return maskLine(values, [](const std::string& v) { return v.substr(0, 2) + "…" + v.substr(v.size() - 2); });
}

std::string maskVarsForLog(const VarValues& values) {
  return maskLine(values, [](const std::string& v) {
    return v.substr(0, 2) + std::string(v.size() - 4, '*') + v.substr(v.size() - 2);
  });
}

}  // namespace zs::profile
