// Names of issued bundles: "Протокол-<number>-v<version>-<local time>.zip".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/store.h"
#include "base/error.h"
#include "base/time.h"

namespace molvex::storage {

// Characters below 32 and \ / : * ? " < > | become "_", then dots and spaces
// are removed at both ends.
std::string cleanBundleNumber(std::string_view number);
// The local time written "YYYYMMDD-HHMMSS".
std::string bundleName(std::string_view number, int64_t version, SystemTime at);
// The number cut to at most maxBytes on a character boundary.
std::string shortenBundleNumber(std::string_view number, size_t maxBytes);

// The file of an issue into a folder the page named: a unique name (the
// number cut to 160 bytes, twelve random characters) in an existing folder
// that is not a link; otherwise msg::kCopiesFolderNotDir.
Result<std::string> folderBundlePath(const std::string& folder, const archive::Entry& entry, SystemTime now);

inline constexpr size_t kMaxFolderBundleNumberBytes = 160;
inline constexpr size_t kBundleSuffixChars = 12;

}  // namespace molvex::storage
