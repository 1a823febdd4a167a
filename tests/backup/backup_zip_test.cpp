/*
 * Checks the limits under which a backup ZIP is opened, and the comparison of a local file's
 * metadata with a listed item. The archives are built in memory as byte strings: a real writer
 * makes a plain one, and a second helper can splice ZIP64 records into it to state a count the
 * archive does not hold. Each string then goes through a temporary file to openBackupZIP, and the
 * result is compared with the expected error, or with none. The metadata cases need no file, since
 * they pass made-up values straight to the comparison.
 */
#include "backup/backup_zip.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace molvex::backup {
namespace {

// The put helpers append the low byte first, as ZIP stores its numbers: 0x06064b50 becomes 50 4b
// 06 06.
void put16(std::string& s, uint16_t v) {
  for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A ZIP of n small entries with names of the given length, as bytes.
std::string zipOf(size_t n, size_t nameLength = 8) {
  FILE* f = std::tmpfile();
  {
    // The writer has its own scope so that it is closed and destroyed before the file is read back
    // and closed.
    zip::Writer w(fileno(f));
    for (size_t i = 0; i < n; ++i) {
      std::string name = std::to_string(i);
      // The max keeps resize from cutting a number longer than nameLength. With length 8, entry 12
      // is named "12nnnnnn".
      name.resize(std::max(nameLength, name.size()), 'n');
      EXPECT_TRUE(w.addEntry({.name = name, .method = zip::kStored}, "x").has_value());
    }
    EXPECT_TRUE(w.close().has_value());
  }
  std::string bytes(static_cast<size_t>(lseek(fileno(f), 0, SEEK_END)), '\0');
  // pread takes its own offset, so the position lseek left at the end does not matter.
  EXPECT_EQ(pread(fileno(f), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::fclose(f);
  return bytes;
}

// The same archive with a ZIP64 end record and locator before its end
// record, counting `entries`.
std::string withZIP64Count(std::string bytes, uint64_t entries) {
  // An end record without a comment is exactly 22 bytes, so this holds only for archives that
  // carry no comment.
  std::string end = bytes.substr(bytes.size() - 22);
  bytes.resize(bytes.size() - 22);
  uint64_t at = bytes.size();
  // The casts to uint8_t prevent sign extension of a plain char, and the top byte is widened to
  // uint32_t so that its shift cannot reach the sign bit of an int.
  uint32_t dirSize = static_cast<uint8_t>(end[12]) | static_cast<uint8_t>(end[13]) << 8 |
                     static_cast<uint8_t>(end[14]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(end[15])) << 24;
  uint32_t dirOffset = static_cast<uint8_t>(end[16]) | static_cast<uint8_t>(end[17]) << 8 |
                       static_cast<uint8_t>(end[18]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(end[19])) << 24;
  put32(bytes, 0x06064b50);
  // The size leaves out the signature and this field itself: the record is 56 bytes, less 12.
  put64(bytes, 44);
  put16(bytes, 45);
  put16(bytes, 45);
  put32(bytes, 0);
  put32(bytes, 0);
  put64(bytes, entries);
  put64(bytes, entries);
  put64(bytes, dirSize);
  put64(bytes, dirOffset);
  put32(bytes, 0x07064b50);
  put32(bytes, 0);
  // The locator points back to where the ZIP64 record starts, which is where the old end record
  // stood.
  put64(bytes, at);
  put32(bytes, 1);
  // A count of 0xFFFF tells a reader to take the number from the ZIP64 record. The directory size
  // and offset keep their true values.
  end[8] = end[9] = end[10] = end[11] = static_cast<char>(0xFF);
  return bytes + end;
}

Result<zip::Reader> openBytes(const std::string& bytes) {
  FILE* f = std::tmpfile();
  EXPECT_EQ(write(fileno(f), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Trailing bytes past the given size are not part of the ZIP.
  EXPECT_EQ(write(fileno(f), "junk", 4), 4);
  // Only the archive's own length is given, so a search for the end record must start before the
  // junk.
  auto r = openBackupZIP(fileno(f), bytes.size());
  std::fclose(f);  // opening is all these checks need
  return r;
}

TEST(BackupZIP, TheEntryCountAndDirectoryAreBounded) {
  struct Case {
    const char* name;
    std::string bytes;
    const Error* error;  // nullptr: opens
  };
  // The limit of 500 entries is inclusive. The ZIP64 archives hold one entry, so the stated count
  // is what gets judged. 200 names of 48,000 bytes make a directory of over 9,600,000 bytes with a
  // permitted entry count, and 21 bytes is one short of an end record.
  const std::vector<Case> cases = {
      {"500 entries", zipOf(500), nullptr},
      {"501 entries", zipOf(501), &zip::ErrTooManyEntries},
      {"ZIP64 record counting 1", withZIP64Count(zipOf(1), 1), nullptr},
      {"ZIP64 record counting 501", withZIP64Count(zipOf(1), 501), &zip::ErrTooManyEntries},
      {"a directory of 9 MiB", zipOf(200, 48'000), &zip::ErrDirectoryTooLarge},
      {"21 bytes", std::string(21, '\0'), &zip::ErrNotZip},
      {"no end record", std::string(100, 'z'), &zip::ErrNotZip},
  };
  for (const auto& c : cases) {
    auto r = openBytes(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().is(*c.error)) << c.name << ": " << r.error().text();
    }
  }
}

TEST(BackupZIP, MetadataMatchesInWholeSeconds) {
  auto info = [](uint64_t size, int64_t ns) {
    fs::FileInfo i;
    i.type = fs::FileType::Regular;
    i.size = size;
    i.modifiedNs = ns;
    return std::optional<fs::FileInfo>(i);
  };
  struct Case {
    std::optional<fs::FileInfo> info;
    FileItem item;
    bool want;
  };
  // Nanoseconds round down to the second, also below zero: -1 ns belongs to second -1, where plain
  // integer division would give 0. A missing file never matches.
  const std::vector<Case> cases = {
      {std::nullopt, {"a", 0, 1}, false},
      {info(5, 1'700'000'000'000'000'000), {"a", 5, 1'700'000'000}, true},
      {info(5, 1'700'000'000'999'999'999), {"a", 5, 1'700'000'000}, true},
      {info(5, 1'700'000'001'000'000'000), {"a", 5, 1'700'000'000}, false},
      {info(4, 1'700'000'000'000'000'000), {"a", 5, 1'700'000'000}, false},
      {info(0, -1), {"a", 0, -1}, true},
      {info(0, -1), {"a", 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesFileMetadata(c.info, c.item), c.want) << c.item.size << " " << c.item.mtime;
  }
}

}  // namespace
}  // namespace molvex::backup
