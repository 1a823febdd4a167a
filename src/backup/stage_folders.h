// The copy folder's own folders: the stage of one pack installation and the
// probe of the dotted-names check, ".molvex-backup-" and 26 base32
// characters. Each holds a lock file that its run keeps locked while it uses
// the folder, so that a run in another process (another storage folder with
// the same copy folder) can tell a live one from a leftover.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fs/root.h"

namespace molvex::backup {

// The lock file inside each folder.
inline constexpr const char* kStageLockName = "lock";

struct LockedFolder {
  std::string name;  // in the copy root
  fs::Fd lock;       // the locked lock file; closing it lets the folder go
};

// A new folder of that name (mode 0700) with its lock file created and
// locked. On failure nothing is left. Errors: the make or create error.
[[nodiscard]] Result<LockedFolder> makeLockedFolder(const fs::Root& root);

// Removes the folders at the top of the copy folder whose lock is free (or
// that have none) and that nothing changed for longer than a run may last.
// A live run's folder is held or young; one kept after a failed undo stays
// until then. Failures are ignored: what stays now goes next time.
void removeLeftoverStages(const fs::Root& root);

// The same for pack ZIPs at the top of the copy folder, which their download
// holds locked.
void removeLeftoverZIPs(const fs::Root& root);

}  // namespace molvex::backup
