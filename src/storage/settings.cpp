/*
 * Converts the settings record to and from JSON and derives its other forms. One field table per
 * record type serves both reading and writing, so a member is named once for both directions.
 * Decoding lays the JSON over a record given by the caller; loadBackupProfiles then turns the old
 * single-backup members into a profile list and refreshes them as a mirror of one profile. The
 * public view replaces secrets with flags, and the two copy functions carry over the archive or
 * the backup half of a stored record.
 */
#include "storage/settings.h"

#include "base/json_fields.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

// Names the field but not the value, so a mistyped access code does not end up in an error
// message.
Error badInput(std::string_view key) {
  return Error(std::string(msg::kBadSettingsInput) + ": поле «" + std::string(key) + "»", ErrorKind::Invalid);
}

// The two records differ only in the error for a value that is not an object: a bad profile is
// reported as the field "backupProfiles", a bad settings record without a field name. A member of
// the wrong type is named by its own key in both.
json::Policy settingsPolicy(std::function<Error()> notObject) {
  return json::Policy{
      .match = json::KeyMatch::Exact,
      .strict = false,
      .nullRecord = false,
      .notObject = std::move(notObject),
      .mismatch = [](std::string_view key, json::Expect) { return badInput(key); },
      .context = {},
  };
}

constexpr json::FieldOptions kOmit{.omit = json::Omit::Empty};

// Absent or null members keep the value, as the settings have always been
// read; any other type mismatch is refused. Members marked kOmit are left
// out of the written form when empty.
const json::Fields<BackupProfile>& profileFields() {
  // Built once, on the first call, and shared afterwards; C++ makes the initialisation of a local
  // static thread-safe.
  static const json::Fields<BackupProfile> fields =
      json::Fields<BackupProfile>(settingsPolicy([] { return badInput("backupProfiles"); }))
          .field("id", &BackupProfile::ID)
          .field("serverUrl", &BackupProfile::ServerURL)
          .field("outputDir", &BackupProfile::OutputDir)
          .field("accessCode", &BackupProfile::AccessCode, kOmit)
          .field("keyStored", &BackupProfile::KeyStored)
          .field("scheduleTime", &BackupProfile::ScheduleTime)
          .field("networkLogin", &BackupProfile::NetworkLogin, kOmit)
          .field("networkPassword", &BackupProfile::NetworkPassword, kOmit)
          .field("networkPasswordStored", &BackupProfile::NetworkPasswordStored)
          .field("clearNetworkPassword", &BackupProfile::ClearNetworkPassword, kOmit)
          .field("networkSecret", &BackupProfile::NetworkSecret, kOmit)
          .field("legacySyncLock", &BackupProfile::LegacySyncLock, kOmit);
  return fields;
}

using SettingsFields = json::Fields<Settings>;

// "archivePolicy": null empties it; an object decodes over the current one.
Result<void> readPolicy(const json::Value& v, Settings& s, const SettingsFields::ReadContext&) {
  if (v.isNull()) {
    s.ArchivePolicy.reset();
    return {};
  }
  // Members missing from the object keep their current values. If the policy was unset, the base
  // is a blank Policy{} and not archive::defaultPolicy().
  auto decoded = archive::decodePolicy(v, s.ArchivePolicy.value_or(archive::Policy{}));
  if (!decoded) return fail(badInput("archivePolicy"));
  s.ArchivePolicy = *decoded;
  return {};
}

// "backupProfiles": null (like absence in the stored file) starts the
// single-profile migration; a list, even an empty one, does not. Always
// written as a list: null would revive the mirror.
Result<void> readProfiles(const json::Value& v, Settings& s, const SettingsFields::ReadContext& c) {
  s.BackupProfiles.clear();
  // Set before the early return, so that an explicit null clears the flag even if the starting
  // record had it set. loadBackupProfiles relies on this to tell null from an empty list.
  s.backupProfilesPresent = !v.isNull();
  if (v.isNull()) return {};
  s.BackupProfiles = MX_TRY(profileFields().decodeList(v, c));
  return {};
}

const SettingsFields& settingsFields() {
  static const SettingsFields fields =
      SettingsFields(settingsPolicy([] { return Error(msg::kBadSettingsInput, ErrorKind::Invalid); }))
          .field("edition", &Settings::Edition, kOmit)
          .field("fontSize", &Settings::FontSize)
          .field("archiveEnabled", &Settings::ArchiveEnabled)
          .field("backupEnabled", &Settings::BackupEnabled)
          .field("archiveServer", &Settings::ArchiveServer)
          .field("archiveFolder", &Settings::ArchiveFolder)
          .custom("archivePolicy", readPolicy,
                  [](const Settings& s) -> std::optional<json::Value> {
                    return s.ArchivePolicy ? archive::toJSON(*s.ArchivePolicy) : json::Value();
                  })
          .field("archiveDefaultFolder", &Settings::ArchiveDefaultFolder, kOmit)
          .field("archiveActiveFolder", &Settings::ArchiveActiveFolder, kOmit)
          .field("archiveKeyStored", &Settings::ArchiveKeyStored)
          .field("archiveAccessCode", &Settings::ArchiveAccessCode, kOmit)
          .field("archiveTspUrl", &Settings::ArchiveTSPURL)
          .field("archiveSignatureMethod", &Settings::ArchiveSignatureMethod)
          .field("archiveCryptoServer", &Settings::ArchiveCryptoServer)
          .field("archiveCryptoServerAccessCode", &Settings::ArchiveCryptoServerAccessCode, kOmit)
          .field("archiveCryptoServerKeyStored", &Settings::ArchiveCryptoServerKeyStored)
          .field("backupServer", &Settings::BackupServer)
          .field("backupDestination", &Settings::BackupDestination)
          .field("backupKeyStored", &Settings::BackupKeyStored)
          .field("backupAccessCode", &Settings::BackupAccessCode, kOmit)
          .custom("backupProfiles", readProfiles,
                  [](const Settings& s) -> std::optional<json::Value> {
                    json::Array list;
                    for (const BackupProfile& p : s.BackupProfiles) list.push_back(profileFields().encode(p));
                    return json::Value(std::move(list));
                  })
          .field("backgroundNotice", &Settings::BackgroundNotice, kOmit);
  return fields;
}

}  // namespace

// Serves as a starting record for decodeSettings: absent members keep what it holds, so an empty
// JSON object yields these defaults.
Settings defaultSettings() {
  Settings s;
  s.FontSize = kDefaultFontSize;
  s.ArchiveSignatureMethod = kDefaultSignatureMethod;
  s.ArchivePolicy = archive::defaultPolicy();
  return s;
}

Result<BackupProfile> decodeBackupProfile(const json::Value& v) { return profileFields().decode(v); }

Result<Settings> decodeSettings(const json::Value& v, Settings s) { return settingsFields().decode(v, std::move(s)); }

json::Value toJSON(const BackupProfile& p) { return profileFields().encode(p); }

json::Value toJSON(const Settings& s) { return settingsFields().encode(s); }

// The flags are computed from the secret values, not copied from the stored flags, so fillSecrets
// must have run before. A record with ArchiveKeyStored true but an empty code would show false.
// Within the loop each flag has to be set before its secret is cleared.
Settings Settings::publicView() const {
  Settings v = *this;
  v.ArchiveKeyStored = !ArchiveAccessCode.empty();
  v.ArchiveCryptoServerKeyStored = !ArchiveCryptoServerAccessCode.empty();
  v.BackupKeyStored = !BackupAccessCode.empty();
  for (BackupProfile& p : v.BackupProfiles) {
    p.KeyStored = !p.AccessCode.empty();
    p.NetworkPasswordStored = !p.NetworkSecret.empty();
    p.AccessCode.clear();
    p.NetworkPassword.clear();
    p.NetworkSecret.clear();
    p.ClearNetworkPassword = false;
    p.LegacySyncLock = false;
  }
  v.ArchiveAccessCode.clear();
  v.ArchiveCryptoServerAccessCode.clear();
  v.BackupAccessCode.clear();
  return v;
}

void Settings::loadBackupProfiles() {
  // The old members become a profile only if no list was ever given. With the flag set and the
  // list empty, the user has deleted all profiles, and a leftover BackupServer must not bring one
  // back.
  if (!backupProfilesPresent && BackupProfiles.empty() &&
      (!BackupServer.empty() || !BackupDestination.empty() || !BackupAccessCode.empty())) {
    BackupProfile p;
    p.ID = kDefaultProfileID;
    p.ServerURL = BackupServer;
    p.OutputDir = BackupDestination;
    p.AccessCode = BackupAccessCode;
    p.KeyStored = !BackupAccessCode.empty();
    BackupProfiles.push_back(std::move(p));
  }
  for (BackupProfile& p : BackupProfiles) {
    if (p.ScheduleTime.empty()) p.ScheduleTime = kDefaultScheduleTime;
  }
  const BackupProfile* primary = nullptr;
  for (const BackupProfile& p : BackupProfiles) {
    if (p.ID == kDefaultProfileID) {
      primary = &p;
      break;
    }
  }
  // The mirror follows the profile with the default id wherever it stands in the list, otherwise
  // the first one. With ids "a" and "b" it follows "a"; with no profiles the four members below
  // become empty or false.
  if (!primary && !BackupProfiles.empty()) primary = &BackupProfiles.front();
  BackupServer = primary ? primary->ServerURL : "";
  BackupDestination = primary ? primary->OutputDir : "";
  BackupAccessCode = primary ? primary->AccessCode : "";
  BackupKeyStored = !BackupAccessCode.empty();
}

// Members are listed by hand, so a new archive setting must be added here too, or next keeps its
// own value for it. FontSize, Edition and BackgroundNotice are left to the caller.
void copyArchiveSettings(Settings& next, const Settings& stored) {
  next.ArchiveEnabled = stored.ArchiveEnabled;
  next.ArchiveServer = stored.ArchiveServer;
  next.ArchiveFolder = stored.ArchiveFolder;
  next.ArchivePolicy = stored.ArchivePolicy;
  next.ArchiveDefaultFolder = stored.ArchiveDefaultFolder;
  next.ArchiveActiveFolder = stored.ArchiveActiveFolder;
  next.ArchiveAccessCode = stored.ArchiveAccessCode;
  next.ArchiveKeyStored = stored.ArchiveKeyStored;
  next.ArchiveTSPURL = stored.ArchiveTSPURL;
  next.ArchiveSignatureMethod = stored.ArchiveSignatureMethod;
  next.ArchiveCryptoServer = stored.ArchiveCryptoServer;
  next.ArchiveCryptoServerAccessCode = stored.ArchiveCryptoServerAccessCode;
  next.ArchiveCryptoServerKeyStored = stored.ArchiveCryptoServerKeyStored;
}

void copyBackupSettings(Settings& next, const Settings& stored) {
  next.BackupEnabled = stored.BackupEnabled;
  next.BackupServer = stored.BackupServer;
  next.BackupDestination = stored.BackupDestination;
  next.BackupKeyStored = stored.BackupKeyStored;
  next.BackupAccessCode = stored.BackupAccessCode;
  next.BackupProfiles = stored.BackupProfiles;
  // Set to true whatever stored held, because the copied list is final. Otherwise an empty list
  // next to a non-empty BackupServer would start the migration again in loadBackupProfiles.
  next.backupProfilesPresent = true;
}

}  // namespace molvex::storage
