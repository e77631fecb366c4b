#pragma once
// Profile documents: what to read from one kind of ERP database and how it reaches the cloud.
// Members carry the names other modules use; JSON keys are the snake_case ones of the document.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"
#include "platform/text.h"

namespace zs::profile {

// The profile's expectations of its database.
struct DatabaseConfig {
  std::string Type;                // "type"
  std::string Version;             // "version", a requirement such as ">=5.7"
  std::vector<std::string> Hosts;  // "hosts", omitted when empty
  std::vector<int64_t> Ports;      // "ports", omitted when empty
  bool operator==(const DatabaseConfig&) const = default;
};

struct Features {
  bool SupportsCDC = false;         // "supports_cdc"
  bool RequiresTriggers = false;    // "requires_triggers"
  bool HasNativeTimestamp = false;  // "has_native_timestamp"
  bool SupportsViews = false;       // "supports_views"
  bool AllowSchemaChanges = false;  // "allow_schema_changes"
  bool operator==(const Features&) const = default;
};

// Notes and scripts for operators; never executed by the agent.
struct SetupConfig {
  std::vector<std::string> RequiredPermissions;  // "required_permissions"
  std::string PreparationScript;                 // "preparation_script"
  std::string ValidationQuery;                   // "validation_query"
  std::string RollbackScript;                    // "rollback_script", omitted when empty
  std::string EstimatedTime;                     // "estimated_time"
  bool operator==(const SetupConfig&) const = default;
};

struct ColumnMapping {
  std::string Source;       // "source"
  std::string Target;       // "target"
  std::string Type;         // "type", omitted when empty
  bool Required = false;    // "required", omitted when false
  std::string Description;  // "description", omitted when empty
  bool operator==(const ColumnMapping&) const = default;
};

struct Transformation {
  std::string From;  // "from"
  std::string To;    // "to"
  std::string Type;  // "type"
  bool operator==(const Transformation&) const = default;
};

struct TableHooks {
  std::string PreSync;   // "pre_sync", omitted when empty
  std::string PostSync;  // "post_sync", omitted when empty
  bool empty() const { return PreSync.empty() && PostSync.empty(); }
  bool operator==(const TableHooks&) const = default;
};

// One target of a profile.
struct TableMapping {
  std::string Source;                          // "source"
  std::string Target;                          // "target"
  std::string Type;                            // "type", omitted when empty
  std::string SQL;                             // "sql", omitted when empty
  std::string PrimaryKey;                      // "primary_key"
  std::string SyncMode;                        // "sync_mode"
  std::vector<std::string> RequiredColumns;    // "required_columns"
  std::vector<ColumnMapping> Columns;          // "columns"
  std::vector<Transformation> Transformations; // "transformations"
  std::string ParentTable;                     // "parent_table", omitted when empty
  std::string ForeignKey;                      // "foreign_key", omitted when empty
  std::string Filter;                          // "filter", omitted when empty
  TableHooks Hooks;                            // "hooks", always written ({} when empty)
  std::string DeletionMode;                    // "deletion_mode", omitted when empty
  std::string DeletionKey;                     // "deletion_key", omitted when empty
  std::string DeletionTarget;                  // "deletion_target", omitted when empty
  int64_t ReconcileWindowDays = 0;             // "reconcile_window_days", omitted when 0
  std::string IncrementalColumn;               // "incremental_column", omitted when empty
  std::string IncrementalColumnQualified;      // "incremental_column_qualified", omitted when empty

  // False for an empty mode or "none".
  bool DeletionEnabled() const;
  // DeletionKey, else PrimaryKey.
  const std::string& EffectiveDeletionKey() const;
  // DeletionTarget, else Target.
  const std::string& EffectiveDeletionTarget() const;

  bool operator==(const TableMapping&) const = default;
};

inline constexpr std::string_view kDeletionModeNone = "none";
inline constexpr std::string_view kDeletionModeTriggerLog = "trigger_log";
inline constexpr std::string_view kDeletionModeCDC = "cdc";
inline constexpr std::string_view kDeletionModeReconcile = "reconcile";

// A run-time variable resolved by a query on the source database.
struct ProfileVar {
  std::string SQL;          // "sql", always written
  bool Required = false;    // "required"
  Json Default;             // "default": any JSON value; null = absent
  std::string ErrorIfNull;  // "errorIfNull" (also read as "error_if_null")
  std::string Description;  // "description"
  bool operator==(const ProfileVar&) const = default;
};

struct Profile {
  std::string ID;                          // "id"
  std::string Name;                        // "name"
  Json Version;                            // "version": any JSON value, usually a text
  std::string Vendor;                      // "vendor"
  std::string Description;                 // "description"
  DatabaseConfig Database;                 // "database"
  profile::Features Features;              // "features"
  std::vector<TableMapping> Tables;        // "tables", in sync order
  std::map<std::string, ProfileVar> Vars;  // "vars", omitted when empty
  SetupConfig Setup;                       // "setup"
  // nullopt is the zero instant, written "0001-01-01T00:00:00Z".
  std::optional<SysTime> CreatedAt;        // "created_at"
  std::optional<SysTime> UpdatedAt;        // "updated_at"

  // First failing rule: id, name, database type, at least one table.
  Status Validate() const;
  // The document with keys in declared order.
  OrderedJson toOrderedJson() const;
  // Two-space indented document, as the cache file and the download hold it.
  std::string ToJSON() const;

  bool operator==(const Profile&) const = default;
};

// Default text form of a JSON value (%v): texts unchanged, true/false, numbers as a double in
// shortest form with an exponent below 1e-4 or from 1e+06 up, null as "".
std::string valueText(const Json& v);

// Tolerant reader: keys are normalised from camelCase to snake_case at every depth, numbers pass
// through a double, then keys are matched ignoring case. Does not validate.
Result<Profile> FromJSON(std::string_view bytes);
// Plain decoding of a document (no key normalisation), for profiles the dashboard serves.
Result<Profile> DecodeProfile(std::string_view bytes);
Result<Profile> DecodeProfile(const Json& doc);

// camelCase to snake_case, byte by byte ("primaryKey" -> "primary_key", "ID" -> "i_d").
std::string normalizeKey(std::string_view key);
// The normalised copy of a document (keys rewritten at every depth, numbers as doubles).
Json normalizeKeys(const Json& v);

// ^[A-Za-z_][A-Za-z0-9_]{0,63}$
bool isValidIdentifier(std::string_view name);
// kind: "table", "column", "primary key", "deletion key" or "view".
Status validateIdentifier(std::string_view name, std::string_view kind);

inline constexpr std::string_view kBuiltInProfileID = "zelto-quelvar-v1";
// A new copy of the built-in profile of that id, or "built-in profile not found: <id>".
Result<Profile> GetBuiltInProfile(std::string_view id);
Profile GetZeltoQuelvarProfile();

}  // namespace zs::profile
