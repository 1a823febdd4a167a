#include "standins/backup_schedule_maintenance.h"

namespace molvex::app::standin {

void RunBackupScheduleMaintenance(const Context& ctx, std::shared_ptr<App> app) {
  if (!app || app->edition() != "backup" || !kAgentsSupported) return;
  (void)ctx;
}

}  // namespace molvex::app::standin
