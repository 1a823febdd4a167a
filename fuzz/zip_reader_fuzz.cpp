// The ZIP reader on arbitrary bytes: open from memory with limits, list,
// read every entry to its end, and copy every entry raw into a memfd whose
// result must open again with the same directory fields.
// fuzz-packages: zip
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "zip/zip.h"

namespace {

using namespace molvex::zip;

constexpr Limits kLimits{.maxEntries = 512, .maxDirectoryBytes = 1 << 20};
// Inflated bytes per input, so that deflate bombs stay quick.
constexpr uint64_t kReadBudget = 64ull << 20;

int outputFd() {
  static const int fd = memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

std::string fdBytes(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

bool sameFields(const Entry& a, const Entry& b) {
  return a.name == b.name && a.versionMadeBy == b.versionMadeBy && a.versionNeeded == b.versionNeeded &&
         a.flags == b.flags && a.method == b.method && a.dosTime == b.dosTime && a.dosDate == b.dosDate &&
         a.crc32 == b.crc32 && a.compressedSize == b.compressedSize && a.uncompressedSize == b.uncompressedSize &&
         a.internalAttributes == b.internalAttributes && a.externalAttributes == b.externalAttributes &&
         a.comment == b.comment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = Reader::open(viewSource({reinterpret_cast<const char*>(data), size}), kLimits);
  if (!reader) return 0;

  uint64_t budget = kReadBudget;
  static std::vector<char> buf(1 << 16);
  for (const Entry& e : reader->entries()) {
    (void)e.type();
    if (reader->find(e.name) == nullptr) std::abort();
    auto s = reader->open(e);
    if (!s) continue;
    uint64_t got = 0;
    for (;;) {
      auto n = s->read(buf.data(), buf.size());
      if (!n || *n == 0 || *n > budget) break;
      budget -= *n;
      got += *n;
      if (got > e.uncompressedSize) std::abort();  // the stream must stop at the declared size
    }
  }

  const int fd = outputFd();
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  std::vector<const Entry*> copied;
  {
    Writer w(fd);
    for (const Entry& e : reader->entries())
      if (w.copyRaw(*reader, e)) copied.push_back(&e);
    if (!w.close()) std::abort();  // a memfd does not fail
  }
  auto again = Reader::open(memorySource(fdBytes(fd)), kLimits);
  if (!again || again->entries().size() != copied.size()) std::abort();
  for (size_t i = 0; i < copied.size(); ++i)
    if (!sameFields(*copied[i], again->entries()[i])) std::abort();
  return 0;
}
