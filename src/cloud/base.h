#pragma once
// The process-wide cloud API base, the URL rules of every reader of the API URL, and the
// environment switches of the sync engines.
#include <chrono>
#include <string>
#include <string_view>

namespace zs::cloud {

std::string normalizeCloudBase(std::string_view url);
void SetCloudAPIBase(std::string_view url);
// Stored base, else CLOUD_API_URL, else SYNC_BATCH_URL (both normalised), else the loopback fallback.
std::string GetCloudAPIBase();
std::string GetSyncIdentityEndpoint();
// Process-wide base + "/public/ingest".
std::string IngestURL();

// Readers that take the configuration's server.api_url themselves (not trimmed).
std::string LegacyBatchURL(std::string_view apiURL);
std::string LegacyIdentityURL(std::string_view apiURL);
std::string LegacyPresetURL(std::string_view apiURL, std::string_view slug);
std::string DryRunIdentityURL(std::string_view apiURL);
// Empty when api_url holds nothing but slashes.
std::string UpdateCheckURL(std::string_view apiURL, std::string_view currentVersion);

// Percent-escapes a preset slug so it stays one path segment of the dashboard's URL.
std::string escapeSlug(std::string_view slug);

bool parseBool(std::string_view v);
bool IsLegacyEngineEnabled();
bool IsCheckpointDisabled();
std::chrono::minutes TableSyncTimeout();

}  // namespace zs::cloud
