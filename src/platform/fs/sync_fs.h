// The flush of a whole file system, for what a flush of files and folders
// does not carry: after removals, the freed inodes and block maps. On ext4
// without a journal (and other file systems that free space in place) a
// removal reaches the disk only then, and a power cut after new files took
// the freed room leaves the removed files on disk owning their blocks. One
// call covers any number of removals, so a sweep makes it once at its end,
// before anything new is written there.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

// syncfs of the file system that holds path (a folder, links followed).
// Errors: "сброс файловой системы "…" на диск: …" with the open's or the
// flush's errno.
[[nodiscard]] Result<void> syncFileSystem(const std::string& path);
// The same for the file system of an open file or folder (named by its
// name in errors).
[[nodiscard]] Result<void> syncFileSystem(const Fd& open);

}  // namespace molvex::fs
