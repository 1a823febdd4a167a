// The backup profiles of the settings: the lookups by which runs, status and
// schedules find a profile, the identifier rule, the credentials a profile
// reaches its server with, and the save's normalisation of the profile list
// and of each profile with its network-share fields. Pure functions over the
// records (decoding a setup key aside); callers hold the service's settings
// locks where a result decides a save or a run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/settings.h"

namespace molvex::storage {

// "профиль резервного копирования не найден".
extern const Error errBackupProfileNotFound;

// The first profile with exactly this identifier, or null.
const BackupProfile* backupProfile(const Settings& s, std::string_view id);
// The profile "default", else the first one, else null.
const BackupProfile* primaryBackupProfile(const Settings& s);
// The primary profile for an empty id, else the profile of the id;
// errBackupProfileNotFound when there is none.
Result<BackupProfile> backupProfileOrError(const Settings& s, std::string_view id);

// Server, folder and access code are all set.
bool configured(const BackupProfile& p);
// The record the job functions turn into the profile's job scope.
Settings jobSettings(const BackupProfile& p);

// Any single-profile member is set, and the profile "default" built of them.
bool hasLegacyBackupProfile(const Settings& s);
BackupProfile legacyBackupProfile(const Settings& s);

// 26 characters of a-z and 2-7 from the cryptographic random source.
std::string newBackupProfileID();

struct BackupCredentials {
  std::string server;
  std::string accessCode;
};

// With a server: a 64-digit hexadecimal code as it is, or the code of a
// setup key of that server. Without one: the value must be a setup key,
// whose server (as an origin) comes back with its code.
Result<BackupCredentials> backupProfileCredentials(std::string_view server, std::string_view value);

// The code a stored profile sends to its server. Saving resolved it
// already, so a code that is neither 64 hexadecimal digits nor a setup key
// is sent as stored; a setup key still has to name the server.
Result<std::string> storedBackupAccessCode(std::string_view server, std::string_view code);

// The save's rules for the profiles the page sent, against the stored
// record: the list (or the single-profile members), identifiers, each
// profile normalised, then the mirrors of the primary profile.
Result<void> normalizeBackupProfiles(Settings& next, const Settings& previous, bool systemMode);
// One profile against its stored version (empty for a new one).
Result<void> normalizeBackupProfile(BackupProfile& p, const BackupProfile& previous, bool systemMode);
// The network-share fields of a profile whose folder is already cleaned.
Result<void> normalizeNetwork(BackupProfile& p, const BackupProfile& previous, bool systemMode);

}  // namespace molvex::storage
