// The transfer ZIP: a round trip of a store with live, retained, signed,
// issued and destroyed revisions checked by unzip and Python's zipfile; the
// export's refusals; forged ZIPs rewritten by Python refused before the
// target is touched; the target rules; the swap and its roll-back through
// the fault double; and children killed at every crash point of the swap.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include "archive/detail/record.h"
#include "archive/detail/transfer.h"
#include "base/path.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "platform/fs/fs.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;
namespace stdfs = std::filesystem;

// One day after the 2025-06-09 retention of "noact" ends, which lets SetUp destroy it.
const SystemTime kToday = test::at("2025-06-10T12:00:00Z");
// Exports are bound to this address. The round trip imports under another letter case, and the
// forgery test under another host.
constexpr const char* kServer = "https://lab.example.com";

// Every regular file below root by relative path, "locks" left out.
std::map<std::string, std::string> tree(const std::string& root) {
  // Keys are relative paths and values whole contents, so comparing two maps compares two archives
  // byte for byte. Folders leave no trace in the map, so an empty one is not noticed.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code given, a root that cannot be opened yields the end iterator and so an
  // empty map.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (rel == "locks" || rel.starts_with("locks/")) continue;
    if (it->is_regular_file()) out[rel] = readTestFile(it->path().string());
  }
  return out;
}

// Lists direct children only, files and folders alike. Directory order is unspecified, hence the
// sort. A folder that does not exist gives an empty list, the same as an empty one.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& d : stdfs::directory_iterator(dir, ec)) out.push_back(d.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Stages and unfinished ZIPs carry this prefix beside their destination, so the parent folder is
// the one to look in, not the target itself.
bool anyTransferTemp(const std::string& dir) {
  for (const std::string& n : names(dir))
    if (n.starts_with(".molvex-transfer-")) return true;
  return false;
}

// Folds success and failure into one string, so a single comparison checks both the count and the
// exact message and prints whichever came instead.
std::string errText(const Result<int64_t>& r) { return r ? "ok " + std::to_string(*r) : r.error().text(); }

// The source archive: "valid" with a retention, a local signature and an
// issue, "kinds" as it came, and "noact" destroyed by act.
class TransferTest : public ::testing::Test {
 protected:
  // Three packages are imported and one is destroyed, so a full transfer counts two entries. That
  // is the "ok 2" the tests expect.
  void SetUp() override {
    test::mkdirs(out());
    auto valid = source().import(test::issueFixture("valid"));
    ASSERT_TRUE(valid) << valid.error().text();
    valid_ = *valid;
    auto kinds = source().import(test::issueFixture("kinds"));
    ASSERT_TRUE(kinds) << kinds.error().text();
    kinds_ = *kinds;
    ASSERT_TRUE(source().setRetention(valid_.ID, {"2040-01-01", "приказ № 7"}, "ivanov", kToday));
    // Gives the package a local signature, so the transfer has files under local-signatures to
    // carry.
    auto card =
        source().signScan(valid_.ID, "scans/page2.pdf", std::string(40, 'B'), "Иванова", "", test::opensslSigner());
    ASSERT_TRUE(card) << card.error().text();
    // The ZIP made here serves again in the forgery test as a sound archive that is no transfer.
    auto issued = source().prepareIssue(valid_.ID, out() + "/issued.zip", {"ООО «Заказчик»", "письмо", {}}, "ivanova");
    ASSERT_TRUE(issued) << issued.error().text();
    auto noact = source().import(test::issueFixture("noact"));
    ASSERT_TRUE(noact) << noact.error().text();
    // The retention must have run out before the destruction that follows; 2025-06-09 is past at
    // kToday.
    ASSERT_TRUE(source().setRetention(noact->ID, {"2025-06-09", "истёк"}, "ivanov", kToday));
    auto destroyed = source().destroy(noact->ID, {"А-5", "2025-06-10", "акт", noact->Number}, "ivanov", kToday);
    ASSERT_TRUE(destroyed) << destroyed.error().text();
  }

  std::string sourceRoot() const { return dir_.file("source"); }
  // The target sits one level down so that its parent holds nothing but the target and whatever an
  // import puts beside it.
  std::string targetRoot() const { return dir_.file("target/server"); }
  std::string out() const { return dir_.file("out"); }
  Store source() const { return Store{sourceRoot(), ""}; }
  Store target() const { return Store{targetRoot(), ""}; }

  // One export of the source, made once per test.
  const std::string& exported() {
    if (zip_.empty()) {
      zip_ = out() + "/transfer.zip";
      auto n = source().exportTransfer(zip_, kServer);
      EXPECT_EQ(errText(n), "ok 2");
    }
    return zip_;
  }
  // Passes the genuine export through the Python script with the given edit. The counter gives
  // each forgery its own file, so one test can make several and the export itself stays as it was.
  std::string rewritten(const std::vector<std::string>& args) {
    const std::string to = out() + "/forged-" + std::to_string(++forged_) + ".zip";
    std::vector<std::string> argv{"python3", std::string(MOLVEX_SOURCE_DIR) + "/tests/archive/rewrite_transfer.py",
                                  exported(), to};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run(argv);
    EXPECT_EQ(r.status, 0) << r.out;
    return to;
  }
  std::string packagePath(const Entry& e) const { return "packages/" + e.ID + "/package.zip"; }

  molvex::test::TempDir dir_;
  Entry valid_, kinds_;
  std::string zip_;
  int forged_ = 0;
};

TEST_F(TransferTest, RoundTripIsByteIdenticalAndReadableByOtherTools) {
  const std::string zip = exported();
  // An independent reader checks the entries against their CRCs, so a mistake shared by our writer
  // and reader would still show.
  auto unzip = test::run({"unzip", "-t", zip});
  EXPECT_EQ(unzip.status, 0) << unzip.out;

  json::Value report = test::zipReport(zip);
  EXPECT_TRUE(report.find("bad")->isNull());
  const json::Array& entries = report.find("entries")->asArray();
  // At least one data entry besides the inventory; the loops and data.back() below rely on it.
  ASSERT_GE(entries.size(), 2u);
  const auto& last = entries.back();
  EXPECT_EQ(last.find("name")->asString(), "molvex-archive-transfer.json");
  // Method 8 is deflate and 0 is stored: the inventory alone is compressed.
  EXPECT_EQ(last.find("method")->toInt64(), 8);
  // Data entries: stored, zero times, packages, then events, then lifecycle.
  std::vector<std::string> data;
  // Stops one short of the end, because the last entry is the inventory, checked above.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    const json::Value& e = entries[i];
    data.push_back(e.find("name")->asString());
    EXPECT_EQ(e.find("method")->toInt64(), 0) << data.back();
    // DOS dates count years from 1980, so a field of zero bits reads as 1980 with month and day 0.
    // With no real time in it, the entry does not depend on when it was written.
    EXPECT_EQ(json::compact(*e.find("dateTime")), "[1980,0,0,0,0,0]") << data.back();
  }
  // The groups are not in alphabetical order, since "packages/" comes before "events/", so they
  // are compared by rank first.
  auto rank = [](const std::string& n) { return n.starts_with("packages/") ? 0 : n.starts_with("events/") ? 1 : 2; };
  for (size_t i = 1; i < data.size(); ++i) {
    EXPECT_LE(rank(data[i - 1]), rank(data[i])) << data[i];
    if (rank(data[i - 1]) == rank(data[i])) {
      // Strictly less, so a name that appears twice fails as well.
      EXPECT_LT(data[i - 1], data[i]);
    }
  }
  // The last group must be present: the destroyed revision left a lifecycle record, and it has to
  // travel.
  EXPECT_EQ(rank(data.back()), 2);
  std::map<std::string, std::string> src = tree(sourceRoot());
  // Equal counts here, with the digests matched by path below, mean that no source file was left
  // out.
  EXPECT_EQ(data.size(), src.size());

  // The inventory lists every data entry in order with its size and digest.
  test::extractEntry(zip, "molvex-archive-transfer.json", out() + "/inventory.json");
  const std::string text = readTestFile(out() + "/inventory.json");
  EXPECT_FALSE(text.ends_with("\n"));
  auto inv = json::parse(text);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->find("version")->toInt64(), 1);
  EXPECT_EQ(inv->find("server")->asString(), kServer);
  const json::Array& files = inv->find("files")->asArray();
  ASSERT_EQ(files.size(), data.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& p = files[i].find("path")->asString();
    EXPECT_EQ(p, data[i]);
    // Digest and size are worked out from the source files, not from the ZIP, so a wrong copy
    // cannot confirm itself.
    EXPECT_EQ(files[i].find("sha256")->asString(), sha256Hex(src[p]));
    EXPECT_EQ(files[i].find("size")->toInt64(), static_cast<int64_t>(src[p].size()));
  }

  // Imported for the server written in other letter case: the same tree.
  EXPECT_EQ(errText(target().importTransfer(zip, "HTTPS://Lab.Example.COM")), "ok 2");
  EXPECT_EQ(tree(targetRoot()), src);
  EXPECT_FALSE(anyTransferTemp(dir_.file("target")));
  auto listed = target().list();
  ASSERT_TRUE(listed) << listed.error().text();
  auto original = source().list();
  ASSERT_TRUE(original);
  EXPECT_EQ(*listed, *original);
  auto events = target().events();
  ASSERT_TRUE(events);
  // The import keeps the journal as it came and adds no event of its own.
  EXPECT_EQ(*events, *source().events());
}

TEST_F(TransferTest, ExportLeavesAnExistingFileAndSkipsDottedNames) {
  writeTestFile(out() + "/taken.zip", "old bytes");
  // The refusal must come without opening the file for writing, as the unchanged bytes show.
  EXPECT_EQ(errText(source().exportTransfer(out() + "/taken.zip", kServer)),
            "ZIP с таким именем уже существует. Выберите другое имя");
  EXPECT_EQ(readTestFile(out() + "/taken.zip"), "old bytes");
  EXPECT_FALSE(anyTransferTemp(out()));

  // Finder's files and an import's leftover staging folder stay behind.
  const std::string pkg = sourceRoot() + "/packages/" + valid_.ID;
  writeTestFile(pkg + "/.DS_Store", "finder");
  test::mkdirs(sourceRoot() + "/packages/.import-abc");
  writeTestFile(sourceRoot() + "/packages/.import-abc/package.zip", "half");
  // Still two: the staging folder is neither counted as a package nor refused as a stray file.
  EXPECT_EQ(errText(source().exportTransfer(out() + "/dotted.zip", kServer)), "ok 2");
  // Kept in a named value because the loop walks an array inside it. A temporary in the loop
  // header could be gone before the first step.
  const json::Value dotted = test::zipReport(out() + "/dotted.zip");
  for (const json::Value& e : dotted.find("entries")->asArray())
    EXPECT_EQ(e.find("name")->asString().find("/."), std::string::npos) << e.find("name")->asString();

  // The export stays outside the archive.
  EXPECT_EQ(errText(source().exportTransfer(sourceRoot() + "/inside.zip", kServer)),
            "файл выдачи должен находиться вне каталога архива");
  EXPECT_EQ(errText(source().exportTransfer(" ", kServer)), "не указан путь сохранения комплекта");
}

TEST_F(TransferTest, ExportRefusesAnArchiveThatIsNotClean) {
  const std::string pkg = sourceRoot() + "/packages/" + valid_.ID;
  // Each case damages the shared source and then repairs it. An undo that missed something would
  // show up in the next case or in the closing export.
  struct Case {
    const char* name;
    std::function<void()> damage, undo;
    std::string want;
  } cases[] = {
      {"stray file", [&] { writeTestFile(pkg + "/notes.txt", "x"); }, [&] { stdfs::remove(pkg + "/notes.txt"); },
       "неподдерживаемый файл в архиве \"packages/" + valid_.ID + "/notes.txt\""},
      {"link", [&] { stdfs::create_symlink(pkg + "/entry.json", sourceRoot() + "/events/event-link.json"); },
       [&] { stdfs::remove(sourceRoot() + "/events/event-link.json"); },
       "неподдерживаемый файл в архиве \"events/event-link.json\""},
      {"package changed",
       [&] {
         // The good bytes are set aside outside the archive, where they do not count as a stray
         // file.
         stdfs::copy_file(pkg + "/package.zip", out() + "/keep.zip");
         writeTestFile(pkg + "/package.zip", "PK");
       },
       [&] { stdfs::copy_file(out() + "/keep.zip", pkg + "/package.zip", stdfs::copy_options::overwrite_existing); },
       "нарушена целостность комплекта \"" + valid_.Number + "\""},
      {"signature changed",
       [&] {
         // The path of the local signature is looked up in the entry, as it is not fixed in the
         // test.
         const std::vector<Document> docs = source().get(valid_.ID).value().Documents;
         for (const Document& d : docs)
           if (d.Local) {
             stdfs::copy_file(pkg + "/" + d.Path, out() + "/keep.sig");
             writeTestFile(pkg + "/" + d.Path, "s");
           }
       },
       [&] {
         // Runs while the signature is still damaged, so it relies on the entry being readable in
         // that state.
         const std::vector<Document> docs = source().get(valid_.ID).value().Documents;
         for (const Document& d : docs)
           if (d.Local)
             stdfs::copy_file(out() + "/keep.sig", pkg + "/" + d.Path, stdfs::copy_options::overwrite_existing);
       },
       "комплект \"" + valid_.Number + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto r = source().exportTransfer(out() + "/refused.zip", kServer);
    ASSERT_FALSE(r);
    // Compared as a prefix because the signature case goes on with a detail that is not pinned
    // here.
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    EXPECT_FALSE(stdfs::exists(out() + "/refused.zip"));
    EXPECT_FALSE(anyTransferTemp(out()));
    c.undo();
  }
  // The same source exports again, so the refusals left nothing behind and the repairs were
  // complete.
  EXPECT_EQ(errText(source().exportTransfer(out() + "/clean.zip", kServer)), "ok 2");
}

TEST(TransferStateTest, JournalAndDestructionRules) {
  molvex::test::TempDir dir;
  const Store empty{dir.file("root"), ""};
  // An archive with no records at all is refused, unlike the one below, which has records but no
  // live entry.
  EXPECT_EQ(errText(empty.exportTransfer(dir.file("t.zip"), kServer)),
            "в локальном архиве пока нет записей для переноса");

  // Only a destroyed revision: its records travel, no entry does.
  auto e = empty.import(test::issueFixture("noact"));
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(empty.setRetention(e->ID, {"2025-06-09", "истёк"}, "ivanov", kToday));
  ASSERT_TRUE(empty.destroy(e->ID, {"А-5", "2025-06-10", "акт", e->Number}, "ivanov", kToday));
  // The number counts live entries, so zero is a success here: the destruction's own records make
  // the transfer worthwhile.
  EXPECT_EQ(errText(empty.exportTransfer(dir.file("t.zip"), kServer)), "ok 0");

  // The folder of a destroyed revision back in place.
  test::mkdirs(dir.file("root/packages/" + e->ID));
  // A new name is needed because t.zip exists by now and would be refused first. The folder is
  // empty, yet its presence alone contradicts the destruction record.
  EXPECT_EQ(errText(empty.exportTransfer(dir.file("t2.zip"), kServer)),
            "файлы уничтоженного комплекта остались в папке архива");
  EXPECT_FALSE(stdfs::exists(dir.file("t2.zip")));
}

TEST_F(TransferTest, ForgedZIPsAreRefusedBeforeTheTargetIsTouched) {
  const std::string pkg = packagePath(valid_);
  // Takes the first journal record in sorted order, since its name is not known beforehand.
  const std::string firstEvent = [&] {
    for (const std::string& n : names(sourceRoot() + "/events"))
      if (n.starts_with("event-")) return "events/" + n;
    return std::string();
  }();
  ASSERT_FALSE(firstEvent.empty());
  // A sound package that belongs to another entry, to be put in place of the package of "valid".
  const std::string kindsPackage = sourceRoot() + "/" + packagePath(kinds_);
  // The messages show how far each forgery gets. An altered package fails the ZIP's own integrity
  // check, a swapped one is stopped only by the check of the package, and the rest fall on entry
  // form or inventory.
  struct Case {
    std::vector<std::string> rewrite;
    std::string want;
  } cases[] = {
      {{"alter", pkg}, "восстановление \"" + pkg + "\": нарушена целостность ZIP переноса"},
      {{"replace", valid_.ID, kindsPackage}, "нарушена целостность комплекта \"" + valid_.Number + "\""},
      {{"deflate", firstEvent}, "недопустимый или повторяющийся файл \"" + firstEvent + "\""},
      {{"folder", "packages/"}, "недопустимый тип файла \"packages/\""},
      {{"drop-line"}, "некорректная опись ZIP переноса"},
  };
  // An empty locks folder still counts as an empty target, and it is the marker that must survive
  // each refusal.
  test::mkdirs(targetRoot() + "/locks");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rewrite[0]);
    const std::string forged = rewritten(c.rewrite);
    EXPECT_EQ(errText(target().importTransfer(forged, kServer)), c.want);
    EXPECT_EQ(names(targetRoot()), std::vector<std::string>{"locks"});
    // Not even a lock file may remain after a refused import.
    EXPECT_TRUE(names(targetRoot() + "/locks").empty());
    EXPECT_FALSE(anyTransferTemp(dir_.file("target")));
  }
  // The ZIP is genuine here; only the host differs.
  EXPECT_EQ(errText(target().importTransfer(exported(), "https://other.example.com")),
            "ZIP относится к другому серверу Molvex. Проверьте адрес в настройках");
  auto empty = test::run(
      {"python3", "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').close()", out() + "/empty.zip"});
  ASSERT_EQ(empty.status, 0) << empty.out;
  EXPECT_EQ(errText(target().importTransfer(out() + "/empty.zip", kServer)), "в ZIP нет описи переноса Molvex");
  // The issue ZIP from SetUp is well formed, but its first unknown name is refused before the
  // absence of an inventory is.
  EXPECT_EQ(errText(target().importTransfer(out() + "/issued.zip", kServer)),
            "недопустимый или повторяющийся файл \"original.zip\"");
  EXPECT_EQ(names(targetRoot()), std::vector<std::string>{"locks"});
}

// A ZIP64 end record claiming more entries than an inventory can list is
// refused before its directory is read; one claiming the limit is not.
TEST(TransferLimitsTest, EntryCountBeforeTheDirectory) {
  molvex::test::TempDir dir;
  // A limit of zero makes zipfile write a ZIP64 end record even for one entry. The script finds it
  // by its signature and overwrites the two 8-byte counts at offset 24, entries on this disk and
  // entries in total.
  const char* script = R"(
import struct, sys, zipfile
zipfile.ZIP_FILECOUNT_LIMIT = 0
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("molvex-archive-transfer.json", "{}")
b = bytearray(open(sys.argv[1], "rb").read())
at = b.rfind(b"PK\x06\x06")
struct.pack_into("<QQ", b, at + 24, int(sys.argv[2]), int(sys.argv[2]))
open(sys.argv[1], "wb").write(b)
)";
  // The limit is 1048576, that is 1 << 20. The first count is one above it, the second exactly on
  // it.
  for (const char* count : {"1048577", "1048576"}) {
    SCOPED_TRACE(count);
    const std::string zip = dir.file(std::string(count) + ".zip");
    auto made = test::run({"python3", "-c", script, zip, count});
    ASSERT_EQ(made.status, 0) << made.out;
    const Store target{dir.file("target"), ""};
    auto r = target.importTransfer(zip, kServer);
    ASSERT_FALSE(r);
    // Both imports fail, as the ZIP really holds one entry. Only the count above the limit may
    // give this message; the other has to fail for another reason.
    EXPECT_EQ(r.error().text() == "в ZIP слишком много записей", std::string(count) == "1048577") << r.error().text();
    EXPECT_FALSE(stdfs::exists(dir.file("target")));
  }
}

TEST(TransferPathTest, Limits) {
  const std::string h(64, 'a');
  // A limit of 0 means the path is not allowed in a transfer. Allowed ones get 16 << 20 = 16777216
  // bytes, or 1 << 30 = 1073741824 for a package. Ids must be 64 lower-case hex digits, so the
  // same length in 'A' is refused, as are doubled slashes, "..", control characters and bytes that
  // are not UTF-8. The inventory gets 0 too, as it is not a data file.
  struct Case {
    std::string path;
    uint64_t limit;
  } cases[] = {
      {"events/event-1.json", 16 << 20},
      {"events/event-issue-x.json", 16 << 20},
      {"lifecycle/" + h + ".json", 16 << 20},
      {"packages/" + h + "/entry.json", 16 << 20},
      {"packages/" + h + "/retention.json", 16 << 20},
      {"packages/" + h + "/package.zip", 1ull << 30},
      {"packages/" + h + "/local-signatures/" + h + "/record.json", 16 << 20},
      {"packages/" + h + "/local-signatures/" + h + "/signature.sig", 16 << 20},
      {"packages/" + std::string(64, 'A') + "/entry.json", 0},
      {"packages/" + h + "/notes.txt", 0},
      {"packages/" + h + "/local-signatures/x/record.json", 0},
      {"locks/" + h + ".lock", 0},
      {"events/other.json", 0},
      {"events/event-a:b.json", 0},
      {"events/event-a\\b.json", 0},
      {"events/event-\x01.json", 0},
      {"events//event-1.json", 0},
      {"/events/event-1.json", 0},
      {"events/../events/event-1.json", 0},
      {"events/event-\xff.json", 0},
      {"molvex-archive-transfer.json", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(transferFileLimit(c.path), c.limit) << c.path;
}

TEST_F(TransferTest, TargetRules) {
  const std::string zip = exported();
  // A plain file, a link and a folder with an archive's leftovers.
  test::mkdirs(dir_.file("target"));
  // Only the parent has been made, so the target's name is free for a plain file.
  writeTestFile(targetRoot(), "file");
  EXPECT_EQ(errText(target().importTransfer(zip, kServer)), "папка архива должна быть обычным каталогом");
  stdfs::remove(targetRoot());
  test::mkdirs(dir_.file("elsewhere"));
  // The link leads to an empty folder, which would do as a target by itself; the link is what gets
  // refused.
  stdfs::create_directory_symlink(dir_.file("elsewhere"), targetRoot());
  EXPECT_EQ(errText(target().importTransfer(zip, kServer)), "папка архива должна быть обычным каталогом");
  // Removes the link, not the folder it points to.
  stdfs::remove(targetRoot());
  for (const char* leftover : {"backup", "events/event-1.json", "settings.json"}) {
    SCOPED_TRACE(leftover);
    stdfs::remove_all(targetRoot());
    test::mkdirs(targetRoot());
    const std::string p = targetRoot() + "/" + leftover;
    // A leftover without a dot is made as a folder, one with a dot as a file. So "backup" is an
    // empty folder, and even that blocks the import.
    if (std::string(leftover).find('.') == std::string::npos) {
      test::mkdirs(p);
    } else {
      test::mkdirs(path::dir(p));
      writeTestFile(p, "x");
    }
    EXPECT_EQ(errText(target().importTransfer(zip, kServer)), "в выбранной папке уже есть локальный архив или журнал");
    // The refusal must leave the user's data where it was.
    EXPECT_TRUE(stdfs::exists(p));
  }
  // Finder's file and empty layout folders are taken for empty and go.
  stdfs::remove_all(targetRoot());
  test::mkdirs(targetRoot() + "/locks");
  test::mkdirs(targetRoot() + "/packages");
  writeTestFile(targetRoot() + "/.DS_Store", "finder");
  EXPECT_EQ(errText(target().importTransfer(zip, kServer)), "ok 2");
  // The restored folder takes the place of the old one instead of being filled in, so the old
  // contents do not mix with the archive.
  EXPECT_FALSE(stdfs::exists(targetRoot() + "/.DS_Store"));
  EXPECT_EQ(tree(targetRoot()), tree(sourceRoot()));
  EXPECT_FALSE(anyTransferTemp(dir_.file("target")));
}

// Where the file system refuses rename flags (FUSE, NFS) the restore takes
// its place all the same, into an empty target or where there was none.
TEST_F(TransferTest, RestoresWhereRenameFlagsAreRefused) {
  const std::string zip = exported();
  for (const bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists ? "empty target" : "no target");
    stdfs::remove_all(dir_.file("target"));
    // Without a target the parent alone is created, since the stage needs a place beside the
    // future folder.
    test::mkdirs(targetExists ? targetRoot() + "/locks" : dir_.file("target"));
    molvex::test::FaultFileSystem faults;
    faults.withoutRenameFlags();
    Result<int64_t> r;
    {
      // The double is in force only inside this block; the checks afterwards go through the real
      // file system.
      fs::ScopedFileSystem scoped(faults);
      r = target().importTransfer(zip, kServer);
    }
    EXPECT_EQ(errText(r), "ok 2");
    EXPECT_EQ(tree(targetRoot()), tree(sourceRoot()));
    EXPECT_FALSE(anyTransferTemp(dir_.file("target")));
  }
}

TEST_F(TransferTest, SwapFaultsLeaveTheTargetAsItWas) {
  // Exported before any double is installed, so the calls counted later belong to the import
  // alone.
  const std::string zip = exported();
  const std::string parent = dir_.file("target");
  // Each run starts from the same state, a target holding only an empty locks folder, so call
  // numbers found in one run hold for the next.
  auto reset = [&] {
    stdfs::remove_all(parent);
    test::mkdirs(targetRoot() + "/locks");
  };
  // The swap is two renames: the first moves the empty target aside, the second moves the stage
  // in. Failing the second therefore also tests that the old folder is put back.
  struct Case {
    const char* name;
    fs::Call call;
    int nth;        // of that call from the import's start; -1: the last one
    bool restored;  // the target holds the archive afterwards
    std::string want;
  } cases[] = {
      {"empty target not moved aside", fs::Call::Rename, 1, false, "замена"},
      {"archive not moved in", fs::Call::Rename, 2, false, "замена"},
      {"restored file not flushed", fs::Call::Sync, 1, false, "восстановление \"packages/"},
      {"restored folder not flushed", fs::Call::SyncFolder, 1, false, "сброс папки"},
      {"parent not flushed", fs::Call::SyncFolder, -1, true,
       "архив восстановлен, но не удалось подтвердить запись каталога: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = c.nth;
    // The position of the last call is not known beforehand, so a faultless import is run first
    // and its calls are counted. If it made 7 folder syncs, the fault would be set on the 7th.
    if (n < 0) {
      reset();
      molvex::test::FaultFileSystem counter;
      fs::ScopedFileSystem scoped(counter);
      ASSERT_EQ(errText(target().importTransfer(zip, kServer)), "ok 2");
      n = counter.calls(c.call);
    }
    // Needed after the counting run too, because that run leaves a full archive, which the next
    // import would refuse.
    reset();
    molvex::test::FaultFileSystem faults;
    faults.failCall(c.call, n, EIO);
    Result<int64_t> r;
    {
      fs::ScopedFileSystem scoped(faults);
      r = target().importTransfer(zip, kServer);
    }
    ASSERT_FALSE(r);
    // Proves the planned fault was really hit; otherwise an unrelated error could pass for it.
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    // A failure after the swap is still reported as an error, but the archive stays in place: only
    // the flush of the parent is unconfirmed, so nothing is rolled back.
    if (c.restored) {
      EXPECT_EQ(tree(targetRoot()), tree(sourceRoot()));
    } else {
      EXPECT_EQ(names(targetRoot()), std::vector<std::string>{"locks"});
    }
    EXPECT_FALSE(anyTransferTemp(parent));
  }
}

TEST_F(TransferTest, AFailedRollBackNamesBothFailures) {
  const std::string zip = exported();
  test::mkdirs(targetRoot());
  molvex::test::FaultFileSystem faults;
  // The second rename is the move into place and the one after it is the roll-back. Different
  // error codes keep the two failures apart.
  faults.failCall(fs::Call::Rename, 2, EIO);
  faults.failCall(fs::Call::Rename, 2, EXDEV);  // counted from now, as the first: the call after it
  Result<int64_t> r;
  {
    fs::ScopedFileSystem scoped(faults);
    r = target().importTransfer(zip, kServer);
  }
  ASSERT_FALSE(r);
  // One line break joins exactly two messages, the swap's and the roll-back's.
  EXPECT_EQ(std::count(r.error().text().begin(), r.error().text().end(), '\n'), 1) << r.error().text();
  // The target is gone with the stage; a new import makes it.
  EXPECT_FALSE(stdfs::exists(targetRoot()));
  // The double is out of force by now, and a missing target is accepted, so the user can simply
  // repeat the import.
  EXPECT_EQ(errText(target().importTransfer(zip, kServer)), "ok 2");
}

// A child imports and kills itself at the named point; with rollBack the
// swap's second rename fails first.
void importCrashingAt(const Store& store, const std::string& zip, const char* point, bool rollBack) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The environment variable and the faults are set in the child alone, so imports in the parent
  // run to the end.
  if (pid == 0) {
    ::setenv("MOLVEX_ARCHIVE_CRASH_AT", point, 1);
    molvex::test::FaultFileSystem faults;
    if (rollBack) faults.failCall(fs::Call::Rename, 2, EIO);
    fs::ScopedFileSystem scoped(faults);
    // Reaching the exit means the crash point was missed. Either exit code is then caught by the
    // parent's check for a signal. _exit also skips the destructors, which would otherwise remove
    // the parent's temporary folder.
    auto r = store.importTransfer(zip, kServer);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << point << ": child ended with " << status;
  // SIGKILL cannot be handled, so no cleanup code runs in the child, much as in a power cut for
  // the process.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(TransferTest, CrashAtAnyPointLeavesNoHalfArchive) {
  const std::string zip = exported();
  const std::map<std::string, std::string> whole = tree(sourceRoot());
  // Empty is a target folder with nothing in it, Missing is no folder at all, and Whole is the
  // complete archive. A partly filled target is no permitted outcome.
  enum Outcome { Empty, Missing, Whole };
  struct Case {
    const char* point;
    bool targetExists, rollBack;
    Outcome outcome;
  } cases[] = {
      {"transfer-restored", true, false, Empty},   {"transfer-restored", false, false, Missing},
      {"transfer-emptied", true, false, Missing},  {"transfer-swapped", true, false, Whole},
      {"transfer-swapped", false, false, Whole},   {"transfer-rolling-back", true, true, Missing},
      {"transfer-rolled-back", true, true, Empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.targetExists ? " into an empty folder" : " into a missing one"));
    stdfs::remove_all(dir_.file("target"));
    test::mkdirs(dir_.file("target"));
    if (c.targetExists) test::mkdirs(targetRoot());
    importCrashingAt(target(), zip, c.point, c.rollBack);
    switch (c.outcome) {
      case Empty:
        EXPECT_TRUE(names(targetRoot()).empty());
        break;
      case Missing:
        EXPECT_FALSE(stdfs::exists(targetRoot()));
        break;
      case Whole:
        EXPECT_EQ(tree(targetRoot()), whole);
        break;
    }
    // Whatever the crash left, the store must still open: a missing or empty target lists as zero
    // entries, not as an error.
    auto listed = target().list();
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), c.outcome == Whole ? 2u : 0u);
    // Remains of the killed import must not block a new one. A whole target is left out because an
    // import into an existing archive is refused.
    if (c.outcome != Whole) {
      EXPECT_EQ(errText(target().importTransfer(zip, kServer)), "ok 2");
      EXPECT_EQ(tree(targetRoot()), whole);
    }
  }
}

}  // namespace
}  // namespace molvex::archive
