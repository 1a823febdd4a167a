#include "platform/shell/module_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/sha256.h"
#include "platform/shell/module.h"

namespace molvex::shell {

const Error ErrModuleOtherBuild("модуль окна от другой сборки программы", ErrorKind::Unsupported);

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
// Far more than any build's module (a few MiB with line tables), and what
// a window start may hold in memory for a moment.
constexpr size_t kMaxModuleBytes = size_t(256) << 20;

Error broken(const std::string& why) { return Error(why, ErrorKind::Corrupt); }

// [offset, offset + length) inside a file of size bytes, without overflow.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// The file's own headers, read from its bytes: what the loader maps lies
// inside them.
Result<void> judgeHeaders(std::string_view file) {
  if (file.empty()) return fail(broken("пустой файл"));
  Elf64_Ehdr h{};
  if (file.size() < sizeof h) return fail(broken("файл обрезан"));
  std::memcpy(&h, file.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail(broken("не файл ELF"));
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != kOwnData || h.e_machine != kOwnMachine)
    return fail(broken("файл ELF другой платформы"));
  if (h.e_type != ET_DYN) return fail(broken("не разделяемый модуль"));
  if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum > kMaxHeaders)
    return fail(broken("неверные заголовки программы"));
  const uint64_t table = uint64_t(h.e_phnum) * sizeof(Elf64_Phdr);
  if (!inside(h.e_phoff, table, file.size())) return fail(broken("файл обрезан"));

  std::vector<Elf64_Phdr> headers(h.e_phnum);
  std::memcpy(headers.data(), file.data() + h.e_phoff, table);
  bool loadable = false;
  for (const Elf64_Phdr& p : headers) {
    if (p.p_type == PT_LOAD) {
      loadable = true;
      if (p.p_filesz > p.p_memsz) return fail(broken("неверные заголовки программы"));
    }
    // Every part the loader maps or reads from the file.
    if (p.p_filesz > 0 && !inside(p.p_offset, p.p_filesz, file.size())) return fail(broken("файл обрезан"));
  }
  if (!loadable) return fail(broken("нет загружаемых сегментов"));
  return {};
}

// Every byte against the build's digest. A module that names an entry
// point of this program, but not this build's, is another build's: its
// digest could never match.
Result<void> judgeBytes(std::string_view file, const std::array<uint8_t, 32>& digest, std::string_view entry) {
  Sha256 hasher;
  hasher.update(file);
  if (hasher.finish() == digest) return {};
  const std::string_view family = entry.substr(0, entry.rfind('_') + 1);
  if (file.find(entry) == std::string_view::npos && file.find(family) != std::string_view::npos)
    return fail(ErrModuleOtherBuild);
  return fail(broken("содержимое файла не совпадает с модулем, собранным вместе с программой"));
}

// The bytes in memory no one can write, grow or shrink any more: what the
// loader maps is what was checked, whatever happens to the file meanwhile.
Result<fs::Fd> sealedCopy(std::string_view file) {
  const int raw = ::memfd_create(kModuleFile, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) return fail(Error::fromErrno("копия модуля в памяти", errno));
  fs::Fd copy(raw, kModuleFile);
  MX_CHECK(fs::current().writeAll(copy, file));
  if (::fcntl(raw, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail(Error::fromErrno("защита копии модуля от записи", errno));
  return copy;
}

}  // namespace

Result<fs::Fd> checkedModuleImage(const std::string& path, const std::array<uint8_t, 32>& digest,
                                  std::string_view entry) {
  fs::FileSystem& files = fs::current();
  auto opened = files.open(path, {.nonBlock = true, .regularOnly = true});
  if (!opened && opened.error().isKind(ErrorKind::Invalid)) return fail(broken("не обычный файл"));
  const fs::Fd fd = MX_TRY(std::move(opened));
  const fs::FileInfo info = MX_TRY(files.fstat(fd));
  if (info.size > kMaxModuleBytes) return fail(broken("файл слишком велик"));
  // Read once, in one piece: both judgements and the copy see the same
  // bytes, whatever the file does meanwhile.
  std::string file(info.size, '\0');
  file.resize(MX_TRY(fs::readFullAt(files, fd, 0, file.data(), file.size())));
  MX_CHECK(judgeHeaders(file));
  MX_CHECK(judgeBytes(file, digest, entry));
  return sealedCopy(file);
}

std::string moduleImagePath(const fs::Fd& image) { return "/proc/self/fd/" + std::to_string(image.get()); }

}  // namespace molvex::shell
