/*
 * Decides whether a universal Mach-O binary carries the required architectures. The reader-based
 * universalArchitectures loads the table in two steps, then checks that each entry lies within the
 * file and points at a thin header with the same CPU type. Its string_view overload wraps bytes in
 * memory in such a reader. A failed read comes back as an error, while bytes of another shape give
 * an empty optional, which judgeUniversal turns into NotExecutable.
 */
#include <algorithm>

#include "platform/executable/executable.h"

namespace molvex::executable {
namespace {

constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kFatMagic64 = 0xCAFEBABF;
// Few real files carry more; the bound also tells Java class files apart,
// which share the first magic.
constexpr uint32_t kMaxArchitectures = 32;

uint32_t be32(std::string_view b, size_t at) {
  // The step through uint8_t matters where char is signed: a byte 0xFE would otherwise widen to
  // 0xFFFFFFFE and overwrite the higher bytes in the OR.
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}
uint64_t be64(std::string_view b, size_t at) { return (uint64_t(be32(b, at)) << 32) | be32(b, at + 4); }
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) | (uint32_t(uint8_t(b[at + 2])) << 16) |
         (uint32_t(uint8_t(b[at + 3])) << 24);
}

// The CPU type of a thin Mach-O header in either byte order, if it is one.
std::optional<uint32_t> thinCPU(std::string_view h) {
  if (h.size() < 8) return std::nullopt;
  const uint32_t little = le32(h, 0);
  if (little == 0xFEEDFACE || little == 0xFEEDFACF) return le32(h, 4);
  const uint32_t big = be32(h, 0);
  if (big == 0xFEEDFACE || big == 0xFEEDFACF) return be32(h, 4);
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::vector<uint32_t>>> universalArchitectures(const ReadAt& read, uint64_t size) {
  using None = std::optional<std::vector<uint32_t>>;
  if (size < 8) return None{};
  const std::string head = MX_TRY(read(0, 8));
  if (head.size() < 8) return None{};
  const uint32_t magic = be32(head, 0);
  if (magic != kFatMagic && magic != kFatMagic64) return None{};
  const uint32_t count = be32(head, 4);
  if (count == 0 || count > kMaxArchitectures) return None{};
  // A 64-bit entry has 8-byte offset and length fields, a 32-bit one 4-byte fields. Two 32-bit
  // entries thus take 40 bytes, read from position 8.
  const size_t entry = magic == kFatMagic64 ? 32 : 20;
  const std::string table = MX_TRY(read(8, count * entry));
  if (table.size() < count * entry) return None{};
  std::vector<uint32_t> cpus;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = i * entry;
    const uint32_t cpu = be32(table, at);
    const uint64_t offset = magic == kFatMagic64 ? be64(table, at + 8) : be32(table, at + 8);
    const uint64_t length = magic == kFatMagic64 ? be64(table, at + 16) : be32(table, at + 12);
    // The order keeps the subtraction from wrapping: offset is known to be within size first. With
    // size 100, offset 90 and length 20, 20 > 10 rejects the entry, and no sum offset + length can
    // overflow.
    if (length < 8 || offset > size || length > size - offset) return None{};
    const std::string thin = MX_TRY(read(offset, 8));
    // An empty optional differs from every number, so a slice without a thin header rejects the
    // whole file just as a differing CPU type does.
    if (thinCPU(thin) != cpu) return None{};
    cpus.push_back(cpu);
  }
  return cpus;
}

Result<std::optional<std::vector<uint32_t>>> universalArchitectures(std::string_view bytes) {
  return universalArchitectures(
      [bytes](uint64_t offset, size_t n) -> Result<std::string> {
        // substr throws for a start past the end, so that case gives an empty string. A range that
        // only runs over the end is cut short, which the size checks in the caller catch.
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(offset, n));
      },
      bytes.size());
}

Verdict judgeUniversal(const std::optional<std::vector<uint32_t>>& cpus) {
  if (!cpus) return Verdict::NotExecutable;
  auto has = [&](uint32_t cpu) { return std::find(cpus->begin(), cpus->end(), cpu) != cpus->end(); };
  return has(kCpuX86_64) && has(kCpuArm64) ? Verdict::Accepted : Verdict::MissingArchitecture;
}

}  // namespace molvex::executable
