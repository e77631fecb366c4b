/*
 * Turns the sync API's request and reply structs into JSON and parses replies back into them.
 * Encoders build OrderedJson, so keys go out in the order written, and they drop optional fields
 * when empty. Decoders first pass the body through parseObject, then read each field with a
 * FieldReader. The reader leaves absent or null fields at their defaults and fails on a value of
 * the wrong type.
 */
#include "cloud/documents.h"

#include "cloud/decode.h"

namespace zs::cloud {

using detail::FieldReader;

// Compact output (indent -1) with non-ASCII left unescaped.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpJson(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

OrderedJson toJson(const DeletionsBatch& b) {
  OrderedJson j;
  j["table"] = b.Table;
  j["external_ids"] = b.ExternalIDs;
  j["source"] = b.Source;
  if (!b.Reason.empty()) j["reason"] = b.Reason;
  return j;
}

OrderedJson toJson(const ReconcileBatch& b) {
  OrderedJson j;
  j["table"] = b.Table;
  j["present_external_ids"] = b.PresentExternalIDs;
  // A window whose two ends are both empty is still sent, as "window":{}.
  if (b.Window) {
    OrderedJson w = OrderedJson::object();
    if (!b.Window->From.empty()) w["from"] = b.Window->From;
    if (!b.Window->To.empty()) w["to"] = b.Window->To;
    j["window"] = w;
  }
  // Written only when true; false is left out rather than sent.
  if (b.AllowEmptySet) j["allow_empty_set"] = true;
  return j;
}

OrderedJson toJson(const DeletionsResponse& r) {
  OrderedJson j;
  j["success"] = r.Success;
  j["table"] = r.Table;
  j["source"] = r.Source;
  j["applied"] = r.Applied;
  j["already_deleted"] = r.AlreadyDeleted;
  j["not_found"] = r.NotFound;
  j["durationMs"] = r.DurationMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

OrderedJson toJson(const ReconcileResponse& r) {
  OrderedJson j;
  j["success"] = r.Success;
  j["table"] = r.Table;
  j["dashboard_active"] = r.DashboardActive;
  j["source_present"] = r.SourcePresent;
  j["flagged_for_delete"] = r.FlaggedForDelete;
  j["applied"] = r.Applied;
  j["durationMs"] = r.DurationMs;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

OrderedJson toJson(const identityResp& r) {
  OrderedJson j;
  // Every company and account field is written, empty or zero ones included.
  j["company"] = {{"id", r.company.id},
                  {"name", r.company.name},
                  {"document", r.company.document},
                  {"documentDigits", r.company.documentDigits},
                  {"syncPurgedAt", r.company.syncPurgedAt},
                  {"apiKeyName", r.company.apiKeyName},
                  {"syncProfileSlug", r.company.syncProfileSlug}};
  j["account"] = {{"id", r.account.id}, {"slug", r.account.slug}, {"name", r.account.name}};
  return j;
}

Result<batchResult> decodeBatchResult(std::string_view body) {
  // A body of null decodes as an empty object, so every field keeps its default.
  auto j = detail::parseObject(body, "batchResult");
  if (!j.ok()) return j.error();
  batchResult r;
  FieldReader f(*j, "batchResult");
  // Every reader in the braced list runs, left to right, before the loop looks at any status. The
  // loop then returns the first error in list order, and r is discarded. An unsigned value above
  // the int64 maximum, such as 9223372036854775808, is a type error.
  for (auto st : {f.boolean("success", r.success), f.int64("inserted", r.inserted), f.int64("updated", r.updated),
                  f.int64("rejected", r.rejected)})
    if (!st.ok()) return st.error();
  return r;
}

Result<DeletionsResponse> decodeDeletionsResponse(std::string_view body) {
  auto j = detail::parseObject(body, "DeletionsResponse");
  if (!j.ok()) return j.error();
  DeletionsResponse r;
  FieldReader f(*j, "DeletionsResponse");
  for (auto st : {f.boolean("success", r.Success), f.str("table", r.Table), f.str("source", r.Source),
                  f.int64("applied", r.Applied), f.int64("already_deleted", r.AlreadyDeleted),
                  f.int64("not_found", r.NotFound), f.int64("durationMs", r.DurationMs), f.str("error", r.Error)})
    if (!st.ok()) return st.error();
  return r;
}

Result<ReconcileResponse> decodeReconcileResponse(std::string_view body) {
  auto j = detail::parseObject(body, "ReconcileResponse");
  if (!j.ok()) return j.error();
  ReconcileResponse r;
  FieldReader f(*j, "ReconcileResponse");
  for (auto st : {f.boolean("success", r.Success), f.str("table", r.Table),
                  f.int64("dashboard_active", r.DashboardActive), f.int64("source_present", r.SourcePresent),
                  f.int64("flagged_for_delete", r.FlaggedForDelete), f.int64("applied", r.Applied),
                  f.int64("durationMs", r.DurationMs), f.str("error", r.Error)})
    if (!st.ok()) return st.error();
  return r;
}

Result<identityResp> decodeIdentity(std::string_view body) {
  auto j = detail::parseObject(body, "identityResp");
  if (!j.ok()) return j.error();
  identityResp r;
  FieldReader top(*j, "identityResp");
  // An absent or null company leaves r.company at its defaults; a company that is not an object is
  // an error.
  auto company = top.object("company");
  if (!company.ok()) return company.error();
  if (*company) {
    // Errors name the nested path, for example identityResp.company.id.
    FieldReader f(**company, "identityResp.company");
    auto& c = r.company;
    for (auto st : {f.int64("id", c.id), f.str("name", c.name), f.str("document", c.document),
                    f.str("documentDigits", c.documentDigits), f.str("syncPurgedAt", c.syncPurgedAt),
                    f.str("apiKeyName", c.apiKeyName), f.str("syncProfileSlug", c.syncProfileSlug)})
      if (!st.ok()) return st.error();
  }
  // Account is looked at only after the whole company block succeeds.
  auto account = top.object("account");
  if (!account.ok()) return account.error();
  if (*account) {
    FieldReader f(**account, "identityResp.account");
    auto& a = r.account;
    for (auto st : {f.int64("id", a.id), f.str("slug", a.slug), f.str("name", a.name)})
      if (!st.ok()) return st.error();
  }
  return r;
}

}  // namespace zs::cloud
