// The middle of a run: the list walked and every file sorted into "good
// already", "only the server's digest can tell" and "copy it"; the names
// checked for local collisions; leftover pack ZIPs swept once the list has
// passed; the digests asked for and compared with
// the local files; the plan announced and copied pack by pack. Every list
// of files sits in a queue on disk. Runs on the run's main line; only the
// session's keep-alive runs beside it.
#pragma once

#include <cstdint>

#include "backup/paths.h"
#include "backup/protocol.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fs/root.h"

namespace molvex::backup {

inline constexpr std::chrono::seconds kKeepAliveInterval{300};

// What was announced to the server.
struct CopyPlan {
  int64_t packs = 0;
  int64_t files = 0;
};

// Walks, checks, plans and copies; result is updated as it goes and plan is
// set once announced.
[[nodiscard]] Result<void> copyList(const Context& ctx, const SyncClient& client, const fs::Root& root,
                                    const RunOptions& options, bool fileHashes, BackupResult& result, CopyPlan& plan);

// Whether the local copy of file is unchanged and has the server's digest;
// a file that changes while it is read does not match.
[[nodiscard]] Result<bool> matchesLocalHash(const Context& ctx, const CopyTarget& target, const ManifestFile& file,
                                            const BackupProgress& progress);
// The same through folders, which files of one folder checked one after
// the other share.
[[nodiscard]] Result<bool> matchesLocalHash(const Context& ctx, const CopyTarget& target, const ManifestFile& file,
                                            const BackupProgress& progress, FolderCursor& folders);

}  // namespace molvex::backup
