// The backup face of the storage service: the backup profiles, their runs
// and status, setup keys and schedules. Built on an App, it shares the
// App's settings, job records and locks. STAND-INS where the backup client
// does not exist yet: runs and agent changes refuse with a plain sentence.
#pragma once

#include <string>

#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "jobs/jobs.h"
#include "storage/app.h"
#include "storage/job_records.h"
#include "storage/settings.h"

namespace molvex::storage {

// "профиль резервного копирования не найден".
extern const Error errBackupProfileNotFound;

class BackupService {
 public:
  explicit BackupService(App& app);

  // Bound methods; an empty id names the profile "default".
  Result<BackgroundStatus> GetBackupProfileBackground(const Context& ctx, const std::string& profileID);
  Result<BackgroundStatus> SetBackupProfileBackground(const Context& ctx, const std::string& profileID, bool enabled);

  // One run of a profile, from the window or (scheduled) from a worker.
  Result<void> runBackupProfile(const Context& ctx, const std::string& profileID, bool scheduled);
  // The status of a backup profile ("default", else the first, for an empty
  // id) from the profile list and its job record.
  Result<Status> backupProfileStatus(const Settings& s, const std::string& profileID);
  // The launchd agents the profiles' schedules use.
  const jobs::Agents& agents() const;

 private:
  detail::Core& core_;
};

// Binds the backup face's methods for the pages; the App must outlive the
// table.
void registerBackupService(BindingTable& table, App& app);

}  // namespace molvex::storage
