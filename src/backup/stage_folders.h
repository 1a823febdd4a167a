// The copy folder's own stages: the stage folder of one pack installation,
// the probe folder of the dotted-names check and the downloaded pack ZIP,
// ".molvex-backup-" and 26 base32 characters (the ZIP with ".zip"). Each is
// locked by its run from its creation to its removal, so that a later run
// can tell a leftover from a live one; a removal renames a folder aside
// before it deletes it (fs::Stage).
#pragma once

#include <string>
#include <vector>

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

// What a run writes into a stage folder it keeps after a failed undo, made
// durable before the run fails: the old files in it are then the only
// copies, and the mark says which local path each one held. Such a stage
// stays until no ".old" file is left in it.
inline constexpr const char* kKeptMarkName = "RESTORE.txt";

// Removes the stage folders at the top of the copy folder that a run left
// (killed, or a removal that failed): each whose lock is free, whatever its
// age, since the copy folder's claim keeps every other run out; where the
// file system has no locks, each unchanged for longer than any run lasts.
// A stage kept after a failed undo goes only once its old files are taken.
// Failures are ignored: what stays now goes next time. Returns how many went.
int removeLeftoverStages(const fs::Root& root);

// The same for pack ZIPs.
int removeLeftoverZIPs(const fs::Root& root);

// The stage folders kept after a failed undo that still hold old files,
// by their paths.
std::vector<std::string> keptStages(const fs::Root& root);

}  // namespace molvex::backup
