// The streaming walk over local headers, fed in every split, against ZIPs
// laid out by hand and against one of Python's zipfile.
#include "zip/stored_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"
#include "zip/tools.h"
#include "zip/zip.h"

namespace molvex::zip {
namespace {

void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// One local header and its data, as a streaming server lays it out.
struct Local {
  // The test cases fill these fields by position as well as by name, so changing their order would
  // change or break those initializers.
  std::string name;
  std::string data;
  uint16_t method = kStored;
  uint16_t flags = 0;
  bool zip64 = false;         // both sizes 0xFFFFFFFF, the real ones in a ZIP64 extra
  bool zip64Missing = false;  // both sizes 0xFFFFFFFF and no ZIP64 extra
  int64_t sizeSkew = 0;       // the uncompressed size differs from the data's
  std::string otherExtra;     // an extra block of another kind, before any ZIP64 one
};

std::string local(const Local& l) {
  std::string out;
  const bool wide = l.zip64 || l.zip64Missing;
  // A skew of 1 on the four bytes of "skew" gives an uncompressed size of 5 beside a compressed
  // size of 4.
  const uint64_t size = l.data.size() + l.sizeSkew;
  std::string extra;
  // With "12345" this block takes 2 + 2 + 5 = 9 bytes, so a ZIP64 block behind it is reached only
  // by stepping over the stated length.
  if (!l.otherExtra.empty()) {
    put16(extra, 0x5455);
    put16(extra, static_cast<uint32_t>(l.otherExtra.size()));
    extra += l.otherExtra;
  }
  // The uncompressed size comes first here, the reverse of the 32-bit fields below. With
  // zip64Missing those fields still hold 0xFFFFFFFF, but this block is left out, so the header
  // carries no real size.
  if (l.zip64) {
    put16(extra, 0x0001);
    put16(extra, 16);
    put64(extra, size);
    put64(extra, l.data.size());
  }
  put32(out, 0x04034b50);
  put16(out, wide ? 45 : 20);
  put16(out, l.flags);
  put16(out, l.method);
  put32(out, 0);  // DOS time and date
  put32(out, 0);  // CRC-32: the walk never reads it
  put32(out, wide ? 0xFFFFFFFF : static_cast<uint32_t>(l.data.size()));
  put32(out, wide ? 0xFFFFFFFF : static_cast<uint32_t>(size));
  put16(out, static_cast<uint32_t>(l.name.size()));
  put16(out, static_cast<uint32_t>(extra.size()));
  return out + l.name + extra + l.data;
}

// The spans and contents the walk reports, and whether it stopped.
struct Walked {
  std::vector<StoredSpan> spans;
  std::vector<std::string> contents;
  bool stopped = false;
};

class Recorder final : public StoredWalk {
 public:
  Walked walked;

 private:
  // The three callbacks check their own order: an entry must end before the next begins, and
  // content may come only in between. A failed ASSERT returns from the callback alone, so the walk
  // itself goes on.
  void begin(const StoredSpan& entry) override {
    ASSERT_FALSE(open_);
    open_ = true;
    walked.spans.push_back(entry);
    walked.contents.emplace_back();
  }
  void content(std::string_view bytes) override {
    ASSERT_TRUE(open_);
    walked.contents.back() += bytes;
  }
  void end() override {
    ASSERT_TRUE(open_);
    open_ = false;
    ended_++;
  }
  bool open_ = false;
  size_t ended_ = 0;

 public:
  size_t ended() const { return ended_; }
};

// Only entries that ended count as seen.
Walked walk(std::string_view zip, size_t piece) {
  Recorder r;
  for (size_t at = 0; at < zip.size(); at += piece) r.add(zip.substr(at, piece));
  Walked w = r.walked;
  // begin() may have recorded a last entry whose content was cut off; shrinking to ended() drops
  // it with its partial content.
  w.spans.resize(r.ended());
  w.contents.resize(r.ended());
  w.stopped = r.stopped();
  return w;
}

// The signature differs from a local header's PK\x03\x04, so the walk must stop here. The space
// after \x02 matters: without it the "a" of "and" would join the hex escape.
const std::string kDirectory = "PK\x01\x02 and the rest of a central directory";

TEST(StoredWalk, FollowsStoredEntriesAndStopsAtWhatItCannotFollow) {
  // Longer than a 16-bit count can hold and than a 4096-byte piece, so the content has to arrive
  // over several add() calls.
  const std::string big(70'000, 'b');
  struct Case {
    const char* name;
    std::vector<Local> entries;
    // Some tails are a cut local entry. The whole of "b" is 30 + 1 + 4 = 35 bytes, so 20 bytes end
    // inside the fixed header and 33 leave two of the four content bytes.
    std::string tail;               // after the last local header
    std::vector<std::string> seen;  // the contents reported, in order
    // False means the input ran out while the walk could still have gone on.
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"stored entries", {{"a", "alpha"}, {"empty", ""}, {"dir/big", big}}, kDirectory, {"alpha", "", big}, true},
      {"ZIP64 sizes",
       {{.name = "a", .data = "alpha", .zip64 = true}, {"b", "beta"}},
       kDirectory,
       {"alpha", "beta"},
       true},
      {"ZIP64 sizes behind another extra block",
       {{.name = "a", .data = "alpha", .zip64 = true, .otherExtra = "12345"}},
       kDirectory,
       {"alpha"},
       true},
      {"a long name and another extra",
       {{std::string(300, 'n'), "x", kStored, 0, false, false, 0, "ext"}},
       "",
       {"x"},
       false},
      {"ZIP64 sizes without their extra end it",
       {{"a", "alpha"}, {.name = "w", .data = "wide", .zip64Missing = true}, {"b", "beta"}},
       "",
       {"alpha"},
       true},
      {"a deflated entry is stepped over",
       {{"a", "alpha"}, {"z", "\x03\x00", kDeflated}, {"e", "", kDeflated}, {"b", "beta"}},
       kDirectory,
       {"alpha", "beta"},
       true},
      {"a data descriptor ends it",
       {{"a", "alpha"}, {"d", "delta", kStored, kFlagDataDescriptor}, {"b", "beta"}},
       "",
       {"alpha"},
       true},
      {"encryption ends it", {{"e", "xxxx", kStored, kFlagEncrypted}, {"b", "beta"}}, "", {}, true},
      {"another method ends it", {{"a", "alpha"}, {"m", "mmmm", 12}, {"b", "beta"}}, "", {"alpha"}, true},
      {"a stored entry whose sizes differ ends it",
       {{"a", "alpha"}, {.name = "s", .data = "skew", .sizeSkew = 1}, {"b", "beta"}},
       "",
       {"alpha"},
       true},
      {"bytes that are no header end it", {}, std::string(100, 'x'), {}, true},
      {"a header cut short waits for more", {{"a", "alpha"}}, local({"b", "beta"}).substr(0, 20), {"alpha"}, false},
      {"content cut short is not reported", {{"a", "alpha"}}, local({"b", "beta"}).substr(0, 33), {"alpha"}, false},
  };
  for (const auto& c : cases) {
    std::string zip;
    std::vector<uint64_t> headers, data;
    for (const Local& l : c.entries) {
      headers.push_back(zip.size());
      const std::string bytes = local(l);
      // The data comes last in local(), so its start is counted back from the end: "a" with
      // "alpha" is 36 bytes, which puts the data at 36 - 5 = 31.
      data.push_back(zip.size() + bytes.size() - l.data.size());
      zip += bytes;
    }
    zip += c.tail;
    // Every split of the headers and the content gives the same.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, zip.size()}) {
      const Walked w = walk(zip, piece);
      EXPECT_EQ(w.contents, c.seen) << c.name << " in pieces of " << piece;
      EXPECT_EQ(w.stopped, c.stopped) << c.name << " in pieces of " << piece;
      // i counts reported spans and entry counts laid-out ones, which include deflated entries
      // that are not reported. In the deflated case the second span starts at entry 1, skips "z"
      // and "e", and is checked against entry 3, "b".
      for (size_t i = 0, entry = 0; i < w.spans.size(); ++i, ++entry) {
        while (c.entries[entry].method != kStored) ++entry;
        EXPECT_EQ(w.spans[i].headerOffset, headers[entry]) << c.name;
        EXPECT_EQ(w.spans[i].dataOffset, data[entry]) << c.name;
        EXPECT_EQ(w.spans[i].size, c.seen[i].size()) << c.name;
      }
    }
  }
}

TEST(StoredWalk, AgreesWithTheReaderOnAZipOfPython) {
  molvex::test::TempDir dir;
  const std::string path = dir.file("py.zip");
  test::ToolRun py = test::python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('a.txt', 'alpha' * 100, compress_type=zipfile.ZIP_STORED)
    z.writestr('deflated.txt', 'delta' * 1000, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('dir/', '')
    z.writestr('dir/b.bin', bytes(range(256)) * 300, compress_type=zipfile.ZIP_STORED)
)",
                                  {path});
  ASSERT_TRUE(py.ok()) << py.err;
  const std::string zip = test::fileBytes(path);
  auto reader = Reader::open(viewSource(zip)).value();
  std::vector<Entry> stored;
  for (const Entry& e : reader.entries())
    if (e.method == kStored) stored.push_back(e);
  // These are a.txt with 500 bytes, the empty dir/ and dir/b.bin with 76,800; zipfile stores by
  // default, so dir/ needs no compress_type. The deflated entry between them makes the walk step
  // over real compressed data.
  ASSERT_EQ(stored.size(), 3u);
  for (size_t piece : {size_t{1}, size_t{1000}, zip.size()}) {
    const Walked w = walk(zip, piece);
    EXPECT_TRUE(w.stopped) << "at the central directory";
    // Fatal, because the loop below indexes the spans by the reader's count.
    ASSERT_EQ(w.spans.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(w.spans[i].headerOffset, stored[i].localHeaderOffset);
      EXPECT_EQ(w.spans[i].dataOffset, reader.localHeader(stored[i]).value().dataOffset);
      EXPECT_EQ(w.spans[i].size, stored[i].uncompressedSize);
      EXPECT_EQ(w.contents[i], zip.substr(w.spans[i].dataOffset, w.spans[i].size));
    }
  }
}

}  // namespace
}  // namespace molvex::zip
