// The format of an application bundle's main executable, as the updater
// checks a candidate before it takes over. macOS runs a universal (fat)
// Mach-O file; its architecture table is read here from bytes, so the
// reader is portable and tested on built bytes. checkInstallable judges a
// file on disk: release builds by the Mach-O form (nothing built for this
// platform passes it), test builds by the test machine's own ELF format,
// so that the whole install runs here and still looks at the file.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace molvex::executable {

inline constexpr uint32_t kCpuX86_64 = 0x01000007;
inline constexpr uint32_t kCpuArm64 = 0x0100000C;

// Up to n bytes at offset; fewer only at the end.
using ReadAt = std::function<Result<std::string>(uint64_t offset, size_t n)>;

// The CPU types of a universal Mach-O file of size bytes: a big-endian
// 0xCAFEBABE or 0xCAFEBABF header with 1 to 32 architectures, each one's
// range inside the file and opening with a Mach-O header of the same CPU
// type. Nothing when the bytes are not such a file (a thin Mach-O file is
// not); a read error is returned.
Result<std::optional<std::vector<uint32_t>>> universalArchitectures(const ReadAt& read, uint64_t size);
Result<std::optional<std::vector<uint32_t>>> universalArchitectures(std::string_view bytes);

enum class Verdict {
  Accepted,
  NotExecutable,        // not the expected executable format
  MissingArchitecture,  // the format, without every required architecture
};

// The Mach-O form: universal, with both x86-64 and arm64.
Verdict judgeUniversal(const std::optional<std::vector<uint32_t>>& cpus);

// The file at path (opened without following a last link). Errors: the
// open and read errors.
Result<Verdict> checkInstallable(const std::string& path);

}  // namespace molvex::executable
