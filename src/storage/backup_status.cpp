// The status of a backup profile as the pages see it: from the profile list
// and the profile's job record of its current server and folder.
#include "jobs/modules.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

Result<Status> BackupService::GetBackupProfileStatus(const std::string& profileID) {
  Settings s;
  {
    std::lock_guard lock(core_.locks.mu);
    s = MX_TRY(core_.readSettings());
  }
  return backupProfileStatus(s, profileID);
}

Result<Status> BackupService::backupProfileStatus(const Settings& s, const std::string& profileID) {
  if (!s.BackupEnabled) return Status{.state = "disabled", .message = msg::kModuleOff};
  auto profile = backupProfileOrError(s, profileID);
  if (!profile) {
    if (!profileID.empty()) return fail(profile.error());
    return Status{.state = "idle", .message = msg::kAddBackupProfile};
  }
  std::string module = MX_TRY(jobs::backupModuleOrError(profile->ID));
  Status fallback{.state = "ready", .message = msg::kBackupReady};
  if (profile->ServerURL.empty() || profile->AccessCode.empty()) {
    fallback = Status{.state = "unconfigured", .message = msg::kBackupNeedKey};
  } else if (profile->OutputDir.empty()) {
    fallback = Status{.state = "unconfigured", .message = msg::kBackupNeedFolder};
  }
  Status st = MX_TRY(core_.jobs.status(module, jobSettings(*profile), fallback));
  if (st.lastSuccessAt.empty() && st.state == "success") st.lastSuccessAt = st.updatedAt;
  return st;
}

}  // namespace molvex::storage
