#include "backup/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "backup/messages.h"
#include "backup/path_index.h"
#include "fakes/fault_fs.h"
#include "support/tempdir.h"

namespace molvex::backup {
namespace {

std::string refused(std::string_view path, std::string_view reason) {
  return msg::fill("недопустимый путь %s: %s", {describePath(path), reason});
}

TEST(PathRules, Table) {
  const std::string p4096 = std::string(4092, 'a') + "/b.c";
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted
  } cases[] = {
      {p4096, ""},
      {p4096 + "d", "длина превышает 4096 байт"},
      {"CON.txt", "зарезервированное имя устройства Windows"},
      {"x/con.log.gz", "зарезервированное имя устройства Windows"},
      {"COM1", "зарезервированное имя устройства Windows"},
      {"LPT³", "зарезервированное имя устройства Windows"},
      {"CONIN$", "зарезервированное имя устройства Windows"},
      {"NUL /a", "пробел в конце имени"},
      {"COM0", ""},
      {"COM10", ""},
      {"CONSOLE", ""},
      {"AUX_1", ""},
      {"a/.../b", "имя состоит только из точек"},
      {"a\tb", msg::fill("запрещён символ %s", {"'\\t'"})},
      {"a<b", msg::fill("запрещён символ %s", {"'<'"})},
      {"a\x7f"
       "b",
       ""},
      {"molvex-dotted-names/x", "имя занято служебной папкой Rendix"},
      {"Molvex-Dotted-Names", "имя занято служебной папкой Rendix"},
      {"a/Molvex-Dotted-Names", ""},
      // The top of the copy folder's own names (stages, pack ZIPs, asides).
      {".molvex-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip",
       "имена, начинающиеся с «.molvex-», заняты служебными файлами Rendix"},
      {".molvex-removing-abcdefghijklmnopqrstuvwxyz/x",
       "имена, начинающиеся с «.molvex-», заняты служебными файлами Rendix"},
      {".MOLVEX-Notes.txt", "имена, начинающиеся с «.molvex-», заняты служебными файлами Rendix"},
      {".molvex-", "имена, начинающиеся с «.molvex-», заняты служебными файлами Rendix"},
      {"a/.molvex-backup-ABCDEFGHIJKLMNOPQRSTUVWXYZ.zip", ""},
      {".molvex", ""},
      {"molvex-backup-x", ""},
      {".", "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"},
      {"a//b", "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"},
      {"/a", "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"},
      {"a/", "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"},
      {"a/../b", "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"},
      {"a\xff", "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"},
      {"Документы/отчёт.pdf", ""},
  };
  for (const auto& c : cases) {
    auto got = localPath(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().text();
      if (got) {
        EXPECT_EQ(*got, c.path);
      }
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), refused(c.path, c.reason)) << c.path;
    }
  }
}

TEST(PathRules, DescribeShortensLongPathsOnCharacterBoundaries) {
  EXPECT_EQ(describePath("a\tb"), "\"a\\tb\"");
  std::string s = std::string(191, 'a') + "ж" + std::string(300, 'b') + "ю" + std::string(319, 'c');
  std::string d = describePath(s);
  EXPECT_EQ(d, "\"" + std::string(191, 'a') + "…" + std::string(319, 'c') + "\"");
  EXPECT_EQ(describePath(std::string(512, 'x')), "\"" + std::string(512, 'x') + "\"");
}

class CopyTargetTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.emplace(fs::Root::open(dir_.path()).value()); }
  test::TempDir dir_;
  std::optional<fs::Root> root_;
};

// Paths of one folder one after the other cost one open of that folder
// (each part of it opened through the layer here, by the walk that stands
// in for openat2); each answer is what inspectPath gives, and a look afresh
// opens the folder again from the root.
TEST_F(CopyTargetTest, AFolderCursorOpensEachFolderOnceForThePathsInIt) {
  ASSERT_EQ(::mkdir(dir_.file("d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.file("d/e").c_str(), 0700), 0);
  for (const char* f : {"d/a", "d/b", "d/e/c", "top"}) test::writeTestFile(dir_.file(f), f);
  ASSERT_EQ(::symlink("a", dir_.file("d/link").c_str()), 0);
  fs::Root::forceWalk(true);
  molvex::test::FaultFileSystem faults;
  struct Step {
    std::string rel;
    bool folder;
    bool afresh;
    int opens;  // layer opens it costs
  } steps[] = {
      {"d/a", false, false, 2},    {"d/b", false, false, 0},    {"d/missing", false, false, 0},
      {"d/e", true, false, 0},     {"d/link", false, false, 0}, {"d/e/c", false, false, 3},
      {"d/e/c", false, true, 3},   {"d/e/c", false, false, 0},  {"none/x", false, false, 2},
      {"none/y", false, false, 0}, {"top", false, false, 1},    {"d/a", false, true, 2},
  };
  {
    fs::ScopedFileSystem scoped(faults);
    FolderCursor cursor(*root_);
    for (const Step& s : steps) {
      SCOPED_TRACE(s.rel);
      const int before = faults.calls(fs::Call::Open);
      auto got = s.afresh ? cursor.inspectAfresh(s.rel, s.folder) : cursor.inspect(s.rel, s.folder);
      EXPECT_EQ(faults.calls(fs::Call::Open) - before, s.opens);
      auto want = inspectPath(*root_, s.rel, s.folder);
      EXPECT_EQ(got.has_value(), want.has_value());
      if (!want && !got) {
        EXPECT_EQ(got.error().text(), want.error().text());
      } else if (want && got) {
        EXPECT_EQ(got->has_value(), want->has_value());
        if (*want && *got) {
          EXPECT_EQ((*got)->inode, (*want)->inode);
        }
      }
    }
  }
  fs::Root::forceWalk(false);
}

TEST_F(CopyTargetTest, DottedNamesFallBackWhereTheProbeLosesThem) {
  // A file system that cannot keep final dots refuses to create them.
  molvex::test::FaultFileSystem faults;
  faults.failAlways(fs::Call::Open, EINVAL, "file.");
  {
    fs::ScopedFileSystem scoped(faults);
    CopyTarget t(*root_);
    ASSERT_TRUE(t.selectNames());
    EXPECT_TRUE(t.portable());
    EXPECT_EQ(root_->list("").value(), std::vector<std::string>{});  // the probe is gone
    EXPECT_EQ(t.path("a/b.").value(), "Molvex-Dotted-Names/files/a/b.~");
    EXPECT_EQ(t.path("x~/y.").value(), "Molvex-Dotted-Names/files/x~~/y.~");
    EXPECT_EQ(t.path("x~/y").value(), "x~/y");
    ASSERT_TRUE(t.preparePortable());
  }
  EXPECT_EQ(test::readTestFile(dir_.file("Molvex-Dotted-Names/RESTORE.txt")), std::string(kRestoreText));
  EXPECT_EQ(kRestoreText.size(), 866u);
  // A later run finds the folder and keeps using it.
  fs::Root plain = fs::Root::open(dir_.path()).value();
  CopyTarget again(plain);
  ASSERT_TRUE(again.selectNames());
  EXPECT_TRUE(again.portable());
}

TEST_F(CopyTargetTest, FolderThatKeepsDotsLeavesPathsInPlace) {
  CopyTarget t(*root_);
  ASSERT_TRUE(t.selectNames());
  EXPECT_FALSE(t.portable());
  EXPECT_EQ(t.path("a/b.").value(), "a/b.");
}

TEST_F(CopyTargetTest, BrokenInstructionOrOccupiedName) {
  const std::string broken = msg::fill("папка %s занята или повреждена инструкция RESTORE.txt", {kDottedFolder});
  std::string oneByte(kRestoreText);
  oneByte[100] ^= 1;
  for (const std::string& text : {std::string(), std::string(kRestoreText.substr(1)), oneByte}) {
    test::TempDir d;
    ::mkdir(d.file("Molvex-Dotted-Names").c_str(), 0700);
    if (!text.empty()) test::writeTestFile(d.file("Molvex-Dotted-Names/RESTORE.txt"), text);
    fs::Root r = fs::Root::open(d.path()).value();
    CopyTarget t(r);
    auto got = t.selectNames();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), broken);
  }
  test::writeTestFile(dir_.file("Molvex-Dotted-Names"), "x");
  CopyTarget t(*root_);
  EXPECT_EQ(t.selectNames().error().text(),
            msg::fill("путь %s занят ссылкой или объектом другого типа", {"\"Molvex-Dotted-Names\""}));
}

fs::Fd scratch(const test::TempDir& d) {
  return fs::current()
      .open(d.file("paths"), fs::OpenOptions{.access = fs::Access::ReadWrite, .create = true, .exclusive = true})
      .value();
}

TEST(PathIndexTest, Collisions) {
  const std::string dup = "в списке Rendix Sync есть пути, которые совпадают без учёта регистра или формы Unicode";
  struct Case {
    std::vector<std::string> paths;
    bool collide;
  } cases[] = {
      {{"Docs/Report.txt", "docs/report.TXT"}, true},
      {{"caf\xc3\xa9", "cafe\xcc\x81"}, true},
      {{"a", "A/b", "A"}, true},
      {{"Straße", "STRASSE"}, true},
      // An ASCII path against one that folds to the same ASCII.
      {{"Kelvin/a.txt",
        "\xe2\x84\xaa"
        "elvin/A.txt"},
       true},
      {{"\xc5\xbftop", "STOP"}, true},
      {{"a", "b", "a/b"}, false},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    PathIndex index(scratch(d));
    Result<void> got;
    for (const auto& p : c.paths)
      if (got) got = index.add(p);
    if (got) got = index.check(Context::background());
    EXPECT_EQ(!got, c.collide) << c.paths[0];
    if (!got) {
      EXPECT_EQ(got.error().text(), dup);
    }
  }
}

// The keys made in reused room are keyOf's, path after path: ASCII longer
// than one lowering chunk, Unicode that folds and composes, and back.
TEST(PathIndexTest, KeysInReusedRoomAreTheKeysOfEachPath) {
  const std::string paths[] = {
      "Docs/Report.txt",
      std::string(700, 'Q') + "/x",
      "Straße/ПРОТОКОЛ.pdf",
      "cafe\xcc\x81",
      "a",
      "",
      "\xe2\x84\xaa"
      "elvin/A.txt",
      "docs/report.TXT",
  };
  PathIndex::Keys keys;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(keys.of(p), PathIndex::keyOf(p));
  }
}

TEST(PathIndexTest, RunsOnDisk) {
  struct Case {
    size_t n;
    size_t runs;
    bool merged;
    bool collide;  // the last path repeats the first
  } cases[] = {{65'536, 1, false, false}, {65'537, 2, true, false}, {65'537, 2, true, true}};
  for (const auto& c : cases) {
    test::TempDir d;
    PathIndex index(scratch(d));
    for (size_t i = 0; i + 1 < c.n; ++i) ASSERT_TRUE(index.add("f/" + std::to_string(i)));
    ASSERT_TRUE(index.add(c.collide ? "F/0" : "last"));
    auto got = index.check(Context::background());
    EXPECT_EQ(index.runs(), c.runs);
    EXPECT_EQ(index.merged(), c.merged);
    EXPECT_EQ(!got, c.collide) << c.n;
  }
  test::TempDir d;
  PathIndex index(scratch(d));
  for (size_t i = 0; i < 65'537; ++i) ASSERT_TRUE(index.add("f/" + std::to_string(i)));
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_TRUE(index.check(ctx).error().is(ErrCanceled));
}

}  // namespace
}  // namespace molvex::backup
