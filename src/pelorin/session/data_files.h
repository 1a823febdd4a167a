// The reader and the crash-safe writer of every file in the agent's data
// folder ("settings.json", "journal.json", the exchange files,
// "updates.json", the reconciliation journals). A write goes to a fresh
// temporary file in the target's folder, is flushed, renamed over the
// target, and then the folder and its parent are flushed, so a crash leaves
// the old content or the new one. Stateless; callers serialise writers of
// one file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/fs/stage.h"

namespace molvex::pelorin {

// The temporaries of the data folder's own files (settings, journal,
// exchange files): ".pelorin-", 10 random digits, ".json".
inline const fs::StageName kDataTempName{.prefix = ".pelorin-",
                                         .kind = fs::StageKind::File,
                                         .suffix = ".json",
                                         .randomChars = 10,
                                         .chars = fs::NameChars::Digits};

// The whole file decoded as one JSON value; nothing (and no error) when the
// file does not exist. Read and decode failures are returned.
Result<std::optional<json::Value>> syncDesktopRead(const std::string& path, size_t maxBytes = 64 << 20);

// Compact JSON with "<", ">", "&" escaped and one trailing newline, written
// through kDataTempName (0600). Object members keep their order.
Result<void> syncDesktopWrite(const std::string& path, const json::Value& value);

// Renames source over target, then flushes the target's folder and that
// folder's parent. An open failure of a folder is returned at once; the
// flush and close failures of one folder are joined, and the parent is then
// not flushed.
Result<void> replaceSyncReceipts(const std::string& source, const std::string& target);

// fs::writeDurable with the agent's rules: a new temporary file named as
// temp says (exclusive, 0600) in the target's existing folder, flushed,
// renamed, then the folder and its parent flushed. The temporary name never
// outlives the call.
Result<void> writeDurable(const std::string& target, const std::string& data, const fs::StageName& temp);

}  // namespace molvex::pelorin
