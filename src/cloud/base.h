#pragma once
// The process-wide cloud API base and the environment switches of the sync engines.
#include <chrono>
#include <string>
#include <string_view>

namespace zs::cloud {

std::string normalizeCloudBase(std::string_view url);
void SetCloudAPIBase(std::string_view url);
// Stored base, else CLOUD_API_URL, else SYNC_BATCH_URL (both normalised), else the loopback fallback.
std::string GetCloudAPIBase();
std::string GetSyncIdentityEndpoint();

bool parseBool(std::string_view v);
bool IsLegacyEngineEnabled();
bool IsCheckpointDisabled();
std::chrono::minutes TableSyncTimeout();

}  // namespace zs::cloud
