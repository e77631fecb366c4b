/*
 * Holds the profile model's logic: deletion defaults, basic validation, a text form of loose JSON
 * values, a writer that emits a profile as JSON with a fixed key order, and two readers.
 * DecodeProfile walks a parsed document with case-insensitive keys and reports the first type
 * error in the standard decoders' wording; FromJSON first rewrites camelCase keys to snake_case
 * and then decodes the same way. Both readers reject over-deep text before parsing, and numbers
 * are normalised so that whole values are held as integers.
 */
#include "profile/model.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zs::profile {

// ---------------------------------------------------------------------------------------------
// Deletion operations and validation

bool TableMapping::DeletionEnabled() const { return !DeletionMode.empty() && DeletionMode != kDeletionModeNone; }

// An empty DeletionKey falls back to PrimaryKey; the returned reference points into this mapping
// and lives only as long as it does.
const std::string& TableMapping::EffectiveDeletionKey() const {
  return DeletionKey.empty() ? PrimaryKey : DeletionKey;
}

const std::string& TableMapping::EffectiveDeletionTarget() const {
  return DeletionTarget.empty() ? Target : DeletionTarget;
}

// Checks presence only, in this order: id, name, database type, at least one table; the first
// missing one is reported. Table and column contents are not checked here.
Status Profile::Validate() const {
  if (ID.empty()) return Error("profile ID is required");
  if (Name.empty()) return Error("profile name is required");
  if (Database.Type.empty()) return Error("database type is required");
  if (Tables.empty()) return Error("at least one table mapping is required");
  return OkStatus();
}

// Accepts 1 to 64 ASCII characters, the first a letter or underscore and the rest letters, digits
// or underscores. Example: "_a1" passes; "1a", "a-b" and a 65-character name fail.
bool isValidIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

Status validateIdentifier(std::string_view name, std::string_view kind) {
  if (isValidIdentifier(name)) return OkStatus();
  return errorf("invalid {} name {}: use only [A-Za-z0-9_] (max 64 chars, must start with letter/underscore)", kind,
                goQuote(name));
}

// ---------------------------------------------------------------------------------------------
// Default text form of values

namespace {

// Lays out a double from its shortest round-trip digits: scientific notation when the decimal
// exponent is below -4 or at least 6, plain decimal otherwise. Examples: 1234567 gives
// "1.234567e+06", 150 gives "150", 12.5 gives "12.5", 0.0001 gives "0.0001", 0.00001 gives
// "1e-05".
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double,
  // e.g. 12.5 becomes "1.25e+01".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; "e+01" reads exponent 1, "e-05"
  // reads -5.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  // The exponent is padded to at least two digits, so 1e6 prints "1e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Negative exponent: leading zeros after the point, e.g. digits "15" with exponent -2 gives
  // "0.015".
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Integers also go through floatText, so 1000000 prints "1e+06". Arrays print as "[a b]" and
// objects as "map[k:v ...]" in the object's iteration order; nested null prints "<nil>", and value
// kinds not listed give an empty string.
std::string nestedText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return floatText(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += nestedText(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key() + ":" + nestedText(it.value());
      }
      return out + "]";
    }
    default: return "";
  }
}

}  // namespace

// A top-level null yields an empty string, while a null nested inside an array or object still
// prints "<nil>".
std::string valueText(const Json& v) { return v.is_null() ? std::string() : nestedText(v); }

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

OrderedJson stringList(const std::vector<std::string>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The dump's replace handler turns invalid UTF-8 into U+FFFD, so the reparse cannot fail on string
// bytes.
OrderedJson anyValue(const Json& v) {
  // Round trip through text keeps nested objects in ascending key order, as maps are written.
  return OrderedJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An absent time is written as the zero instant, which Dec::time reads back as absent; present
// times are written in UTC with trailing fraction zeros dropped.
std::string timeText(const std::optional<SysTime>& t) {
  return t ? formatRFC3339Nano(*t, true) : std::string("0001-01-01T00:00:00Z");
}

// Keys are written in a fixed order. source, target, primary_key, sync_mode, required_columns,
// columns, transformations and hooks are always present (hooks may be {}); the rest appear only
// when non-empty or non-zero. A column's "required" is written only when true.
OrderedJson tableJson(const TableMapping& t) {
  OrderedJson o = OrderedJson::object();
  o["source"] = t.Source;
  o["target"] = t.Target;
  if (!t.Type.empty()) o["type"] = t.Type;
  if (!t.SQL.empty()) o["sql"] = t.SQL;
  o["primary_key"] = t.PrimaryKey;
  o["sync_mode"] = t.SyncMode;
  o["required_columns"] = stringList(t.RequiredColumns);
  OrderedJson cols = OrderedJson::array();
  for (const auto& c : t.Columns) {
    OrderedJson cj = OrderedJson::object();
    cj["source"] = c.Source;
    cj["target"] = c.Target;
    if (!c.Type.empty()) cj["type"] = c.Type;
    if (c.Required) cj["required"] = true;
    if (!c.Description.empty()) cj["description"] = c.Description;
    cols.push_back(std::move(cj));
  }
  o["columns"] = std::move(cols);
  OrderedJson trs = OrderedJson::array();
  for (const auto& tr : t.Transformations) trs.push_back(OrderedJson{{"from", tr.From}, {"to", tr.To}, {"type", tr.Type}});
  o["transformations"] = std::move(trs);
  if (!t.ParentTable.empty()) o["parent_table"] = t.ParentTable;
  if (!t.ForeignKey.empty()) o["foreign_key"] = t.ForeignKey;
  if (!t.Filter.empty()) o["filter"] = t.Filter;
  OrderedJson hooks = OrderedJson::object();
  if (!t.Hooks.PreSync.empty()) hooks["pre_sync"] = t.Hooks.PreSync;
  if (!t.Hooks.PostSync.empty()) hooks["post_sync"] = t.Hooks.PostSync;
  o["hooks"] = std::move(hooks);
  if (!t.DeletionMode.empty()) o["deletion_mode"] = t.DeletionMode;
  if (!t.DeletionKey.empty()) o["deletion_key"] = t.DeletionKey;
  if (!t.DeletionTarget.empty()) o["deletion_target"] = t.DeletionTarget;
  if (t.ReconcileWindowDays != 0) o["reconcile_window_days"] = t.ReconcileWindowDays;
  if (!t.IncrementalColumn.empty()) o["incremental_column"] = t.IncrementalColumn;
  if (!t.IncrementalColumnQualified.empty()) o["incremental_column_qualified"] = t.IncrementalColumnQualified;
  return o;
}

}  // namespace

// OrderedJson keeps insertion order, so the file's key order follows these assignments. version
// goes through anyValue because it is a loose JSON value, not a string; "vars" is omitted when
// there are none.
OrderedJson Profile::toOrderedJson() const {
  OrderedJson o = OrderedJson::object();
  o["id"] = ID;
  o["name"] = Name;
  o["version"] = anyValue(Version);
  o["vendor"] = Vendor;
  o["description"] = Description;
  OrderedJson db = OrderedJson::object();
  db["type"] = Database.Type;
  db["version"] = Database.Version;
  if (!Database.Hosts.empty()) db["hosts"] = stringList(Database.Hosts);
  // Ports are written as a plain integer array.
  if (!Database.Ports.empty()) db["ports"] = Database.Ports;
  o["database"] = std::move(db);
  OrderedJson f = OrderedJson::object();
  f["supports_cdc"] = Features.SupportsCDC;
  f["requires_triggers"] = Features.RequiresTriggers;
  f["has_native_timestamp"] = Features.HasNativeTimestamp;
  f["supports_views"] = Features.SupportsViews;
  f["allow_schema_changes"] = Features.AllowSchemaChanges;
  o["features"] = std::move(f);
  OrderedJson tables = OrderedJson::array();
  for (const auto& t : Tables) tables.push_back(tableJson(t));
  o["tables"] = std::move(tables);
  if (!Vars.empty()) {
    OrderedJson vars = OrderedJson::object();
    for (const auto& [name, v] : Vars) {  // std::map: ascending names
      OrderedJson vj = OrderedJson::object();
      vj["sql"] = v.SQL;
      if (v.Required) vj["required"] = true;
      if (!v.Default.is_null()) vj["default"] = anyValue(v.Default);
      if (!v.ErrorIfNull.empty()) vj["errorIfNull"] = v.ErrorIfNull;
      if (!v.Description.empty()) vj["description"] = v.Description;
      vars[name] = std::move(vj);
    }
    o["vars"] = std::move(vars);
  }
  OrderedJson s = OrderedJson::object();
  s["required_permissions"] = stringList(Setup.RequiredPermissions);
  s["preparation_script"] = Setup.PreparationScript;
  s["validation_query"] = Setup.ValidationQuery;
  if (!Setup.RollbackScript.empty()) s["rollback_script"] = Setup.RollbackScript;
  s["estimated_time"] = Setup.EstimatedTime;
  o["setup"] = std::move(s);
  o["created_at"] = timeText(CreatedAt);
  o["updated_at"] = timeText(UpdatedAt);
  return o;
}

std::string Profile::ToJSON() const {
  // Invalid UTF-8 in a field becomes U+FFFD rather than failing the whole document.
  return toOrderedJson().dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Far beyond any real profile, and shallow enough for the recursive walks on a small thread stack.
constexpr int kMaxDepth = 1000;

// Nesting depth of a JSON text, strings skipped; lets deep documents fail before any recursion.
bool tooDeep(std::string_view s) {
  // Counts openers minus closers outside strings; a backslash inside a string skips the next
  // character, so an escaped quote does not end the string. Example: "[[1]]" peaks at 2, and
  // "[\"[[[\"]" peaks at 1 because the brackets are inside a string.
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inStr) {
      if (c == '\\') i++;
      else if (c == '"') inStr = false;
    } else if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

// The depth scan runs first, so the parser and the later recursive walks never see a document
// nested beyond kMaxDepth.
Result<Json> parseDoc(std::string_view bytes) {
  if (tooDeep(bytes)) return Error("exceeded max depth");
  try {
    return Json::parse(bytes.begin(), bytes.end());
  } catch (const Json::exception& e) {  // syntax errors and number overflow alike
    return Error(e.what());
  }
}

// Numbers travel as doubles; integral ones are kept as integers so they write without ".0".
Json goNumber(const Json& v) {
  double d = v.get<double>();
  // Whole values within int64 range become integers: 3.0 becomes 3 and writes as "3"; 2.5, 1e19,
  // NaN and infinities stay doubles.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return Json(static_cast<int64_t>(d));
  return Json(d);
}

// Recursive copy with every number passed through goNumber; object keys and other values are
// unchanged.
Json numbersAsDoubles(const Json& v) {
  if (v.is_number()) return goNumber(v);
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(numbersAsDoubles(e));
    return a;
  }
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = numbersAsDoubles(it.value());
    return o;
  }
  return v;
}

// All number kinds report "number"; fail appends the value itself, giving for example "number
// 1.5".
const char* kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// Decoder state: the first type error wins, as with the standard decoders.
struct Dec {
  // Holds only the first error; later fail calls and time errors leave it untouched, so the
  // message names the earliest bad field in the walk order.
  std::optional<Error> err;

  // An empty path means the whole document was the wrong kind, e.g. an array given where a Profile
  // object is expected.
  void fail(const Json& v, const std::string& path, std::string_view type) {
    if (err) return;
    std::string what = kindName(v);
    if (v.is_number()) what += " " + v.dump();
    if (path.empty()) err = Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, type));
    else err = Error(fmt::format("json: cannot unmarshal {} into Profile field {} of type {}", what, path, type));
  }

  // A null leaves the output as it was, so the field keeps its default; any non-string is a type
  // error.
  void str(const Json& v, const std::string& path, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(v, path, "string");
    out = v.get<std::string>();
  }
  void boolean(const Json& v, const std::string& path, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return fail(v, path, "bool");
    out = v.get<bool>();
  }
  void int64(const Json& v, const std::string& path, int64_t& out) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {  // before the signed test, which unsigned values also pass
      // Values above the int64 maximum, e.g. 9223372036854775808, are a type error rather than
      // wrapping.
      if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(v, path, "int64");
      out = static_cast<int64_t>(v.get<uint64_t>());
      return;
    }
    if (v.is_number_integer()) { out = v.get<int64_t>(); return; }
    // Floats must be whole and within range: 30.0 gives 30, while 30.5 or 1e19 fails.
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) return fail(v, path, "int64");
      out = static_cast<int64_t>(d);
      return;
    }
    fail(v, path, "int64");
  }
  // Cannot fail: any JSON kind is accepted, with numbers normalised.
  void any(const Json& v, Json& out) { out = numbersAsDoubles(v); }
  void time(const Json& v, const std::string& path, std::optional<SysTime>& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(v, path, "time");
    const auto& s = v.get_ref<const std::string&>();
    // The zero instant is outside what the clock type holds; it is what "no time" is written as.
    if (s == "0001-01-01T00:00:00Z") { out.reset(); return; }
    int year = 0;
    // The year is read from the first four characters; non-digits leave it 0, which the range
    // check then rejects.
    if (s.size() >= 4) std::from_chars(s.data(), s.data() + 4, year);
    // Only years 1678 to 2261 are handed to parseRFC3339; "1500-01-01T00:00:00Z" fails with the
    // same parse-error message as malformed text.
    auto t = (year >= 1678 && year <= 2261) ? parseRFC3339(s) : std::nullopt;
    if (!t) {
      // Uses its own message format instead of fail's, but still only when no earlier error is
      // held.
      if (!err) err = Error(fmt::format("parsing time {} as RFC 3339 in field {}", goQuote(s), path));
      return;
    }
    out = *t;
  }
  template <class T, class F>
  void list(const Json& v, const std::string& path, std::string_view type, std::vector<T>& out, F each) {
    // Null clears the list. An array replaces the whole list with default elements, which each
    // then decodes; null elements stay default, and element errors carry the list's path without
    // an index.
    if (v.is_null()) { out.clear(); return; }
    if (!v.is_array()) return fail(v, path, type);
    out.assign(v.size(), T{});
    for (size_t i = 0; i < v.size(); i++) each(v[i], out[i]);
  }
  // Calls f(lower-cased key, value) for each member; a non-object other than null is a type error.
  template <class F>
  void object(const Json& v, const std::string& path, std::string_view type, F f) {
    if (v.is_null()) return;
    if (!v.is_object()) return fail(v, path, type);
    // Keys are lower-cased before matching, so "Source" and "source" both reach the same field;
    // when both spellings appear, both are decoded in iteration order and the later one wins.
    // Unknown keys are ignored.
    for (auto it = v.begin(); it != v.end(); ++it) f(toLower(it.key()), it.value());
  }
};

// Joins field paths for error messages, e.g. at("tables", "columns") gives "tables.columns".
std::string at(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// The path p is the enclosing list's path, so messages read like "tables.columns.source".
void decodeColumn(Dec& d, const Json& v, const std::string& p, ColumnMapping& c) {
  d.object(v, p, "ColumnMapping", [&](const std::string& k, const Json& x) {
    if (k == "source") d.str(x, at(p, k), c.Source);
    else if (k == "target") d.str(x, at(p, k), c.Target);
    else if (k == "type") d.str(x, at(p, k), c.Type);
    else if (k == "required") d.boolean(x, at(p, k), c.Required);
    else if (k == "description") d.str(x, at(p, k), c.Description);
  });
}

// Each recognised key decodes into its field; unrecognised keys are skipped without error, and
// fields not present keep their defaults.
void decodeTable(Dec& d, const Json& v, const std::string& p, TableMapping& t) {
  d.object(v, p, "TableMapping", [&](const std::string& k, const Json& x) {
    const std::string q = at(p, k);
    if (k == "source") d.str(x, q, t.Source);
    else if (k == "target") d.str(x, q, t.Target);
    else if (k == "type") d.str(x, q, t.Type);
    else if (k == "sql") d.str(x, q, t.SQL);
    else if (k == "primary_key") d.str(x, q, t.PrimaryKey);
    else if (k == "sync_mode") d.str(x, q, t.SyncMode);
    else if (k == "required_columns")
      d.list(x, q, "[]string", t.RequiredColumns, [&](const Json& e, std::string& s) { d.str(e, q, s); });
    else if (k == "columns")
      d.list(x, q, "[]ColumnMapping", t.Columns, [&](const Json& e, ColumnMapping& c) { decodeColumn(d, e, q, c); });
    else if (k == "transformations")
      d.list(x, q, "[]Transformation", t.Transformations, [&](const Json& e, Transformation& tr) {
        d.object(e, q, "Transformation", [&](const std::string& k2, const Json& y) {
          if (k2 == "from") d.str(y, at(q, k2), tr.From);
          else if (k2 == "to") d.str(y, at(q, k2), tr.To);
          else if (k2 == "type") d.str(y, at(q, k2), tr.Type);
        });
      });
    else if (k == "parent_table") d.str(x, q, t.ParentTable);
    else if (k == "foreign_key") d.str(x, q, t.ForeignKey);
    else if (k == "filter") d.str(x, q, t.Filter);
    else if (k == "hooks")
      d.object(x, q, "TableHooks", [&](const std::string& k2, const Json& y) {
        if (k2 == "pre_sync") d.str(y, at(q, k2), t.Hooks.PreSync);
        else if (k2 == "post_sync") d.str(y, at(q, k2), t.Hooks.PostSync);
      });
    else if (k == "deletion_mode") d.str(x, q, t.DeletionMode);
    else if (k == "deletion_key") d.str(x, q, t.DeletionKey);
    else if (k == "deletion_target") d.str(x, q, t.DeletionTarget);
    else if (k == "reconcile_window_days") d.int64(x, q, t.ReconcileWindowDays);
    else if (k == "incremental_column") d.str(x, q, t.IncrementalColumn);
    else if (k == "incremental_column_qualified") d.str(x, q, t.IncrementalColumnQualified);
  });
}

// default accepts any JSON kind and never fails; the other keys must be strings or a bool.
void decodeVar(Dec& d, const Json& v, const std::string& p, ProfileVar& pv) {
  d.object(v, p, "ProfileVar", [&](const std::string& k, const Json& x) {
    const std::string q = at(p, k);
    if (k == "sql") d.str(x, q, pv.SQL);
    else if (k == "required") d.boolean(x, q, pv.Required);
    else if (k == "default") d.any(x, pv.Default);
    // The camelCase key is rewritten by the tolerant reader; both spellings mean the same.
    else if (k == "errorifnull" || k == "error_if_null") d.str(x, q, pv.ErrorIfNull);
    else if (k == "description") d.str(x, q, pv.Description);
  });
}

}  // namespace

// Starts from a default Profile, so absent keys keep defaults. Under "vars", each entry is created
// in the map before decoding it, so a null entry still yields a default variable. Any error
// discards the partial profile.
Result<Profile> DecodeProfile(const Json& doc) {
  Dec d;
  Profile p;
  d.object(doc, "", "Profile", [&](const std::string& k, const Json& x) {
    if (k == "id") d.str(x, k, p.ID);
    else if (k == "name") d.str(x, k, p.Name);
    else if (k == "version") d.any(x, p.Version);
    else if (k == "vendor") d.str(x, k, p.Vendor);
    else if (k == "description") d.str(x, k, p.Description);
    else if (k == "database")
      d.object(x, k, "DatabaseConfig", [&](const std::string& k2, const Json& y) {
        // Error paths for nested config fields are "database.<key>", for example "database.ports".
        const std::string q = at(k, k2);
        if (k2 == "type") d.str(y, q, p.Database.Type);
        else if (k2 == "version") d.str(y, q, p.Database.Version);
        else if (k2 == "hosts")
          d.list(y, q, "[]string", p.Database.Hosts, [&](const Json& e, std::string& s) { d.str(e, q, s); });
        else if (k2 == "ports")
          d.list(y, q, "[]int64", p.Database.Ports, [&](const Json& e, int64_t& n) { d.int64(e, q, n); });
      });
    else if (k == "features")
      d.object(x, k, "Features", [&](const std::string& k2, const Json& y) {
        const std::string q = at(k, k2);
        if (k2 == "supports_cdc") d.boolean(y, q, p.Features.SupportsCDC);
        else if (k2 == "requires_triggers") d.boolean(y, q, p.Features.RequiresTriggers);
        else if (k2 == "has_native_timestamp") d.boolean(y, q, p.Features.HasNativeTimestamp);
        else if (k2 == "supports_views") d.boolean(y, q, p.Features.SupportsViews);
        else if (k2 == "allow_schema_changes") d.boolean(y, q, p.Features.AllowSchemaChanges);
      });
    else if (k == "tables")
      d.list(x, k, "[]TableMapping", p.Tables, [&](const Json& e, TableMapping& t) { decodeTable(d, e, k, t); });
    else if (k == "vars") {
      // Variable names are kept as written (not lower-cased): placeholders are case-sensitive.
      if (x.is_null()) p.Vars.clear();
      else if (!x.is_object()) d.fail(x, k, "map[string]ProfileVar");
      else
        for (auto it = x.begin(); it != x.end(); ++it) decodeVar(d, it.value(), k, p.Vars[it.key()]);
    } else if (k == "setup")
      d.object(x, k, "SetupConfig", [&](const std::string& k2, const Json& y) {
        const std::string q = at(k, k2);
        if (k2 == "required_permissions")
          d.list(y, q, "[]string", p.Setup.RequiredPermissions, [&](const Json& e, std::string& s) { d.str(e, q, s); });
        else if (k2 == "preparation_script") d.str(y, q, p.Setup.PreparationScript);
        else if (k2 == "validation_query") d.str(y, q, p.Setup.ValidationQuery);
        else if (k2 == "rollback_script") d.str(y, q, p.Setup.RollbackScript);
        else if (k2 == "estimated_time") d.str(y, q, p.Setup.EstimatedTime);
      });
    else if (k == "created_at") d.time(x, k, p.CreatedAt);
    else if (k == "updated_at") d.time(x, k, p.UpdatedAt);
  });
  // Only the first recorded error is returned, even when several fields were wrong.
  if (d.err) return *d.err;
  return p;
}

// Keys are only lower-cased here, not rewritten, so a camelCase key such as "primaryKey" becomes
// "primarykey" and is ignored; FromJSON handles that spelling.
Result<Profile> DecodeProfile(std::string_view bytes) {
  auto doc = parseDoc(bytes);
  if (!doc.ok()) return doc.error();
  return DecodeProfile(doc.value());
}

// Each ASCII capital becomes '_' plus its lower-case letter, except at the start, where only the
// case changes. Examples: "primaryKey" gives "primary_key", "ErrorIfNull" gives "error_if_null",
// "ID" gives "i_d"; snake_case keys pass unchanged.
std::string normalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 4);
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Rewrites keys of every object at every depth, including the names under "vars", so a variable
// written myVar is held as my_var by FromJSON. When two keys normalise to the same text, the later
// one in iteration order overwrites the earlier; numbers are normalised on the way.
Json normalizeKeys(const Json& v) {
  if (v.is_object()) {
    Json o = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[normalizeKey(it.key())] = normalizeKeys(it.value());
    return o;
  }
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(normalizeKeys(e));
    return a;
  }
  if (v.is_number()) return goNumber(v);
  return v;
}

// The tolerant reader that Manager uses for cache files: depth check, parse, key rewrite, then
// DecodeProfile.
Result<Profile> FromJSON(std::string_view bytes) {
  auto doc = parseDoc(bytes);
  if (!doc.ok()) return doc.error();
  return DecodeProfile(normalizeKeys(doc.value()));
}

}  // namespace zs::profile
