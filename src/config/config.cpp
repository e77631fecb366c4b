/*
 * Reads and writes the agent configuration as YAML and JSON, and keeps two secret fields encrypted
 * at rest. Load reads the file and decodes it with a typed decoder that collects every mismatch
 * instead of stopping at the first. It then fills an empty API URL from the build default and
 * decrypts the database password and API key. Save works on a copy, encrypts those two fields,
 * emits block-style YAML and writes the file atomically with mode 0600. The AES-GCM key is hashed
 * from a fixed salt, the host name and the account name, so a value sealed under one host and
 * account does not open under another; fromJSON reuses the YAML decoder so both forms follow one
 * set of type rules.
 */
#include "config/config.h"

#include <charconv>

#include <yaml-cpp/yaml.h>

#include "platform/crypto.h"
#include "platform/system.h"
#include "platform/text.h"

namespace zs::config {

// True only when every text field is empty and both flags are false; toYAML uses it to decide
// whether the profile block is written at all.
bool ProfileConfig::empty() const {
  return id.empty() && name.empty() && version.empty() && installation_mode.empty() && installed_at.empty() &&
         installed_by.empty() && !is_active && !use_profile_config;
}

// Turns the build-time macro into a string; Load also uses it to fill an api_url that is empty
// after decoding.
std::string defaultCloudAPIBase() { return ZS_DEFAULT_CLOUD_API_BASE; }

// Fields not set here keep the zero values of the struct definitions, e.g. api_key and database
// name stay empty, ssl stays false and there are no mappings.
Config defaultConfig() {
  Config c;
  c.client.name = "Default Client";
  c.client.auto_start = true;
  c.server.api_url = defaultCloudAPIBase();
  c.server.timeout = 30;
  c.server.retry_attempts = 3;
  c.server.batch_size = 1000;
  c.scheduler.enabled = true;
  c.scheduler.sync_interval_minutes = 30;
  c.scheduler.max_parallel_jobs = 2;
  c.scheduler.full_resync_day_of_week = 0;
  c.scheduler.full_resync_hour = 3;
  c.database.type = "mysql";
  c.database.host = "localhost";
  c.database.port = 3306;
  c.profile.is_active = false;
  c.profile.use_profile_config = true;
  return c;
}

// ---------- protected values ----------

namespace {

// Hashes salt, host name and account name, joined by the 0x1F separator so that host "ab" with
// user "c" differs from host "a" with user "bc". Empty names become fixed placeholders so the key
// is still defined. Renaming the host or running under another account gives a different key, and
// values stored earlier no longer decrypt.
std::string deriveKey() {
  // sizeof counts the terminating NUL, hence the minus one; the build fails if the salt macro
  // changes length.
  static_assert(sizeof(ZS_CONFIG_KEY_SALT) - 1 == 19, "the config key salt is 19 characters");
  std::string host = sys::hostName();
  if (host.empty()) host = "unknown-host";
  std::string user = sys::accountName();
  if (user.empty()) user = "unknown-user";
  std::string material = std::string(ZS_CONFIG_KEY_SALT) + '\x1f' + host + '\x1f' + user;
  return crypto::sha256(material);
}

}  // namespace

// Empty text stays empty, and text already carrying the prefix is returned as is, so calling
// Encrypt twice never wraps a value twice. Otherwise the sealed bytes are base64-encoded behind
// the prefix.
Result<std::string> Encrypt(const std::string& text) {
  if (text.empty()) return std::string();
  if (startsWith(text, kProtectedPrefix)) return text;
  auto sealed = crypto::aesGcmSeal(deriveKey(), text);
  if (!sealed) return sealed.error();
  return std::string(kProtectedPrefix) + crypto::base64Encode(*sealed);
}

// Mirror of Encrypt: text without the prefix is taken as plain and returned unchanged, so
// clear-text values in a file still load. The seven skipped characters are exactly the length of
// kProtectedPrefix.
Result<std::string> Decrypt(const std::string& text) {
  if (text.empty()) return std::string();
  if (!startsWith(text, kProtectedPrefix)) return text;
  auto raw = crypto::base64Decode(std::string_view(text).substr(7));
  if (!raw) return raw.error();
  auto key = deriveKey();
  // Decoded data shorter than 12 bytes is rejected here before aesGcmOpen sees it; base64 failures
  // and whatever aesGcmOpen reports also come back as errors.
  if (raw->size() < 12) return Error("ciphertext too short");
  return crypto::aesGcmOpen(key, *raw);
}

// ---------- YAML decoding with typed errors ----------

namespace {

// Walks a loaded YAML tree into a Config, recording each type mismatch in errs with its line
// number and carrying on, so one pass reports every bad field. Absent or null keys leave the
// target field untouched, which is how the struct defaults survive decoding.
struct Decoder {
  std::vector<std::string> errs;

  // Infers a core-schema tag for error messages and for needsQuotes. A scalar tagged "!" is always
  // a string; otherwise the text is tried as int, then bool, then float, e.g. `30` gives !!int,
  // `yes` gives !!bool, `1.5` gives !!float and `abc` gives !!str.
  static std::string tagOf(const YAML::Node& n) {
    if (n.IsMap()) return "!!map";
    if (n.IsSequence()) return "!!seq";
    if (n.IsNull()) return "!!null";
    if (n.Tag() == "!") return "!!str";  // quoted scalar
    const std::string& s = n.Scalar();
    int64_t i;
    if (parseInt(s, i)) return "!!int";
    bool b;
    if (parseBoolText(s, b)) return "!!bool";
    char* end = nullptr;
    // strtod must consume the whole nonempty string, so `1.5x` stops early and falls through to
    // !!str; strtod also accepts `inf` and `nan`, which therefore read as !!float.
    std::strtod(s.c_str(), &end);
    if (!s.empty() && end && *end == '\0') return "!!float";
    return "!!str";
  }

  // Drops one leading '+', then needs from_chars to consume every character in base 10: `+5` gives
  // 5, while `0x10`, `5a`, the empty string and values outside int64 all fail.
  static bool parseInt(const std::string& s, int64_t& out) {
    std::string t = s;
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  }

  // Only these exact spellings count, so `tRue`, `1` and `0` are not booleans and a field such as
  // `enabled: 1` is reported as an error.
  static bool parseBoolText(const std::string& s, bool& out) {
    static const char* yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
    static const char* no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"};
    for (auto* y : yes) if (s == y) { out = true; return true; }
    for (auto* n : no) if (s == n) { out = false; return true; }
    return false;
  }

  // Scalars get their text appended after the tag, maps and sequences only the tag; Mark().line is
  // zero-based, hence the +1.
  void fail(const YAML::Node& n, const std::string& into) {
    std::string what = tagOf(n);
    if (n.IsScalar()) what += " `" + n.Scalar() + "`";
    errs.push_back(fmt::format("line {}: cannot unmarshal {} into {}", n.Mark().line + 1, what, into));
  }

  // Any scalar is accepted as its text, including an unquoted number such as 3306; only maps and
  // sequences are reported.
  void str(const YAML::Node& n, std::string& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsScalar()) return fail(n, "string");
    out = n.Scalar();
  }
  // A quoted number such as "30" is rejected like any non-numeric scalar. The value is written
  // straight into out, and any recorded error makes fromYAML discard the whole Config.
  void integer(const YAML::Node& n, int64_t& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsScalar() || n.Tag() == "!" || !parseInt(n.Scalar(), out)) return fail(n, "int64");
  }
  // Same rules as integer: a quoted "true" fails, and only the spellings of parseBoolText are
  // accepted.
  void boolean(const YAML::Node& n, bool& out) {
    if (!n || n.IsNull()) return;
    if (!n.IsScalar() || n.Tag() == "!" || !parseBoolText(n.Scalar(), out)) return fail(n, "bool");
  }
  // True only for a map, in which case the caller reads fields inside it; absent or null gives
  // false without an error, and any other kind records an error and skips that section.
  bool object(const YAML::Node& n, const char* type) {
    if (!n || n.IsNull()) return false;
    if (!n.IsMap()) {
      fail(n, type);
      return false;
    }
    return true;
  }

  // Sections are decoded independently, so a bad section records its error and the others are
  // still checked. Keys not named here are ignored without an error.
  void decode(const YAML::Node& root, Config& c) {
    if (!object(root, "config.Config")) return;
    if (auto n = root["client"]; object(n, "config.ClientConfig")) {
      str(n["name"], c.client.name);
      boolean(n["auto_start"], c.client.auto_start);
    }
    if (auto n = root["server"]; object(n, "config.ServerConfig")) {
      str(n["api_url"], c.server.api_url);
      str(n["api_key"], c.server.api_key);
      integer(n["timeout"], c.server.timeout);
      integer(n["retry_attempts"], c.server.retry_attempts);
      integer(n["batch_size"], c.server.batch_size);
    }
    if (auto n = root["scheduler"]; object(n, "config.SchedulerConfig")) {
      boolean(n["enabled"], c.scheduler.enabled);
      integer(n["sync_interval_minutes"], c.scheduler.sync_interval_minutes);
      integer(n["max_parallel_jobs"], c.scheduler.max_parallel_jobs);
      boolean(n["full_resync_disabled"], c.scheduler.full_resync_disabled);
      integer(n["full_resync_day_of_week"], c.scheduler.full_resync_day_of_week);
      integer(n["full_resync_hour"], c.scheduler.full_resync_hour);
    }
    if (auto n = root["database"]; object(n, "config.DatabaseConfig")) {
      str(n["type"], c.database.type);
      str(n["host"], c.database.host);
      integer(n["port"], c.database.port);
      str(n["database"], c.database.database);
      str(n["username"], c.database.username);
      str(n["password"], c.database.password);
      boolean(n["ssl"], c.database.ssl);
    }
    if (auto n = root["profile"]; object(n, "config.ProfileConfig")) {
      auto& p = c.profile;
      str(n["id"], p.id);
      str(n["name"], p.name);
      str(n["version"], p.version);
      str(n["installation_mode"], p.installation_mode);
      str(n["installed_at"], p.installed_at);
      str(n["installed_by"], p.installed_by);
      boolean(n["is_active"], p.is_active);
      boolean(n["use_profile_config"], p.use_profile_config);
    }
    if (auto n = root["mappings"]; n && !n.IsNull()) {
      // A mappings value that is not a sequence records an error and ends decoding; mappings is
      // the last section, so nothing else is skipped.
      if (!n.IsSequence()) return fail(n, "[]config.TableMapping");
      for (const auto& m : n) {
        // An entry that is not a map still appends a default TableMapping (and likewise a bad
        // column appends an empty ColumnMapping), so list lengths match the YAML; the recorded
        // error makes fromYAML fail anyway.
        TableMapping t;
        if (object(m, "config.TableMapping")) {
          str(m["name"], t.name);
          boolean(m["enabled"], t.enabled);
          if (auto s = m["source"]; object(s, "config.SourceConfig")) {
            str(s["table"], t.source.table);
            str(s["schema"], t.source.schema);
            str(s["where"], t.source.where);
          }
          if (auto cols = m["columns"]; cols && !cols.IsNull()) {
            // Unlike a bad mappings value, a columns value that is not a sequence records its
            // error but lets the rest of this entry decode.
            if (!cols.IsSequence()) {
              fail(cols, "[]config.ColumnMapping");
            } else {
              for (const auto& col : cols) {
                ColumnMapping cm;
                if (object(col, "config.ColumnMapping")) {
                  str(col["source"], cm.source);
                  str(col["target"], cm.target);
                }
                t.columns.push_back(cm);
              }
            }
          }
          if (auto s = m["sync"]; object(s, "config.SyncConfig")) {
            str(s["mode"], t.sync.mode);
            str(s["timestamp_column"], t.sync.timestamp_column);
            str(s["primary_key"], t.sync.primary_key);
            integer(s["batch_size"], t.sync.batch_size);
          }
        }
        c.mappings.push_back(t);
      }
    }
  }
};

// A text whose plain form would read back as another type (or as nothing) is quoted.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // Parses the text as a one-line YAML document and quotes it when it would come back as a
  // collection, a non-string tag or altered text: `3306` reads as !!int, `true` as !!bool and `a:
  // b` as a map. YAML::Load throws on text it cannot parse, such as an unclosed `[`; toYAML lets
  // that escape and Save reports it as an error.
  YAML::Node n = YAML::Load(s);
  if (!n.IsScalar()) return true;
  return Decoder::tagOf(n) != "!!str" || n.Scalar() != s;
}

// Double quotes are forced only where needsQuotes asks for them; otherwise the emitter picks the
// style.
void emitStr(YAML::Emitter& e, const std::string& s) {
  if (needsQuotes(s)) e << YAML::DoubleQuoted << s;
  else e << s;
}

}  // namespace

// Two failure paths: a syntax error from YAML::Load or the decoder, reported with a one-based
// line, and type mismatches collected by the Decoder, joined under one header. The Config starts
// from struct defaults, not defaultConfig, so keys absent from the text stay zero or empty here.
Result<Config> fromYAML(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  Config c;
  Decoder d;
  try {
    d.decode(root, c);
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  }
  if (!d.errs.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (auto& e : d.errs) msg += "\n  " + e;
    return Error(msg);
  }
  return c;
}

// Strings pass through emitStr, so an empty api_key is written as "" rather than a bare key that
// would read back as null. Integers are written unquoted, so integer() accepts them again.
std::string toYAML(const Config& c) {
  YAML::Emitter e;
  e.SetIndent(4);
  e << YAML::BeginMap;
  auto kv = [&](const char* k, const std::string& v) { e << YAML::Key << k << YAML::Value; emitStr(e, v); };
  auto ki = [&](const char* k, int64_t v) { e << YAML::Key << k << YAML::Value << v; };
  // Booleans are written as the words true and false, both of which parseBoolText accepts.
  auto kb = [&](const char* k, bool v) { e << YAML::Key << k << YAML::Value << (v ? "true" : "false"); };

  e << YAML::Key << "client" << YAML::Value << YAML::BeginMap;
  kv("name", c.client.name);
  kb("auto_start", c.client.auto_start);
  e << YAML::EndMap;

  e << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  kv("api_url", c.server.api_url);
  kv("api_key", c.server.api_key);
  ki("timeout", c.server.timeout);
  ki("retry_attempts", c.server.retry_attempts);
  ki("batch_size", c.server.batch_size);
  e << YAML::EndMap;

  e << YAML::Key << "scheduler" << YAML::Value << YAML::BeginMap;
  kb("enabled", c.scheduler.enabled);
  ki("sync_interval_minutes", c.scheduler.sync_interval_minutes);
  ki("max_parallel_jobs", c.scheduler.max_parallel_jobs);
  kb("full_resync_disabled", c.scheduler.full_resync_disabled);
  ki("full_resync_day_of_week", c.scheduler.full_resync_day_of_week);
  ki("full_resync_hour", c.scheduler.full_resync_hour);
  e << YAML::EndMap;

  e << YAML::Key << "database" << YAML::Value << YAML::BeginMap;
  kv("type", c.database.type);
  kv("host", c.database.host);
  ki("port", c.database.port);
  kv("database", c.database.database);
  kv("username", c.database.username);
  kv("password", c.database.password);
  kb("ssl", c.database.ssl);
  e << YAML::EndMap;

  // defaultConfig sets use_profile_config to true, so even a default configuration writes a
  // profile block.
  if (!c.profile.empty()) {
    auto& p = c.profile;
    e << YAML::Key << "profile" << YAML::Value << YAML::BeginMap;
    kv("id", p.id);
    kv("name", p.name);
    kv("version", p.version);
    kv("installation_mode", p.installation_mode);
    kv("installed_at", p.installed_at);
    kv("installed_by", p.installed_by);
    kb("is_active", p.is_active);
    kb("use_profile_config", p.use_profile_config);
    e << YAML::EndMap;
  }
  if (!c.mappings.empty()) {
    e << YAML::Key << "mappings" << YAML::Value << YAML::BeginSeq;
    for (auto& m : c.mappings) {
      e << YAML::BeginMap;
      kv("name", m.name);
      kb("enabled", m.enabled);
      e << YAML::Key << "source" << YAML::Value << YAML::BeginMap;
      kv("table", m.source.table);
      kv("schema", m.source.schema);
      kv("where", m.source.where);
      e << YAML::EndMap;
      // The columns key is written for every mapping, as an empty sequence when there are none.
      e << YAML::Key << "columns" << YAML::Value << YAML::BeginSeq;
      for (auto& col : m.columns) {
        e << YAML::BeginMap;
        kv("source", col.source);
        kv("target", col.target);
        e << YAML::EndMap;
      }
      e << YAML::EndSeq;
      e << YAML::Key << "sync" << YAML::Value << YAML::BeginMap;
      kv("mode", m.sync.mode);
      kv("timestamp_column", m.sync.timestamp_column);
      kv("primary_key", m.sync.primary_key);
      ki("batch_size", m.sync.batch_size);
      e << YAML::EndMap;
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
  // The emitter output has no trailing newline, so one is appended to end the file with a line
  // break.
  std::string out = e.c_str();
  out += '\n';
  return out;
}

// Steps run in order: read, decode, fill an empty api_url, then decrypt. A read or decode error is
// returned as is, and the default api_url is not written to disk until a later Save.
Result<Config> Load(const std::string& path) {
  auto text = sys::readFile(path);
  if (!text) return text.error();
  auto c = fromYAML(*text);
  if (!c) return c.error();
  Config cfg = std::move(c).value();
  if (cfg.server.api_url.empty()) cfg.server.api_url = defaultCloudAPIBase();
  // An undecryptable value stays as read, prefix included; a later save writes it back unchanged.
  if (auto p = Decrypt(cfg.database.password); p) cfg.database.password = *p;
  if (auto k = Decrypt(cfg.server.api_key); k) cfg.server.api_key = *k;
  return cfg;
}

// Works on a copy so the caller's Config keeps its clear-text secrets. Empty secrets are left
// empty rather than sealed, matching Encrypt's own rule.
Status Save(const Config& cfg, const std::string& path) {
  Config copy = cfg;
  // A value that cannot be encrypted is written in clear rather than losing the setting.
  if (!copy.database.password.empty())
    if (auto v = Encrypt(copy.database.password); v) copy.database.password = *v;
  if (!copy.server.api_key.empty())
    if (auto v = Encrypt(copy.server.api_key); v) copy.server.api_key = *v;
  std::string text;
  try {
    text = toYAML(copy);
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("yaml: {}", e.msg));
  }
  return sys::writeFileAtomic(path, text, 0600);
}

// ---------- JSON form ----------

OrderedJson toJSON(const Config& c) {
  // Unlike toYAML, profile and mappings are always present, an empty list becoming []. Password
  // and api_key are taken from the Config as given, with no Encrypt step.
  OrderedJson j;
  j["client"] = {{"name", c.client.name}, {"auto_start", c.client.auto_start}};
  j["server"] = {{"api_url", c.server.api_url},
                 {"api_key", c.server.api_key},
                 {"timeout", c.server.timeout},
                 {"retry_attempts", c.server.retry_attempts},
                 {"batch_size", c.server.batch_size}};
  j["scheduler"] = {{"enabled", c.scheduler.enabled},
                    {"sync_interval_minutes", c.scheduler.sync_interval_minutes},
                    {"max_parallel_jobs", c.scheduler.max_parallel_jobs},
                    {"full_resync_disabled", c.scheduler.full_resync_disabled},
                    {"full_resync_day_of_week", c.scheduler.full_resync_day_of_week},
                    {"full_resync_hour", c.scheduler.full_resync_hour}};
  j["database"] = {{"type", c.database.type},         {"host", c.database.host},
                   {"port", c.database.port},         {"database", c.database.database},
                   {"username", c.database.username}, {"password", c.database.password},
                   {"ssl", c.database.ssl}};
  auto& p = c.profile;
  j["profile"] = {{"id", p.id},
                  {"name", p.name},
                  {"version", p.version},
                  {"installation_mode", p.installation_mode},
                  {"installed_at", p.installed_at},
                  {"installed_by", p.installed_by},
                  {"is_active", p.is_active},
                  {"use_profile_config", p.use_profile_config}};
  OrderedJson maps = OrderedJson::array();
  for (auto& m : c.mappings) {
    OrderedJson cols = OrderedJson::array();
    for (auto& col : m.columns) cols.push_back({{"source", col.source}, {"target", col.target}});
    maps.push_back({{"name", m.name},
                    {"enabled", m.enabled},
                    {"source", {{"table", m.source.table}, {"schema", m.source.schema}, {"where", m.source.where}}},
                    {"columns", cols},
                    {"sync",
                     {{"mode", m.sync.mode},
                      {"timestamp_column", m.sync.timestamp_column},
                      {"primary_key", m.sync.primary_key},
                      {"batch_size", m.sync.batch_size}}}});
  }
  j["mappings"] = maps;
  return j;
}

Result<Config> fromJSON(const Json& j) {
  // Same typed rules as the file: reuse the YAML decoder on the JSON text (JSON is YAML).
  return fromYAML(j.dump());
}

}  // namespace zs::config
