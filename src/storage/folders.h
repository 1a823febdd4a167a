// Folder helpers of the storage service shared by the archive and backup
// sides: normalising a folder setting, resolving symbolic links of the
// existing part of a path, and testing two folders for identity or overlap
// on the file system; plus the owner-id file reader of claimed archive
// folders. Pure functions over the file system; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::storage {

inline constexpr const char* kOwnerFileName = ".molvex-archive-owner";
inline constexpr const char* kClaimLockName = ".molvex-archive-lock";
inline constexpr const char* kProfileIDFileName = "archive-profile-id.json";

// An absolute path whose existing part has every link resolved; a missing
// tail is kept as written. An existing non-folder: msg::kNotAFolder.
Result<std::string> resolveFolder(const std::string& path);

// Trimmed; empty stays empty; otherwise absolute (else "укажите полный путь
// к папке <label>"), lexically cleaned and resolved.
Result<std::string> normalizeFolder(std::string_view value, std::string_view label);
// The same with the label "резервного копирования", except that an absolute
// path with a control character gives msg::kBackupFolderControl.
Result<std::string> normalizeBackupFolder(std::string_view value);

// U+0000 to U+001F: no folder a user picks has them, and such a path would
// only fail later with another check's text.
bool hasControlCharacter(std::string_view path);

// Same text, or both exist with the same device and inode (links followed).
bool sameFolder(const std::string& a, const std::string& b);
// The child or one of its lexical ancestors is the same folder as parent.
bool containsFolder(const std::string& parent, const std::string& child);
bool overlapFolders(const std::string& a, const std::string& b);

// The share key "\\server\share" of a UNC path (either slash), or nothing.
std::optional<std::string> backupNetworkShare(std::string_view path);
// A share path cleaned lexically; any other folder through
// normalizeBackupFolder.
Result<std::string> backupSettingsFolder(std::string_view value);
// Equal or nested; share paths of one share compare ignoring case as text.
bool overlappingBackupFolders(const std::string& a, const std::string& b);

// Reads an archive id file: a regular file (never followed through a link)
// of 1 to 128 bytes holding one JSON string that decodes as unpadded base32
// into at least 16 bytes. A missing file gives an error with ENOENT
// (sysErrno); anything else msg::kOwnerUnreadable.
Result<std::string> readOwnerID(const std::string& path);

bool isNotFoundError(const Error& e);

}  // namespace molvex::storage
