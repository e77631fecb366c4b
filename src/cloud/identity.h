#pragma once
// Reads from the dashboard: the company identity behind an API key.
#include <string>

#include "cloud/documents.h"
#include "platform/context.h"
#include "platform/error.h"

namespace zs::cloud {

// GET GetSyncIdentityEndpoint() with the key, bound to ctx, 15 s client.
Result<identityResp> fetchIdentityForPresetSync(const Context& ctx, const std::string& apiKey);

}  // namespace zs::cloud
