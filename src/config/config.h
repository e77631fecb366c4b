#pragma once
// config.yaml: agent-wide settings. Two fields are secrets, written as "enc:v1:" values.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace zs::config {

struct ClientConfig {
  std::string name;
  bool auto_start = false;
};

struct ServerConfig {
  std::string api_url;
  std::string api_key;  // protected
  int64_t timeout = 0;
  int64_t retry_attempts = 0;
  int64_t batch_size = 0;
};

struct SchedulerConfig {
  bool enabled = false;
  int64_t sync_interval_minutes = 0;
  int64_t max_parallel_jobs = 0;
  bool full_resync_disabled = false;
  int64_t full_resync_day_of_week = 0;
  int64_t full_resync_hour = 0;
};

struct DatabaseConfig {
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;  // protected
  bool ssl = false;
};

struct ProfileConfig {
  std::string id;
  std::string name;
  std::string version;
  std::string installation_mode;
  std::string installed_at;
  std::string installed_by;
  bool is_active = false;
  bool use_profile_config = false;
  bool empty() const;
};

struct SourceConfig {
  std::string table;
  std::string schema;
  std::string where;
};

struct ColumnMapping {
  std::string source;
  std::string target;
};

struct SyncConfig {
  std::string mode;
  std::string timestamp_column;
  std::string primary_key;
  int64_t batch_size = 0;
};

// Legacy table mapping, kept here for the legacy engine and the mapping endpoints.
struct TableMapping {
  std::string name;
  bool enabled = false;
  SourceConfig source;
  std::vector<ColumnMapping> columns;
  SyncConfig sync;
};

struct Config {
  ClientConfig client;
  ServerConfig server;
  SchedulerConfig scheduler;
  DatabaseConfig database;
  ProfileConfig profile;
  std::vector<TableMapping> mappings;

  bool IsProfileActive() const { return profile.is_active && !profile.id.empty(); }
  void DeactivateProfile() {
    profile.is_active = false;
    profile.use_profile_config = false;
  }
};

// The built-in cloud API base (a build setting).
std::string defaultCloudAPIBase();
// The configuration start-up writes when none can be loaded.
Config defaultConfig();

Result<Config> Load(const std::string& path);
Status Save(const Config& cfg, const std::string& path);

// The YAML file form (four-space block style, every key, profile/mappings only when set).
std::string toYAML(const Config& cfg);
Result<Config> fromYAML(const std::string& text);
// The JSON form of the configuration endpoints: same keys, same order.
OrderedJson toJSON(const Config& cfg);
Result<Config> fromJSON(const Json& j);

Result<std::string> Encrypt(const std::string& text);
Result<std::string> Decrypt(const std::string& text);
inline constexpr const char* kProtectedPrefix = "enc:v1:";

}  // namespace zs::config
