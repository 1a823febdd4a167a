#include "storage/backup_standin.h"

#include "storage/messages.h"

namespace molvex::storage {

Result<ConfigKey> DecodeConfigKey(std::string_view) { return fail(msg::kBadConfigKey, ErrorKind::Invalid); }

Result<void> normalizeBackupProfiles(Settings&, bool, const Settings&) { return {}; }

Result<Release> lockBackupChanges(const Settings&, const Settings&) {
  return Release([] {});
}

Result<Rollback> updateBackupSchedules(const Settings&, const Settings&) {
  return Rollback([]() -> Result<void> { return {}; });
}

}  // namespace molvex::storage
