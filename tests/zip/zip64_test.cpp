// ZIP64 in both directions: more than 65,535 entries, and entries, offsets
// and directories past 4 GiB. The large archives are sparse files (our
// writer's output reaches its file through a pipe that leaves zeros as
// holes); full data checks of them by the real tools take minutes and run
// only with MOLVEX_SLOW_TESTS=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/tempdir.h"
#include "zip/tools.h"
#include "zip/zip.h"

namespace molvex::zip {
namespace {

using test::fixture;
using test::ToolRun;

constexpr uint64_t kBig = (uint64_t{1} << 32) + 1;  // one byte past 4 GiB

bool slowTests() {
  const char* v = std::getenv("MOLVEX_SLOW_TESTS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

class Zip64 : public ::testing::Test {
 protected:
  molvex::test::TempDir dir_;
  std::string path(const std::string& name) { return dir_.file(name); }

  int create(const std::string& name) {
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }

  static Reader open(const std::string& p, uint64_t maxEntries = 10'001) {
    auto r = Reader::openFile(p, {.maxEntries = maxEntries});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) std::abort();
    return std::move(*r);
  }
};

// Reads an entry to the end in 1 MiB steps, checking size and CRC-32.
Result<uint64_t> readThrough(const Reader& r, const Entry& e) {
  auto s = MX_TRY(r.open(e));
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  for (;;) {
    size_t n = MX_TRY(s.read(buf.data(), buf.size()));
    if (n == 0) return total;
    total += n;
  }
}

std::string tailOf(const std::string& p, size_t n) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  ::fstat(fd, &st);
  std::string s(n, '\0');
  EXPECT_EQ(::pread(fd, s.data(), n, st.st_size - static_cast<off_t>(n)), static_cast<ssize_t>(n));
  ::close(fd);
  return s;
}

// ---------------------------------------------------------------------------
// More than 65,535 entries.

constexpr size_t kMany = 65'540;

TEST_F(Zip64, ManyEntriesWrittenByUs) {
  int fd = create("many.zip");
  {
    Writer w(fd);
    char name[16];
    for (size_t i = 0; i < kMany; ++i) {
      std::snprintf(name, sizeof name, "f%06zu", i);
      ASSERT_TRUE(w.addEntry({.name = name, .method = i % 2 ? kDeflated : kStored}, name));
    }
    ASSERT_TRUE(w.close());
  }
  ::close(fd);
  const std::string zip = path("many.zip");
  // The classic end record says 0xFFFF; the ZIP64 records carry the count.
  const std::string tail = tailOf(zip, 22 + 20);
  EXPECT_EQ(tail.substr(0, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(tail.substr(20 + 8, 4), std::string("\xff\xff\xff\xff", 4));

  test::expectUnzipAccepts(zip);
  ToolRun py = test::python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = z.namelist()
    assert z.testzip() is None
    assert all(z.read(n) == n.encode() for n in names[:10] + names[-10:])
    print(len(names), names[0], names[-1])
)",
                            {zip});
  ASSERT_TRUE(py.ok()) << py.err;
  EXPECT_EQ(py.out, "65540 f000000 f065539\n");

  Reader r = open(zip, kMany);
  ASSERT_EQ(r.entries().size(), kMany);
  EXPECT_EQ(r.entries().back().name, "f065539");
  EXPECT_EQ(*r.open("f065539")->readAll(100), "f065539");
  auto limited = Reader::openFile(zip, {.maxEntries = kMany - 1});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(ErrTooManyEntries));
}

TEST_F(Zip64, ManyEntriesWrittenByPython) {
  const std::string zip = fixture(dir_.path(), "many", {std::to_string(kMany)});
  Reader r = open(zip, kMany);
  ASSERT_EQ(r.entries().size(), kMany);
  EXPECT_EQ(r.entries()[65'536].name, "f065536");
  EXPECT_EQ(*r.open(r.entries()[65'536])->readAll(10), "");
  auto limited = Reader::openFile(zip, {.maxEntries = 10'001});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().is(ErrTooManyEntries));
}

// ---------------------------------------------------------------------------
// Past 4 GiB.

// A sparse ZIP64 archive (an entry of 4 GiB + 1 zero bytes left as a hole,
// then a small one at an offset past 4 GiB) read by us, copied raw, and the
// copy checked by the real tools.
TEST_F(Zip64, SparseArchiveReadAndCopiedRaw) {
  const std::string src = fixture(dir_.path(), "sparse64", {std::to_string(kBig)});
  const auto before = test::zipinfoEntries(src);
  {
    Reader r = open(src);
    ASSERT_EQ(r.entries().size(), 2u);
    const Entry& big = r.entries()[0];
    const Entry& small = r.entries()[1];
    EXPECT_EQ(big.uncompressedSize, kBig);
    EXPECT_EQ(big.compressedSize, kBig);
    EXPECT_TRUE(big.zip64Uncompressed && big.zip64Compressed);
    EXPECT_GT(small.localHeaderOffset, uint64_t{0xffffffff});
    EXPECT_EQ(*r.open(small)->readAll(100), "after the hole\n");
    if (slowTests()) {  // NewEntryPast4GiB reads 4 GiB through already
      auto n = readThrough(r, big);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, kBig);
    }

    test::SparseSink sink(path("copy.zip"));
    Writer w(sink.fd());
    ASSERT_TRUE(w.copyRaw(r, big));
    ASSERT_TRUE(w.copyRaw(r, small));
    ASSERT_TRUE(w.addEntry({.name = "manifest.json"}, "{}\n"));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(sink.finish(), w.bytesWritten());
  }
  const std::string copy = path("copy.zip");
  const auto after = test::zipinfoEntries(copy);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);  // the ZIP64 offset too: the layout is the same

  test::expectUnzipAccepts(copy, {"small.txt", "manifest.json"});
  ToolRun py = test::python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print([(i.filename, i.file_size, i.header_offset > 0xFFFFFFFF) for i in z.infolist()])
    print(z.read("small.txt"), z.read("manifest.json"))
)",
                            {copy});
  ASSERT_TRUE(py.ok()) << py.err;
  EXPECT_EQ(py.out,
            "[('big.bin', 4294967297, False), ('small.txt', 15, True), ('manifest.json', 3, True)]\n"
            "b'after the hole\\n' b'{}\\n'\n");
  if (slowTests()) {
    test::expectUnzipAccepts(copy);
    test::expectPythonAccepts(copy);
  }
}

// A new stored entry past 4 GiB streamed through the writer: 64-bit data
// descriptor, ZIP64 sizes and offsets, ZIP64 end records.
TEST_F(Zip64, NewEntryPast4GiB) {
  test::SparseSink sink(path("big.zip"));
  uint64_t tapped = 0;
  {
    Writer w(sink.fd(), [&](std::string_view c) { tapped += c.size(); });
    ASSERT_TRUE(w.beginEntry({.name = "zeros.bin", .method = kStored}));
    const std::string chunk(1 << 20, '\0');
    for (uint64_t left = kBig; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      ASSERT_TRUE(w.write(chunk.data(), n));
      left -= n;
    }
    ASSERT_TRUE(w.endEntry());
    ASSERT_TRUE(w.addEntry({.name = "after.txt"}, "after\n"));
    ASSERT_TRUE(w.close());
    EXPECT_EQ(w.bytesWritten(), tapped);
  }
  EXPECT_EQ(sink.finish(), tapped);
  const std::string zip = path("big.zip");
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), tapped);

  Reader r = open(zip);
  ASSERT_EQ(r.entries().size(), 2u);
  const Entry& big = r.entries()[0];
  EXPECT_EQ(big.uncompressedSize, kBig);
  EXPECT_EQ(big.compressedSize, kBig);
  EXPECT_EQ(big.versionNeeded, 45);
  EXPECT_GT(r.entries()[1].localHeaderOffset, uint64_t{0xffffffff});
  // The descriptor after the data carries 64-bit sizes.
  const uint64_t descriptor = r.localHeader(big)->dataOffset + kBig;
  int rfd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  unsigned char d[24];
  ASSERT_EQ(::pread(rfd, d, sizeof d, static_cast<off_t>(descriptor)), 24);
  ::close(rfd);
  EXPECT_EQ(std::memcmp(d, "PK\x07\x08", 4), 0);
  uint64_t csize = 0, usize = 0;
  for (int i = 7; i >= 0; --i) csize = (csize << 8) | d[8 + i], usize = (usize << 8) | d[16 + i];
  EXPECT_EQ(csize, kBig);
  EXPECT_EQ(usize, kBig);
  EXPECT_EQ(*r.open("after.txt")->readAll(100), "after\n");
  auto n = readThrough(r, big);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, kBig);

  auto info = test::zipinfoEntries(zip);
  ASSERT_EQ(info.size(), 2u);
  bool sizeShown = false;
  for (const auto& line : info[0]) sizeShown |= line.find("4294967297 bytes") != std::string::npos;
  EXPECT_TRUE(sizeShown);
  test::expectUnzipAccepts(zip, {"after.txt"});
  ToolRun py = test::python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print([(i.filename, i.file_size, i.compress_size, i.header_offset > 0xFFFFFFFF) for i in z.infolist()])
    print(z.read("after.txt"))
)",
                            {zip});
  ASSERT_TRUE(py.ok()) << py.err;
  EXPECT_EQ(py.out, "[('zeros.bin', 4294967297, 4294967297, False), ('after.txt', 6, 8, True)]\nb'after\\n'\n");
  if (slowTests()) {
    test::expectUnzipAccepts(zip);
    test::expectPythonAccepts(zip);
  }
}

// Info-ZIP's own ZIP64 output of a sparse 4 GiB file, stored and deflated.
TEST_F(Zip64, InfoZipPast4GiB) {
  if (!slowTests()) GTEST_SKIP() << "set MOLVEX_SLOW_TESTS=1 (Info-ZIP needs minutes for 4 GiB)";
  int fd = create("zeros");
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kBig)), 0);
  ::close(fd);
  for (const char* level : {"-0", "-1"}) {
    const std::string zip = path(std::string("z") + level + ".zip");
    ToolRun z = test::run({"env", "-C", dir_.path(), "zip", "-q", level, zip, "zeros"});
    ASSERT_TRUE(z.ok()) << z.err;
    Reader r = open(zip);
    ASSERT_EQ(r.entries().size(), 1u);
    EXPECT_EQ(r.entries()[0].uncompressedSize, kBig);
    auto n = readThrough(r, r.entries()[0]);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, kBig);
    ::unlink(zip.c_str());
  }
}

}  // namespace
}  // namespace molvex::zip
