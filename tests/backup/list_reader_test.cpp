/*
 * Feeds list texts to readList and checks which entries reach the visitor, in what order, and with
 * what error the walk ends. file(), folder() and nested() build the JSON, and walk() returns
 * entries and error together, so a test can see what was delivered before a failure. Cancellation
 * is tried with a context of its own. The last test packs the list into a ZIP and goes through
 * readListZIP, which also judges the archive's entries.
 */
#include "backup/list_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/piece_reader.h"

namespace molvex::backup {
namespace {

using molvex::test::PieceReader;

// more is pasted in after the last member, so it must start with a comma; this way a member can
// also be given twice.
std::string file(const std::string& path, const std::string& more = "") {
  return R"({"path":")" + path + R"(","size":1,"mtime":1700000000,"is_dir":false,"children":[])" + more + "}";
}
std::string folder(const std::string& path, const std::string& children) {
  return R"({"path":")" + path + R"(","size":0,"mtime":1700000000,"is_dir":true,"children":[)" + children + "]}";
}

struct Walk {
  std::vector<std::string> seen;  // "path" or "path/" for folders
  std::string error;              // empty on success
};

Walk walk(const std::string& text, const ListVisitor& also = {}) {
  // A piece size of 7 cuts through names, numbers and strings, so the reader has to carry on
  // across pieces.
  PieceReader source(text, 7);
  Walk w;
  auto r = readList(Context::background(), source, [&](const FileItem& item, bool isFolder) -> Result<void> {
    // Recorded before also runs, so an entry that also refuses is still in seen.
    w.seen.push_back(item.path + (isFolder ? "/" : ""));
    return also ? also(item, isFolder) : Result<void>{};
  });
  if (!r) w.error = r.error().text();
  return w;
}

// n folders d, d/d, ... one inside the other: the deepest (empty) children
// array is at level n.
std::string nested(int n) {
  std::vector<std::string> paths = {"d"};
  for (int i = 1; i < n; ++i) paths.push_back(paths.back() + "/d");
  std::string text;
  // Built from the innermost folder outwards: for n = 2, first d/d with no children, then d around
  // it.
  for (int i = n - 1; i >= 0; --i) text = folder(paths[i], text);
  return "[" + text + "]";
}

// The same message comes bare in some cases and behind a prefix in others, and the tests tell the
// two apart: a lone a/b at the top level ends bare, while b/c after a ends wrapped.
const std::string kList = "неверный формат списка файлов Rendix Sync";
const std::string kWrapped =
    std::string("чтение списка Rendix Sync") + ": " + "неверный формат списка файлов Rendix Sync";

TEST(ListReader, DeliversEntriesInPostOrder) {
  auto w = walk(" [" + folder("a", file("a/x") + "," + folder("a/y", "")) + "," + file("b") + "] \n");
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a/x", "a/y/", "a/", "b"}));
  EXPECT_EQ(walk("[]").seen.size(), 0u);
  EXPECT_EQ(walk("[]").error, "");
}

TEST(ListReader, RefusesWhatTheFormatDoesNotAllow) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    std::string error;
  };
  // Some cases sit at a boundary: 9223372036854775808 is one above the int64 maximum, nested(257)
  // is one level past what the next test accepts, and a path of 71681 characters is too long where
  // 65000 pass.
  const std::vector<Case> cases = {
      {"[" + file("a/b") + "]", kList},  // top level not in the root
      {"[" + folder("a", file("b/c")) + "]", kWrapped},
      {"[" + file("a") + "," + file("b/c") + "]", kWrapped},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":false}])", kWrapped},  // no children
      {"[" + file("a", R"(,"is_dir":true)") + "]", kWrapped},
      {"[" + file("a", R"(,"path":"a")") + "]", kWrapped},
      {R"([{"path":"a","size":1.0,"mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":1e3,"mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":"1","mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":-1,"mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":1,"mtime":0,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":9223372036854775808,"mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"","size":1,"mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":7,"size":1,"mtime":1,"is_dir":false,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":1,"children":[]}])", kWrapped},
      {R"([{"path":"a","size":1,"mtime":1,"is_dir":false,"children":[{"path":"a/b","size":1,"mtime":1,"is_dir":false,"children":[]}]}])",
       kWrapped},  // a file with children
      {"[" + file("a") + "] x", kList},
      {"[" + file("a") + "] []", kList},
      {"[" + file("a") + ",]", kWrapped},
      {"[" + file("a"), kWrapped},
      {"{}", kWrapped},
      {"[1]", kWrapped},
      {"", kWrapped},
      {"[" + file("a", R"(,"extra":)" + deep) + "]", kWrapped},  // a skipped value deeper than 256
      {nested(257),
       std::string("чтение списка Rendix Sync") + ": " + "слишком глубокая вложенность списка Rendix Sync"},
      {"[" + file("a" + std::string(70 * 1024, 'x')) + "]",
       std::string("чтение списка Rendix Sync") + ": " + "слишком длинное поле списка Rendix Sync"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.text).error, c.error) << c.text.substr(0, 200);
  }
}

TEST(ListReader, AcceptsWhatTheFormatAllows) {
  // 256 levels of nesting at most inside a skipped value.
  const std::string deepExtra = std::string(253, '[') + "{\"k\":[1,{\"z\":null}]}" + std::string(253, ']');
  EXPECT_EQ(walk(nested(256)).error, "");
  EXPECT_EQ(walk(nested(256)).seen.size(), 256u);
  // The children inside more belong to a skipped value and must not be read as entries. The folder
  // e has its members in reverse order, so its path is known only at the end of the object.
  auto w = walk("[" + file("a", R"(,"extra":)" + deepExtra + R"(,"more":{"children":[1,2]})") + "," +
                R"({"children":[],"is_dir":true,"mtime":5,"size":0,"path":"e"}])");
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a", "e/"}));
  // A field just inside the window.
  EXPECT_EQ(walk("[" + file(std::string(65'000, 'p')) + "]").error, "");
}

TEST(ListReader, VisitorErrorsStopTheWalkWrapped) {
  const Error refused("недопустимый путь \"b\": нельзя", ErrorKind::Invalid);
  // b is refused, so c is not visited, and the visitor's text comes back behind the same prefix as
  // a wrapped format error.
  auto w =
      walk("[" + file("a") + "," + file("b") + "," + file("c") + "]", [&](const FileItem& item, bool) -> Result<void> {
        if (item.path == "b") return fail(refused);
        return {};
      });
  EXPECT_EQ(w.seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.error, std::string("чтение списка Rendix Sync") + ": " + refused.text());
}

TEST(ListReader, CancellationEndsTheWalk) {
  auto ctx = Context::background().withCancel();
  PieceReader source("[" + file("a") + "," + file("b") + "]", 16);
  int seen = 0;
  auto r = readList(ctx, source, [&](const FileItem&, bool) -> Result<void> {
    ++seen;
    // The visitor itself succeeds, so it takes the reader's own look at the context to stop the
    // walk before b.
    ctx.cancel();
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled));
  EXPECT_EQ(seen, 1);
}

// A ZIP made by the project's writer, read back from memory.
std::string makeZIP(const std::vector<std::pair<zip::NewEntry, std::string>>& entries) {
  FILE* f = std::tmpfile();
  zip::Writer w(fileno(f));
  for (const auto& [e, content] : entries) EXPECT_TRUE(w.addEntry(e, content).has_value());
  EXPECT_TRUE(w.close().has_value());
  std::string bytes(static_cast<size_t>(w.bytesWritten()), '\0');
  // The writer works on the descriptor, past the FILE buffer, so the bytes are read back from
  // there, before fclose removes the file.
  EXPECT_EQ(pread(fileno(f), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::fclose(f);
  return bytes;
}

TEST(ListReader, TheListZIPHoldsOnlyBackupJSON) {
  const std::string list = "[" + file("a") + "]";
  struct Case {
    std::vector<std::pair<zip::NewEntry, std::string>> entries;
    std::string error;
  };
  // The name is compared with its letter case, and it must be the only entry. 0120777 in the upper
  // 16 bits of the external attributes is the Unix mode of a symbolic link.
  const std::vector<Case> cases = {
      {{{{.name = "backup.json"}, list}}, ""},
      {{{{.name = "Backup.json"}, list}}, kList},
      {{{{.name = "backup.json"}, list}, {{.name = "other"}, "x"}}, kList},
      {{{{.name = "backup.json/"}, ""}}, kList},
      {{{{.name = "backup.json", .externalAttributes = 0120777u << 16}, "target"}}, kList},
      {{}, kList},
  };
  for (const auto& c : cases) {
    auto zip = zip::Reader::open(zip::memorySource(makeZIP(c.entries)));
    ASSERT_TRUE(zip.has_value()) << zip.error().text();
    std::vector<BackupProgress> reports;
    const Context ctx = withProgress(Context::background(), [&](const BackupProgress& p) { reports.push_back(p); });
    int seen = 0;
    auto r = readListZIP(ctx, *zip, [&](const FileItem&, bool) -> Result<void> {
      ++seen;
      return {};
    });
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    // A refused archive must not deliver a single entry, not even from a well-formed backup.json
    // that lies beside another file.
    EXPECT_EQ(seen, c.error.empty() ? 1 : 0);
    if (c.error.empty()) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].stage, "readingList");
    }
  }
}

}  // namespace
}  // namespace molvex::backup
