// One backup run: one laboratory server copied into one local copy folder
// over one "Rendix Sync" version 2 session. The folder is claimed for the
// run, the session opened, the list waited for, the files
// planned and copied, the session closed and the server's final account
// checked against the run's own. A failed session is told to the server
// before the folder is let go. A completed run removes the stage folders
// that runs before it left (killed, or kept after a failed undo) once their
// lock is free and they are older than a run may last.
//
// Runs of different folders may go on at once; a second run into a folder
// that has one fails at once and sends nothing, whether the first runs in
// this process or in another (another storage folder, installation or user
// with the same copy folder): the folder itself is locked for the run.
// Each stage folder is locked too, for as long as its run uses it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fs/root.h"

namespace molvex::backup {

// A run's own limit, which its caller sets; pack ZIPs older than it are
// leftovers of runs that ended.
inline constexpr std::chrono::hours kRunLimit{4};
inline constexpr std::chrono::seconds kFailureNoticeLimit{10};

// What a run counted, with its error when it failed.
struct RunOutcome {
  BackupResult result;
  std::optional<Error> error;
};

// ctx carries the caller's limit and the progress reporter (withProgress).
RunOutcome RunWithOptions(const Context& ctx, std::string_view server, std::string_view accessCode,
                          std::string_view folder, const RunOptions& options);

}  // namespace molvex::backup
