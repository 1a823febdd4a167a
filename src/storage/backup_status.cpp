// The status of a backup profile as the pages see it, from the profile list
// and the profile's job record.
#include "jobs/modules.h"
#include "storage/app.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errBackupProfileNotFound(msg::kBackupProfileNotFound, ErrorKind::NotFound);

Result<Status> App::backupProfileStatus(const Settings& s, const std::string& profileID) {
  if (!s.BackupEnabled) return Status{.state = "disabled", .message = msg::kModuleOff};
  const BackupProfile* profile = nullptr;
  if (profileID.empty()) {
    for (const BackupProfile& p : s.BackupProfiles)
      if (p.ID == kDefaultProfileID) profile = &p;
    if (!profile && !s.BackupProfiles.empty()) profile = &s.BackupProfiles.front();
    if (!profile) return Status{.state = "idle", .message = msg::kAddBackupProfile};
  } else {
    for (const BackupProfile& p : s.BackupProfiles)
      if (p.ID == profileID) profile = &p;
    if (!profile) return fail(errBackupProfileNotFound);
  }
  Status fallback{.state = "ready", .message = msg::kBackupReady};
  if (profile->ServerURL.empty() || profile->AccessCode.empty()) {
    fallback = Status{.state = "unconfigured", .message = msg::kBackupNeedKey};
  } else if (profile->OutputDir.empty()) {
    fallback = Status{.state = "unconfigured", .message = msg::kBackupNeedFolder};
  }
  auto module = jobs::BackupModule(profile->ID);
  if (!module) return fallback;
  // The job record's scope names the profile's server and folder.
  Settings scope;
  scope.BackupServer = profile->ServerURL;
  scope.BackupDestination = profile->OutputDir;
  return jobStatus(*module, scope, fallback);
}

}  // namespace molvex::storage
