// The storage service's in-process locks, shared by App and its faces.
//
// Lock order, for every operation that takes more than one: archiveDataMu
// (where the operation needs it), backgroundMu, mu, then the settings lock
// file ("settings.lock"), the job lock files ("jobs/<module>.lock"), the
// archive-folder claim lock; the background jobs' change lock is innermost. Nothing
// is taken out of this order and nothing is held across a dialog.
//
// signingRun and signingPlanMu stand beside that order: a signing run takes
// signingRun first and then the locks above as it needs them; signingPlanMu
// is taken alone, around a signing plan's bookkeeping.
#pragma once

#include <mutex>
#include <semaphore>
#include <shared_mutex>

namespace molvex::storage {

struct Locks {
  // Shared by every archive operation of the window (list, journal, issue,
  // retention, destruction, signing plan, signing, signature check); the
  // transfer alone takes it exclusively. glibc's rwlock prefers readers, so
  // polls never queue behind a long transfer.
  std::shared_mutex archiveDataMu;
  // Changes of the background jobs and the settings saves that decide them.
  std::mutex backgroundMu;
  // The settings record in this process; also guards the archive sync's
  // cancel function.
  std::mutex mu;
  // At most one signing run at a time: acquire to run, release at its end.
  std::binary_semaphore signingRun{1};
  std::mutex signingPlanMu;
};

}  // namespace molvex::storage
