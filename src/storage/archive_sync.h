// The archive edition's in-process scheduler: an archive sync at once and
// then every interval or when woken, only while no launchd agent handles
// the archive. The sync itself is ArchiveService::SyncArchive.
#pragma once

#include <chrono>

#include "base/context.h"
#include "storage/app.h"

namespace molvex::storage {

inline constexpr std::chrono::seconds kArchiveScheduleInterval{300};

// Returns when ctx ends; in the backup edition at once. Runs as a task of
// its own; failed passes are left to the job record and the next pass.
void runScheduler(const Context& ctx, App& app, std::chrono::milliseconds interval = kArchiveScheduleInterval);

// The sync's summary for the pages: "seen", "imported", "failed".
struct ArchiveSyncSummary {
  int64_t Seen = 0;
  int64_t Imported = 0;
  int64_t Failed = 0;
};
json::Value toJSON(const ArchiveSyncSummary& s);

}  // namespace molvex::storage
