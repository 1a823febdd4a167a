// One pack of files installed into the copy folder: every new file is
// written, checked and flushed in a stage folder, every file it replaces is
// kept there, and only then are the new files renamed into place one by
// one, so each file is wholly old or wholly new. A failing rename ends the
// installation; what its commits put in place stays, being the server's
// checked files, and only a committed file changed since gets its old
// content back. When that fails, the stage folder stays and is named in
// the error. Runs on the run's main line.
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
  // The new file as it was renamed into place; the undo leaves a target
  // that is no longer this file.
  std::optional<fs::FileInfo> installed;
};

// The one checked write: a new file (exclusive, 0600) with exactly size
// bytes from source, of that SHA-256 when digest is not empty, its times set
// to mtime and flushed to disk.
// A stored entry of a pack ZIP as its download saw it pass: where its
// content lies in the ZIP, and that content's CRC-32 and SHA-256.
struct SeenEntry {
  uint64_t headerOffset = 0;  // of its local header
  uint64_t dataOffset = 0;    // of its first byte of content
  uint64_t size = 0;
  uint32_t crc32 = 0;
  std::string sha256;  // lower-case hex
};

// A large stored entry's content as its download wrote it, into a file
// without a name in the copy root.
struct PrestagedEntry {
  uint64_t headerOffset = 0;  // of the entry's local header
  uint64_t size = 0;
  mutable fs::Fd file;  // closed by the installation once it links it
};

// Stored entries from this size on are written out while they download.
inline constexpr uint64_t kPrestageSize = 8 << 20;
// Large files are handed to the disk in steps of this size as they are
// written, so that their flush finds little left to do.
inline constexpr uint64_t kWritebackStep = 8 << 20;

// The pack ZIP's own file and the entries its download saw, in stream
// order. An entry the ZIP's directory places where one was seen has its
// checks made already; its content is linked from the file written while
// it downloaded, or else copied from the ZIP's file in the kernel. Any
// other entry (all of them, without a file) is read back through the ZIP
// reader.
struct PackDownload {
  const fs::Fd* file = nullptr;
  std::vector<SeenEntry> seen;
  std::vector<PrestagedEntry> prestaged;
};

[[nodiscard]] Result<void> writeFile(const Context& ctx, const fs::Root& root, const std::string& rel, Reader& source,
                                     int64_t size, int64_t mtime, std::string_view digest);

// The old file kept at stagePath: a hard link, or else a copy with its
// size and modification time.
[[nodiscard]] Result<void> savePrevious(const Context& ctx, const fs::Root& root, const fs::FileInfo& info,
                                        const std::string& local, const std::string& stagePath);

// The target is still what staging found: none, or the same file unchanged.
[[nodiscard]] Result<void> verifyInstallTarget(const fs::Root& root, const StageEntry& entry);

// Takes the committed entries back, last first, where the target is still
// the file its commit put there but no longer as it was put (changed since):
// a target that is another file, or the pack's file untouched, stays.
// Every failure, joined.
[[nodiscard]] Result<void> restorePrevious(const fs::Root& root, const std::vector<StageEntry>& committed);

// Installs the files of manifest from zip. progress holds the pack number;
// its stage becomes "installingPack" and its bytes follow the staging.
// The stage folder is locked while it is in use. A target that changed
// since staging fails the installation, unless it now is the manifest's
// file (size, time and SHA-256): another run into this folder installed it.
// After the commit each parent folder of the installed files is flushed.
[[nodiscard]] Result<void> installPack(const Context& ctx, const CopyTarget& target, const zip::Reader& zip,
                                       const std::vector<ManifestFile>& manifest, BackupProgress progress,
                                       const PackDownload& download = {});

}  // namespace molvex::backup
