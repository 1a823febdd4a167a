#include "standins/backup_schedule_maintenance.h"

#include "storage/backup_service.h"

namespace molvex::app::standin {

void RunBackupScheduleMaintenance(const Context& ctx, storage::App& app) {
  if (app.edition() != "backup" || !storage::BackupService(app).agents().supported()) return;
  // Backup agents to rebind do not exist yet.
  (void)ctx;
}

}  // namespace molvex::app::standin
