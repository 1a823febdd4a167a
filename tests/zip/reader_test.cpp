// The reader against archives of real producers (Python's zipfile, Info-ZIP
// zip) and against damaged ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ostream>
#include <thread>

#include "support/tempdir.h"
#include "zip/tools.h"
#include "zip/zip.h"

namespace molvex::zip {
namespace {

using test::Drain;
using test::fileBytes;
using test::fixture;
using test::putFile;
using test::ToolRun;

// Two lower-case digits per byte, as Python's bytes.hex() writes them, so "A" becomes "41". An
// empty field becomes "-", the same as h() in pythonListing, so that it still shows as a column.
// The bytes are taken as unsigned char because a negative char would index outside the digits.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out.empty() ? "-" : out;
}

// One line per entry with every directory field and then the content (hex),
// as Python's zipfile sees them.
std::vector<std::string> pythonListing(const std::string& path) {
  // zipfile decodes names, as UTF-8 with flag 0x800 and as cp437 without it, so raw() encodes them
  // back to the stored bytes. Date and time are packed into their DOS form again: 13:45:30 gives
  // 13 * 2048 + 45 * 32 + 15 = 28079, with seconds counted in twos, and 2024-02-03 gives 44 * 512
  // + 2 * 32 + 3 = 22595.
  ToolRun r = test::python(R"(
import sys, zipfile
def raw(zi):
    return zi.orig_filename.encode("utf-8" if zi.flag_bits & 0x800 else "cp437")
def h(b):
    return b.hex() or "-"
with zipfile.ZipFile(sys.argv[1]) as z:
    for zi in z.infolist():
        y, mo, d, hh, mm, ss = zi.date_time
        print(h(raw(zi)), zi.create_system, zi.create_version, zi.extract_version, zi.flag_bits,
              zi.compress_type, (hh << 11) | (mm << 5) | (ss // 2), ((y - 1980) << 9) | (mo << 5) | d,
              zi.CRC, zi.compress_size, zi.file_size, zi.header_offset, zi.internal_attr,
              zi.external_attr, h(zi.extra), h(zi.comment), h(z.read(zi)))
)",
                           {path});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> lines;
  // Relies on a line end after each line, the last one included, which print writes.
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    lines.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Must keep the column order and number formats of the print call in pythonListing, since the
// lines are compared as text. The low byte of versionMadeBy stands against create_version and
// host() against create_system. Contents are looked up by the entry's index and not by its name,
// so two entries of one name keep their own bytes.
std::vector<std::string> ourListing(const Reader& r) {
  const auto contents = test::readAllEntries(r);
  std::vector<std::string> lines;
  for (const Entry& e : r.entries()) {
    lines.push_back(hex(e.name) + " " + std::to_string(e.host()) + " " + std::to_string(e.versionMadeBy & 0xff) + " " +
                    std::to_string(e.versionNeeded) + " " + std::to_string(e.flags) + " " + std::to_string(e.method) +
                    " " + std::to_string(e.dosTime) + " " + std::to_string(e.dosDate) + " " + std::to_string(e.crc32) +
                    " " + std::to_string(e.compressedSize) + " " + std::to_string(e.uncompressedSize) + " " +
                    std::to_string(e.localHeaderOffset) + " " + std::to_string(e.internalAttributes) + " " +
                    std::to_string(e.externalAttributes) + " " + hex(e.extra) + " " + hex(e.comment) + " " +
                    hex(contents.at(e.index).second));
  }
  return lines;
}

// For archives that must open. Without a Reader there is nothing to return, so a failure is
// reported first, with the error's text, and then ends the whole test program.
Reader openOk(const std::string& path, const Limits& limits = {}) {
  auto r = Reader::openFile(path, limits);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) std::abort();
  return std::move(*r);
}

// gtest makes a new fixture object for each test, so each one, and each parameter of a suite,
// works in a folder of its own.
class ZipReader : public ::testing::Test {
 protected:
  molvex::test::TempDir dir_;
  std::string path(const std::string& name) { return dir_.file(name); }
};

// ---------------------------------------------------------------------------
// Real producers: every directory field and every content as Python sees them.

struct Producer {
  const char* name;
  const char* kind;  // make_fixture.py
};
// gtest finds this by its name and prints the case's name in messages instead of the bytes of the
// struct.
void PrintTo(const Producer& c, std::ostream* os) { *os << c.name; }

class ZipReaderProducers : public ZipReader, public ::testing::WithParamInterface<Producer> {};

// One archive is read twice, by the Reader and by zipfile, and the listings must agree line by
// line. The order of the entries is thereby checked as well as their fields.
TEST_P(ZipReaderProducers, FieldsAndContentsMatchPython) {
  const std::string zip = fixture(dir_.path(), GetParam().kind);
  Reader r = openOk(zip);
  EXPECT_EQ(ourListing(r), pythonListing(zip));
}

INSTANTIATE_TEST_SUITE_P(Python, ZipReaderProducers,
                         ::testing::Values(Producer{"Stored", "stored"}, Producer{"Deflated", "deflated"},
                                           Producer{"StreamedDescriptors", "streamed"},
                                           Producer{"ForcedZip64", "zip64"}, Producer{"Types", "types"},
                                           Producer{"Duplicates", "duplicates"},
                                           Producer{"FieldsAndRawNames", "fields"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Info-ZIP cases run the tool directly; each writes "@".
struct InfoZipCase {
  const char* name;
  // The arguments of zip with placeholders that the test fills in: "@" becomes the path of the
  // archive, and "@-" becomes "-" and marks that the archive comes out on standard output.
  std::vector<std::string> argv;
  // What zip gets on standard input; used where the entry's content is "-".
  std::string input;
  uint16_t flagsAll;  // flags every entry must carry
};
void PrintTo(const InfoZipCase& c, std::ostream* os) { *os << c.name; }

class ZipReaderInfoZip : public ZipReader, public ::testing::WithParamInterface<InfoZipCase> {};

TEST_P(ZipReaderInfoZip, FieldsAndContentsMatchPython) {
  const InfoZipCase& c = GetParam();
  const std::string zip = path("out.zip");
  molvex::test::writeTestFile(path("a.txt"), "hello\n");
  // The values repeat after 1000 numbers (0, 919, 838 and so on), so the text is long but has much
  // to compress.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::to_string(i * 7919 % 1000) + ",";
  molvex::test::writeTestFile(path("big.csv"), big);
  ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);
  molvex::test::writeTestFile(path("folder/inner.txt"), "inner");
  ASSERT_EQ(::symlink("a.txt", path("link").c_str()), 0);

  // The parameter is const and shared, so the placeholders are replaced in a copy.
  std::vector<std::string> argv = c.argv;
  bool toStdout = false;
  for (auto& a : argv) {
    if (a == "@")
      a = zip;
    else if (a == "@-")
      a = "-", toStdout = true;
    else if (a.rfind("%", 0) == 0)
      a = path(a.substr(1));
  }
  // zip stores paths as given; run it inside the temp folder.
  std::vector<std::string> full{"env", "-C", dir_.path()};
  full.insert(full.end(), argv.begin(), argv.end());
  // The file names in argv are relative and are found only because env -C changes the folder
  // first; the archive's own path is absolute or comes from standard output.
  ToolRun r = test::run(full, c.input);
  ASSERT_TRUE(r.ok()) << r.out << r.err;
  if (toStdout) putFile(zip, r.out);

  Reader reader = openOk(zip);
  // Without this check an archive read as empty would pass the loop over the flags unnoticed.
  ASSERT_FALSE(reader.entries().empty());
  // A flagsAll of 0 asks for nothing, as both sides are then 0. Other flags may be set too; only
  // the asked ones are compared.
  for (const Entry& e : reader.entries()) EXPECT_EQ(e.flags & c.flagsAll, c.flagsAll) << e.name;
  EXPECT_EQ(ourListing(reader), pythonListing(zip));
}

// The data descriptor flag is expected where zip writes to a pipe and cannot go back to fill in
// sizes and CRC, and where -fd asks for descriptors. The -y in the first case stores the link
// itself instead of the file it leads to.
INSTANTIATE_TEST_SUITE_P(
    InfoZip, ZipReaderInfoZip,
    ::testing::Values(
        InfoZipCase{"TreeWithSymlink", {"zip", "-q", "-r", "-y", "@", "a.txt", "big.csv", "folder", "link"}, "", 0},
        InfoZipCase{"Stored", {"zip", "-q", "-0", "@", "a.txt", "big.csv"}, "", 0},
        InfoZipCase{"StreamedFromStdin", {"zip", "-q", "@-", "-"}, "x\n", kFlagDataDescriptor},
        InfoZipCase{"StreamedFilesToStdout", {"zip", "-q", "@-", "a.txt", "big.csv"}, "", kFlagDataDescriptor},
        InfoZipCase{"ForcedDescriptors", {"zip", "-q", "-fd", "@", "a.txt", "big.csv"}, "", kFlagDataDescriptor},
        InfoZipCase{"ForcedZip64", {"zip", "-q", "-fz", "@", "a.txt", "big.csv"}, "", 0},
        InfoZipCase{"MsDosFolders", {"zip", "-q", "-k", "-r", "@", "folder"}, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Entry types and names.

TEST_F(ZipReader, EntryTypesFollowTheHostAttributes) {
  // Compared in directory order. "unixdir-noslash" and "dosdir" must come out as folders though
  // their names do not end in a slash, so the name alone cannot decide the type.
  Reader r = openOk(fixture(dir_.path(), "types"));
  const std::vector<std::pair<std::string, EntryType>> want{
      {"file.txt", EntryType::Regular}, {"unixdir/", EntryType::Folder}, {"unixdir-noslash", EntryType::Folder},
      {"dosdir", EntryType::Folder},    {"ntfsdir", EntryType::Folder},  {"dosfile", EntryType::Regular},
      {"link", EntryType::Symlink},     {"fifo", EntryType::Special},    {"nomode", EntryType::Regular},
      {"macfile", EntryType::Regular},  {"amiga", EntryType::Regular}};
  // Has to be an ASSERT: the loop below indexes both lists with the same i.
  ASSERT_EQ(r.entries().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.entries()[i].name, want[i].first);
    EXPECT_EQ(r.entries()[i].type(), want[i].second) << want[i].first;
  }
}

TEST_F(ZipReader, InfoZipFoldersAndSymlinks) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  molvex::test::writeTestFile(path("d/f"), "f");
  ASSERT_EQ(::symlink("d/f", path("l").c_str()), 0);
  // zip -r lists a folder before what is in it, which gives the order d/, d/f, l. With -y the
  // content of l is the link's target, and that is what readAll returns at the end.
  ToolRun z = test::run({"env", "-C", dir_.path(), "zip", "-q", "-r", "-y", "t.zip", "d", "l"});
  ASSERT_TRUE(z.ok()) << z.err;
  Reader r = openOk(path("t.zip"));
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(r.entries()[0].name, "d/");
  EXPECT_EQ(r.entries()[0].type(), EntryType::Folder);
  EXPECT_EQ(r.entries()[1].type(), EntryType::Regular);
  EXPECT_EQ(r.entries()[2].name, "l");
  EXPECT_EQ(r.entries()[2].type(), EntryType::Symlink);
  auto link = r.open("l");
  ASSERT_TRUE(link);
  EXPECT_EQ(*link->readAll(100), "d/f");
}

// Names must come out as the bytes in the archive, whatever their encoding: one entry is marked as
// UTF-8 by its flag, and one holds bytes that are not valid UTF-8 and carries no flag. find()
// compares the same raw bytes, with no change of case.
TEST_F(ZipReader, NamesStayRawBytes) {
  Reader r = openOk(fixture(dir_.path(), "fields"));
  ASSERT_EQ(r.entries().size(), 3u);
  const Entry& withExtra = r.entries()[0];
  EXPECT_EQ(withExtra.comment, "entry comment");
  EXPECT_NE(withExtra.extra.find("\xfe\xca\x04\x00"
                                 "abcd"),
            std::string::npos);
  const Entry& utf8 = r.entries()[1];
  EXPECT_EQ(utf8.name, "протокол.txt");
  EXPECT_TRUE(utf8.flags & kFlagUtf8);
  const Entry& legacy = r.entries()[2];
  EXPECT_EQ(legacy.name, std::string("\x8e\x80\xe9\xff !\".txt"));
  EXPECT_FALSE(legacy.flags & kFlagUtf8);
  EXPECT_NE(r.find(std::string("\x8e\x80\xe9\xff !\".txt")), nullptr);
  EXPECT_EQ(r.find("протокол.TXT"), nullptr);  // exact bytes only
}

TEST_F(ZipReader, DuplicateNamesAreListedAndTheFirstIsFound) {
  Reader r = openOk(fixture(dir_.path(), "duplicates"));
  ASSERT_EQ(r.entries().size(), 2u);
  // Comparing addresses shows that find() points into entries() itself, and at the earlier of the
  // two.
  EXPECT_EQ(r.find("same.txt"), &r.entries()[0]);
  auto first = r.open("same.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->readAll(100), "first");
  // The second of two equal names can be reached only through its Entry, since opening by name
  // gives the first.
  auto second = r.open(r.entries()[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->readAll(100), "second");
}

TEST_F(ZipReader, OpenByNameMissing) {
  Reader r = openOk(fixture(dir_.path(), "stored"));
  auto e = r.open("nope");
  ASSERT_FALSE(e);
  // The error is checked at both levels: the exact one that the zip code names, and the general
  // kind that a caller can act on without knowing about archives.
  EXPECT_TRUE(e.error().is(ErrEntryNotFound));
  EXPECT_EQ(e.error().kind(), ErrorKind::NotFound);
}

TEST_F(ZipReader, EntryOfAnotherArchiveIsRefused) {
  Reader a = openOk(fixture(dir_.path(), "stored"));
  Reader b = openOk(fixture(dir_.path(), "deflated"));
  Entry foreign = b.entries()[1];
  // Moves the offset by one so that the entry cannot match by chance one of a's own, should the
  // two archives be laid out alike. Both ways of opening have to notice this.
  foreign.localHeaderOffset += 1;
  EXPECT_FALSE(a.open(foreign));
  EXPECT_FALSE(a.openRaw(foreign));
}

// ---------------------------------------------------------------------------
// Limits, checked from the end records before the directory is read.

std::string endRecord(uint16_t count, uint32_t dirSize, uint32_t dirOffset) {
  // The classic end record, 22 bytes: signature, disk numbers at 4 and 6, the entry count twice at
  // 8 (this disk) and 10 (all disks), the directory's size at 12 and its offset at 16, and the
  // comment's length at 20. What is not patched stays zero, meaning one disk and no comment.
  std::string s("PK\x05\x06", 4);
  s.append(4, '\0');
  s.resize(22, '\0');
  test::patch16(s, 8, count);
  test::patch16(s, 10, count);
  test::patch32(s, 12, dirSize);
  test::patch32(s, 16, dirOffset);
  return s;
}

// The three end structures of a ZIP64 archive with nothing before them: the ZIP64 record (56
// bytes), its locator (20) and the classic end record (22), 98 bytes in all. The arguments are
// written as they come, so a test can declare a directory that does not exist.
std::string zip64End(uint64_t count, uint64_t dirSize, uint64_t dirOffset) {
  std::string s;
  // Appends the low n bytes of v, lowest first, as ZIP stores its numbers: put(45, 2) adds 2d 00.
  // n is at most 8, as a larger shift would leave the 64 bits.
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(0x06064b50, 4);
  // The record's size without its first 12 bytes, the signature and this field: 56 - 12 = 44.
  put(44, 8);
  // High byte 3 is the host (Unix), low byte 45 is version 4.5, the first with ZIP64.
  put(0x032d, 2);
  put(45, 2);
  put(0, 4);
  put(0, 4);
  put(count, 8);
  put(count, 8);
  put(dirSize, 8);
  put(dirOffset, 8);
  put(0x07064b50, 4);
  put(0, 4);
  put(0, 8);  // the record is at offset 0
  put(1, 4);
  // All bits set in the classic fields says that the real values are in the ZIP64 record.
  return s + endRecord(0xffff, 0xffffffff, 0xffffffff);
}

TEST_F(ZipReader, EntryCountLimit) {
  const std::string many = fixture(dir_.path(), "many", {"11"});
  // The limit is inclusive: 11 entries pass with maxEntries 11 and fail with 10.
  EXPECT_EQ(openOk(many, {.maxEntries = 11}).entries().size(), 11u);
  auto r = Reader::openFile(many, {.maxEntries = 10});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTooManyEntries));
  EXPECT_EQ(r.error().text(), "в ZIP слишком много записей");
}

TEST_F(ZipReader, HugeDeclaredCountsFailBeforeAnyAllocation) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The sources are 22 and 98 bytes long and hold no directory at all, so the refusal has to come
  // from the declared count. The counts are picked to hurt careless arithmetic too: 2^62 times 4
  // already wraps to 0 in 64 bits. A central record takes at least 46 bytes, so even 65535 entries
  // would need about 3 MB.
  const std::vector<Case> cases{
      {"classic 65535 entries, tiny directory", endRecord(0xffff, 0, 0)},
      {"ZIP64 2^62 entries", zip64End(uint64_t{1} << 62, 0, 0)},
      {"ZIP64 2^64-1 entries", zip64End(~uint64_t{0}, ~uint64_t{0}, 0)},
  };
  for (const Case& c : cases) {
    auto r = Reader::open(memorySource(c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrTooManyEntries)) << c.name << ": " << r.error().text();
  }
}

TEST_F(ZipReader, DirectorySizeLimit) {
  const std::string many = fixture(dir_.path(), "many", {"20"});
  // Twenty central records take at least 20 * 46 = 920 bytes, well over the 100 allowed.
  auto r = Reader::openFile(many, {.maxDirectoryBytes = 100});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDirectoryTooLarge));
  EXPECT_EQ(r.error().text(), "слишком большой каталог ZIP");
  // A declared directory far beyond the file is refused without reading it.
  auto lying = Reader::open(memorySource(zip64End(1, uint64_t{1} << 40, 0)));
  ASSERT_FALSE(lying);
  EXPECT_TRUE(lying.error().is(ErrDirectoryTooLarge));
}

// ---------------------------------------------------------------------------
// Damaged archives.

struct Damage {
  const char* name;
  const char* kind;  // fixture
  // Edits the archive's bytes in memory; the fixture on disk stays as it was made.
  std::function<void(std::string&)> change;
  // OpenFails dereferences this, so each case of that suite has to set it.
  const Error* atOpen;  // expected from Reader::open, or null
};
void PrintTo(const Damage& c, std::ostream* os) { *os << c.name; }

class ZipReaderDamage : public ZipReader, public ::testing::WithParamInterface<Damage> {};

// The last match, as the end record closes the archive; centralOffset takes the first, the start
// of the directory. Both go by the signature alone, so they hold only for fixtures whose data does
// not contain the same four bytes. The patches add field offsets: in the end record 4 is the disk
// number and 16 the directory's offset; in a central record 24 is the uncompressed size and 42 the
// local header's offset.
size_t endOffset(const std::string& z) { return z.rfind(std::string("PK\x05\x06", 4)); }
size_t centralOffset(const std::string& z) { return z.find(std::string("PK\x01\x02", 4)); }

// Losing the end record, even its last byte, makes the input no ZIP at all (ErrNotZip). When the
// end record is found but does not fit the rest, the archive is damaged (ErrCorrupt). Erasing 200
// bytes of data shows the second: the end record is intact, but the directory no longer lies where
// it says.
TEST_P(ZipReaderDamage, OpenFails) {
  const Damage& d = GetParam();
  std::string bytes = fileBytes(fixture(dir_.path(), d.kind));
  d.change(bytes);
  auto r = Reader::open(memorySource(bytes));
  ASSERT_FALSE(r) << d.name;
  EXPECT_TRUE(r.error().is(*d.atOpen)) << d.name << ": " << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, ZipReaderDamage,
    ::testing::Values(Damage{"Empty", "stored", [](std::string& z) { z.clear(); }, &ErrNotZip},
                      Damage{"NotAZip", "stored", [](std::string& z) { z = "hello, this is no archive at all"; },
                             &ErrNotZip},
                      Damage{"TruncatedByOneByte", "deflated", [](std::string& z) { z.pop_back(); }, &ErrNotZip},
                      Damage{"TruncatedInTheDirectory", "deflated",
                             [](std::string& z) { z.resize(centralOffset(z) + 30); }, &ErrNotZip},
                      Damage{"TruncatedInTheData", "stored", [](std::string& z) { z.erase(100, 200); }, &ErrCorrupt},
                      Damage{"DirectoryBeyondTheFile", "stored",
                             [](std::string& z) { test::patch32(z, endOffset(z) + 16, 0x7fffffff); }, &ErrCorrupt},
                      Damage{"FewerEntriesThanRecords", "stored",
                             [](std::string& z) {
                               // Both counts change together, so they agree with each other and
                               // only disagree with the three records that are there.
                               test::patch16(z, endOffset(z) + 8, 2);
                               test::patch16(z, endOffset(z) + 10, 2);
                             },
                             &ErrCorrupt},
                      Damage{"MoreEntriesThanRecords", "stored",
                             [](std::string& z) {
                               // One more than the three records present, again in both fields.
                               test::patch16(z, endOffset(z) + 8, 4);
                               test::patch16(z, endOffset(z) + 10, 4);
                             },
                             &ErrCorrupt},
                      Damage{"BrokenDirectorySignature", "stored",
                             [](std::string& z) { z[centralOffset(z) + 1] = 'X'; }, &ErrCorrupt},
                      Damage{"LocalOffsetBeyondTheData", "stored",
                             [](std::string& z) { test::patch32(z, centralOffset(z) + 42, 0x00ffffff); }, &ErrCorrupt},
                      Damage{"SecondVolume", "stored", [](std::string& z) { test::patch16(z, endOffset(z) + 4, 1); },
                             &ErrUnsupported},
                      Damage{"Zip64FieldMissing", "stored",
                             [](std::string& z) { test::patch32(z, centralOffset(z) + 24, 0xffffffff); }, &ErrCorrupt}),
    [](const auto& info) { return std::string(info.param.name); });

// Changes that the directory accepts but opening or reading an entry must catch.
struct StreamDamage {
  const char* name;
  const char* kind;
  // Position in entries(), which is also the i for central() and local().
  size_t entry;
  // Must leave the directory readable: the test asserts that the archive itself still opens.
  std::function<void(std::string&)> change;
  const Error* atOpen;  // expected from Reader::open(entry), or null
  const Error* atRead;  // expected from reading, or null for success
  size_t delivered;     // bytes handed out before the read error
};
void PrintTo(const StreamDamage& c, std::ostream* os) { *os << c.name; }

class ZipReaderStreams : public ZipReader, public ::testing::WithParamInterface<StreamDamage> {};

// Central record of entry i (records are found by their signature).
size_t central(const std::string& z, size_t i) {
  // Each step starts 4 bytes on, past the signature just found; otherwise the search would return
  // the same record again.
  size_t at = centralOffset(z);
  while (i--) at = z.find(std::string("PK\x01\x02", 4), at + 4);
  return at;
}
size_t local(const std::string& z, size_t i) {
  // Entry 0 starts at offset 0, as the fixtures have nothing before the first local header. A
  // local header has 30 fixed bytes and then the name, so local + 30 is the name's first byte. For
  // "dir/b.bin", 9 bytes long, the data begins at local + 39 when there is no extra field. Flags
  // are at 6, the method at 8 and the CRC at 14; in a central record they are at 8, 10 and 16,
  // with the sizes at 20 and 24.
  size_t at = 0;
  while (i--) at = z.find(std::string("PK\x03\x04", 4), at + 4);
  return at;
}

// Follows one entry through three stages: the archive opens, then the entry, then its content is
// read to the end or to an error. A case names the stage that must fail, and the test returns once
// that stage is checked. With neither error set, as in "Intact", reading has to end without one.
TEST_P(ZipReaderStreams, BoundedAndChecked) {
  const StreamDamage& d = GetParam();
  std::string bytes = fileBytes(fixture(dir_.path(), d.kind));
  d.change(bytes);
  auto r = Reader::open(memorySource(bytes));
  ASSERT_TRUE(r) << r.error().text();
  auto s = r->open(r->entries().at(d.entry));
  if (d.atOpen) {
    ASSERT_FALSE(s) << d.name;
    EXPECT_TRUE(s.error().is(*d.atOpen)) << s.error().text();
    return;
  }
  ASSERT_TRUE(s) << s.error().text();
  Drain got = test::drain(*s);
  if (!d.atRead) {
    EXPECT_FALSE(got.error) << got.error->text();
    return;
  }
  ASSERT_TRUE(got.error) << d.name;
  EXPECT_TRUE(got.error->is(*d.atRead)) << d.name << ": " << got.error->text();
  // Shows when the error comes. A wrong CRC is known only at the end, after all 10240 bytes are
  // out. With a declared size of 100 exactly 100 bytes are delivered before ErrEntryTooLong, so a
  // reader's buffer of the declared size is not exceeded.
  EXPECT_EQ(got.data.size(), d.delivered) << d.name;
  // Errors are sticky.
  char c;
  // A caller that missed the first error must not take a later read for a normal end of the data.
  auto again = s->read(&c, 1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(*d.atRead));
}

// Entry 1 of "stored"/"deflated" is dir/b.bin, 10,240 bytes.
INSTANTIATE_TEST_SUITE_P(
    Streams, ZipReaderStreams,
    ::testing::Values(
        StreamDamage{"Intact", "deflated", 1, [](std::string&) {}, nullptr, nullptr, 0},
        StreamDamage{"StoredCrcWrongInDirectory", "stored", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 16, 0x12345678); }, nullptr,
                     &ErrChecksum, 10240},
        StreamDamage{"StoredDataChanged", "stored", 1,
                     [](std::string& z) { z[local(z, 1) + 30 + 9 + 5000] ^= 1; }, nullptr, &ErrChecksum,
                     10240},
        StreamDamage{"DeflatedCrcWrong", "deflated", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 16, 0x12345678); }, nullptr,
                     &ErrChecksum, 10240},
        StreamDamage{"DeflatedLongerThanDeclared", "deflated", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 24, 100); }, nullptr,
                     &ErrEntryTooLong, 100},
        StreamDamage{"DeflatedLongerThanDeclaredZero", "deflated", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 24, 0); }, nullptr,
                     &ErrEntryTooLong, 0},
        StreamDamage{"DeflatedShorterThanDeclared", "deflated", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 24, 20000); }, nullptr,
                     &ErrEntryTooShort, 10240},
        StreamDamage{"DescriptorSizesFromTheDirectory", "streamed", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 24, 10239); }, nullptr,
                     &ErrEntryTooLong, 10239},
        StreamDamage{"StoredSizesDisagree", "stored", 1,
                     [](std::string& z) { test::patch32(z, central(z, 1) + 24, 10000); }, &ErrCorrupt,
                     nullptr, 0},
        StreamDamage{"LocalSignatureBroken", "stored", 1, [](std::string& z) { z[local(z, 1) + 2] = 'X'; },
                     &ErrCorrupt, nullptr, 0},
        StreamDamage{"LocalNameDiffers", "stored", 1, [](std::string& z) { z[local(z, 1) + 30] = 'D'; },
                     &ErrCorrupt, nullptr, 0},
        StreamDamage{"LocalMethodDiffers", "deflated", 1,
                     [](std::string& z) { test::patch16(z, local(z, 1) + 8, 0); }, &ErrCorrupt, nullptr, 0},
        StreamDamage{"DataBeyondTheArchive", "stored", 1,
                     [](std::string& z) {
                       // Both sizes get the same value, as a stored entry with two different sizes
                       // is refused for that alone (see StoredSizesDisagree). What is left to
                       // object to is the range: 16777215 bytes reach past the end of the archive.
                       test::patch32(z, central(z, 1) + 20, 0x00ffffff);
                       test::patch32(z, central(z, 1) + 24, 0x00ffffff);
                     },
                     &ErrCorrupt, nullptr, 0},
        StreamDamage{"Bzip2", "bzip2", 0, [](std::string&) {}, &ErrUnsupported, nullptr, 0},
        StreamDamage{"Lzma", "lzma", 0, [](std::string&) {}, &ErrUnsupported, nullptr, 0},
        StreamDamage{"EncryptedFlag", "stored", 0,
                     [](std::string& z) {
                       // Bit 0 marks an encrypted entry. It is set in the central and the local
                       // header alike, so the refusal is for the encryption and not for headers
                       // that differ.
                       test::patch16(z, central(z, 0) + 8, 1);
                       test::patch16(z, local(z, 0) + 6, 1);
                     },
                     &ErrUnsupported, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZipReader, DeflateGarbageIsCorrupt) {
  std::string z = fileBytes(fixture(dir_.path(), "deflated"));
  // Past the 30 fixed bytes of the local header and the 9 of the name "dir/b.bin".
  const size_t data = local(z, 1) + 30 + 9;
  // The lowest three bits of the first byte, all set, announce a last block of the reserved type
  // 3, which no deflate decoder accepts.
  for (size_t i = 0; i < 40; ++i) z[data + i] = static_cast<char>(0xff);
  auto r = Reader::open(memorySource(z));
  ASSERT_TRUE(r);
  auto s = r->open(r->entries()[1]);
  ASSERT_TRUE(s);
  Drain got = test::drain(*s);
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->is(ErrCorrupt) || got.error->is(ErrChecksum)) << got.error->text();
}

TEST_F(ZipReader, WrongCrcIsAlsoRefusedByTheRealTools) {
  std::string z = fileBytes(fixture(dir_.path(), "deflated"));
  // The CRC is changed to the same wrong value in the central record (offset 16) and in the local
  // header (offset 14), so the tools see consistent headers and can object only to the content.
  test::patch32(z, central(z, 1) + 16, 0x12345678);
  test::patch32(z, local(z, 1) + 14, 0x12345678);
  putFile(path("bad.zip"), z);
  EXPECT_FALSE(test::run({"unzip", "-tq", path("bad.zip")}).ok());
  ToolRun py = test::python("import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())", {path("bad.zip")});
  // testzip() returns the name of the first bad entry, and None when there is none.
  EXPECT_EQ(py.out, "dir/b.bin\n");
  Reader r = openOk(path("bad.zip"));
  auto s = r.open("dir/b.bin");
  ASSERT_TRUE(s);
  // The limit, 1 MiB, is far above the entry's 10240 bytes, so the error cannot come from it.
  auto all = s->readAll(1 << 20);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().is(ErrChecksum));
  EXPECT_EQ(all.error().text(), "контрольная сумма CRC-32 записи ZIP не совпадает");
}

TEST_F(ZipReader, EncryptedByInfoZipIsRefused) {
  molvex::test::writeTestFile(path("secret.txt"), "secret");
  // -P gives the password on the command line, so zip does not ask for one.
  ToolRun z = test::run({"env", "-C", dir_.path(), "zip", "-q", "-P", "pass", "e.zip", "secret.txt"});
  ASSERT_TRUE(z.ok()) << z.err;
  Reader r = openOk(path("e.zip"));
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_TRUE(r.entries()[0].encrypted());
  auto s = r.open(r.entries()[0]);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrUnsupported));
  EXPECT_EQ(s.error().text(), "зашифрованные записи ZIP не поддерживаются");
  EXPECT_TRUE(r.openRaw(r.entries()[0]));  // raw bytes may still be copied
}

TEST_F(ZipReader, ReadAllLimit) {
  Reader r = openOk(fixture(dir_.path(), "deflated"));
  auto s = r.open("dir/b.bin");
  ASSERT_TRUE(s);
  // Less than the entry's 10240 bytes: readAll fails instead of returning a shortened content.
  auto all = s->readAll(10000);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().is(ErrEntryTooLarge));
  // Opened anew, as the first stream has already been used. A limit equal to the size is enough.
  auto exact = r.open("dir/b.bin");
  EXPECT_EQ(exact->readAll(10240)->size(), 10240u);
}

// ---------------------------------------------------------------------------
// Sources.

TEST_F(ZipReader, SourcesByPathDescriptorAndMemory) {
  const std::string zip = fixture(dir_.path(), "deflated");
  // The contents read by path are the measure for the other sources. The size check keeps the
  // comparisons from passing on empty results.
  const auto want = test::readAllEntries(openOk(zip));
  ASSERT_EQ(want.size(), 3u);

  // The test closes this descriptor itself, and only after the entries have been read through it.
  int fd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto byFd = Reader::openFd(fd);
  ASSERT_TRUE(byFd);
  EXPECT_EQ(test::readAllEntries(*byFd), want);
  ::close(fd);

  auto inMemory = Reader::open(memorySource(fileBytes(zip)));
  ASSERT_TRUE(inMemory);
  EXPECT_EQ(test::readAllEntries(*inMemory), want);

  auto missing = Reader::openFile(path("missing.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // The cause from the system is kept beside the general kind.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // A folder exists and can be opened read-only, but it must be reported as no ZIP and not as a
  // failed read.
  auto folder = Reader::openFile(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().is(ErrNotZip));

  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto fifo = Reader::openFile(path("fifo"));  // must not block waiting for a writer
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().is(ErrNotZip));
}

TEST_F(ZipReader, StreamsOutliveTheReader) {
  // Declared outside the block, so the stream is still there when the Reader is destroyed at its
  // end. From then on reading and entry() must work from what the stream itself keeps alive.
  std::optional<EntryReader> s;
  {
    Reader r = openOk(fixture(dir_.path(), "deflated"));
    auto e = r.open("dir/b.bin");
    ASSERT_TRUE(e);
    s.emplace(std::move(*e));
  }
  auto all = s->readAll(1 << 20);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10240u);
  EXPECT_EQ(s->entry().name, "dir/b.bin");
}

TEST_F(ZipReader, EntriesReadFromSeveralThreadsAtOnce) {
  Reader r = openOk(fixture(dir_.path(), "deflated"));
  // Read before the threads start, so that they have a result from one thread to compare with.
  const auto want = test::readAllEntries(r);
  std::vector<std::thread> threads;
  std::vector<bool> same(8, false);
  for (size_t t = 0; t < same.size(); ++t)
    threads.emplace_back([&, t] {
      bool ok = true;
      // Each thread reads the whole archive 20 times through the one shared Reader, so reads of
      // different threads overlap. After the first mismatch the && stops further reading.
      for (int round = 0; round < 20; ++round) ok = ok && test::readAllEntries(r) == want;
      same[t] = ok;
    });
  // All threads have to end before the results are looked at, and before r and want, which they
  // use by reference, go away.
  for (auto& t : threads) t.join();
  for (bool ok : same) EXPECT_TRUE(ok);
}

TEST_F(ZipReader, EmptyArchive) {
  ToolRun py = test::python("import sys,zipfile; zipfile.ZipFile(sys.argv[1], 'w').close()", {path("e.zip")});
  ASSERT_TRUE(py.ok());
  Reader r = openOk(path("e.zip"));
  EXPECT_TRUE(r.entries().empty());
  // An archive without entries is just the classic end record, which is 22 bytes long.
  EXPECT_EQ(r.sourceSize(), 22u);
}

TEST_F(ZipReader, RawBytesAreTheCompressedData) {
  Reader r = openOk(fixture(dir_.path(), "deflated"));
  const Entry& e = r.entries()[1];
  auto raw = r.openRaw(e);
  ASSERT_TRUE(raw);
  std::string compressed;
  // Much smaller than the data, so the raw stream has to be put together from many reads.
  char buf[100];
  for (;;) {
    auto n = raw->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read of 0 bytes is the end of the data, not an error.
    if (*n == 0) break;
    compressed.append(buf, *n);
  }
  ASSERT_EQ(compressed.size(), e.compressedSize);
  std::string out(e.uncompressedSize, '\0');
  z_stream z{};
  // Negative window bits tell zlib to expect bare deflate data, as ZIP stores it, without the zlib
  // header and checksum.
  ASSERT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The output buffer has exactly the declared size, and Z_FINISH asks for everything in one call.
  // Z_STREAM_END therefore proves that the raw bytes are a complete deflate stream that fits that
  // size.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  // zlib does not check a CRC for bare deflate data, so the test compares the content with the
  // directory's value itself.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())), e.crc32);
  EXPECT_EQ(raw->localHeader().name, e.name);
}

}  // namespace
}  // namespace molvex::zip
