// The names the archive gives its stages and temporary copies, each the one
// object its writer and the sweep of its leftovers both take: a
// <prefix><26 lower-case base32 characters> folder or file.
#pragma once

#include "platform/fs/stage.h"

namespace molvex::archive {

// An import's staging folder in a store's "packages".
inline const fs::StageName kImportStage{.prefix = ".import-"};
// A signing's or a check's workspace in a package folder.
inline const fs::StageName kCryptoWorkspace{.prefix = ".crypto-"};
// A transfer import's stage beside the store roots.
inline const fs::StageName kTransferStage{.prefix = ".molvex-transfer-"};
// The hidden copies beside a destination: an issue or export, and a
// transfer export.
inline const fs::StageName kExportCopy{.prefix = ".molvex-export-", .kind = fs::StageKind::File};
inline const fs::StageName kTransferCopy{.prefix = ".molvex-transfer-", .kind = fs::StageKind::File};

}  // namespace molvex::archive
