// The window module's file checked to its last byte before the dynamic
// loader maps it. The loader maps each segment from the file and runs the
// module's code as it binds it: a page it maps past the file's end faults
// (SIGBUS) at the first touch, and damaged code or relocations fault or
// stop the loader itself, where nothing is left to say why. So the file is
// read once, whole, judged by its own headers (for the precise word on a
// file cut short) and by its SHA-256 against the module the executable was
// linked with, and the loader is given a sealed copy of exactly the bytes
// judged, so that a file replaced or rewritten after the check is never
// what it maps. Stateless; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::shell {

// The SHA-256 of the module this executable was linked with, written by
// the build once the module links (digest.cmake).
extern const std::array<uint8_t, 32> kBuiltModuleDigest;

// The file is a window module of another build of the program: its entry
// point goes by another name. Matched by identity.
extern const Error ErrModuleOtherBuild;

// Reads the file at path and checks it: a shared object of this machine's
// ELF form (64-bit, this byte order and processor) whose program headers
// and every segment with file contents lie inside the file, whose SHA-256
// is digest. entry is the name of this build's entry point, to tell a
// module of another build (ErrModuleOtherBuild) from a damaged one.
// Returns the sealed in-memory copy of the bytes checked, for the loader
// to open by moduleImagePath. Errors: the open, read and copy errors, and
// the reason in words ("файл обрезан", "содержимое файла не совпадает с
// модулем, собранным вместе с программой" and the like).
[[nodiscard]] Result<fs::Fd> checkedModuleImage(const std::string& path, const std::array<uint8_t, 32>& digest,
                                                std::string_view entry);

// The path by which the loader opens the copy: the descriptor itself, never
// a name in a folder another process can change.
std::string moduleImagePath(const fs::Fd& image);

}  // namespace molvex::shell
