#include "platform/shell/module_file.h"

#include <elf.h>
#include <cstring>
#include <vector>

#include "platform/fs/layer.h"

namespace molvex::shell {
namespace {

#if defined(__x86_64__)
constexpr uint16_t kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kOwnMachine = EM_AARCH64;
#else
#error "the window module's processor is not known"
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char kOwnData = ELFDATA2LSB;
#else
constexpr unsigned char kOwnData = ELFDATA2MSB;
#endif

// More program headers than any linker writes for one module.
constexpr uint16_t kMaxHeaders = 256;

Error broken(const std::string& why) { return Error(why, ErrorKind::Corrupt); }

// Exactly n bytes at offset; a file that ends before is cut short.
Result<void> readExactly(const fs::Fd& fd, uint64_t offset, void* out, size_t n) {
  const size_t got = MX_TRY(fs::readFullAt(fs::current(), fd, offset, static_cast<char*>(out), n));
  if (got != n) return fail(broken("файл обрезан"));
  return {};
}

// [offset, offset + length) inside a file of size bytes, without overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

}  // namespace

Result<void> checkModuleFile(const std::string& path) {
  fs::FileSystem& files = fs::current();
  auto opened = files.open(path, {.nonBlock = true, .regularOnly = true});
  if (!opened && opened.error().isKind(ErrorKind::Invalid)) return fail(broken("не обычный файл"));
  const fs::Fd fd = MX_TRY(std::move(opened));
  const fs::FileInfo info = MX_TRY(files.fstat(fd));
  const uint64_t size = info.size;
  if (size == 0) return fail(broken("пустой файл"));

  Elf64_Ehdr h{};
  MX_CHECK(readExactly(fd, 0, &h, sizeof h));
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail(broken("не файл ELF"));
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != kOwnData || h.e_machine != kOwnMachine)
    return fail(broken("файл ELF другой платформы"));
  if (h.e_type != ET_DYN) return fail(broken("не разделяемый модуль"));
  if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum > kMaxHeaders)
    return fail(broken("неверные заголовки программы"));
  const uint64_t table = uint64_t(h.e_phnum) * sizeof(Elf64_Phdr);
  if (!inside(h.e_phoff, table, size)) return fail(broken("файл обрезан"));

  std::vector<Elf64_Phdr> headers(h.e_phnum);
  MX_CHECK(readExactly(fd, h.e_phoff, headers.data(), table));
  bool loadable = false;
  for (const Elf64_Phdr& p : headers) {
    if (p.p_type == PT_LOAD) {
      loadable = true;
      if (p.p_filesz > p.p_memsz) return fail(broken("неверные заголовки программы"));
    }
    // Every part the loader maps or reads from the file.
    if (p.p_filesz > 0 && !inside(p.p_offset, p.p_filesz, size)) return fail(broken("файл обрезан"));
  }
  if (!loadable) return fail(broken("нет загружаемых сегментов"));
  return {};
}

}  // namespace molvex::shell
