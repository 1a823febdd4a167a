#include "storage/backup_standin.h"

#include "base/text.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

const BackupProfile* storedProfile(const Settings& stored, const std::string& id) {
  for (const BackupProfile& p : stored.BackupProfiles)
    if (p.ID == id) return &p;
  return nullptr;
}

}  // namespace

Result<void> normalizeBackupProfiles(Settings& next, bool, const Settings& stored) {
  for (BackupProfile& p : next.BackupProfiles) {
    p.AccessCode = std::string(trimSpace(p.AccessCode));
    // The page never holds a stored code: an empty field means "unchanged",
    // unless the profile now points at another server.
    if (p.AccessCode.empty() && !p.ServerURL.empty()) {
      const BackupProfile* previous = storedProfile(stored, p.ID);
      if (previous != nullptr && equalFoldASCII(previous->ServerURL, p.ServerURL)) p.AccessCode = previous->AccessCode;
    }
    p.KeyStored = !p.AccessCode.empty();
  }
  if (!next.BackupProfiles.empty()) next.loadBackupProfiles();
  return {};
}

Result<Release> lockBackupChanges(const Settings&, const Settings&) {
  return Release([] {});
}

Result<Rollback> updateBackupSchedules(const Settings&, const Settings&) {
  return Rollback([]() -> Result<void> { return {}; });
}

}  // namespace molvex::storage
