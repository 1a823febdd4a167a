// The exchange for one pack: the server's manifest checked against the
// plan, the pack ZIP fetched within its byte limit and installed, and only
// then acknowledged. A pack that was not installed is never acknowledged.
// Runs on the run's main line.
#pragma once

#include <cstdint>
#include <vector>

#include "backup/paths.h"
#include "backup/protocol.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"

namespace molvex::backup {

// The bytes a pack ZIP may take besides its files: per file and in all.
inline constexpr int64_t kPackBytesPerFile = 16'384;
inline constexpr int64_t kPackBytesBase = 1'048'576;

// The ZIP size limit of a pack whose checked manifest is files.
[[nodiscard]] Result<int64_t> packLimit(const std::vector<ManifestFile>& files, const std::vector<FileItem>& items);

// One pack: progress.pack holds its number, items its planned files.
[[nodiscard]] Result<void> transfer(const Context& ctx, const SyncClient& client, const CopyTarget& target,
                                    BackupProgress progress, const std::vector<FileItem>& items);

}  // namespace molvex::backup
