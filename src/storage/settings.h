// The storage settings record of "settings.json" and of the pages' settings
// form: its fixed key order and omit rules, decoding over defaults, the
// public view that replaces every secret by its "…Stored" flag, and the
// single-profile mirror of the backup profiles. Plain values; not
// synchronised (the service reads and saves them under its own locks).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/policy.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::storage {

inline constexpr int kDefaultFontSize = 14;
inline constexpr const char* kDefaultSignatureMethod = "molvex";
inline constexpr const char* kDefaultScheduleTime = "03:00";
inline constexpr const char* kDefaultProfileID = "default";

struct BackupProfile {
  std::string ID;
  std::string ServerURL;
  std::string OutputDir;
  std::string AccessCode;  // secret
  bool KeyStored = false;
  std::string ScheduleTime;
  std::string NetworkLogin;
  std::string NetworkPassword;  // input only
  bool NetworkPasswordStored = false;
  bool ClearNetworkPassword = false;  // input only
  std::string NetworkSecret;          // secret
  bool LegacySyncLock = false;

  bool operator==(const BackupProfile&) const = default;
};

struct Settings {
  std::string Edition;  // never stored
  int64_t FontSize = 0;
  bool ArchiveEnabled = false;
  bool BackupEnabled = false;
  std::string ArchiveServer;
  std::string ArchiveFolder;
  std::optional<archive::Policy> ArchivePolicy;
  std::string ArchiveDefaultFolder;  // view only
  std::string ArchiveActiveFolder;   // view only
  bool ArchiveKeyStored = false;
  std::string ArchiveAccessCode;  // secret
  std::string ArchiveTSPURL;
  std::string ArchiveSignatureMethod;
  std::string ArchiveCryptoServer;
  std::string ArchiveCryptoServerAccessCode;  // secret
  bool ArchiveCryptoServerKeyStored = false;
  std::string BackupServer;
  std::string BackupDestination;
  bool BackupKeyStored = false;
  std::string BackupAccessCode;  // mirror, never stored
  std::vector<BackupProfile> BackupProfiles;
  // view only: a save's word on background jobs it changed, which take
  // effect only with the next session of the user
  std::string BackgroundNotice;
  // True when the decoded JSON had "backupProfiles" as a list (an empty one
  // included); missing or null triggers the single-profile migration.
  bool backupProfilesPresent = false;

  bool operator==(const Settings&) const = default;

  // The public view: every secret emptied, its flag set from its presence.
  Settings publicView() const;
  // Completes the backup profiles after decoding (never fails).
  void loadBackupProfiles();
};

// The defaults of a read: font size 14, method "molvex", the default policy.
Settings defaultSettings();

// Decodes a JSON object over base: absent members keep base's values, unknown
// members are ignored, a member of the wrong type fails (kBadSettingsInput).
Result<Settings> decodeSettings(const json::Value& v, Settings base);
Result<BackupProfile> decodeBackupProfile(const json::Value& v);

// The JSON text form, keys in record order; members marked "omit" are left
// out when empty; "backupProfiles" is always a list.
json::Value toJSON(const Settings& s);
json::Value toJSON(const BackupProfile& p);

// The edition rules of the save: the backup edition never changes archive
// members, the archive edition never changes backup members.
void copyArchiveSettings(Settings& next, const Settings& stored);
void copyBackupSettings(Settings& next, const Settings& stored);

}  // namespace molvex::storage
