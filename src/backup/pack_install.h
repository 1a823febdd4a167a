// One pack of files installed into the copy folder as a transaction: every
// new file is written, checked and flushed in a stage folder, every file it
// replaces is kept there, and only then are the new files renamed into
// place one by one. A failing rename takes the committed ones back, so each
// file is wholly old or wholly new; only a failing undo leaves a mix, and
// then the stage folder stays and is named in the error. Runs on the run's
// main line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/paths.h"
#include "backup/protocol.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fs/root.h"
#include "zip/zip.h"

namespace molvex::backup {

// The prefix of the copy folder's own temporary names: the pack ZIP, the
// stage and probe folders.
inline constexpr const char* kTempPrefix = ".molvex-backup-";

// "файл не прошёл проверку размера или SHA-256"
extern const Error ErrFileCheck;

struct StageEntry {
  std::string local;     // in the copy root
  std::string newFile;   // the staged new content
  std::string previous;  // the saved old content, empty when there was none
  std::optional<fs::FileInfo> existing;
};

// The one checked write: a new file (exclusive, 0600) with exactly size
// bytes from source, of that SHA-256 when digest is not empty, its times set
// to mtime and flushed to disk.
[[nodiscard]] Result<void> writeFile(const Context& ctx, const fs::Root& root, const std::string& rel, Reader& source,
                                     int64_t size, int64_t mtime, std::string_view digest);

// The old file kept at stagePath: a hard link, or else a copy with its
// size and modification time.
[[nodiscard]] Result<void> savePrevious(const Context& ctx, const fs::Root& root, const fs::FileInfo& info,
                                        const std::string& local, const std::string& stagePath);

// The target is still what staging found: none, or the same file unchanged.
[[nodiscard]] Result<void> verifyInstallTarget(const fs::Root& root, const StageEntry& entry);

// Takes the committed entries back, last first; every failure, joined.
[[nodiscard]] Result<void> restorePrevious(const fs::Root& root, const std::vector<StageEntry>& committed);

// Installs the files of manifest from zip. progress holds the pack number;
// its stage becomes "installingPack" and its bytes follow the staging.
// After the commit each parent folder of the installed files is flushed.
[[nodiscard]] Result<void> installPack(const Context& ctx, const CopyTarget& target, const zip::Reader& zip,
                                       const std::vector<ManifestFile>& manifest, BackupProgress progress);

}  // namespace molvex::backup
