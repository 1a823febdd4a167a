/*
 * Looks up profiles in a settings record, resolves the credentials behind a typed or stored code,
 * and rewrites a profile list into the form that is saved. normalizeBackupProfiles chooses the
 * list, sees that each entry has a unique identifier and passes it with its stored version to
 * normalizeBackupProfile, which hands over to normalizeNetwork last, because that step reads the
 * cleaned folder. An empty code or time falls back to the stored version, the code only while the
 * server stays the same. Nothing is kept between calls.
 */
#include "storage/backup_profiles.h"

#include <algorithm>
#include <set>

#include "backup/setup_key.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "jobs/messages.h"
#include "jobs/modules.h"
#include "storage/addresses.h"
#include "storage/folders.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errBackupProfileNotFound(msg::kBackupProfileNotFound, ErrorKind::NotFound);

namespace {

// Counted in bytes, not characters: 600 Cyrillic letters take 1200 bytes in UTF-8 and are too long
// for a login.
constexpr size_t kMaxNetworkLoginBytes = 1024;
constexpr size_t kMaxNetworkPasswordBytes = 4096;

Error invalid(const char* text) { return Error(text, ErrorKind::Invalid); }

bool hexCode(std::string_view v) { return v.size() == 64 && hexDecode(v).has_value(); }

// What can go into the code's request header.
bool headerSafe(std::string_view v) {
  // The cast matters where char is signed: a byte from 0x80 up would be negative, count as below
  // 0x20 and be refused.
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

// The pointer leads into s and is good only while s lives and its list is unchanged.
const BackupProfile* backupProfile(const Settings& s, std::string_view id) {
  for (const BackupProfile& p : s.BackupProfiles)
    if (p.ID == id) return &p;
  return nullptr;
}

const BackupProfile* primaryBackupProfile(const Settings& s) {
  if (const BackupProfile* p = backupProfile(s, kDefaultProfileID)) return p;
  return s.BackupProfiles.empty() ? nullptr : &s.BackupProfiles.front();
}

// Returns a copy, which may outlive the settings. An unknown identifier is an error and does not
// fall back to the primary profile.
Result<BackupProfile> backupProfileOrError(const Settings& s, std::string_view id) {
  const BackupProfile* p = id.empty() ? primaryBackupProfile(s) : backupProfile(s, id);
  if (!p) return fail(errBackupProfileNotFound);
  return *p;
}

bool configured(const BackupProfile& p) {
  return !p.ServerURL.empty() && !p.OutputDir.empty() && !p.AccessCode.empty();
}

// The access code is left out, so a job scope made from this record cannot depend on it.
Settings jobSettings(const BackupProfile& p) {
  Settings s;
  s.BackupServer = p.ServerURL;
  s.BackupDestination = p.OutputDir;
  return s;
}

bool hasLegacyBackupProfile(const Settings& s) {
  return !s.BackupServer.empty() || !s.BackupDestination.empty() || !s.BackupAccessCode.empty();
}

// The identifier and time are only defaults; normalizeBackupProfiles replaces them with those of
// the stored primary profile, if there is one.
BackupProfile legacyBackupProfile(const Settings& s) {
  BackupProfile p;
  p.ID = kDefaultProfileID;
  p.ScheduleTime = kDefaultScheduleTime;
  p.ServerURL = s.BackupServer;
  p.OutputDir = s.BackupDestination;
  p.AccessCode = s.BackupAccessCode;
  return p;
}

// 26 characters of 5 bits each give 130 random bits.
std::string newBackupProfileID() { return randomLowerBase32(26); }

Result<BackupCredentials> backupProfileCredentials(std::string_view server, std::string_view value) {
  if (!server.empty()) {
    std::string code = MX_TRY(backupAccessCode(server, value));
    return BackupCredentials{std::string(server), std::move(code)};
  }
  // The key supplies both halves here, and its server goes through serverOrigin just as the
  // callers do with a typed one.
  backup::ConfigKey key = MX_TRY(backup::decodeConfigKey(trimSpace(value)));
  std::string origin = MX_TRY(serverOrigin(key.server));
  return BackupCredentials{std::move(origin), std::move(key.accessCode)};
}

Result<std::string> storedBackupAccessCode(std::string_view server, std::string_view code) {
  std::string_view v = trimSpace(code);
  // A save stores 64 hexadecimal digits or a setup key's code, trimmed and
  // without control characters: anything else was changed outside the
  // program and could never be sent.
  if (v.empty() && !code.empty()) return fail(invalid(msg::kStoredBackupCodeDamaged));
  // A wholly empty code also goes this way; one of blanks alone has failed above.
  if (v.empty() || hexCode(v)) return backupAccessCode(server, v);
  auto key = backup::decodeConfigKey(v);
  if (!key) {
    // The test reads the untrimmed code because that is the text returned below.
    if (!headerSafe(code)) {
      // A wrapped setup key holds line breaks too; without the build's key
      // it cannot be told apart.
      if (key.error().isKind(ErrorKind::Unsupported)) return fail(key.error());
      return fail(invalid(msg::kStoredBackupCodeDamaged));
    }
    return std::string(code);
  }
  if (!equalFoldASCII(key->server, server)) return fail(msg::kConfigKeyOtherServer, ErrorKind::Invalid);
  return key->accessCode;
}

// The typed password and any secret that came in with p are cleared before the first return, so
// only the secret of the stored version can get back into the record.
Result<void> normalizeNetwork(BackupProfile& p, const BackupProfile& previous, bool) {
  std::string login(trimSpace(p.NetworkLogin));
  std::string typed = std::move(p.NetworkPassword);
  bool clear = p.ClearNetworkPassword;
  p.NetworkLogin = login;
  p.NetworkSecret.clear();
  p.NetworkPassword.clear();
  p.NetworkPasswordStored = false;
  p.ClearNetworkPassword = false;

  auto share = backupNetworkShare(p.OutputDir);
  if (!share) {
    if (!login.empty() || !typed.empty()) return fail(invalid(msg::kSMBOnlyForShare));
    return {};
  }
  if (hasControl(login) || typed.find('\0') != std::string::npos || login.size() > kMaxNetworkLoginBytes ||
      typed.size() > kMaxNetworkPasswordBytes)
    return fail(invalid(msg::kSMBCredentials));
  if (login.empty()) {
    if (!typed.empty()) return fail(invalid(msg::kSMBNeedLogin));
    return {};
  }
  // Protecting a typed password for storage is the Windows platform's.
  if (!typed.empty()) return fail(Error(msg::kSMBWindowsOnly, ErrorKind::Unsupported));
  // The stored secret belongs to one share and one login: changing the login from "backup1" to
  // "backup2" drops it, changing it to "BACKUP1" does not.
  auto previousShare = backupNetworkShare(previous.OutputDir);
  if (!clear && previousShare && equalFoldASCII(*share, *previousShare) && equalFoldASCII(login, previous.NetworkLogin))
    p.NetworkSecret = previous.NetworkSecret;
  p.NetworkPasswordStored = !p.NetworkSecret.empty();
  return {};
}

// Works in place, so after an error p may be half rewritten and must not be saved.
Result<void> normalizeBackupProfile(BackupProfile& p, const BackupProfile& previous, bool systemMode) {
  p.ServerURL = MX_TRY(serverOrigin(p.ServerURL));

  std::string folder(trimSpace(p.OutputDir));
  if (!folder.empty()) {
    if (!folder.starts_with('/')) return fail(invalid(msg::kBackupFolderRelative));
    if (hasControlCharacter(folder)) return fail(invalid(msg::kBackupFolderControl));
    folder = path::clean(folder);
  }
  p.OutputDir = folder;

  std::string code(trimSpace(p.AccessCode));
  if (!code.empty()) {
    BackupCredentials creds = MX_TRY(backupProfileCredentials(p.ServerURL, code));
    p.ServerURL = std::move(creds.server);
    // With no code typed, the stored one stays only while the server is the same, so a changed
    // address never inherits the code of the old server.
    p.AccessCode = std::move(creds.accessCode);
  } else if (!p.ServerURL.empty() && equalFoldASCII(p.ServerURL, previous.ServerURL)) {
    p.AccessCode = previous.AccessCode;
  } else {
    p.AccessCode.clear();
  }
  p.KeyStored = !p.AccessCode.empty();

  if (p.ScheduleTime.empty()) p.ScheduleTime = previous.ScheduleTime;
  if (p.ScheduleTime.empty()) p.ScheduleTime = kDefaultScheduleTime;
  if (!jobs::validBackupTime(p.ScheduleTime)) return fail(invalid(jobs::msg::kBadBackupTime));

  // The flag is only carried over, never switched on here, and it ends once the profile moves to a
  // folder that does not overlap the old one.
  p.LegacySyncLock = previous.LegacySyncLock && !p.OutputDir.empty() && !previous.OutputDir.empty() &&
                     overlappingBackupFolders(previous.OutputDir, p.OutputDir);

  return normalizeNetwork(p, previous, systemMode);
}

Result<void> normalizeBackupProfiles(Settings& next, const Settings& previous, bool systemMode) {
  std::vector<BackupProfile> list;
  // An empty list marked as present means that all profiles were removed; without the mark an
  // empty list means the stored profiles stay.
  if (next.backupProfilesPresent || !next.BackupProfiles.empty()) {
    list = next.BackupProfiles;
  } else {
    list = previous.BackupProfiles;
    if (hasLegacyBackupProfile(next)) {
      BackupProfile built = legacyBackupProfile(next);
      const BackupProfile* primary = primaryBackupProfile(previous);
      bool replaced = false;
      if (primary) {
        built.ID = primary->ID;
        built.ScheduleTime = primary->ScheduleTime;
        for (BackupProfile& p : list) {
          if (p.ID == built.ID) {
            p = built;
            replaced = true;
            break;
          }
        }
      }
      // Only reached without a replacement when nothing was stored, since the primary profile is
      // itself in the copied list.
      if (!replaced) list.push_back(std::move(built));
    }
  }

  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    BackupProfile& p = list[i];
    if (p.ID.empty()) p.ID = newBackupProfileID();
    MX_CHECK(jobs::backupModuleOrError(p.ID));
    if (!seen.insert(p.ID).second) return fail(invalid(msg::kDuplicateBackupID));
    // An identifier that is not stored is compared with an empty profile, so it inherits no code,
    // time or secret.
    const BackupProfile* stored = backupProfile(previous, p.ID);
    auto normalized = normalizeBackupProfile(p, stored ? *stored : BackupProfile{}, systemMode);
    if (!normalized)
      return fail(normalized.error().wrap(msg::fill(msg::kBackupProfilePrefix, {std::to_string(i + 1)})));
  }
  // The list is handed over only after each entry has passed; on an error next still holds the
  // profiles it came with.
  next.BackupProfiles = std::move(list);
  next.backupProfilesPresent = true;
  next.loadBackupProfiles();
  return {};
}

}  // namespace molvex::storage
