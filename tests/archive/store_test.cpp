// Layout and reads of the store: List, Get, knownRevisions, Events, the
// record checks, and the export helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/sha256.h"
#include "helpers.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Runs reads and helpers of the store against a root built by hand in a temporary folder. The
// tests put records there with putRecord, spoil single files through packageDir(), and then read
// through a new Store from store(). The root is not created in advance, so a test can also look at
// a store that has nothing on disk.
class StoreTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("root"); }
  Store store() const { return Store{root(), ""}; }
  std::string packageDir(const Record& r) const { return root() + "/packages/" + r.entry.ID; }

  molvex::test::TempDir dir_;
};

// A missing root is an empty archive and not an error. The last check shows that reading does not
// create it as a side effect.
TEST_F(StoreTest, MissingRootReadsEmpty) {
  Store s = store();
  EXPECT_TRUE(s.list()->empty());
  EXPECT_TRUE(s.knownRevisions()->empty());
  EXPECT_TRUE(s.events()->empty());
  EXPECT_FALSE(fs::exists(root()));
}

// A root of spaces counts as not given. Each call has to report it, as otherwise the blank path
// would be treated like a missing root and read as an empty archive.
TEST_F(StoreTest, BlankRootFailsEverything) {
  Store s{"   ", ""};
  const char* text = "не указан каталог локального архива";
  EXPECT_EQ(s.list().error().text(), text);
  EXPECT_EQ(s.get(std::string(64, 'a')).error().text(), text);
  EXPECT_EQ(s.knownRevisions().error().text(), text);
  EXPECT_EQ(s.events().error().text(), text);
  EXPECT_EQ(s.lockEntry(std::string(64, 'a')).error().text(), text);
  EXPECT_EQ(s.resumeDestructions().error().text(), text);
}

TEST_F(StoreTest, ListsNewestFirstThenByID) {
  // a is the oldest. b and c share one import time, so their order is decided by the ID alone.
  Record a = test::makeRecord("A", 1, 0, test::at("2024-01-01T10:00:00Z"));
  Record b = test::makeRecord("B", 1, 0, test::at("2024-01-02T10:00:00Z"));
  Record c = test::makeRecord("C", 1, 5, test::at("2024-01-02T10:00:00Z"));
  for (const Record* r : {&a, &b, &c}) test::putRecord(root(), *r);
  // Names the layout does not allow are ignored.
  test::mkdirs(root() + "/packages/.import-abc");
  test::mkdirs(root() + "/packages/.destroy-" + a.entry.ID);
  writeTestFile(root() + "/packages/" + std::string(64, 'e'), "a plain file");
  test::mkdirs(root() + "/packages/notanid");

  auto list = store().list();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  // The IDs are not known in advance, so the expected order of the tied pair is computed here with
  // the smaller ID first.
  const std::string first = std::min(b.entry.ID, c.entry.ID), second = std::max(b.entry.ID, c.entry.ID);
  EXPECT_EQ((*list)[0].ID, first);
  EXPECT_EQ((*list)[1].ID, second);
  EXPECT_EQ((*list)[2], a.entry);

  auto got = store().get(c.entry.ID);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, c.entry);
  // A malformed ID is refused by its form. A well-formed but absent one gives a not-exist error
  // that names the folder, so callers can tell a bad request from a missing entry.
  EXPECT_EQ(store().get("zz").error().text(), "некорректный идентификатор комплекта");
  auto missing = store().get(std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_TRUE(missing.error().text().starts_with("чтение карточки архивного комплекта \"" + root() + "/packages/" +
                                                 std::string(64, 'a') + "\": "))
      << missing.error().text();

  auto known = store().knownRevisions();
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 3u);
  // Index 2 is the oldest record: the revisions, like the events below, come in the same order as
  // the list.
  EXPECT_EQ((*known)[2], (Revision{0, 1, "A"}));

  auto events = store().events();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[2], a.ImportEvent);
}

TEST_F(StoreTest, OneBadFolderFailsEveryListing) {
  Record a = test::makeRecord("A", 1, 0, test::at("2024-01-01T10:00:00Z"));
  test::putRecord(root(), a);
  // A name like "notanid" is ignored, but an ID in upper case stops the listing. It looks like an
  // entry, and skipping it would hide a package from the archive.
  std::string upper = a.entry.ID;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  test::mkdirs(root() + "/packages/" + upper);
  EXPECT_EQ(store().list().error().text(), "некорректный идентификатор комплекта");
  EXPECT_FALSE(store().knownRevisions());
  EXPECT_FALSE(store().events());
  ::rmdir((root() + "/packages/" + upper).c_str());

  // A card folder without "entry.json", or with an empty one: the error
  // names the folder, for the list and the journal alike.
  const std::string card = root() + "/packages/" + std::string(64, 'b');
  test::mkdirs(card);
  // The order of the rounds matters: first there is no entry.json, then an empty one is written
  // and stays. The check after the loop relies on it and expects the JSON error.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    if (empty) writeTestFile(card + "/entry.json", "");
    for (const auto& text : {store().list().error().text(), store().events().error().text()})
      EXPECT_TRUE(text.starts_with("чтение карточки архивного комплекта \"" + card + "\": ")) << text;
  }
  EXPECT_NE(store().events().error().text().find(": некорректный JSON"), std::string::npos)
      << store().events().error().text();
}

TEST_F(StoreTest, RecordChecks) {
  Record good = test::makeRecord("N-1", 2, 0, test::at("2024-01-01T10:00:00Z"));
  const std::string id = good.entry.ID;
  // writeRecord refuses an existing file, so the old card is removed first. mkdirs runs each time
  // because the first call finds no folder. The ASSERT leaves just this lambda, not the test.
  auto put = [&](const Record& r) {
    ::unlink((packageDir(good) + "/entry.json").c_str());
    test::mkdirs(packageDir(good));
    ASSERT_TRUE(writeRecord(packageDir(good), r));
  };
  auto check = [&]() { return readRecord(root() + "/packages", id); };

  put(good);
  ASSERT_TRUE(check()) << check().error().text();
  EXPECT_FALSE(writeRecord(packageDir(good), good));  // created exclusively

  // Digests in upper case still match their records.
  Record upper = good;
  for (auto& d : upper.entry.Documents)
    for (char& ch : d.SHA256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char& ch : upper.ManifestHash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  put(upper);
  EXPECT_TRUE(check()) << check().error().text();

  const std::string bad = "некорректная карточка архивного комплекта \"" + id + "\"";
  // Each change makes the record contradict itself or breaks the form of a field. Examples: the
  // event is one second later than ImportedAt, its text says version 3 while the record is
  // revision 2, and 2024-02-30 is not a day of the calendar.
  std::vector<std::function<void(Record&)>> breakers = {
      [](Record& r) { r.entry.Title = " x"; },
      [](Record& r) { r.entry.FileCount = 0; },
      [](Record& r) { r.entry.ImportedAt.reset(); },
      [](Record& r) { r.PackageHash = "abc"; },
      [](Record& r) { r.SourceManifestHash = "abc"; },
      [](Record& r) { r.ImportEvent.Kind = "export"; },
      [](Record& r) { r.ImportEvent.At = *r.entry.ImportedAt + std::chrono::seconds(1); },
      [](Record& r) { r.ImportEvent.Detail = "N-1, версия 3"; },
      [](Record& r) {
        r.entry.Retention = Retention{"2024-02-30", "b", "a", test::at("2024-01-01T00:00:00Z")};
      },
      [](Record& r) { r.entry.Number = "N-2"; },
  };
  for (size_t i = 0; i < breakers.size(); ++i) {
    // Starts from the good record again, so each refusal has a single cause.
    Record r = good;
    breakers[i](r);
    put(r);
    auto res = check();
    ASSERT_FALSE(res) << i;
    EXPECT_EQ(res.error().text(), bad) << i;
  }
  // The kind is valid in itself and differs just from the manifest, which gives another error
  // text. The count below works the same way: 3 is plausible but does not match, while the 0 among
  // the breakers is already refused as a bad card.
  Record drift = good;
  drift.entry.Documents[0].Kind = "attachment";
  put(drift);
  EXPECT_EQ(check().error().text(), "поля карточки архивного комплекта \"" + id + "\" не совпадают с манифестом");
  Record count = good;
  count.entry.FileCount = 3;
  put(count);
  EXPECT_EQ(check().error().text(), "поля карточки архивного комплекта \"" + id + "\" не совпадают с манифестом");

  // A valid object followed by "{}" must fail: the file has to hold one JSON value and nothing
  // after it.
  writeTestFile(packageDir(good) + "/entry.json", encodeFile(toJSON(good)) + "{}");
  EXPECT_TRUE(check().error().text().starts_with("чтение карточки архивного комплекта \"" + packageDir(good) +
                                                 "\": некорректный JSON"))
      << check().error().text();
}

TEST_F(StoreTest, RetentionFileWins) {
  Record r = test::makeRecord("R", 1, 0, test::at("2024-01-01T10:00:00Z"));
  r.entry.Retention = Retention{"2027-01-01", "правила архивации", "Molvex Архив", test::at("2024-01-01T10:00:00Z")};
  test::putRecord(root(), r);
  EXPECT_EQ(store().get(r.entry.ID)->Retention, r.entry.Retention);
  // From here on this file overrides the retention in the card, for get and list alike.
  // previousBases has the wrong type on purpose: it is read as an empty list and does not make the
  // term unreadable.
  writeTestFile(
      packageDir(r) + "/retention.json",
      "{\"until\":\"2030-05-05\",\"basis\":\"приказ\",\"actor\":\"ivanov\",\"updatedAt\":\"2024-02-01T00:00:00Z\","
      "\"previousBases\":\"not a list\"}\n");
  auto e = store().get(r.entry.ID);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Retention->Until, "2030-05-05");
  EXPECT_EQ(store().list()->front().Retention->Basis, "приказ");
  auto doc = readRetention(root(), r.entry.ID);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_TRUE(doc->PreviousBases.empty());

  // 30 February has the right form but does not exist. The card still holds a valid term, yet the
  // readers must report the error and not fall back to 2027-01-01, which could be the shorter
  // term.
  writeTestFile(
      packageDir(r) + "/retention.json",
      "{\"until\":\"2030-02-30\",\"basis\":\"приказ\",\"actor\":\"ivanov\",\"updatedAt\":\"2024-02-01T00:00:00Z\"}\n");
  const std::string text = "некорректный срок хранения комплекта \"" + r.entry.ID + "\"";
  EXPECT_EQ(store().get(r.entry.ID).error().text(), text);
  EXPECT_EQ(store().list().error().text(), text);
  EXPECT_EQ(readRetention(root(), r.entry.ID).error().text(), text);
}

TEST_F(StoreTest, PackageAvailability) {
  // The dates fall from ok to gone, so with the newest first the results stand at indexes 0 to 3
  // in the order of these lines.
  Record ok = test::makeRecord("ok", 1, 0, test::at("2024-01-04T00:00:00Z"));
  Record link = test::makeRecord("link", 1, 0, test::at("2024-01-03T00:00:00Z"));
  Record empty = test::makeRecord("empty", 1, 0, test::at("2024-01-02T00:00:00Z"));
  Record gone = test::makeRecord("gone", 1, 0, test::at("2024-01-01T00:00:00Z"));
  for (const Record* r : {&ok, &link, &empty, &gone}) test::putRecord(root(), *r);
  ::unlink((packageDir(link) + "/package.zip").c_str());
  // The link leads to a good package, but the package has to be an ordinary file in its own
  // folder, so the entry is still marked unavailable.
  ASSERT_EQ(::symlink((packageDir(ok) + "/package.zip").c_str(), (packageDir(link) + "/package.zip").c_str()), 0);
  writeTestFile(packageDir(empty) + "/package.zip", "");
  ::unlink((packageDir(gone) + "/package.zip").c_str());
  auto known = store().knownRevisions();
  ASSERT_TRUE(known) << known.error().text();
  ASSERT_EQ(known->size(), 4u);
  // An unusable package sets a flag on its revision and does not fail the call, unlike a damaged
  // card.
  EXPECT_FALSE((*known)[0].PackageUnavailable);
  EXPECT_TRUE((*known)[1].PackageUnavailable);
  EXPECT_TRUE((*known)[2].PackageUnavailable);
  EXPECT_TRUE((*known)[3].PackageUnavailable);
}

TEST_F(StoreTest, JournalFiles) {
  Record r = test::makeRecord("J", 1, 0, test::at("2024-01-01T10:00:00Z"));
  test::putRecord(root(), r);
  const std::string events = root() + "/events";
  Event exp{.Kind = "export", .Detail = "J, версия 1", .At = test::at("2024-03-01T00:00:00Z")};
  // The record is written under a temporary name first and enters the journal by a rename, so a
  // reader does not meet a half-written event.
  auto staged = stageEvent(events, exp);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_TRUE(path::base(*staged).starts_with(".event-"));
  struct stat st;
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A staged record is not part of the journal until it is renamed.
  EXPECT_EQ(store().events()->size(), 1u);
  // substr(7) cuts ".event-", so ".event-ab" becomes "event-ab.json", a name the journal accepts.
  ASSERT_EQ(::rename(staged->c_str(), (events + "/event-" + path::base(*staged).substr(7) + ".json").c_str()), 0);
  test::mkdirs(events + "/event-folder.json");
  // Neither this file nor the link's target holds JSON, so reading either one would fail the call.
  // The count of two below proves that the suffix and the file type are checked before the
  // content.
  writeTestFile(events + "/event-x.json.tmp", "junk");
  writeTestFile(dir_.file("elsewhere.json"), "junk");
  ASSERT_EQ(::symlink(dir_.file("elsewhere.json").c_str(), (events + "/event-link.json").c_str()), 0);
  auto all = store().events();
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], exp);
  EXPECT_EQ((*all)[1], r.ImportEvent);

  // The content is the event that was read without error above, so the refusal comes from the
  // name, which does not fit this record.
  writeTestFile(events + "/event-issue-bad.json", encodeFile(toJSON(exp)));
  EXPECT_EQ(store().events().error().text(), "некорректная запись журнала \"event-issue-bad.json\"");
}

TEST_F(StoreTest, ExportPathStaysOutsideTheBoundary) {
  const std::string boundary = dir_.file("archive");
  test::mkdirs(boundary + "/inner");
  test::mkdirs(dir_.file("out"));
  // A link outside the archive that leads into it. Comparing the path as text would accept it, so
  // the destination folder has to be resolved first.
  ASSERT_EQ(::symlink((boundary + "/inner").c_str(), dir_.file("via").c_str()), 0);
  const char* inside = "файл выдачи должен находиться вне каталога архива";
  EXPECT_EQ(exportPath(boundary, boundary + "/x.zip").error().text(), inside);
  EXPECT_EQ(exportPath(boundary, boundary + "/inner/x.zip").error().text(), inside);
  EXPECT_EQ(exportPath(boundary, dir_.file("via") + "/x.zip").error().text(), inside);
  EXPECT_EQ(exportPath(boundary, "  ").error().text(), "не указан путь сохранения комплекта");
  // A missing destination folder is reported as such and not created.
  auto missing = exportPath(boundary, dir_.file("nope") + "/x.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  // The accepted path comes back normalised: "out/./x.zip" becomes "out/x.zip".
  auto ok = exportPath(boundary, dir_.file("out") + "/./x.zip");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, dir_.file("out") + "/x.zip");
}

TEST_F(StoreTest, PublishNeverOverwrites) {
  writeTestFile(dir_.file("staged"), "issued bytes");
  auto p = publishExport(dir_.file("staged"), dir_.file("dest.zip"));
  EXPECT_TRUE(p.present);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(readTestFile(dir_.file("dest.zip")), "issued bytes");
  writeTestFile(dir_.file("other.zip"), "someone's file");
  auto again = publishExport(dir_.file("staged"), dir_.file("other.zip"));
  // A file does stand at the destination, but present speaks of the issued package, which was not
  // placed there. The EEXIST below lets the caller tell a taken name from other failures.
  EXPECT_FALSE(again.present);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->sysErrno(), EEXIST);
  EXPECT_EQ(readTestFile(dir_.file("other.zip")), "someone's file");
}

TEST_F(StoreTest, PublishCopiesAcrossFileSystems) {
  struct stat a, b;
  // A hard link or rename cannot cross devices, so the test needs two different st_dev values to
  // reach the copying path. The buffers are compared only after both stat calls have succeeded.
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  molvex::test::TempDir shm;
  (void)shm;
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/dev/shm/molvex-archive-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dest = std::string(tmpl) + "/copy.zip";
  writeTestFile(dir_.file("staged"), "cross device");
  auto p = publishExport(dir_.file("staged"), dest);
  EXPECT_TRUE(p.present);
  EXPECT_FALSE(p.error);
  EXPECT_EQ(readTestFile(dest), "cross device");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One link means that no second name for the file, such as a staging name, was left behind.
  EXPECT_EQ(st.st_nlink, 1u);
  ::unlink(dest.c_str());
  ::rmdir(tmpl);
}

TEST_F(StoreTest, PackageHashAndCopy) {
  writeTestFile(dir_.file("p.zip"), "package bytes");
  std::string copied;
  // One pass both hashes the file and hands its bytes to the callback, so a copy made there
  // matches the returned digest.
  auto h = readPackageHash(dir_.file("p.zip"), [&](std::string_view c) -> Result<void> {
    copied.append(c);
    return {};
  });
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sha256Hex("package bytes"));
  EXPECT_EQ(copied, "package bytes");
  test::mkdirs(dir_.file("d"));
  EXPECT_EQ(readPackageHash(dir_.file("d"), {}).error().text(), "комплект должен быть обычным файлом");
  int fd = ::open(dir_.file("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The descriptor is handed over to fs::Fd, so the test does not close it. The digest returned by
  // the copy must equal the one from the separate read above.
  auto c = copyPackage(dir_.file("p.zip"), fs::Fd(fd, dir_.file("copy")));
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.digest, *h);
  EXPECT_EQ(readTestFile(dir_.file("copy")), "package bytes");
}

}  // namespace
}  // namespace molvex::archive
