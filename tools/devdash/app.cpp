/*
 * Handles HTTP-style requests for a development dashboard server. Routes cover sync batches,
 * deletions, reconciliation, identity, sales ingest, update checks, public sync profiles, and an
 * admin surface under /admin. Sync handlers first authenticate by API key through the store, then
 * parse an optionally gzipped JSON object body and validate it. They pass records to the store and
 * tag every response with the company id for request logging. Faults and content rules are kept in
 * memory under mu_; the store holds keys, records, settings and listings. workerMessage answers
 * worker protocol messages.
 */
#include "app.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <charconv>
#include <set>

#include <openssl/crypto.h>

#include "platform/crypto.h"
#include "platform/gzip.h"
#include "platform/system.h"
#include "platform/text.h"

namespace devdash {

namespace {

// checkTable rejects table names longer than this many bytes.
constexpr size_t kMaxTableName = 128;
// 8u << 20 is 8 MiB; loadProfile treats any profile file larger than this as absent.
constexpr size_t kMaxProfileBytes = 8u << 20;
// The only values accepted for the source field of a deletions request.
const std::set<std::string> kSources = {"cdc", "trigger", "reconcile", "manual"};

// Serialises compactly (indent -1) without forcing ASCII escapes, and replaces invalid UTF-8
// instead of throwing, so a record with bad bytes still serialises.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Counts a byte as control only when it is below 0x20. The cast to unsigned char keeps bytes of
// 0x80 and above from reading as negative and matching; DEL (0x7f) is not counted.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Returns an error message, or nullopt when the value is valid. The order of checks decides the
// message: a number or null gives "table must be a string", and "" gives "table is required".
std::optional<std::string> checkTable(const Json& v) {
  if (!v.is_string()) return "table must be a string";
  auto s = v.get<std::string>();
  if (s.empty()) return "table is required";
  if (s.size() > kMaxTableName || hasControl(s)) return "table name is invalid";
  return std::nullopt;
}

// The record key of a preset table: its primary key column under the name it is sent as.
std::string presetRecordKey(const std::optional<Json>& preset, const std::string& table) {
  if (!preset || !preset->is_object()) return "";
  const Json* doc = &*preset;
  // The preset may be the profile document itself or may wrap it under config. Either way its
  // tables must be an array; anything else yields no key.
  if (auto c = doc->find("config"); c != doc->end() && c->is_object()) doc = &*c;
  auto tables = doc->find("tables");
  if (tables == doc->end() || !tables->is_array()) return "";
  for (auto& t : *tables) {
    // Only the first table whose target equals the requested name is used, because every path
    // after a match returns.
    if (!t.is_object() || t.value("target", Json()) != table) continue;
    auto pk = t.value("primary_key", Json());
    if (!pk.is_string() || pk.get<std::string>().empty()) return "";
    // Example: with primary_key "cod" and a column {source: "cod", target: "id"}, the key is "id".
    // With no such column, or one whose target is empty, it is "cod" itself.
    for (auto& c : t.value("columns", Json::array()))
      if (c.is_object() && c.value("source", Json()) == pk && c.value("target", Json()).is_string() &&
          !c["target"].get<std::string>().empty())
        return c["target"].get<std::string>();
    return pk.get<std::string>();
  }
  return "";
}

// A record's key: external_id, else id, else the preset table's primary key; strings and numbers only.
std::optional<std::string> recordKey(const Json& rec, const std::string& presetKey = "") {
  // Fields are tried in a fixed order, and the first present, non-null one decides. A string is
  // used as is, and a number as its JSON text (42 gives "42"). Any other type makes the record
  // keyless rather than falling through to the next field. An empty presetKey is skipped.
  for (const std::string& k : {std::string("external_id"), std::string("id"), presetKey}) {
    if (k.empty()) continue;
    auto it = rec.find(k);
    if (it == rec.end() || it->is_null()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
  }
  return std::nullopt;
}

// A null value, which is what an absent field reads as, gives an empty list, so omitting the field
// equals sending []. A single non-string element rejects the whole list.
std::optional<std::vector<std::string>> stringList(const Json& v) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The whole parameter must parse as a decimal integer. An empty value, trailing text or an
// out-of-range number returns def unclamped. A parsed value is clamped into [lo, hi], so
// limit=5000 becomes 1000 and limit=0 becomes 1.
int64_t intParam(const Request& req, std::string_view name, int64_t def, int64_t lo, int64_t hi) {
  std::string s = req.param(name);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return def;
  return std::clamp(v, lo, hi);
}

// Compares SHA-256 digests with CRYPTO_memcmp, so both operands have the same fixed length
// whatever the input lengths, and the time taken does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
  auto ha = zs::crypto::sha256(a), hb = zs::crypto::sha256(b);
  return CRYPTO_memcmp(ha.data(), hb.data(), ha.size()) == 0;
}

std::string strField(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool boolField(const Json& o, const char* k, bool def) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : def;
}
int64_t intField(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

// Returns the first header whose stored name equals the argument exactly, or "" when none does.
// The comparison is case-sensitive, so the name must match the stored spelling; callers in this
// file pass lower case.
std::string Request::header(std::string_view lowerName) const {
  for (auto& [k, v] : headers)
    if (k == lowerName) return v;
  return "";
}

std::string Request::param(std::string_view name) const {
  for (auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

Response jsonResponse(int status, const Json& body) {
  Response r;
  r.status = status;
  r.body = dump(body);
  return r;
}

// Error bodies always have the shape {"success": false, "error": message}.
Response errorResponse(int status, const std::string& message) {
  return jsonResponse(status, {{"success", false}, {"error", message}});
}

// Allows letters, digits, '-', '_' and '.' up to 128 bytes, with no leading '.', so a slug can
// hold no '/' and cannot start with "..". loadProfile relies on this before joining the slug into
// a file path.
bool validSlug(std::string_view s) {
  if (s.empty() || s.size() > 128 || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A '%' not followed by two hex digits is copied literally, so "%zz" and a trailing "%4"
    // survive unchanged. Example: "a%2Fb+c" with plusIsSpace gives "a/b c".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Picks the first fault, in insertion order, whose path is "*" or equal and whose method is empty
// or equal. It returns a copy taken before the decrement, so the returned remaining is the pre-use
// count. A fault with remaining 3 fires on three matching requests and is then erased.
std::optional<Fault> App::takeFault(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != "*" && it->path != path) continue;
    if (!it->method.empty() && it->method != method) continue;
    Fault f = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void App::logRequest(const Request& req, const Response& res) {
  store_->logRequest(req.method, req.path, res.status, res.companyId, req.body, res.note);
}

// Admin paths and /healthz are matched before the /api/v1 prefix. Each API path allows exactly one
// method, and any other method gets 405 rather than 404. rest keeps its leading '/'. The profile
// slug is whatever follows the prefix, and profile validates it.
Response App::handle(const Request& req) {
  const std::string& p = req.path;
  if (zs::startsWith(p, "/admin/") || p == "/admin") return admin(req);
  if (p == "/healthz") return jsonResponse(200, {{"status", "ok"}});
  static const std::string kBase = "/api/v1";
  if (!zs::startsWith(p, kBase + "/")) return errorResponse(404, "not found");
  std::string rest = p.substr(kBase.size());
  auto only = [&](const char* m) { return req.method == m; };
  if (rest == "/sync/batch") return only("POST") ? batch(req) : errorResponse(405, "method not allowed");
  if (rest == "/sync/deletions") return only("POST") ? deletions(req) : errorResponse(405, "method not allowed");
  if (rest == "/sync/reconcile") return only("POST") ? reconcile(req) : errorResponse(405, "method not allowed");
  if (rest == "/public/sync/identity") return only("GET") ? identity(req) : errorResponse(405, "method not allowed");
  if (rest == "/public/ingest") return only("POST") ? ingest(req) : errorResponse(405, "method not allowed");
  if (rest == "/sync-updates/check") return only("GET") ? updateCheck(req) : errorResponse(405, "method not allowed");
  static const std::string kProfiles = "/sync-profiles/public/";
  if (zs::startsWith(rest, kProfiles))
    return only("GET") ? profile(req, rest.substr(kProfiles.size())) : errorResponse(405, "method not allowed");
  return errorResponse(404, "not found");
}

// On failure, fills res with a 401 and returns nullopt, so the caller just returns res. A missing
// header is looked up as the empty string.
std::optional<KeyInfo> App::authenticate(const Request& req, Response& res) {
  auto k = store_->findKey(req.header("x-api-key"));
  if (!k || !k->active) {
    res = errorResponse(401, "invalid or inactive API key");
    return std::nullopt;
  }
  return k;
}

// Content-Encoding is trimmed and lowercased. gzip is inflated up to opt_.maxInflated, "identity"
// or no header passes the body through, and any other encoding gets 415. An inflate error whose
// text mentions "too large" becomes 413; every other inflate error becomes 400.
std::optional<Json> App::syncBody(const Request& req, Response& res) {
  std::string enc = zs::toLower(zs::trimSpace(req.header("content-encoding")));
  std::string inflated;
  const std::string* text = &req.body;
  if (enc == "gzip") {
    auto d = zs::gz::decompress(req.body, opt_.maxInflated);
    if (!d.ok()) {
      bool tooBig = d.error().text().find("too large") != std::string::npos;
      res = errorResponse(tooBig ? 413 : 400, tooBig ? "inflated body too large" : "body is not valid gzip");
      return std::nullopt;
    }
    inflated = std::move(d.value());
    // text points at either req.body or inflated; both outlive the parse below because they belong
    // to this call.
    text = &inflated;
  } else if (!enc.empty() && enc != "identity") {
    res = errorResponse(415, "unsupported content encoding");
    return std::nullopt;
  }
  auto j = zs::parseJson(*text);
  if (!j.ok()) {
    res = errorResponse(400, "malformed JSON: " + j.error().text());
    return std::nullopt;
  }
  if (!j->is_object()) {
    res = errorResponse(400, "body must be a JSON object");
    return std::nullopt;
  }
  return std::move(j.value());
}

// Validates the whole batch before storing anything. The body must have exactly the four keys, and
// count must equal the number of records. Records with no usable key, or matched by a reject rule,
// are counted as rejected. A matching refuse rule aborts the entire batch with that rule's status.
// upsertRecords then runs once with the kept records.
Response App::batch(const Request& req) {
  Response res;
  auto key = authenticate(req, res);
  if (!key) return res;
  auto body = syncBody(req, res);
  if (!body) {
    // The company id is set even on a body error so the logged request can be attributed to the
    // key's company.
    res.companyId = key->companyId;
    return res;
  }
  auto fail = [&](int status, const std::string& msg) {
    Response r = errorResponse(status, msg);
    r.companyId = key->companyId;
    return r;
  };
  const Json& b = *body;
  static const std::set<std::string> kKeys = {"count", "records", "table", "timestamp"};
  std::set<std::string> got;
  for (auto it = b.begin(); it != b.end(); ++it) got.insert(it.key());
  if (got != kKeys) return fail(422, "batch body must hold exactly count, records, table and timestamp");
  if (auto e = checkTable(b["table"])) return fail(422, *e);
  if (!b["count"].is_number_integer() || !b["timestamp"].is_number_integer())
    return fail(422, "count and timestamp must be integers");
  if (!b["records"].is_array()) return fail(422, "records must be an array");
  const Json& recs = b["records"];
  if (b["count"].get<int64_t>() != static_cast<int64_t>(recs.size()))
    return fail(422, "count does not match the number of records");
  std::string table = b["table"].get<std::string>();

  std::vector<ContentRule> rules;
  {
    std::lock_guard lk(mu_);
    // The rules are copied under mu_, so admin edits made during this batch do not affect it, and
    // the lock is not held during storage.
    rules = rules_;
  }
  std::vector<std::pair<std::string, std::string>> keep;
  int64_t rejected = 0;
  // The key's profile supplies the preset key. When there is no profile, or no table matches, the
  // key is empty and only external_id and id are tried.
  std::string presetKey = presetRecordKey(loadProfile(key->profileSlug), table);
  for (auto& rec : recs) {
    // A non-object record fails the whole batch with 422, even after earlier records were
    // accepted, because nothing is stored until the loop finishes.
    if (!rec.is_object()) return fail(422, "every record must be a JSON object");
    auto k = recordKey(rec, presetKey);
    if (!k) {
      rejected++;
      continue;
    }
    bool drop = false;
    for (auto& r : rules) {
      // A rule with an empty table matches every table. Keys compare as strings, so a numeric id 7
      // matches a rule key "7".
      if ((!r.table.empty() && r.table != table) || r.key != *k) continue;
      if (r.action == "refuse") {
        Response x = fail(r.status, fmt::format("record {} refused", zs::goQuote(*k)));
        x.note = fmt::format("refused by rule {}", r.id);
        return x;
      }
      // The loop keeps scanning after a reject match, so a later refuse rule for the same key
      // still aborts the batch.
      drop = true;
    }
    if (drop) {
      rejected++;
      continue;
    }
    keep.emplace_back(*k, dump(rec));
  }
  auto c = store_->upsertRecords(key->companyId, table, keep);
  if (!c.ok()) return fail(500, "storage error: " + c.error().text());
  Response ok = jsonResponse(200, {{"success", true}, {"inserted", c->inserted}, {"updated", c->updated},
                                   {"rejected", rejected}});
  ok.companyId = key->companyId;
  ok.note = fmt::format("table={} count={}", table, recs.size());
  return ok;
}

Response App::deletions(const Request& req) {
  auto started = std::chrono::steady_clock::now();
  Response res;
  auto key = authenticate(req, res);
  if (!key) return res;
  auto body = syncBody(req, res);
  // The company id is set before the body check, so body errors are logged against the company, as
  // in batch.
  res.companyId = key->companyId;
  if (!body) return res;
  auto fail = [&](int status, const std::string& msg) {
    Response r = errorResponse(status, msg);
    r.companyId = key->companyId;
    return r;
  };
  const Json& b = *body;
  // Unlike batch, extra body keys are ignored here. A missing table reads as null and fails with
  // "table must be a string".
  if (auto e = checkTable(b.value("table", Json()))) return fail(400, *e);
  Json src = b.value("source", Json());
  if (!src.is_string() || !kSources.count(src.get<std::string>()))
    return fail(400, "source must be one of cdc, trigger, reconcile, manual");
  auto ids = stringList(b.value("external_ids", Json()));
  if (!ids) return fail(400, "external_ids must be a list of strings");
  // reason defaults to "" when absent, but an explicit null is not a string and is refused.
  Json reason = b.value("reason", Json(""));
  if (!reason.is_string()) return fail(400, "reason must be a string");
  std::string table = b["table"].get<std::string>(), source = src.get<std::string>();
  auto c = store_->deleteRecords(key->companyId, table, *ids, source, reason.get<std::string>());
  if (!c.ok()) return fail(500, "storage error: " + c.error().text());
  // The elapsed time covers everything from before authentication to after storage.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Response ok = jsonResponse(200, {{"success", true}, {"table", table}, {"source", source}, {"applied", c->applied},
                                   {"already_deleted", c->alreadyDeleted}, {"not_found", c->notFound},
                                   {"durationMs", ms}});
  ok.companyId = key->companyId;
  ok.note = fmt::format("table={} ids={}", table, ids->size());
  return ok;
}

Response App::reconcile(const Request& req) {
  auto started = std::chrono::steady_clock::now();
  Response res;
  auto key = authenticate(req, res);
  if (!key) return res;
  auto body = syncBody(req, res);
  res.companyId = key->companyId;
  if (!body) return res;
  auto fail = [&](int status, const std::string& msg) {
    Response r = errorResponse(status, msg);
    r.companyId = key->companyId;
    return r;
  };
  const Json& b = *body;
  if (auto e = checkTable(b.value("table", Json()))) return fail(400, *e);
  auto ids = stringList(b.value("present_external_ids", Json()));
  if (!ids) return fail(400, "present_external_ids must be a list of strings");
  Json allow = b.value("allow_empty_set", Json(false));
  if (!allow.is_boolean()) return fail(400, "allow_empty_set must be a boolean");
  // An empty present set is refused unless allow_empty_set is true. The flag is also passed on to
  // the store.
  if (ids->empty() && !allow.get<bool>())
    return fail(400, "present_external_ids is empty and allow_empty_set is not set");
  std::string from, to;
  // The window is optional: when it is absent or null, from and to stay empty. A missing bound
  // inside it also defaults to "".
  if (auto w = b.find("window"); w != b.end() && !w->is_null()) {
    if (!w->is_object()) return fail(400, "window must be an object");
    Json f = w->value("from", Json("")), t = w->value("to", Json(""));
    if (!f.is_string() || !t.is_string()) return fail(400, "window bounds must be strings");
    from = f.get<std::string>();
    to = t.get<std::string>();
  }
  std::string table = b["table"].get<std::string>();
  auto c = store_->reconcile(key->companyId, table, *ids, from, to, allow.get<bool>());
  if (!c.ok()) return fail(500, "storage error: " + c.error().text());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  Response ok = jsonResponse(200, {{"success", true}, {"table", table}, {"dashboard_active", c->dashboardActive},
                                   {"source_present", static_cast<int64_t>(ids->size())},
                                   {"flagged_for_delete", c->flagged}, {"applied", 0}, {"durationMs", ms}});
  ok.companyId = key->companyId;
  ok.note = fmt::format("table={} present={}", table, ids->size());
  return ok;
}

// Returns the company and account fields stored with the API key, for any active key.
Response App::identity(const Request& req) {
  Response res;
  auto key = authenticate(req, res);
  if (!key) return res;
  Json doc = {{"company",
               {{"id", key->companyId},
                {"name", key->companyName},
                {"document", key->document},
                {"documentDigits", key->documentDigits},
                {"syncPurgedAt", key->syncPurgedAt},
                {"apiKeyName", key->apiKeyName},
                {"syncProfileSlug", key->profileSlug}}},
              {"account", {{"id", key->accountId}, {"slug", key->accountSlug}, {"name", key->accountName}}}};
  Response ok = jsonResponse(200, doc);
  ok.companyId = key->companyId;
  return ok;
}

// Every failure yields nullopt: no profiles directory configured, an invalid slug, a missing or
// unreadable file, a file over 8 MiB, or text that is not a JSON object. raw, when given, receives
// the exact file text.
std::optional<Json> App::loadProfile(const std::string& slug, std::string* raw) {
  if (opt_.profilesDir.empty() || !validSlug(slug)) return std::nullopt;
  std::string path = opt_.profilesDir + "/" + slug + ".json";
  if (!zs::sys::fileExists(path)) return std::nullopt;
  auto text = zs::sys::readFile(path);
  if (!text.ok() || text->size() > kMaxProfileBytes) return std::nullopt;
  auto j = zs::parseJson(*text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  if (raw) *raw = std::move(text.value());
  return std::move(j.value());
}

// The slug is checked here so a bad slug gets 400 rather than the 404 that loadProfile's nullopt
// alone would give. No API key is required, and the file is served byte for byte rather than
// reserialised.
Response App::profile(const Request&, const std::string& slug) {
  if (!validSlug(slug)) return errorResponse(400, "invalid profile slug");
  std::string raw;
  if (!loadProfile(slug, &raw)) return errorResponse(404, "profile not found");
  Response r;
  r.body = std::move(raw);
  return r;
}

// Unlike the sync routes, the key comes from the companyApiKey body field rather than a header,
// the body is never inflated, and failures carry "message" instead of "error".
Response App::ingest(const Request& req) {
  auto fail = [](int status, const std::string& msg) {
    return jsonResponse(status, {{"success", false}, {"message", msg}});
  };
  auto j = zs::parseJson(req.body);
  if (!j.ok()) return fail(400, "malformed JSON: " + j.error().text());
  if (!j->is_object()) return fail(400, "body must be a JSON object");
  auto key = store_->findKey(strField(*j, "companyApiKey"));
  if (!key || !key->active) return fail(401, "invalid companyApiKey");
  auto sales = j->find("sales");
  if (sales == j->end() || !sales->is_array()) return fail(400, "sales must be a list");
  std::vector<std::pair<std::string, std::string>> keep;
  int64_t errors = 0;
  for (auto& s : *sales) {
    std::string id = s.is_object() ? strField(s, "externalId") : "";
    // A sale that is not an object, or has no non-empty string externalId, counts as an error and
    // is skipped; the others are stored under the table ingest_sales.
    if (id.empty()) {
      errors++;
      continue;
    }
    Json rec = s;
    keep.emplace_back(id, dump(rec));
  }
  auto c = store_->upsertRecords(key->companyId, "ingest_sales", keep);
  if (!c.ok()) return fail(500, "storage error: " + c.error().text());
  Response ok = jsonResponse(200, {{"success", true},
                                   {"message", fmt::format("{} vendas processadas", keep.size())},
                                   {"stats", {{"created", c->inserted}, {"updated", c->updated}, {"errors", errors}}}});
  ok.companyId = key->companyId;
  return ok;
}

// Needs no authentication. An empty latestVersion setting means not configured. hasUpdate is plain
// inequality, so any current value that differs from latest reports an update. mandatory is true
// only when the setting is exactly "true".
Response App::updateCheck(const Request& req) {
  std::string latest = store_->setting("update.latestVersion");
  std::string current = req.param("current");
  return jsonResponse(200, {{"configured", !latest.empty()},
                            {"current", current},
                            {"latestVersion", latest},
                            {"hasUpdate", !latest.empty() && latest != current},
                            {"mandatory", store_->setting("update.mandatory") == "true"},
                            {"downloadUrl", store_->setting("update.downloadUrl")},
                            {"changelog", store_->setting("update.changelog")}});
}

// Answers one worker message with the reply text; companyOut is written only on a successful auth.
// auth registers the worker under a fresh UUID, with name, hostname and version cut to 256 bytes.
// It replies with the company's profile, or null when none loads. unregister removes a worker by
// id, and every other type gets an error reply.
std::string App::workerMessage(std::string_view text, int64_t& companyOut) {
  auto reply = [](const char* type, Json payload) { return dump({{"type", type}, {"payload", std::move(payload)}}); };
  auto j = zs::parseJson(text);
  if (!j.ok() || !j->is_object()) return reply("error", {{"message", "malformed message"}});
  std::string type = strField(*j, "type");
  Json payload = j->value("payload", Json::object());
  if (!payload.is_object()) return reply("error", {{"message", "payload must be an object"}});
  if (type == "auth") {
    auto key = store_->findKey(strField(payload, "apiKey"));
    if (!key || !key->active) return reply("auth_error", {{"message", "API key inválida ou empresa inativa"}});
    companyOut = key->companyId;
    std::string id = zs::crypto::uuidV4();
    auto limited = [](std::string s) { return s.size() > 256 ? s.substr(0, 256) : s; };
    if (auto st = store_->registerWorker(id, key->companyId, limited(strField(payload, "name")),
                                         limited(strField(payload, "hostname")), limited(strField(payload, "version")));
        !st.ok())
      return reply("error", {{"message", "storage error"}});
    Json prof = nullptr;
    if (auto doc = loadProfile(key->profileSlug)) {
      prof = {{"config", *doc}, {"slug", key->profileSlug}};
      // Besides the full document under config, selected top-level fields and database.type are
      // copied up beside it.
      for (const char* k : {"id", "name", "version", "description", "tables"})
        if (doc->contains(k)) prof[k] = (*doc)[k];
      if (auto db = doc->find("database"); db != doc->end() && db->is_object() && db->contains("type"))
        prof["databaseType"] = (*db)["type"];
    }
    return reply("auth_success", {{"workerId", id},
                                  {"databaseName", key->databaseName},
                                  {"companyId", key->companyId},
                                  {"profile", prof}});
  }
  if (type == "unregister") {
    std::string id = strField(payload, "workerId");
    if (!store_->unregisterWorker(id)) return reply("error", {{"message", "unknown workerId"}});
    return reply("unregistered", {{"workerId", id}});
  }
  return reply("error", {{"message", "unknown message type"}});
}

// When no admin token is configured, every admin request is allowed. parseBody treats an empty
// body as {}, and limit is parsed once for every listing route.
Response App::admin(const Request& req) {
  if (!opt_.adminToken.empty() && !sameSecret(req.header("x-admin-token"), opt_.adminToken))
    return errorResponse(401, "admin token required");
  const std::string& p = req.path;
  const std::string& m = req.method;
  auto parseBody = [&]() -> std::optional<Json> {
    auto j = zs::parseJson(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!j.ok() || !j->is_object()) return std::nullopt;
    return std::move(j.value());
  };
  auto limit = intParam(req, "limit", 100, 1, 1000);

  if (p == "/admin/health") return jsonResponse(200, {{"status", "ok"}});
  if (p == "/admin/faults") {
    if (m == "GET") {
      std::lock_guard lk(mu_);
      Json out = Json::array();
      for (auto& f : faults_)
        out.push_back({{"id", f.id}, {"path", f.path}, {"method", f.method}, {"remaining", f.remaining},
                       {"status", f.status}, {"retryAfter", f.retryAfter}, {"delayMs", f.delayMs}, {"drop", f.drop}});
      return jsonResponse(200, out);
    }
    if (m == "DELETE") {
      std::lock_guard lk(mu_);
      faults_.clear();
      return jsonResponse(200, {{"status", "cleared"}});
    }
    if (m != "POST") return errorResponse(405, "method not allowed");
    auto b = parseBody();
    if (!b) return errorResponse(400, "body must be a JSON object");
    Fault f;
    f.path = strField(*b, "path");
    f.method = strField(*b, "method");
    // count defaults to 1 when absent. A present non-integer count reads as 0 and is refused by
    // the range check below.
    f.remaining = b->contains("count") ? intField(*b, "count") : 1;
    f.status = static_cast<int>(intField(*b, "status"));
    f.retryAfter = strField(*b, "retryAfter");
    f.body = strField(*b, "body");
    f.delayMs = intField(*b, "delayMs");
    f.drop = boolField(*b, "drop", false);
    if (f.path.empty() || (f.path != "*" && f.path[0] != '/')) return errorResponse(400, "path must start with /");
    if (f.remaining < 1 || f.remaining > 100000) return errorResponse(400, "count must be 1..100000");
    // Status 0 means no status override; the fault is then valid only with drop or delayMs.
    if (f.status != 0 && (f.status < 100 || f.status > 599)) return errorResponse(400, "status must be 100..599");
    if (f.delayMs < 0 || f.delayMs > 600000) return errorResponse(400, "delayMs must be 0..600000");
    if (hasControl(f.retryAfter) || f.retryAfter.size() > 64) return errorResponse(400, "invalid retryAfter");
    if (f.status == 0 && !f.drop && f.delayMs == 0) return errorResponse(400, "a fault needs status, drop or delayMs");
    std::lock_guard lk(mu_);
    // Faults and rules draw ids from the same nextId_ counter, so their ids never coincide.
    f.id = nextId_++;
    faults_.push_back(f);
    return jsonResponse(201, {{"id", f.id}});
  }
  if (p == "/admin/rules") {
    if (m == "GET") {
      std::lock_guard lk(mu_);
      Json out = Json::array();
      for (auto& r : rules_)
        out.push_back({{"id", r.id}, {"table", r.table}, {"key", r.key}, {"action", r.action}, {"status", r.status}});
      return jsonResponse(200, out);
    }
    if (m == "DELETE") {
      std::lock_guard lk(mu_);
      rules_.clear();
      return jsonResponse(200, {{"status", "cleared"}});
    }
    if (m != "POST") return errorResponse(405, "method not allowed");
    auto b = parseBody();
    if (!b) return errorResponse(400, "body must be a JSON object");
    ContentRule r;
    r.table = strField(*b, "table");
    r.key = strField(*b, "key");
    r.action = strField(*b, "action");
    // When status is absent, the ContentRule default is kept, and it still has to pass the
    // 400..599 check.
    if (b->contains("status")) r.status = static_cast<int>(intField(*b, "status"));
    if (r.key.empty()) return errorResponse(400, "key is required");
    if (r.action != "refuse" && r.action != "reject") return errorResponse(400, "action must be refuse or reject");
    if (r.status < 400 || r.status > 599) return errorResponse(400, "status must be 400..599");
    std::lock_guard lk(mu_);
    r.id = nextId_++;
    rules_.push_back(r);
    return jsonResponse(201, {{"id", r.id}});
  }
  if (p == "/admin/keys") {
    if (m == "GET") return jsonResponse(200, store_->listKeys());
    if (m != "POST") return errorResponse(405, "method not allowed");
    auto b = parseBody();
    if (!b) return errorResponse(400, "body must be a JSON object");
    KeyInfo k;
    k.apiKey = strField(*b, "apiKey");
    Json c = b->value("company", Json::object()), a = b->value("account", Json::object());
    // company and account default to empty objects, so a missing company then fails the positive
    // company.id check instead of this one.
    if (k.apiKey.empty() || k.apiKey.size() > 512 || !c.is_object() || !a.is_object())
      return errorResponse(400, "apiKey, company and account are required");
    k.companyId = intField(c, "id");
    k.companyName = strField(c, "name");
    k.document = strField(c, "document");
    k.documentDigits = strField(c, "documentDigits");
    k.syncPurgedAt = strField(c, "syncPurgedAt");
    k.apiKeyName = strField(c, "apiKeyName");
    k.accountId = intField(a, "id");
    k.accountSlug = strField(a, "slug");
    k.accountName = strField(a, "name");
    k.databaseName = strField(*b, "databaseName");
    k.profileSlug = strField(*b, "profile");
    // A key is active unless the body sets active to false.
    k.active = boolField(*b, "active", true);
    if (k.companyId <= 0) return errorResponse(400, "company.id must be a positive integer");
    if (auto st = store_->upsertKey(k); !st.ok()) return errorResponse(500, "storage error");
    return jsonResponse(201, {{"status", "saved"}});
  }
  if (p == "/admin/purge" && m == "POST") {
    auto b = parseBody();
    if (!b) return errorResponse(400, "body must be a JSON object");
    std::string at = strField(*b, "at");
    // at defaults to the current time. Either way it must parse as RFC 3339. An absent companyId
    // reads as 0 and is reported as 404 when setPurgedAt returns false.
    if (at.empty()) at = nowRFC3339();
    if (!zs::parseRFC3339(at)) return errorResponse(400, "at must be an RFC 3339 date-time");
    if (!store_->setPurgedAt(intField(*b, "companyId"), at)) return errorResponse(404, "unknown company");
    return jsonResponse(200, {{"syncPurgedAt", at}});
  }
  if (p == "/admin/update" && (m == "PUT" || m == "POST")) {
    auto b = parseBody();
    if (!b) return errorResponse(400, "body must be a JSON object");
    // All four settings are written on every call, so omitted fields reset to "" or "false".
    store_->setSetting("update.latestVersion", strField(*b, "latestVersion"));
    store_->setSetting("update.mandatory", boolField(*b, "mandatory", false) ? "true" : "false");
    store_->setSetting("update.downloadUrl", strField(*b, "downloadUrl"));
    store_->setSetting("update.changelog", strField(*b, "changelog"));
    return jsonResponse(200, {{"status", "saved"}});
  }
  if (m == "GET" && p == "/admin/tables") return jsonResponse(200, store_->tables());
  if (m == "GET" && p == "/admin/records")
    return jsonResponse(200, store_->records(intParam(req, "company", 0, 0, INT64_MAX), req.param("table"), limit));
  if (m == "GET" && p == "/admin/deletions") return jsonResponse(200, store_->deletions(req.param("table"), limit));
  if (m == "GET" && p == "/admin/reconciles") return jsonResponse(200, store_->reconciles(req.param("table"), limit));
  if (m == "GET" && p == "/admin/requests")
    return jsonResponse(200, store_->requests(req.param("path"), limit, req.param("bodies") == "1"));
  if (m == "GET" && p == "/admin/workers") return jsonResponse(200, store_->workers());
  // Clears the store, then the faults and rules under mu_. nextId_ is not reset, so later ids keep
  // increasing.
  if (m == "POST" && p == "/admin/reset") {
    store_->reset();
    std::lock_guard lk(mu_);
    faults_.clear();
    rules_.clear();
    return jsonResponse(200, {{"status", "reset"}});
  }
  return errorResponse(404, "not found");
}

}  // namespace devdash
