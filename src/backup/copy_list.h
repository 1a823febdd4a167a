// The middle of a run: the list walked and every file sorted into "good
// already", "only the server's digest can tell" and "copy it"; the names
// checked for local collisions; leftover pack ZIPs swept once the list has
// passed; the digests asked for and compared with
// the local files; the plan announced and copied pack by pack. Every list
// of files sits in a queue on disk. Runs on the run's main line; only the
// session's keep-alive runs beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/paths.h"
#include "backup/protocol.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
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

// The local files compared with the server's digests one after the other,
// with one buffer, one hasher and the room of one path, the folder of the
// last file kept open for the next one in it (the hash check goes folder
// by folder), and nothing allocated per file. One run's, one line's.
class LocalHashes {
 public:
  LocalHashes(const Context& ctx, const CopyTarget& target);

  // Whether the local copy of file is unchanged and has the digest; a file
  // that changes while it is read does not match. The progress record is
  // reported with the bytes read. The path passed checkLocalPath already
  // (the queue checks every path it hands over).
  [[nodiscard]] Result<bool> matches(const FileItem& file, const FileDigest& digest, const BackupProgress& progress);

 private:
  const Context ctx_;
  const CopyTarget& target_;
  ProgressSink sink_;
  FolderCursor folders_;
  std::string local_;
  std::vector<char> buf_;
  Sha256 hash_;
  bool hashing_ = false;  // the hasher holds a file that was not finished
  BackupProgress counted_;
};

// Whether the local copy of file is unchanged and has the server's digest.
[[nodiscard]] Result<bool> matchesLocalHash(const Context& ctx, const CopyTarget& target, const ManifestFile& file,
                                            const BackupProgress& progress);

}  // namespace molvex::backup
