// The copy folder's own stages: the stage folder of one pack installation,
// the probe folder of the dotted-names check and the downloaded pack ZIP,
// ".molvex-backup-" and 26 base32 characters (the ZIP with ".zip"). Each is
// locked by its run from its creation to its removal, so that a later run
// can tell a leftover from a live one; a removal renames a folder aside
// before it deletes it (fs::Stage).
#pragma once

#include "backup/pack_install.h"
#include "base/error.h"
#include "platform/fs/root.h"
#include "platform/fs/stage.h"

namespace molvex::backup {

// The names of the stage and probe folders and of the pack ZIPs.
inline const fs::StageName kStageFolderName{.prefix = kTempPrefix, .chars = fs::NameChars::UpperBase32};
inline const fs::StageName kPackZIPName{
    .prefix = kTempPrefix, .kind = fs::StageKind::File, .suffix = ".zip", .chars = fs::NameChars::UpperBase32};

// The lock file inside the stage folders of earlier versions, which held
// that file locked instead of the folder.
inline constexpr const char* kStageLockName = "lock";

// A new stage or probe folder (mode 0700) at the top of the copy folder.
// Its name in the copy root is name(). Errors: the make error.
[[nodiscard]] Result<fs::Stage> makeStageFolder(const fs::Root& root);

// A new pack ZIP file (mode 0600, open for reading and writing) at the top
// of the copy folder.
[[nodiscard]] Result<fs::Stage> makePackZIP(const fs::Root& root);

// Removes the folders at the top of the copy folder whose lock is free and
// in which nothing changed for longer than a run may last. A live run's
// folder is held or young; one kept after a failed undo stays until then.
// Failures are ignored: what stays now goes next time.
void removeLeftoverStages(const fs::Root& root);

// The same for pack ZIPs.
void removeLeftoverZIPs(const fs::Root& root);

}  // namespace molvex::backup
