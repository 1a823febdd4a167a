// What crashed processes of this storage root left behind (a settings save,
// a job record write, an import with its download, a transfer import, a
// signing, an export to a chosen folder), removed at start and at the start
// of an archive pull. What its owner holds locked for its whole life (an import
// stage) goes once the lock is free; everything else only once older than
// kLeftoverAge, so a file that a running process may still write is never
// touched.
#pragma once

#include <string>

#include "base/error.h"
#include "storage/app.h"

namespace molvex::storage {

// Write temporaries of the root (skipped while another process holds the
// settings lock) and of "jobs", staging folders of the archive stores, the
// stages of transfer imports (skipped while the archive job lock is held),
// signing workspaces (each while its revision's lock is free) and the
// temporary copies exports left in the folders they noted (skipped while an
// export is under way). Call before the service is shared. What went from
// the storage root and the archive folders is on disk before this returns
// (a failure there is only logged).
void removeLeftovers(App& app);

// At the start of a pull into the store at storeRoot: its staging folders;
// what went is on disk when this returns, before the pull takes its room.
// Errors: "удаление файлов, оставшихся от прерванного запуска, не записано
// на диск: …".
[[nodiscard]] Result<void> removePullLeftovers(const std::string& storeRoot);

}  // namespace molvex::storage
