// Package import: first imports with and without rules, the outcomes when a
// revision meets what the archive holds, crashes at injected points (a
// child killed by SIGKILL) and two processes importing one package at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "archive/detail/codec.h"
#include "archive/detail/import.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "archive/messages.h"
#include "archive/policy.h"
#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "fakes/fake_clock.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "import_fixtures.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Identity of the revision in the rich fixture: number П-7/2024, version 3, source ID 77. The
// fixtures rich_streamed and rich_retitled land on the same ID, which lets tests set one package
// against another.
const std::string kRichID = archiveID("П-7/2024", 3, 77);

// Default rules without the two kinds of scan. On the rich package they cut 12 files to 8, so an
// import with them has to store a rewritten ZIP and not a copy of the source.
Policy withoutScans() {
  Policy p = defaultPolicy();
  p.ArchiveProtocolScans = false;
  p.ArchiveActScans = false;
  return p;
}

// Gives each test its own temporary folder. The archive root inside it is only a path at first, so
// a test can show that a refused import did not even create it. A Store is made anew for each
// call, so calls share the root folder and not an object.
class ImportTest : public ::testing::Test {
 public:
  std::string root() const { return dir_.file("root"); }
  std::string packages() const { return root() + "/packages"; }
  std::string folder(const std::string& id = kRichID) const { return packages() + "/" + id; }
  Store store() const { return Store{root(), ""}; }

  // Names under "packages" that begin with ".import-".
  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    auto names = listFolder(packages());
    // A missing packages folder reads as no staging folders, so this also works before the first
    // import.
    if (!names) return out;
    for (const auto& n : *names)
      if (n.starts_with(".import-")) out.push_back(n);
    return out;
  }

  // Every file of the root with its content, to show that nothing changed;
  // lock files come and stay and are left out.
  std::map<std::string, std::string> snapshot() const {
    // Keyed by path, so two snapshots are equal only if the same files exist with the same bytes.
    // Modes and times are not covered.
    std::map<std::string, std::string> out;
    std::function<void(const std::string&)> walk = [&](const std::string& d) {
      auto names = listFolder(d);
      if (!names) return;
      for (const auto& n : *names) {
        const std::string p = d + "/" + n;
        if (p == root() + "/locks") continue;
        if (fs::isDir(p)) {
          // A marker stands for the folder itself; without it an empty folder that appeared or
          // vanished would go unnoticed.
          out[p] = "<dir>";
          walk(p);
        } else {
          out[p] = readTestFile(p);
        }
      }
    };
    walk(root());
    return out;
  }

  size_t importEvents() const {
    auto events = store().events();
    EXPECT_TRUE(events) << events.error().text();
    if (!events) return 0;
    return std::count_if(events->begin(), events->end(), [](const Event& e) { return e.Kind == "import"; });
  }

  molvex::test::TempDir dir_;
};

TEST_F(ImportTest, SamePackageTwiceIsOneRevision) {
  const std::string source = test::importFixture("rich");
  const std::string bytes = readTestFile(source);
  auto first = store().import(source);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ID, kRichID);
  EXPECT_EQ(first->Number, "П-7/2024");
  EXPECT_EQ(first->Title, "Протокол испытаний <1> & co");
  EXPECT_EQ(first->Version, 3);
  EXPECT_EQ(first->SourceID, 77);
  EXPECT_EQ(first->ActPresent, true);
  EXPECT_EQ(first->FileCount, 12);
  EXPECT_EQ(first->Documents.size(), 12u);
  EXPECT_FALSE(first->Retention.has_value());
  EXPECT_EQ(first->ProtocolFields.size(), 2u);

  // Without rules the package is stored byte for byte; the source is only read.
  EXPECT_EQ(readTestFile(folder() + "/package.zip"), bytes);
  EXPECT_EQ(readTestFile(source), bytes);
  auto rec = readRecord(packages(), kRichID);
  ASSERT_TRUE(rec) << rec.error().text();
  // Two different hashes: this one covers the bytes of the ZIP, while ManifestHash is the digest
  // that inspectPackage works out. Only the second can recognise rich_streamed as a repeat.
  EXPECT_EQ(rec->PackageHash, sha256Hex(bytes));
  // Filled only when rules made the stored package differ from the source, as in
  // RulesReduceThePackageAndGiveRetention.
  EXPECT_TRUE(rec->SourceManifestHash.empty());
  EXPECT_EQ(rec->ManifestHash, inspectPackage(source)->digest);
  EXPECT_EQ(rec->ImportEvent, (Event{.Kind = "import", .Detail = "П-7/2024, версия 3", .At = first->ImportedAt}));
  struct stat st;
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"/package.zip", "/entry.json"}) {
    ASSERT_EQ(::stat((folder() + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // Taken after the first import, so equality below shows that the repeat wrote nothing outside
  // the lock folder.
  const auto before = snapshot();
  auto second = store().import(source);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(store().list()->size(), 1u);
  EXPECT_EQ(importEvents(), 1u);
  EXPECT_TRUE(staging().empty());

  // A repeat returns the current retention.
  ASSERT_TRUE(store().setRetention(kRichID, {"2040-01-01", "приказ"}, "ivanov", test::at("2025-01-01T00:00:00Z")));
  auto third = store().import(test::importFixture("rich_streamed"));  // same manifest, other bytes
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_TRUE(third->Retention.has_value());
  EXPECT_EQ(third->Retention->Until, "2040-01-01");
}

TEST_F(ImportTest, RulesReduceThePackageAndGiveRetention) {
  const std::string source = test::importFixture("rich");
  auto e = store().importWithPolicy(source, withoutScans());
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->FileCount, 8);
  std::vector<std::string> paths;
  for (const auto& d : e->Documents) paths.push_back(d.Path);
  // akt.scan.pdf and scans/page1.pdf stay although both kinds of scan are switched off, so a path
  // that looks like a scan is not what decides. The list is in byte order of the paths.
  EXPECT_EQ(paths, (std::vector<std::string>{"akt.scan.pdf", "aktn.pdf", "notes.txt", "protocol.pdf", "protocol.zip",
                                             "scans/page1.pdf", "scans/page1.sig", "signed/protocol.pdf.sig"}));
  ASSERT_TRUE(e->Retention.has_value());
  // A term of one day ends on 2024-03-06 in DestroyedRevisionIsRefused, so the approval date of
  // this fixture is 2024-03-05. The default term ends three years after it, on 2027-03-05.
  EXPECT_EQ(*e->Retention,
            (Retention{"2027-03-05", "Правило архивации от даты утверждения", "Molvex Архив", e->ImportedAt}));

  auto rec = readRecord(packages(), kRichID);
  ASSERT_TRUE(rec) << rec.error().text();
  // SourceManifestHash keeps the digest of the package as received, ManifestHash that of the
  // reduced one in the archive. The repeat further down presents the full package, so it matches
  // the first and could not match the second.
  EXPECT_EQ(rec->SourceManifestHash, inspectPackage(source)->digest);
  auto stored = inspectPackage(folder() + "/package.zip");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->digest, rec->ManifestHash);
  EXPECT_NE(rec->ManifestHash, rec->SourceManifestHash);
  EXPECT_EQ(rec->PackageHash, sha256Hex(readTestFile(folder() + "/package.zip")));
  EXPECT_EQ(store().get(kRichID)->Documents, e->Documents);
  auto names = listFolder(folder());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"entry.json", "package.zip"}));

  // The same server package under other rules is a repeat of the first.
  auto again = store().import(source);
  ASSERT_TRUE(again) << again.error().text();
  // The plain import returns the reduced entry with its 8 files: the rules of the first import
  // stand.
  EXPECT_EQ(*again, *e);
  EXPECT_EQ(importEvents(), 1u);
}

TEST_F(ImportTest, RulesThatKeepEverythingOrNothing) {
  Policy all = defaultPolicy();
  // The fixture has no approval date, so the term is counted from the day of the import instead.
  all.RetentionStart = "archived";
  const std::string source = test::importFixture("no_pdate");
  auto e = store().importWithPolicy(source, all);
  ASSERT_TRUE(e) << e.error().text();
  // A package without a source ID is filed with 0 in that place.
  const std::string id = archiveID("П-7/2024", 3, 0);
  EXPECT_EQ(e->ID, id);
  EXPECT_EQ(e->SourceID, 0);
  EXPECT_EQ(readTestFile(folder(id) + "/package.zip"), readTestFile(source));
  EXPECT_TRUE(readRecord(packages(), id)->SourceManifestHash.empty());
  ASSERT_TRUE(e->Retention.has_value());
  EXPECT_EQ(e->Retention->Basis, "Правило архивации от даты приёма в локальный архив");

  Policy nothing = defaultPolicy();
  // With the protocol switched off nothing of this fixture is left to store, and an empty revision
  // must not be created. The archive already holds the entry from above, so the snapshot compares
  // a filled root.
  nothing.ArchiveProtocol = false;
  const auto before = snapshot();
  auto refused = store().importWithPolicy(test::importFixture("protocol_only"), nothing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "применение правил архивации: в полученном комплекте отсутствуют файлы, предусмотренные правилами "
            "архивации");
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(staging().empty());
}

TEST_F(ImportTest, ApprovalDateMissingGivesNoRetention) {
  // The default rules count from the approval date. Without one the import still succeeds, and the
  // entry carries no term, both in the returned value and when read again.
  auto e = store().importWithPolicy(test::importFixture("no_pdate"), defaultPolicy());
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(e->Retention.has_value());
  EXPECT_FALSE(store().get(e->ID)->Retention.has_value());
}

TEST_F(ImportTest, InvalidRulesTouchNothing) {
  Policy p = defaultPolicy();
  p.RetentionUnit = "weeks";
  auto r = store().importWithPolicy(test::importFixture("rich"), p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "укажите единицу срока хранения: дни, месяцы или годы");
  // The root was never created, so the rules are checked before the import makes any folder.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(ImportTest, SourceMustBeARegularFile) {
  test::mkdirs(dir_.file("folder.zip"));
  auto r = store().import(dir_.file("folder.zip"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "копирование комплекта: комплект должен быть обычным файлом");
  auto missing = store().import(dir_.file("absent.zip"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("копирование комплекта: ")) << missing.error().text();
  // An ordinary file passes the copy step and fails only when opened as a ZIP, so by then there is
  // a staging folder to clean up.
  writeTestFile(dir_.file("junk.zip"), "not a zip");
  auto junk = store().import(dir_.file("junk.zip"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text().starts_with("открытие ZIP: ")) << junk.error().text();
  EXPECT_TRUE(staging().empty());
  EXPECT_TRUE(store().list()->empty());

  // A link to a regular file is followed, unlike the folder above. lstat does not follow links, so
  // S_ISREG proves that the archive holds a copy and not the link.
  ASSERT_EQ(::symlink(test::importFixture("rich").c_str(), dir_.file("link.zip").c_str()), 0);
  auto linked = store().import(dir_.file("link.zip"));
  ASSERT_TRUE(linked) << linked.error().text();
  struct stat st;
  ASSERT_EQ(::lstat((folder() + "/package.zip").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ImportTest, ImportedAtComesFromTheClock) {
  // The time is chosen near midnight: 23:30 UTC on 31 March is 02:30 on 1 April in the zone set
  // below, which is UTC+3 (POSIX zone strings count west as positive). One day more gives
  // 2025-04-02, where a count in UTC would give 2025-04-01.
  FakeClock clock(test::at("2025-03-31T23:30:00.123456789Z"));
  Policy p = defaultPolicy();
  p.RetentionStart = "archived";
  p.RetentionAmount = 1;
  p.RetentionUnit = "days";
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "<+03>-3", 1);
  ::tzset();
  auto e = importPackage(store(), test::importFixture("rich"), &p, clock);
  // Restored before the first ASSERT: a failed one leaves the function and would pass the changed
  // zone on to later tests. An unset variable and an empty one differ, so old decides which to
  // restore.
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->ImportedAt, clock.now());
  ASSERT_TRUE(e->Retention.has_value());
  EXPECT_EQ(e->Retention->Until, "2025-04-02");
  // Read back from the archive, so the nanoseconds must survive storage too.
  EXPECT_EQ(store().get(kRichID)->ImportedAt, clock.now());
}

// What the archive already holds under the ID, and the outcome.
TEST_F(ImportTest, OutcomesAgainstWhatIsHeld) {
  // prepare puts the archive into its starting state, then source is imported over it. A failed
  // ASSERT inside prepare leaves only that lambda; the row still runs on.
  struct Case {
    const char* name;
    std::function<void(ImportTest&)> prepare;
    const char* source;
    std::string want;  // "" success; a text ending in ": " is a prefix
  };
  // rename(2) replaces an empty folder but refuses one with files in it. That is the difference
  // between the row with an empty folder, which succeeds, and the row with a stray file, which
  // must fail at registration.
  const std::vector<Case> cases = {
      {"nothing", [](ImportTest&) {}, "rich", ""},
      {"same", [](ImportTest& t) { ASSERT_TRUE(t.store().import(test::importFixture("rich"))); }, "rich_streamed", ""},
      {"other content", [](ImportTest& t) { ASSERT_TRUE(t.store().import(test::importFixture("rich"))); },
       "rich_retitled", "комплект П-7/2024, версия 3 уже принят с другим содержимым"},
      {"other rules, same server manifest",
       [](ImportTest& t) { ASSERT_TRUE(t.store().importWithPolicy(test::importFixture("rich"), withoutScans())); },
       "rich", ""},
      {"stored package changed",
       [](ImportTest& t) {
         ASSERT_TRUE(t.store().import(test::importFixture("rich")));
         // The record stays intact and only the ZIP changes, so a repeat has to check the stored
         // bytes and not just compare manifests.
         writeTestFile(t.folder() + "/package.zip", "changed");
       },
       "rich", "контрольная сумма принятого комплекта не совпадает"},
      {"stored package gone",
       [](ImportTest& t) {
         ASSERT_TRUE(t.store().import(test::importFixture("rich")));
         ASSERT_EQ(::unlink((t.folder() + "/package.zip").c_str()), 0);
       },
       "rich", "проверка принятого комплекта: "},
      {"folder without record",
       [](ImportTest& t) {
         test::mkdirs(t.folder());
         writeTestFile(t.folder() + "/stray", "x");
       },
       "rich", "регистрация комплекта: "},
      {"invalid record",
       [](ImportTest& t) {
         test::mkdirs(t.folder());
         writeTestFile(t.folder() + "/entry.json", "{\"id\":\"x\"}\n");
       },
       "rich", "некорректная карточка архивного комплекта \"" + kRichID + "\""},
      {"empty folder", [](ImportTest& t) { test::mkdirs(t.folder()); }, "rich", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    c.prepare(*this);
    // Taken after prepare, so a refusal must leave even damaged or stray files as it found them.
    const auto before = snapshot();
    auto r = store().import(test::importFixture(c.source));
    EXPECT_TRUE(staging().empty());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->ID, kRichID);
      EXPECT_EQ(store().list()->size(), 1u);
      EXPECT_EQ(importEvents(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.want.back() == ' ') {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want);
    }
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ImportTest, DestroyedRevisionIsRefused) {
  Policy shortly = defaultPolicy();
  shortly.RetentionAmount = 1;
  shortly.RetentionUnit = "days";
  auto e = store().importWithPolicy(test::importFixture("rich"), shortly);
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_EQ(e->Retention->Until, "2024-03-06");

  const SystemTime today = test::at("2025-06-10T12:00:00Z");
  const DestroyRequest act{"А-5", "2025-06-10", "акт экспертной комиссии", "П-7/2024"};
  // A pending destruction (its run was killed after the record) already refuses.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("MOLVEX_ARCHIVE_CRASH_AT", "destroy-registered", 1);
    // The variable is set in the child only. Reaching _exit would mean that the crash point was
    // never hit, and WIFSIGNALED below would then fail.
    auto r = store().destroy(kRichID, act, "ivanov", today);
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The package is still there, so the refusals that follow come from the destruction record and
  // not from a missing folder.
  ASSERT_TRUE(fs::exists(folder()));
  // The retitled package would otherwise be refused as other content; the destruction must be what
  // is reported for both.
  for (const char* source : {"rich", "rich_retitled"}) {
    auto r = store().import(test::importFixture(source));
    ASSERT_FALSE(r) << source;
    EXPECT_TRUE(r.error().is(ErrDestroyed));
    EXPECT_EQ(r.error().text(), "версия комплекта уничтожена по акту в локальном архиве");
  }
  EXPECT_TRUE(staging().empty());

  ASSERT_TRUE(store().destroy(kRichID, act, "ivanov", today));
  ASSERT_FALSE(fs::exists(folder()));
  const auto before = snapshot();
  for (const char* source : {"rich", "rich_retitled"}) {
    auto r = store().importWithPolicy(test::importFixture(source), defaultPolicy());
    ASSERT_FALSE(r) << source;
    EXPECT_TRUE(r.error().is(ErrDestroyed));
    EXPECT_EQ(r.error().text(), "версия комплекта уничтожена по акту в локальном архиве");
  }
  EXPECT_EQ(snapshot(), before);
  // Another version of the same protocol is another revision.
  EXPECT_TRUE(store().import(test::importFixture("rich_later")));
}

// A child imports and kills itself at the named point.
void importCrashingAt(const Store& store, const char* point) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by a signal or by _exit, which skips destructors and exit handlers, so it
  // cannot clear away the temporary folder that the parent still uses.
  if (pid == 0) {
    ::setenv("MOLVEX_ARCHIVE_CRASH_AT", point, 1);
    auto r = store.importWithPolicy(test::importFixture("rich"), withoutScans());
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << point << ": child ended with " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ImportTest, CrashAtAnyPointLeavesNoHalfRevision) {
  struct Case {
    const char* point;
    bool live;  // the revision was published before the crash
  } cases[] = {
      {"import-copied", false}, {"import-projected", false}, {"import-staged", false},
      {"import-locked", false}, {"import-renamed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // Also clears the staging folder left by the previous row, which would upset the counts of 0
    // and 1 below.
    std::filesystem::remove_all(root());
    importCrashingAt(store(), c.point);
    auto list = store().list();
    ASSERT_TRUE(list) << list.error().text();
    auto known = store().knownRevisions();
    ASSERT_TRUE(known) << known.error().text();
    ASSERT_EQ(list->size(), c.live ? 1u : 0u);
    EXPECT_EQ(known->size(), list->size());
    EXPECT_EQ(importEvents(), list->size());
    // A staging folder left by a crash stays; nothing removes it later.
    EXPECT_EQ(staging().size(), c.live ? 0u : 1u);
    if (c.live) {
      auto stored = inspectPackage(folder() + "/package.zip");
      ASSERT_TRUE(stored) << stored.error().text();
      // The digest is worked out again from the stored ZIP, so a record published beside an
      // incomplete package would show.
      EXPECT_EQ(stored->digest, readRecord(packages(), kRichID)->ManifestHash);
    }
    // The lock died with the child: the next import completes.
    auto again = store().importWithPolicy(test::importFixture("rich"), withoutScans());
    // After import-renamed this is a repeat; after the other points it is a first import that runs
    // beside the abandoned staging folder. One event results either way.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(store().list()->size(), 1u);
    EXPECT_EQ(importEvents(), 1u);
  }
}

TEST_F(ImportTest, RegistrationWaitsForTheRevisionLock) {
  // Same identity as the rich fixture, taken before the fork so that the child is sure to find it
  // held.
  auto lock = lockRevision(root(), Revision{77, 3, "П-7/2024"}, true);
  ASSERT_TRUE(lock) << lock.error().text();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lock->release();  // the inherited copy; the parent's keeps the lock
    auto r = store().import(test::importFixture("rich"));
    ::_exit(r ? 0 : 3);
  }
  // Once the child has staged its record it can only wait for the lock.
  for (bool staged = false; !staged;) {
    for (const auto& name : staging()) staged = staged || fs::exists(packages() + "/" + name + "/entry.json");
    if (!staged) {
      int status = 0;
      // With WNOHANG, 0 means that the child is still running. A child that ended would never
      // stage anything more, and without this check the loop might not end.
      ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the child ended early: " << status;
      ::usleep(2000);
    }
  }
  auto list = store().list();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(folder()));
  lock->release();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(store().list()->size(), 1u);
}

TEST_F(ImportTest, TwoProcessesImportingAtOnce) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(root());
    // A starting gate: both children block in read until the parent closes the write end, and then
    // get end of file together. Each child first closes its own copy of that end, or the read
    // would never return.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t pids[2];
    for (pid_t& pid : pids) {
      pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char b;
        if (::read(gate[0], &b, 1) < 0) ::_exit(4);  // returns when the parent closes its end
        // Even rounds import without rules, odd ones with them. The loser of the race must report
        // success too, with the same ID, because it meets the winner's revision as a repeat.
        auto r = round % 2 ? store().importWithPolicy(test::importFixture("rich"), withoutScans())
                           : store().import(test::importFixture("rich"));
        ::_exit(r && r->ID == kRichID ? 0 : 3);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    auto list = store().list();
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(importEvents(), 1u);
    EXPECT_TRUE(staging().empty());
  }
}

// The import through each failing step of its writes, and a power cut after
// each: the archive holds no revision or the whole one, no staging folder is
// left, and a failure is reported. The revision stays when only the flush
// after its publication failed: the next import finds it as a repeat.
// (SIGKILL at each named point: CrashAtAnyPointLeavesNoHalfRevision.)
TEST_F(ImportTest, FaultTableLeavesNoRevisionOrAWholeOne) {
  // A row fails the nth call of one kind that fits match, with err. The row without a call fails
  // nothing and tests only the power cut.
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int nth;
    int err;
    std::string match;
    bool published;  // the revision stands although the import failed (until a power cut)
  } cells[] = {
      {"package write", fs::Call::Write, 1, ENOSPC, "/package.zip", false},
      {"package fsync", fs::Call::Sync, 1, EIO, "/package.zip", false},
      {"record write", fs::Call::Write, 1, ENOSPC, "/entry.json", false},
      {"record fsync", fs::Call::Sync, 1, EIO, "/entry.json", false},
      {"staging folder flush", fs::Call::SyncFolder, 1, EIO, "/.import-", false},
      {"rename", fs::Call::Rename, 1, EACCES, "/packages/" + kRichID, false},
      {"packages folder flush", fs::Call::SyncFolder, 2, EIO, "/packages", true},
      {"unflushed data dropped", std::nullopt, 0, 0, "", false},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    test::mkdirs(root());  // the archive folder exists before its first import
    Result<Entry> r;
    {
      // This block limits the faults to the import; the checks after it see the real files. scope
      // is declared after faults, so it is undone first and does not outlive the object it refers
      // to.
      molvex::test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, c.nth, c.err, c.match);
      r = store().import(test::importFixture("rich"));
      if (c.call) {
        // Without this, a changed path or call order would let a row pass with no fault injected.
        EXPECT_EQ(faults.fired(), 1);
      }
      // Checked before the power cut: present after a success or when only the last flush failed,
      // absent otherwise.
      EXPECT_EQ(fs::exists(folder()), !c.call || c.published);
      faults.dropUnflushed();
    }
    if (c.call) {
      ASSERT_FALSE(r);
      // The injected error number must reach the caller through the message texts added on the
      // way.
      EXPECT_EQ(r.error().sysErrno(), c.err) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_TRUE(staging().empty());
    auto list = store().list();
    ASSERT_TRUE(list) << list.error().text();
    // A reported import survives the power cut; a published revision whose
    // name was not flushed may go with it.
    const bool live = list->size() == 1;
    // A success must outlive the cut, and a failure before publication leaves nothing. After a
    // failed last flush 0 and 1 revisions are both right, so only the upper bound is checked.
    if (!c.call) {
      ASSERT_TRUE(live);
    } else if (!c.published) {
      ASSERT_EQ(list->size(), 0u);
    } else {
      ASSERT_LE(list->size(), 1u);
    }
    EXPECT_EQ(importEvents(), list->size());
    if (live) {
      auto stored = inspectPackage(folder() + "/package.zip");
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(stored->digest, readRecord(packages(), kRichID)->ManifestHash);
    } else {
      EXPECT_FALSE(fs::exists(folder()));
    }
    // Once the disk works again the same package imports (or repeats).
    auto again = store().import(test::importFixture("rich"));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(store().list()->size(), 1u);
    EXPECT_EQ(importEvents(), 1u);
  }
}

}  // namespace
}  // namespace molvex::archive
