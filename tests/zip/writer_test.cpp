// The writer: what it makes must satisfy Info-ZIP and Python, every byte
// passes the tap, and raw copies keep every header field of their source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <random>
#include <thread>

#include "base/sha256.h"
#include "support/tempdir.h"
#include "zip/tools.h"
#include "zip/zip.h"

namespace molvex::zip {
namespace {

using test::fileBytes;
using test::fixture;
using test::ToolRun;

// Writes archives with Writer into a temporary folder, then judges them from outside: Info-ZIP and
// Python must accept them, Reader must return the same entries, and the tap must have seen the
// same bytes as the file. A test usually opens a descriptor, builds the archive in an inner scope
// that ends after close(), closes the descriptor itself and only then opens the result. The error
// tests separate failures that stick to a Writer from those that spoil one call. The raw-copy
// tests take archives made by other tools and compare source and copy field by field.
std::string pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "строка " + std::to_string(i * 7919 % 100000) + "\n";
  s.resize(n);
  return s;
}

// GoogleTest builds a new fixture object for each test, so each has its own folder and file names
// may repeat between tests.
class ZipWriter : public ::testing::Test {
 protected:
  molvex::test::TempDir dir_;
  std::string path(const std::string& name) { return dir_.file(name); }

  // O_EXCL makes a name used twice in one test fail instead of overwriting the first archive. The
  // check is EXPECT because ASSERT needs a void function; on failure the caller gets -1. The
  // caller also closes the descriptor, after the Writer is done with it.
  int create(const std::string& name) {
    int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  }

  // Aborts when the archive does not open, since there is no Reader to return and dereferencing
  // the failed result would be undefined.
  Reader reopen(const std::string& name) {
    auto r = Reader::openFile(path(name), {.maxEntries = 1'000'000});
    EXPECT_TRUE(r) << r.error().text();
    if (!r) std::abort();
    return std::move(*r);
  }
};

// ---------------------------------------------------------------------------
// New entries.

TEST_F(ZipWriter, NewEntriesPassInfoZipAndPython) {
  // Order matters: the flag check further down expects the only non-ASCII name at index 5. Both
  // methods also appear with empty content.
  const std::vector<test::Item> items{
      {"a.txt", "hello\n", kStored},
      {"text/big.txt", text(300'000), kDeflated},
      {"random.bin", pseudoRandom(200'000, 1), kDeflated},
      {"empty-stored", "", kStored},
      {"empty-deflated", "", kDeflated},
      {"протокол.pdf", pseudoRandom(5000, 2), kStored},
  };
  test::writeZip(path("out.zip"), items);
  test::expectUnzipAccepts(path("out.zip"));
  test::expectPythonAccepts(path("out.zip"));

  // Python sees the same names (raw bytes), methods and contents.
  ToolRun py = test::python(R"(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    if z.comment:
        sys.exit("comment")
    for zi in z.infolist():
        raw = zi.orig_filename.encode("utf-8" if zi.flag_bits & 0x800 else "cp437")
        print(raw.hex(), zi.compress_type, zi.date_time, hashlib.sha256(z.read(zi)).hexdigest())
)",
                            {path("out.zip")});
  ASSERT_TRUE(py.ok()) << py.err;
  std::string want;
  for (const auto& it : items) {
    std::string h;
    // Builds the same lowercase hex as Python's raw.hex(), so "a" (0x61) becomes "61". The
    // unsigned char is needed because Cyrillic bytes are above 0x7F and could otherwise index the
    // digit string with a negative number.
    for (unsigned char c : it.name) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    // A DOS date of 0 has year offset, month and day all zero, which Python prints as 1980, 0, 0;
    // the zero time supplies the other three zeros.
    want += h + " " + std::to_string(it.method) + " (1980, 0, 0, 0, 0, 0) " + sha256Hex(it.content) + "\n";
  }
  EXPECT_EQ(py.out, want);

  Reader r = reopen("out.zip");
  ASSERT_EQ(r.entries().size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Entry& e = r.entries()[i];
    EXPECT_EQ(e.name, items[i].name);
    EXPECT_EQ(e.method, items[i].method);
    EXPECT_EQ(e.dosTime, 0);
    EXPECT_EQ(e.dosDate, 0);
    EXPECT_TRUE(e.hasDataDescriptor());
    EXPECT_EQ(e.host(), kHostUnix);
    EXPECT_EQ(e.type(), EntryType::Regular);
    // The high 16 bits hold the Unix mode: 0100644 is a regular file with rw-r--r--, giving
    // 0x81A40000.
    EXPECT_EQ(e.externalAttributes, 0100644u << 16);
    EXPECT_TRUE(e.comment.empty());
    EXPECT_TRUE(e.extra.empty());
    EXPECT_EQ((e.flags & kFlagUtf8) != 0, i == 5) << e.name;
    auto s = r.open(e);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->readAll(SIZE_MAX), items[i].content);
  }
  const std::string bytes = fileBytes(path("out.zip"));
  // The last field of the end record is the two-byte comment length, so without a comment the file
  // must end in two zero bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string(2, '\0'));  // no archive comment
}

TEST_F(ZipWriter, StreamingApiInManyChunks) {
  int fd = create("s.zip");
  const std::string data = text(5 << 20);
  {
    Writer w(fd);
    ASSERT_TRUE(w.beginEntry({.name = "stream.txt", .level = 1}));
    // 12345 does not divide 5 MiB: 424 full chunks cover 5,234,280 bytes and substr() shortens the
    // 425th to the remaining 8,600. Chunk borders therefore fall at uneven places in the text.
    for (size_t at = 0; at < data.size(); at += 12345) ASSERT_TRUE(w.write(std::string_view(data).substr(at, 12345)));
    ASSERT_TRUE(w.endEntry());
    ASSERT_TRUE(w.beginEntry({.name = "stored.bin", .method = kStored}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(std::string(3 << 20, static_cast<char>('a' + i))));
    ASSERT_TRUE(w.endEntry());
    ASSERT_TRUE(w.close());
  }
  ::close(fd);
  test::expectUnzipAccepts(path("s.zip"));
  test::expectPythonAccepts(path("s.zip"));
  Reader r = reopen("s.zip");
  EXPECT_EQ(*r.open("stream.txt")->readAll(SIZE_MAX), data);
  EXPECT_EQ(r.entries()[1].uncompressedSize, 9u << 20);
}

TEST_F(ZipWriter, TapSeesEveryByteOnce) {
  int fd = create("t.zip");
  std::string seen;
  uint64_t counted = 0;
  Sha256 sha;
  {
    // Keeps the tapped bytes in three forms: the text shows order and repetition, the count is
    // compared with bytesWritten(), and the running hash must equal a hash of the finished file.
    Writer w(fd, [&](std::string_view chunk) {
      seen.append(chunk);
      counted += chunk.size();
      sha.update(chunk);
    });
    ASSERT_TRUE(w.addEntry({.name = "small"}, "x"));
    ASSERT_TRUE(w.addEntry({.name = "large", .method = kStored}, pseudoRandom(3 << 20, 3)));
    ASSERT_TRUE(w.close());
    // Read after close(), so the total includes the central directory and end record as well as
    // the entries.
    EXPECT_EQ(w.bytesWritten(), counted);
    EXPECT_EQ(w.entryCount(), 2u);
  }
  ::close(fd);
  const std::string bytes = fileBytes(path("t.zip"));
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(counted, bytes.size());
  EXPECT_EQ(sha.finishHex(), sha256Hex(bytes));
}

TEST_F(ZipWriter, WritesIntoAPipeWithoutSeeking) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string received;
  // The pipe must be drained while the Writer runs. It holds far less than the 2 MiB written
  // below, so without this thread the write would block forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });
  {
    Writer w(p[1]);
    // EXPECT rather than ASSERT in this scope: an early return would destroy a thread that is
    // still joinable, which terminates the whole process.
    EXPECT_TRUE(w.addEntry({.name = "one.txt"}, text(100'000)));
    EXPECT_TRUE(w.addEntry({.name = "two.bin", .method = kStored}, pseudoRandom(2 << 20, 4)));
    EXPECT_TRUE(w.close());
  }
  ::close(p[1]);
  // Works only because the write end was closed just before: that makes read() return 0 and ends
  // the loop. The join also makes it correct to use the received bytes here without a lock.
  reader.join();
  ::close(p[0]);
  test::putFile(path("piped.zip"), received);
  test::expectUnzipAccepts(path("piped.zip"));
  test::expectPythonAccepts(path("piped.zip"));
}

TEST_F(ZipWriter, NothingStaysBufferedAfterClose) {
  int fd = create("b.zip");
  Writer w(fd);
  ASSERT_TRUE(w.addEntry({.name = "a"}, "tiny"));
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);  // small writes are gathered
  ASSERT_TRUE(w.close());
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The size on disk can match only if close() has flushed the held-back entry along with the
  // directory.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), w.bytesWritten());
  ::close(fd);
  test::expectUnzipAccepts(path("b.zip"));
}

TEST_F(ZipWriter, CloseEndsAnEntryLeftOpen) {
  int fd = create("open.zip");
  {
    Writer w(fd);
    ASSERT_TRUE(w.addEntry({.name = "done"}, "complete"));
    ASSERT_TRUE(w.beginEntry({.name = "cut"}));
    ASSERT_TRUE(w.write("part"));
    // No endEntry() came before this, so close() has to finish "cut" itself before it writes the
    // directory.
    EXPECT_TRUE(w.close());
  }
  ::close(fd);
  test::expectUnzipAccepts(path("open.zip"));
  Reader r = reopen("open.zip");
  ASSERT_EQ(r.entries().size(), 2u);
  EXPECT_EQ(*r.open("cut")->readAll(100), "part");
}

// ---------------------------------------------------------------------------
// Errors.

struct WriteFailure {
  const char* name;
  const char* device;
  // Open flags without O_CLOEXEC, which the test adds. Together with the device they decide which
  // errno a write gives: /dev/full reports ENOSPC, and a read-only descriptor gives EBADF whatever
  // it refers to.
  int flags;
  int err;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class ZipWriterFailures : public ZipWriter, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(ZipWriterFailures, StickyAndReportedByClose) {
  const WriteFailure& f = GetParam();
  int fd = ::open(f.device, f.flags | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> tapped;
  Writer w(fd, [&](std::string_view c) { tapped.emplace_back(c); });
  // 2 MiB is too much to be held back, so the write reaches the descriptor and the error appears
  // in this call. A small entry would succeed here and fail only in close().
  auto first = w.addEntry({.name = "big", .method = kStored}, std::string(2 << 20, 'x'));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().sysErrno(), f.err);
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.error().text().rfind("запись ZIP: ", 0), 0u) << first.error().text();
  auto later = w.addEntry({.name = "more"}, "y");
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().is(first.error()));
  auto closed = w.close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(first.error()));
  // The tap and the counter cover only bytes the descriptor accepted, so a first write that fails
  // leaves both empty.
  EXPECT_TRUE(tapped.empty());
  EXPECT_EQ(w.bytesWritten(), 0u);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Failures, ZipWriterFailures,
                         ::testing::Values(WriteFailure{"DiskFull", "/dev/full", O_WRONLY, ENOSPC},
                                           WriteFailure{"ReadOnlyDescriptor", "/dev/null", O_RDONLY, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipWriter, ErrorOnlyAtCloseWhenEverythingWasBuffered) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Writer w(fd);
  // Succeeds on a full device because the few bytes only wait in memory; the error surfaces when
  // close() flushes them. Callers must therefore check close() even after every addEntry()
  // succeeded.
  ASSERT_TRUE(w.addEntry({.name = "a"}, "small"));
  auto r = w.close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), ENOSPC);
  EXPECT_EQ(r.error().text(), "запись ZIP: на диске нет свободного места");
  ::close(fd);
}

TEST_F(ZipWriter, MisuseFailsTheCallAndLeavesTheArchiveIntact) {
  int fd = create("m.zip");
  {
    Writer w(fd);
    auto noEntry = w.write("x");
    ASSERT_FALSE(noEntry);
    EXPECT_TRUE(noEntry.error().is(ErrWriterState));
    EXPECT_FALSE(w.endEntry());
    auto method = w.beginEntry({.name = "m", .method = 12});
    ASSERT_FALSE(method);
    EXPECT_TRUE(method.error().is(ErrUnsupported));
    // ZIP stores the name length in 16 bits, so 65,535 is the limit and 70,000 cannot be
    // represented.
    auto longName = w.beginEntry({.name = std::string(70000, 'n')});
    ASSERT_FALSE(longName);
    EXPECT_TRUE(longName.error().is(ErrFieldTooLong));
    // Success here shows that the refused calls above did not stick, unlike an error from the
    // descriptor.
    ASSERT_TRUE(w.beginEntry({.name = "ok"}));
    auto twice = w.beginEntry({.name = "again"});
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(ErrWriterState));
    Reader src = *Reader::openFile(fixture(dir_.path(), "stored"));
    // Refused while "ok" is open, as the copied entry would land in the middle of its data.
    EXPECT_FALSE(w.copyRaw(src, src.entries()[0]));
    ASSERT_TRUE(w.write("fine"));
    ASSERT_TRUE(w.endEntry());
    ASSERT_TRUE(w.close());
    auto after = w.addEntry({.name = "late"}, "z");
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(ErrWriterState));
  }
  ::close(fd);
  test::expectUnzipAccepts(path("m.zip"));
  Reader r = reopen("m.zip");
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(*r.open("ok")->readAll(10), "fine");
}

TEST_F(ZipWriter, DestroyedWithoutCloseIsFatalInTestBuilds) {
  int fd = create("d.zip");
  // The block runs in a child process, so the parent never creates this Writer and still has its
  // own descriptor to close. The pattern is matched against what the child prints to stderr.
  EXPECT_DEATH(
      {
        Writer w(fd);
        (void)w.addEntry({.name = "a"}, "data");
      },
      "без close");
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Raw copies: byte-identical data and header fields, checked by zipinfo -v.

// A source with every entry of a producer: Python fixtures and Info-ZIP runs.
struct RawSource {
  const char* name;
  const char* kind;                  // make_fixture.py kind, or empty
  std::vector<std::string> infoZip;  // zip arguments run in the temp folder, writing "src.zip"
  // Standard input for zip, used only when kind is empty.
  std::string input;
};
void PrintTo(const RawSource& c, std::ostream* os) { *os << c.name; }

class ZipWriterRawCopy : public ZipWriter, public ::testing::WithParamInterface<RawSource> {
 protected:
  std::string source() {
    const RawSource& s = GetParam();
    // Tests the first character, so an empty kind falls through to the Info-ZIP branch.
    if (*s.kind) return fixture(dir_.path(), s.kind);
    molvex::test::writeTestFile(path("a.txt"), "hello\n");
    molvex::test::writeTestFile(path("big.csv"), text(200'000));
    EXPECT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
    molvex::test::writeTestFile(path("folder/inner.txt"), "inner");
    EXPECT_EQ(::symlink("a.txt", path("link").c_str()), 0);
    // env -C changes folder for the child alone: names are stored relative to the temporary folder
    // and the test process keeps its own working directory.
    std::vector<std::string> argv{"env", "-C", dir_.path(), "zip", "-q"};
    argv.insert(argv.end(), s.infoZip.begin(), s.infoZip.end());
    ToolRun r = test::run(argv, s.input);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    // Arguments that do not name src.zip mean zip wrote the archive to standard output, as with
    // {"-", "-"}, so the captured bytes become the file. A new case must either name exactly
    // "src.zip" or write to standard output.
    if (std::find(s.infoZip.begin(), s.infoZip.end(), "src.zip") == s.infoZip.end())
      test::putFile(path("src.zip"), r.out);
    return path("src.zip");
  }
};

// Collects the entry's data as stored, without decompressing it. A read error fails the test but
// still returns the bytes gathered so far.
std::string rawBytes(const Reader& r, const Entry& e) {
  auto raw = r.openRaw(e);
  EXPECT_TRUE(raw) << raw.error().text();
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = raw->read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_P(ZipWriterRawCopy, EveryFieldKept) {
  const std::string src = source();
  Reader in = *Reader::openFile(src);
  // An empty source would let the loops below pass without comparing anything.
  ASSERT_FALSE(in.entries().empty());

  int fd = create("copy.zip");
  Sha256 sha;
  {
    Writer w(fd, [&](std::string_view c) { sha.update(c); });
    for (const Entry& e : in.entries()) ASSERT_TRUE(w.copyRaw(in, e)) << e.name;
    // Mixes a new entry in after the copies, which is why the copy has one section more than the
    // source.
    ASSERT_TRUE(w.addEntry({.name = "manifest.json"}, "{\"files\":[]}\n"));
    ASSERT_TRUE(w.close());
  }
  ::close(fd);
  const std::string out = path("copy.zip");
  EXPECT_EQ(sha.finishHex(), sha256Hex(fileBytes(out)));
  test::expectUnzipAccepts(out);
  test::expectPythonAccepts(out);

  // zipinfo -v shows every header field; only offsets may differ.
  auto before = test::zipinfoEntries(src);
  auto after = test::zipinfoEntries(out);
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << in.entries()[i].name;

  Reader copy = *Reader::openFile(out);
  for (size_t i = 0; i < in.entries().size(); ++i) {
    const Entry& a = in.entries()[i];
    const Entry& b = copy.entries()[i];
    EXPECT_EQ(rawBytes(copy, b), rawBytes(in, a)) << a.name;
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.versionMadeBy, a.versionMadeBy);
    EXPECT_EQ(b.versionNeeded, a.versionNeeded);
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.method, a.method);
    EXPECT_EQ(b.dosTime, a.dosTime);
    EXPECT_EQ(b.dosDate, a.dosDate);
    EXPECT_EQ(b.crc32, a.crc32);
    EXPECT_EQ(b.compressedSize, a.compressedSize);
    EXPECT_EQ(b.uncompressedSize, a.uncompressedSize);
    EXPECT_EQ(b.internalAttributes, a.internalAttributes);
    EXPECT_EQ(b.externalAttributes, a.externalAttributes);
    EXPECT_EQ(b.extra, a.extra);
    EXPECT_EQ(b.comment, a.comment);
    // Local headers are compared separately because they may differ from the directory: with a
    // data descriptor, CRC and sizes there are usually zero. A copy rebuilt from directory values
    // would pass the checks above and fail here.
    auto la = in.localHeader(a);
    auto lb = copy.localHeader(b);
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(lb->versionNeeded, la->versionNeeded);
    EXPECT_EQ(lb->flags, la->flags);
    EXPECT_EQ(lb->dosTime, la->dosTime);
    EXPECT_EQ(lb->dosDate, la->dosDate);
    EXPECT_EQ(lb->crc32, la->crc32);
    EXPECT_EQ(lb->compressedSize, la->compressedSize);
    EXPECT_EQ(lb->uncompressedSize, la->uncompressedSize);
    EXPECT_EQ(lb->extra, la->extra);
  }
}

// Cases with a kind leave the zip arguments and input empty. In the others, -r descends into
// folders, -y stores the link itself rather than its target, -fd forces data descriptors and -k
// imitates MS-DOS names.
INSTANTIATE_TEST_SUITE_P(
    Sources, ZipWriterRawCopy,
    ::testing::Values(RawSource{"PythonDeflated", "deflated", {}, ""}, RawSource{"PythonStored", "stored", {}, ""},
                      RawSource{"PythonStreamed", "streamed", {}, ""}, RawSource{"PythonForcedZip64", "zip64", {}, ""},
                      RawSource{"PythonFieldsAndComments", "fields", {}, ""}, RawSource{"PythonTypes", "types", {}, ""},
                      RawSource{"Duplicates", "duplicates", {}, ""}, RawSource{"Methods", "bzip2", {}, ""},
                      RawSource{"InfoZipTree", "", {"-r", "-y", "src.zip", "a.txt", "big.csv", "folder", "link"}, ""},
                      RawSource{"InfoZipDescriptors", "", {"-fd", "src.zip", "a.txt", "big.csv"}, ""},
                      RawSource{"InfoZipStreamed", "", {"-", "-"}, "streamed from stdin\n"},
                      RawSource{"InfoZipMsDos", "", {"-k", "-r", "src.zip", "folder", "a.txt"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A source that, once armed, fails reads inside one range, to break a copy
// halfway.
class FailingSource : public Source {
 public:
  FailingSource(std::shared_ptr<const Source> inner, uint64_t from, uint64_t to)
      : inner_(std::move(inner)), from_(from), to_(to) {}
  uint64_t size() const override { return inner_->size(); }
  Result<size_t> readAt(uint64_t offset, void* buf, size_t n) const override {
    // The range is half-open, [from, to). With from 100 and to 101, reading 100 bytes at offset 0
    // passes, reading 101 fails, and a read starting at 101 passes. An overlapping read fails
    // whole; it is not shortened.
    if (armed && offset < to_ && offset + n > from_) return fail(Error::fromErrno("чтение ZIP", EIO));
    return inner_->readAt(offset, buf, n);
  }
  // Starts off so that a Reader can parse the directory first; a test switches it on just before
  // copying.
  std::atomic<bool> armed = false;

 private:
  std::shared_ptr<const Source> inner_;
  uint64_t from_, to_;
};

TEST_F(ZipWriter, FailedRawCopyLeavesTheEntryOut) {
  const std::string src = fixture(dir_.path(), "stored");
  Reader plain = *Reader::openFile(src);
  auto lh = *plain.localHeader(plain.entries()[1]);
  // Lies 100 bytes into the second entry's data, so its header reads normally and the copy breaks
  // on the data. The entry must hold more than 100 bytes for this to work.
  const uint64_t from = lh.dataOffset + 100;
  auto failing = std::make_shared<FailingSource>(*fileSource(src), from, from + 1);
  auto opened = Reader::open(failing);
  ASSERT_TRUE(opened) << opened.error().text();
  Reader in = std::move(*opened);
  failing->armed = true;
  int fd = create("partial.zip");
  {
    Writer w(fd);
    ASSERT_TRUE(w.copyRaw(in, in.entries()[0]));
    auto broken = w.copyRaw(in, in.entries()[1]);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().sysErrno(), EIO);
    // The failure came from the source, not the output descriptor, so the Writer stays usable and
    // the next copy must succeed.
    ASSERT_TRUE(w.copyRaw(in, in.entries()[2]));
    ASSERT_TRUE(w.close());
  }
  ::close(fd);
  test::expectUnzipAccepts(path("partial.zip"));
  Reader r = reopen("partial.zip");
  ASSERT_EQ(r.entries().size(), 2u);
  EXPECT_EQ(r.entries()[0].name, "a.txt");
  EXPECT_EQ(r.entries()[1].name, "empty");
}

// A copied comment can make the directory end in what readers take for a
// Zip64 locator; the written archive must still read back as written.
TEST_F(ZipWriter, DirectoryEndingLikeALocatorStillReadsBack) {
  const std::string src = path("comment.zip");
  // The comment is 4 + 4 + 8 + 4 = 20 bytes long, exactly the size of a Zip64 locator, and begins
  // with the locator's signature.
  ToolRun made = test::python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    tricky = zipfile.ZipInfo("tricky.txt")
    tricky.comment = b"PK\x06\x07" + b"\x05\x00\x00\x00" + b"\x00" * 8 + b"\x09\x00\x00\x00"
    z.writestr(tricky, b"tricky")
    z.writestr("plain.txt", b"plain")
)",
                              {src});
  ASSERT_TRUE(made.ok()) << made.err;
  Reader in = *Reader::openFile(src);
  ASSERT_EQ(in.entries().size(), 2u);
  int fd = create("copied.zip");
  {
    Writer w(fd);
    // Copies in reverse order. In the source the tricky entry comes first and another directory
    // record follows its comment; only as the last entry does the comment touch the end record,
    // where a locator would stand.
    ASSERT_TRUE(w.copyRaw(in, in.entries()[1]));
    ASSERT_TRUE(w.copyRaw(in, in.entries()[0]));  // its comment ends the directory
    ASSERT_TRUE(w.close());
  }
  ::close(fd);
  Reader r = reopen("copied.zip");
  ASSERT_EQ(r.entries().size(), 2u);
  EXPECT_EQ(r.entries()[0].name, "plain.txt");
  EXPECT_EQ(r.entries()[1].name, "tricky.txt");
  EXPECT_EQ(r.entries()[1].comment, in.entries()[0].comment);
  test::expectUnzipAccepts(path("copied.zip"));
  test::expectPythonAccepts(path("copied.zip"));
}

// Kept entries copied raw in source order, a new deflated manifest last,
// hashed on the way: the shape of a projected package.
TEST_F(ZipWriter, ProjectionShape) {
  const std::string src = fixture(dir_.path(), "deflated");
  Reader in = *Reader::openFile(src);
  int fd = create("projected.zip");
  Sha256 sha;
  uint64_t size = 0;
  {
    Writer w(fd, [&](std::string_view c) {
      sha.update(c);
      size += c.size();
    });
    Result<void> err = {};
    // The short-circuit skips "empty" without touching err. The first failed copy stops the loop
    // and leaves its error for the assertion after it.
    for (const Entry& e : in.entries())
      if (e.name != "empty" && !(err = w.copyRaw(in, e))) break;
    ASSERT_TRUE(err);
    ASSERT_TRUE(w.addEntry({.name = "manifest.json"}, "{\"number\":\"<1>&\"}\n"));
    ASSERT_TRUE(w.close());
  }
  ::close(fd);
  const std::string out = fileBytes(path("projected.zip"));
  EXPECT_EQ(size, out.size());
  EXPECT_EQ(sha.finishHex(), sha256Hex(out));
  test::expectUnzipAccepts(path("projected.zip"));
  test::expectPythonAccepts(path("projected.zip"));
  Reader r = reopen("projected.zip");
  // Two kept entries plus the manifest, which puts the manifest at index 2.
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(r.entries()[2].name, "manifest.json");
  EXPECT_EQ(r.entries()[2].method, kDeflated);
  EXPECT_EQ(r.entries()[2].dosDate, 0);
  EXPECT_EQ(*r.open("manifest.json")->readAll(100), "{\"number\":\"<1>&\"}\n");
}

}  // namespace
}  // namespace molvex::zip
