/*
 * Checks a scanner that finds stored entries in a ZIP while its bytes arrive in pieces, without
 * waiting for the central directory. ZIPs are built in memory, fed at several piece sizes, and the
 * reported places, sizes and checksums are compared with the known contents and then with the ZIP
 * reader's offsets.
 */
#include "backup/detail/stored_scan.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "stored_zip.h"
#include "zip/zip.h"

namespace molvex::backup {
namespace {

using stored_zip::StoredFile;
using stored_zip::storedZIP;

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// What the scan sees of the ZIP fed in pieces of the given size.
std::vector<SeenEntry> scan(const std::string& zip, size_t piece) {
  // piece must not be zero, or the loop would never advance; substr shortens the last piece by
  // itself.
  detail::StoredScan s;
  for (size_t at = 0; at < zip.size(); at += piece) s.add(std::string_view(zip).substr(at, piece));
  return s.entries();
}

TEST(StoredScan, FollowsTheStoredEntriesAndStopsAtWhatItCannotFollow) {
  // Larger than the 4096-byte piece, so its content has to be hashed across many add calls.
  const std::string big(70'000, 'b');
  struct Case {
    const char* name;
    std::vector<StoredFile> files;
    std::vector<std::string> seen;  // the contents it must report, in order
  };
  // A deflated entry can be skipped because its header gives the size. Flag 0x0008 means the sizes
  // come after the content, so the next header cannot be located and "beta" goes unreported.
  const std::vector<Case> cases = {
      {"stored entries", {{"a", "alpha"}, {"empty", ""}, {"dir/big", big}}, {"alpha", "", big}},
      {"ZIP64 sizes", {{"a", "alpha", true}, {"b", "beta"}}, {"alpha", "beta"}},
      {"a deflated entry is stepped over",
       {{"a", "alpha"}, {"z", "\x03\x00", false, 8}, {"b", "beta"}},
       {"alpha", "beta"}},
      {"a data descriptor ends it", {{"a", "alpha"}, {"d", "delta", false, 0, 0x0008}, {"b", "beta"}}, {"alpha"}},
      {"encryption ends it", {{"e", "xxxx", false, 0, 0x0001}, {"b", "beta"}}, {}},
      {"another method ends it", {{"a", "alpha"}, {"m", "mmmm", false, 12}, {"b", "beta"}}, {"alpha"}},
  };
  for (const auto& c : cases) {
    const std::string zip = storedZIP(c.files);
    // Every split of the headers and the content gives the same.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, zip.size()}) {
      auto seen = scan(zip, piece);
      ASSERT_EQ(seen.size(), c.seen.size()) << c.name << " in pieces of " << piece;
      for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].size, c.seen[i].size()) << c.name;
        // The scan reports only where the content lies, so it is cut out of the ZIP here.
        EXPECT_EQ(zip.substr(seen[i].dataOffset, seen[i].size), c.seen[i]) << c.name;
        EXPECT_EQ(seen[i].crc32, crcOf(c.seen[i])) << c.name;
        EXPECT_EQ(seen[i].sha256, sha256Hex(c.seen[i])) << c.name;
      }
    }
  }
  // The places agree with the ZIP reader's.
  const std::string zip = storedZIP(cases[0].files);
  auto reader = zip::Reader::open(zip::viewSource(zip)).value();
  auto seen = scan(zip, 1000);
  ASSERT_EQ(seen.size(), reader.entries().size());
  // Entry "a" has its header at 0 and its data at 31 (30 fixed bytes and a one-byte name); after
  // the 5 bytes of "alpha" the next header is at 36.
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headerOffset, reader.entries()[i].localHeaderOffset);
    EXPECT_EQ(seen[i].dataOffset, reader.localHeader(reader.entries()[i]).value().dataOffset);
  }
  // Bytes that are no ZIP at all give nothing.
  EXPECT_TRUE(scan(std::string(100, 'x'), 10).empty());
}

}  // namespace
}  // namespace molvex::backup
