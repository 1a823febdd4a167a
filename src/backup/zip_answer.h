// The two answers of the protocol that are ZIPs rather than JSON: fetched
// with a byte limit into a temporary file (never memory), opened through
// the guarded opener and handed to a consumer; and the unnamed scratch
// files of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "backup/pack_install.h"
#include "backup/protocol.h"
#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/fs/root.h"
#include "platform/fs/stage.h"
#include "zip/zip.h"

namespace molvex::backup {

// The time one ZIP answer may take, request and download together.
inline constexpr std::chrono::minutes kZIPAnswerLimit{30};

// The prefix of the scratch files' names in the system temporary folder,
// and the names in use.
inline constexpr const char* kPlanFilePrefix = "molvex-backup-";
inline constexpr const char* kPlanFileNames[] = {"list", "paths", "matching", "changes"};

// The name of a named scratch file: "molvex-backup-", the name, "-" and 12
// characters of the lower-case base32 alphabet.
fs::StageName planFileName(std::string_view name);

// A new file in the system temporary folder, open for reading and writing,
// without a name: one made without (O_TMPFILE), or else one named
// "molvex-backup-<name>-…", locked and unlinked at once.
[[nodiscard]] Result<fs::Fd> newPlanFile(const std::string& name);

// Removes the named scratch files of this user that a killed run left
// between their creation and their unlink: each one whose lock is free.
void removeLeftoverPlanFiles();

// The open ZIP, and for a pack ZIP its file and the stored entries its
// download checked as they went by.
using ZIPConsumer = std::function<Result<void>(const zip::Reader& zip, const PackDownload& download)>;

// One ZIP answer of action: at most limit bytes, reported under progress,
// kept in a scratch file for "getListFile" and in a ".molvex-backup-….zip"
// file of the copy root otherwise (removed again on every way out).
[[nodiscard]] Result<void> withZIP(const Context& ctx, const SyncClient& client, const fs::Root& root,
                                   std::string_view action, SyncRequest request, uint64_t limit,
                                   const BackupProgress& progress, const ZIPConsumer& use);

}  // namespace molvex::backup
