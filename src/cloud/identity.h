#pragma once
// Reads from the dashboard: the company identity behind an API key and preset documents.
#include <string>

#include "cloud/documents.h"
#include "platform/context.h"
#include "platform/error.h"
#include "profile/model.h"

namespace zs::cloud {

// GET GetSyncIdentityEndpoint() with the key, bound to ctx, 15 s client.
Result<identityResp> fetchIdentityForPresetSync(const Context& ctx, const std::string& apiKey);

// GET GetCloudAPIBase() + "/sync-profiles/public/" + slug (escaped as one path segment), no key.
Result<profile::Profile> refreshProfileFromCloud(const Context& ctx, const std::string& slug);

}  // namespace zs::cloud
