/*
 * Both schedule steps of a settings save succeed at once, handing back a release and a rollback
 * that do nothing.
 */
#include "storage/backup_standin.h"

namespace molvex::storage {

Result<Release> lockBackupChanges(const Settings&, const Settings&) {
  return Release([] {});
}

Result<Rollback> updateBackupSchedules(const Settings&, const Settings&) {
  return Rollback([]() -> Result<void> { return {}; });
}

}  // namespace molvex::storage
