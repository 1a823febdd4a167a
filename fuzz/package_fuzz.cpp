// The archive's package check over in-memory packages. The first byte
// chooses: even, the rest is a whole ZIP; odd, the rest is the text of
// "manifest.json" in a package that also holds the tests' three documents.
// A package that passes lists only entries that exist with their digests,
// in path order, and its canonical manifest with the listed files alone
// passes again with the same manifest and digest.
// fuzz-packages: archive
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "archive/detail/manifest.h"
#include "base/sha256.h"
#include "fuzz_support.h"
#include "zip/zip.h"

using namespace molvex;
namespace ad = molvex::archive::detail;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The documents of the tests' packages (tests/archive/make_package.py).
const std::string kProtocol = repeat("%PDF-1.4 protocol\n", 50);
const std::string kScan = repeat("scan of page two\n", 30);
const std::string kSignature =
    "\x30\x82"
    "detached signature";

int memfd() {
  static const int fd = memfd_create("package-fuzz", MFD_CLOEXEC);
  if (fd < 0) fuzz::die("memfd_create failed");
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) fuzz::die("cannot reset the memfd");
  return fd;
}

std::string fdBytes(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// A package of the tests' documents (and their folder) with this manifest.
std::string packageWith(std::string_view manifest) {
  const int fd = memfd();
  {
    zip::Writer w(fd);
    bool ok =
        w.addEntry({.name = "scans/", .method = zip::kStored, .externalAttributes = (040755u << 16) | 0x10}, "") &&
        w.addEntry({.name = "protocol.pdf"}, kProtocol) && w.addEntry({.name = "scans/page2.pdf"}, kScan) &&
        w.addEntry({.name = "scans/page2.sig"}, kSignature) && w.addEntry({.name = "manifest.json"}, manifest);
    if (!w.close() || !ok) fuzz::die("cannot write a package to memory");
  }
  return fdBytes(fd);
}

// The listed files copied as they are (as a projection of the package
// does; folders are never read) with another manifest.
std::string replacedManifest(const zip::Reader& zip, const ad::Manifest& m, std::string_view manifest) {
  const int fd = memfd();
  {
    zip::Writer w(fd);
    for (const auto& d : m.Files) {
      const zip::Entry* e = zip.find(d.Path);
      if (auto r = w.copyRaw(zip, *e); !r)
        fuzz::die("a checked file cannot be copied", e->name + ": " + r.error().text());
    }
    if (auto r = w.addEntry({.name = std::string(ad::kManifestName)}, manifest); !r)
      fuzz::die("cannot add the manifest", r.error().text());
    if (auto r = w.close(); !r) fuzz::die("cannot finish a package in memory", r.error().text());
  }
  return fdBytes(fd);
}

Result<ad::Inspected> inspect(std::string bytes, std::optional<zip::Reader>& keep) {
  auto opened = zip::Reader::open(zip::memorySource(std::move(bytes)), {.maxEntries = ad::kMaxPackageEntries});
  if (!opened) return fail(opened.error());
  keep.emplace(std::move(*opened));
  return ad::inspectPackage(*keep);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz::text(data + 1, size - 1);
  std::string package = (data[0] & 1) ? packageWith(in) : std::string(in);

  std::optional<zip::Reader> zip;
  fuzz::HeapWatch heap(4 * 1024 * 1024 + 64 * package.size());
  auto checked = inspect(package, zip);
  heap.check("the package check held more than its limit");
  if (!checked) {
    if (checked.error().text().empty()) fuzz::die("refusal without a text");
    return 0;
  }
  const ad::Manifest& m = checked->manifest;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    if (i > 0 && !(m.Files[i - 1].Path < m.Files[i].Path)) fuzz::die("files not in path order", m.Files[i].Path);
    if (!ad::validPackagePath(m.Files[i].Path)) fuzz::die("an invalid path passed", m.Files[i].Path);
    const zip::Entry* e = zip->find(m.Files[i].Path);
    if (e == nullptr) fuzz::die("a listed file is not in the package", m.Files[i].Path);
    if (!ad::verifyZIPFile(*zip, *e, m.Files[i].SHA256)) fuzz::die("a listed file has another digest", e->name);
  }
  const std::string canonical = ad::canonicalManifest(m);
  auto digest = ad::manifestDigest(m);
  if (!digest || *digest != checked->digest || *digest != sha256Hex(canonical))
    fuzz::die("the digest is not that of the canonical manifest", canonical);

  std::optional<zip::Reader> again;
  auto reread = inspect(replacedManifest(*zip, m, canonical), again);
  if (!reread) fuzz::die("the canonical manifest does not pass", reread.error().text() + "\n" + canonical);
  if (!(reread->manifest == m) || reread->digest != checked->digest)
    fuzz::die("the canonical manifest reads back different", canonical);
  return 0;
}
