/*
 * Holds the specialised item writers and readers to the results of the general JSON code. One test
 * compares written bytes with those of the general encoders, one writes sample items and reads the
 * lines back, and one runs hash replies through readHashesReply. A plain reader may return false
 * and leave the input to the general one, but what it accepts must come out the same. The samples
 * of items() feed the first two tests; sent(), file() and plainReply() build the bodies of the
 * third.
 */
#include "backup/detail/item_codecs.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/detail/replies.h"
#include "base/json.h"

namespace molvex::backup::detail {
namespace {

// Paths as the writers meet them, with every byte class their escaping
// tells apart.
const std::vector<FileItem>& items() {
  static const std::vector<FileItem> all = {
      {"a.txt", 0, 1},
      {"docs/a&b.txt", 3, 1'700'000'000},
      {"папка/Протокол испытаний <№ 5>.pdf", 4096, 1'700'000'001},
      {"q\"uote\\back/slash", 1, 2},
      {"tab\there\x01\x1f", 7, 8},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", 9, 10},
      {"del\x7f", 11, 12},
      {"bad\xff byte", 13, 14},
      {"emoji \xf0\x9f\x93\x84/x", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {"negative", -1, -5},
  };
  return all;
}

TEST(ItemCodecs, WriteTheBytesOfTheGeneralEncoders) {
  for (const FileItem& item : items()) {
    SCOPED_TRACE(item.path);
    // The line starts non-empty to show that the writer appends and keeps what is already there.
    std::string line = "before";
    appendProtocolItem(line, item);
    EXPECT_EQ(line, "before" + protocolJSON(toJSON(item)));
  }
  // The four cases cross an empty and a set session id with an empty and a full item list, so a
  // member left out or written differently when empty would show.
  struct Case {
    std::string sid;
    std::vector<FileItem> items;
  } cases[] = {{"", {}}, {"AbCdEfGh12345678", {}}, {"", items()}, {"AbCdEfGh12345678", items()}};
  for (const Case& c : cases) {
    std::string body;
    appendItemsRequest(body, "getFileHashes", c.sid, c.items);
    EXPECT_EQ(body, encodeRequest(SyncRequest{.action = "getFileHashes", .sid = c.sid, .items = c.items}));
  }
}

// The general reading of a queue line, as the replay does it when the
// plain reader declines.
std::optional<FileItem> generally(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  auto item = fileItemFromJSON(*v);
  if (!item) return std::nullopt;
  return *item;
}

TEST(ItemCodecs, ReadTheQueueLinesTheyWriteOrLeaveThemToTheGeneralReader) {
  // The plain reader takes what the path rules let into a queue; the rest
  // it leaves, and the general reader then reads it all the same.
  for (const FileItem& item : items()) {
    SCOPED_TRACE(item.path);
    std::string line;
    appendProtocolItem(line, item);
    // The target starts with other values, so a field the reader failed to set would make the
    // comparison with item fail.
    FileItem back{"room left from before", 99, 99};
    const bool plain = readProtocolItem(line, back);
    // What the plain reader is expected to take, spelled out for these samples. The quote and
    // backslash, 0x7f, the Cyrillic and emoji paths and the int64 maximum all count as ordinary. A
    // negative mtime and U+2029 have no term of their own, since they occur here only beside a
    // negative size and U+2028; a new sample with one of them alone may need one.
    const bool ordinary = item.size >= 0 && item.path.find_first_of("\t\x01\x1f\xff") == std::string::npos &&
                          item.path.find("\xe2\x80\xa8") == std::string::npos;
    EXPECT_EQ(plain, ordinary);
    if (plain) {
      EXPECT_EQ(back, item);
    }
    EXPECT_TRUE(generally(line).has_value());
  }
  // Lines in any other form: the plain reader declines them all, whatever
  // the general reader makes of them.
  const char* others[] = {
      R"({"path":"a","size":1,"mtime":2} )",
      R"({ "path":"a","size":1,"mtime":2})",
      R"({"size":1,"path":"a","mtime":2})",
      R"({"path":"a","size":01,"mtime":2})",
      R"({"path":"a","size":1.0,"mtime":2})",
      R"({"path":"a","size":1e3,"mtime":2})",
      R"({"path":"a","size":-0,"mtime":2})",
      R"({"path":"a","size":99999999999999999999,"mtime":2})",
      R"({"path":"a","size":1,"mtime":2,"x":1})",
      R"({"path":"\u0041","size":1,"mtime":2})",
      R"({"path":"a\n","size":1,"mtime":2})",
      "{\"path\":\"a\xc3\",\"size\":1,\"mtime\":2}",
      R"({"path":"a","size":1,"mtime":2)",
      R"({"path":"a)",
      R"({"path":"a\)",
      "",
  };
  // None of these may be read leniently or in part: the size 99999999999999999999 is above the
  // int64 maximum 9223372036854775807, 01 and -0 are not how an integer is written out, and one
  // line ends right after a backslash, where the reader must not step past the end.
  for (const char* line : others) {
    SCOPED_TRACE(line);
    FileItem back;
    EXPECT_FALSE(readProtocolItem(line, back));
  }
}

const char* const kSession = "AbCdEfGh12345678";
// 64 hex digits are the 32 bytes of a SHA-256, so this one decodes to 32 bytes of 0xaa.
const std::string kHex(64, 'a');

std::vector<FileItem> sent() { return {{"d1/f1.bin", 4096, 1'700'000'000}, {"папка/x", 0, 5}}; }

std::string plainReply(const std::string& files) {
  return std::string(R"({"ok":true,"syncV":2,"sid":")") + kSession + R"(","files":[)" + files + "]}";
}

// The path is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character.
std::string file(const FileItem& f, const std::string& sha) {
  return R"({"path":")" + f.path + R"(","size":)" + std::to_string(f.size) + R"(,"mtime":)" + std::to_string(f.mtime) +
         R"(,"sha256":")" + sha + "\"}";
}

// What SyncClient::getFileHashes makes of a body the general way: the
// digests, or nothing when it refuses.
std::optional<std::vector<FileDigest>> generalDigests(std::string_view body, const std::vector<FileItem>& items) {
  auto v = replyJSON("getFileHashes", body, false);
  if (!v) return std::nullopt;
  auto r = hashesReply(*v);
  if (!r || !r->matches(kSession) || r->files.size() != items.size()) return std::nullopt;
  std::vector<FileDigest> out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Entries are matched by position, not looked up by path: a reply with the same files in
    // another order is refused.
    const ManifestFile& f = r->files[i];
    // The digest's form is checked before digestOf decodes it, and one bad entry discards the
    // digests already collected.
    if (f.path != items[i].path || f.size != items[i].size || f.mtime != items[i].mtime || !sha256Name(f.sha256))
      return std::nullopt;
    out.push_back(digestOf(f.sha256));
  }
  return out;
}

TEST(ItemCodecs, ReadPlainHashRepliesAndLeaveEveryOtherToTheGeneralReader) {
  const std::vector<FileItem> items = sent();
  // The second digest is 63 zeros and an f, so its decoding shows the byte order: 31 zero bytes,
  // then 0x0f.
  const std::string a = file(items[0], kHex), b = file(items[1], std::string(63, '0') + "f");
  // The first case must stay the plain one, as cases[0] is read again after the loop.
  struct Case {
    const char* name;
    std::string body;
    bool plain;  // the plain reader takes it
  } cases[] = {
      {"plain", plainReply(a + "," + b), true},
      {"white space and members in another order",
       " {\n\"files\" : [ " + a + " , " + b + " ] ,\"sid\":\"" + kSession + "\", \"syncV\":2,\"ok\":true }\n", true},
      {"members it does not know, deep ones too",
       std::string(R"({"time":[1,{"a":[[]]}],"ok":true,"syncV":2,"sid":")") + kSession + R"(","files":[)" +
           R"({"path":"d1/f1.bin","extra":null,"size":4096,"mtime":1700000000,"sha256":")" + kHex + "\"}," + b + "]}",
       true},
      {"a path written with escapes",
       plainReply(R"({"path":"d1\/f1.bin","size":4096,"mtime":1700000000,"sha256":")" + kHex + "\"}," + b), true},
      {"a member named in other letter case",
       std::string(R"({"OK":true,"ok":true,"syncV":2,"sid":")") + kSession + R"(","files":[)" + a + "," + b + "]}",
       false},
      {"a member given twice",
       std::string(R"({"ok":true,"syncV":2,"sid":")") + kSession + R"(","sid":")" + kSession + R"(","files":[)" + a +
           "," + b + "]}",
       false},
      {"a file member in other letter case",
       plainReply(R"({"Path":"d1/f1.bin","size":4096,"mtime":1700000000,"sha256":")" + kHex + "\"}," + b), false},
      {"one file too few", plainReply(a), false},
      {"one file too many", plainReply(a + "," + b + "," + b), false},
      {"another path", plainReply(file({"d1/f2.bin", 4096, 1'700'000'000}, kHex) + "," + b), false},
      {"another size", plainReply(file({"d1/f1.bin", 4095, 1'700'000'000}, kHex) + "," + b), false},
      {"a digest in upper case", plainReply(file(items[0], std::string(64, 'A')) + "," + b), false},
      {"a short digest", plainReply(file(items[0], std::string(63, 'a')) + "," + b), false},
      {"a file without its digest", plainReply(R"({"path":"d1/f1.bin","size":4096,"mtime":1700000000},)" + b), false},
      {"ok false", std::string(R"({"ok":false,"syncV":2,"sid":")") + kSession + R"(","files":[)" + a + "," + b + "]}",
       false},
      {"no ok", std::string(R"({"syncV":2,"sid":")") + kSession + R"(","files":[)" + a + "," + b + "]}", false},
      {"version 1", std::string(R"({"ok":true,"syncV":1,"sid":")") + kSession + R"(","files":[)" + a + "," + b + "]}",
       false},
      {"version 2.0",
       std::string(R"({"ok":true,"syncV":2.0,"sid":")") + kSession + R"(","files":[)" + a + "," + b + "]}", false},
      {"another session", R"({"ok":true,"syncV":2,"sid":"AbCdEfGh12345679","files":[)" + a + "," + b + "]}", false},
      {"no files", std::string(R"({"ok":true,"syncV":2,"sid":")") + kSession + "\"}", false},
      {"a surrogate escape in a path",
       plainReply(R"({"path":"d1/f1.bin\ud800","size":4096,"mtime":1700000000,"sha256":")" + kHex + "\"}," + b), false},
      {"bytes that are not UTF-8", plainReply(a + "," + b) + "\xff", false},
      {"data after the object", plainReply(a + "," + b) + "{}", false},
      {"not an object", "[" + a + "]", false},
      {"nesting deeper than the plain form",
       std::string(R"({"x":)") + std::string(40, '[') + std::string(40, ']') + "," + plainReply(a + "," + b).substr(1),
       false},
      {"cut short", plainReply(a + "," + b).substr(0, 40), false},
  };
  // A case marked false says only that the plain reader steps aside; what the general one makes of
  // that body is not compared here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five digests for two files: leftovers of an earlier use must be gone, or the comparison with
    // the general result fails on the length.
    std::vector<FileDigest> digests(5);
    const bool plain = readHashesReply(c.body, kSession, items, digests);
    EXPECT_EQ(plain, c.plain);
    // Whatever the plain reader takes, the general one takes the same.
    if (plain) {
      auto general = generalDigests(c.body, items);
      ASSERT_TRUE(general.has_value());
      EXPECT_EQ(digests, *general);
    }
  }
  // This time the vector starts empty, and the digests are compared with known bytes, which does
  // not rest on the general decoder being right.
  std::vector<FileDigest> digests;
  ASSERT_TRUE(readHashesReply(cases[0].body, kSession, items, digests));
  ASSERT_EQ(digests.size(), 2u);
  FileDigest first;
  first.fill(0xaa);
  EXPECT_EQ(digests[0], first);
  FileDigest last{};
  last[31] = 0x0f;
  EXPECT_EQ(digests[1], last);
}

}  // namespace
}  // namespace molvex::backup::detail
