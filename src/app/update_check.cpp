/*
 * Builds the update-check address and runs the one-shot check behind -check-update, logging its
 * outcome. runUpdateCheck loads the config, derives the URL, sends a GET and decodes seven fields
 * from the JSON object. Every failure logs one line and returns; nothing is thrown or returned to
 * the caller.
 */
#include "app/update_check.h"

#include "config/config.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/plog.h"
#include "platform/text.h"

namespace zs::app {

std::string updateCheckURL(const std::string& apiURL, const std::string& version) {
  std::string base = apiURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return "";
  if (base.find("/api/v") == std::string::npos) base += "/api/v1";
  return base + "/sync-updates/check?current=" + http::queryEscape(version);
}

void runUpdateCheck(const std::string& configPath) {
  auto cfg = config::Load(configPath);
  if (!cfg) {
    ZLOG("[update-check] não foi possível carregar config.yaml: {}", cfg.error());
    return;
  }
  std::string url = updateCheckURL(cfg->server.api_url, ZS_VERSION);
  if (url.empty()) {
    ZLOG("[update-check] server.api_url não configurado");
    return;
  }
  http::Client client(std::chrono::seconds(10), 16u << 20);
  auto resp = client.send({"GET", url, {}, {}});
  if (!resp) {
    ZLOG("[update-check] falha na requisição: {}", resp.error());
    return;
  }
  // Any status of 400 or above is logged with its body; lower statuses go on to decoding.
  if (resp->status >= 400) {
    ZLOG("[update-check] HTTP {}: {}", resp->status, resp->body);
    return;
  }
  auto doc = parseJson(resp->body);
  // Valid JSON that is not an object is logged with a fixed decoding message.
  if (!doc || !doc->is_object()) {
    ZLOG("[update-check] JSON inválido: {}", doc ? "json: cannot unmarshal into update response" : doc.error().text());
    return;
  }
  // Missing keys read as empty; a key of the wrong type is a decoding failure.
  auto boolOf = [&](const char* k, bool& out) -> bool {
    const Json* v = findKeyFold(*doc, k);
    // A missing or null key leaves the false or empty default.
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  auto strOf = [&](const char* k, std::string& out) -> bool {
    const Json* v = findKeyFold(*doc, k);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  bool configured = false, hasUpdate = false, mandatory = false;
  std::string latest, download, changelog, current;
  // All seven lookups run, left to right, while the list is built and before the loop starts. The
  // loop then reports the first failed key in list order. A failure implies the key was found and
  // not null, so findKeyFold below finds it again.
  for (auto [k, ok] : {std::pair{"configured", boolOf("configured", configured)},
                       {"hasUpdate", boolOf("hasUpdate", hasUpdate)}, {"mandatory", boolOf("mandatory", mandatory)},
                       {"latestVersion", strOf("latestVersion", latest)}, {"downloadUrl", strOf("downloadUrl", download)},
                       {"changelog", strOf("changelog", changelog)}, {"current", strOf("current", current)}}) {
    if (!ok) {
      ZLOG("[update-check] JSON inválido: json: cannot unmarshal {} into field {}", findKeyFold(*doc, k)->type_name(), k);
      return;
    }
  }
  // When the server reports no configured version, hasUpdate is not looked at.
  if (!configured) {
    ZLOG("[update-check] servidor não tem SYNC_LATEST_VERSION configurado");
    return;
  }
  // mandatory changes only the wording of the log line; download and changelog are logged when
  // non-empty.
  if (hasUpdate) {
    ZLOG("[update-check] Update {}: {} → {}", mandatory ? "OBRIGATÓRIO" : "disponível", ZS_VERSION, latest);
    if (!download.empty()) ZLOG("[update-check] Download: {}", download);
    if (!changelog.empty()) ZLOG("[update-check] Changelog:\n{}", changelog);
    return;
  }
  ZLOG("[update-check] já está na última versão ({})", ZS_VERSION);
}

}  // namespace zs::app
