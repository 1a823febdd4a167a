// The server's file list: one ZIP entry "backup.json" holding a JSON array
// of entries, each a file or a folder with its children. The list may
// describe millions of files, so it is read token by token and every entry
// is handed to the visitor once its object closes: folders after their
// children, siblings in file order. Memory stays bounded by the nesting
// depth and the token window, never by the list.
#pragma once

#include <cstdint>
#include <functional>

#include "backup/protocol.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fs/root.h"
#include "zip/zip.h"

namespace molvex::backup {

// Every structural fault of the list.
extern const Error ErrList;

inline constexpr uint64_t kMaxListZIPBytes = 17'213'423'616;  // 16 GiB and 32 MiB
inline constexpr uint64_t kMaxListBytes = 17'179'869'184;     // 16 GiB, uncompressed
inline constexpr int kMaxListLevel = 256;

// Takes one entry; an error stops the walk and is returned wrapped.
using ListVisitor = std::function<Result<void>(const FileItem& item, bool folder)>;

// Walks the uncompressed list.
[[nodiscard]] Result<void> readList(const Context& ctx, Reader& source, const ListVisitor& visit);

// The list ZIP as the server sends it: exactly one plain file "backup.json"
// of at most 16 GiB, reported as stage "readingList" and walked.
[[nodiscard]] Result<void> readListZIP(const Context& ctx, const zip::Reader& zip, const ListVisitor& visit);

// Fetches the list ZIP ("getListFile", stage "downloadingList") into a
// scratch file and walks it.
[[nodiscard]] Result<void> getList(const Context& ctx, const SyncClient& client, const fs::Root& root,
                                   const ListVisitor& visit);

}  // namespace molvex::backup
