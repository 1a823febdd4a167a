// The earlier system-wide backup installation as the storage service sees
// it: what the platform offers system mode, that installation's
// configuration file ("config.mv") and its profiles, the preview and import
// answers of the pages, and the state of the move of its daily schedule onto
// the profiles' own jobs ("legacy-backup-migration.json"). Pure records and
// functions; the import itself is BackupService's (legacy_import.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "jobs/jobs.h"
#include "storage/settings.h"

namespace molvex::storage {

// A profile whose job the pending transfer of the earlier installation's
// schedule will switch on: its time and job scope must stay as they are.
struct LegacyMigrationTarget {
  std::string profileID;
  std::string time;
  std::string scope;
};

// Whether the profile is one of the targets.
bool isLegacyTarget(const std::vector<LegacyMigrationTarget>& targets, std::string_view profileID);

// The largest "config.mv" and its most rows.
inline constexpr size_t kMaxLegacyConfigBytes = 4 << 20;
inline constexpr size_t kMaxLegacyProfiles = 250;

// What the backup settings page may offer on this installation.
struct BackupPlatformStatus {
  bool SupportsSMB = false;
  bool SystemMode = false;
  bool CanUseSystem = false;
  bool RequiresAdministrator = false;
  bool RequiresInstallation = false;
  bool LegacyImportAvailable = false;
  std::string InstallationPath;
};
json::Value toJSON(const BackupPlatformStatus& s);

// One profile of the earlier installation, with the time of its last
// successful copy (RFC 3339 in UTC, empty when unknown).
struct LegacyBackupSettings {
  BackupProfile profile;
  std::string lastSuccessAt;
};

struct LegacyBackupConfig {
  std::vector<LegacyBackupSettings> profiles;
  std::array<uint8_t, 32> digest{};  // SHA-256 of the file's bytes
};

// A regular file (never followed through a link) of at most 4 MiB holding
// a JSON array of 1 to 250 rows. The bytes read are wiped before returning;
// a missing file gives an error with ENOENT (sysErrno).
Result<LegacyBackupConfig> readLegacyBackupSettings(const std::string& path);
// One row: its setup key, folder and share login, normalised as a new
// profile of system mode. The id ("php-" + 24 hexadecimal digits) depends
// only on server and folder, ignoring letter case.
Result<BackupProfile> decodeLegacyBackupProfile(const json::Value& row);
// The first current profile with the same server and folder, ignoring case.
std::optional<size_t> legacyProfileMatch(const std::vector<BackupProfile>& current, const BackupProfile& p);

struct LegacyMigrationState {
  std::vector<LegacyMigrationTarget> targets;
  bool done = false;
  std::string identity;  // the old schedule's identity at the import
};
json::Value toJSON(const LegacyMigrationState& s);
std::string legacyMigrationPath(const std::string& root);
// A missing file is the empty state.
Result<LegacyMigrationState> readLegacyMigrationState(const std::string& root);

struct LegacyBackupProfile {
  std::string serverUrl;
  std::string outputDir;
  std::string lastSuccessAt;
  std::string networkLogin;
  bool networkPasswordStored = false;
  bool alreadyExists = false;
};

struct LegacyBackupPreview {
  bool available = false;
  std::string revision;
  bool scheduleEnabled = false;
  std::string scheduleTime;
  std::vector<LegacyBackupProfile> profiles;
  int64_t imported = 0;
  bool scheduleTransferred = false;
};
json::Value toJSON(const LegacyBackupPreview& p);

// 64 hexadecimal digits over what a preview showed: the file's digest, the
// current profiles as stored, the old schedule and the migration state.
std::string legacyBackupRevision(const std::array<uint8_t, 32>& source, const std::vector<BackupProfile>& current,
                                 const jobs::LegacyBackupSchedule& schedule, const LegacyMigrationState& migration);

}  // namespace molvex::storage
