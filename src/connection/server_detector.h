#pragma once
// What an ERP server is and which sync methods it supports, and which capture modes a
// connection's account can actually use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/model.h"
#include "platform/error.h"
#include "platform/json.h"

namespace zs::connection {

struct ModeProbe {
  std::string Mode;
  bool Available = false;
  std::string Reason;  // the failed probe's error text
};
Json toJson(const ModeProbe& p);

struct ServerDetectionResult {
  bool Connected = false;
  std::string DBVersion;
  std::string DBType;  // mysql, mariadb or postgres
  std::vector<std::string> SyncMethods;
  std::string Error;
};
Json toJson(const ServerDetectionResult& r);

// A detection result together with the error that ended it early (the result then carries
// only the error's text).
struct DetectionOutcome {
  ServerDetectionResult result;
  std::optional<zs::Error> err;
};

DetectionOutcome DetectServerInfo(const Server& server, std::string_view database);
// Copies a result into the record in memory; an absent result changes nothing.
void UpdateServerWithDetection(Server& server, const ServerDetectionResult* result);

// Major and minor of the first dotted number in a version text; 0 where missing.
struct VersionNumber {
  int major = 0;
  int minor = 0;
};
VersionNumber parseVersionNumber(std::string_view versionText);
// Whether a MySQL-family server of this detected type and version can feed binlog capture.
bool canCaptureChanges(std::string_view dbType, std::string_view versionText);

// "cdc", else "trigger", else the first method; "trigger" for an empty list.
std::string recommendedMode(const std::vector<std::string>& methods);

}  // namespace zs::connection
