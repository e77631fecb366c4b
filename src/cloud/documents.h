#pragma once
// Request and reply documents of the dashboard's sync API.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zs::cloud {

// Reply of /sync/batch; only `rejected` is acted on.
struct batchResult {
  bool success = false;
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t rejected = 0;
};

struct DeletionsBatch {
  std::string Table;
  std::vector<std::string> ExternalIDs;
  std::string Source;
  std::string Reason;
};

struct DeletionsResponse {
  bool Success = false;
  std::string Table;
  std::string Source;
  int64_t Applied = 0;
  int64_t AlreadyDeleted = 0;
  int64_t NotFound = 0;
  int64_t DurationMs = 0;
  std::string Error;
};

struct ReconcileRange {
  std::string From;
  std::string To;
};

struct ReconcileBatch {
  std::string Table;
  std::vector<std::string> PresentExternalIDs;
  std::optional<ReconcileRange> Window;
  bool AllowEmptySet = false;
};

struct ReconcileResponse {
  bool Success = false;
  std::string Table;
  int64_t DashboardActive = 0;
  int64_t SourcePresent = 0;
  int64_t FlaggedForDelete = 0;
  int64_t Applied = 0;
  int64_t DurationMs = 0;
  std::string Error;
};

struct identityResp {
  struct Company {
    int64_t id = 0;
    std::string name;
    std::string document;
    std::string documentDigits;
    std::string syncPurgedAt;
    std::string apiKeyName;
    std::string syncProfileSlug;
  } company;
  struct Account {
    int64_t id = 0;
    std::string slug;
    std::string name;
  } account;
};

// Encoders write the fields in declaration order, leaving out the ones marked optional when empty.
OrderedJson toJson(const DeletionsBatch& b);
OrderedJson toJson(const ReconcileBatch& b);
OrderedJson toJson(const DeletionsResponse& r);
OrderedJson toJson(const ReconcileResponse& r);
OrderedJson toJson(const identityResp& r);

// Decoders match keys regardless of case, ignore unknown keys and fail on a value of the wrong type.
Result<batchResult> decodeBatchResult(std::string_view body);
Result<DeletionsResponse> decodeDeletionsResponse(std::string_view body);
Result<ReconcileResponse> decodeReconcileResponse(std::string_view body);
Result<identityResp> decodeIdentity(std::string_view body);

// JSON text without failing on invalid UTF-8 (such bytes become U+FFFD).
std::string dumpJson(const Json& j);
std::string dumpJson(const OrderedJson& j);

}  // namespace zs::cloud
