// Revision locks, retention and destruction by act, with crashes at
// injected points (a child process killed by SIGKILL) and a lock held by
// util-linux flock from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "platform/fs/fs.h"
#include "filelock/filelock.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "support/tempdir.h"
#include "support/non_file.h"

extern char** environ;

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;
using std::chrono::hours;

// Noon UTC is the same calendar day in every zone the tests run in.
const SystemTime kToday = test::at("2025-06-10T12:00:00Z");

// Each test gets a new temporary directory holding one revision whose retention ended on
// 2025-06-09, the day before kToday. An act dated 2025-06-10 is therefore the earliest one that
// can be accepted, and shifting a date by one day is enough to cross a limit.
class LifecycleTest : public ::testing::Test {
 protected:
  // DestroyFaultTableLeavesARegisteredActOrNone also calls this by hand after deleting the root,
  // so it must be able to build the whole store from nothing. The nested signature folder gives a
  // destruction a tree to remove, not just a flat folder.
  void SetUp() override {
    rec_ = test::makeRecord("П-17/2", 3, 0, test::at("2020-01-01T08:00:00Z"));
    rec_.entry.Retention =
        Retention{"2025-06-09", "правила архивации", "Molvex Архив", test::at("2020-01-01T08:00:00Z")};
    test::putRecord(root(), rec_);
    writeTestFile(pkg() + "/package.zip", "package bytes");
    test::mkdirs(pkg() + "/local-signatures/abc");
    writeTestFile(pkg() + "/local-signatures/abc/signature.sig", "sig");
  }
  std::string root() const { return dir_.file("root"); }
  std::string pkg() const { return root() + "/packages/" + id(); }
  const std::string& id() const { return rec_.entry.ID; }
  // A new Store for every call keeps the checks honest: whatever a test sees after a crash or a
  // failure has been read back through the files, not from an object that survived it.
  Store store() const { return Store{root(), ""}; }
  // The spaces around the act number and the basis are deliberate. DestroyByAct expects them
  // trimmed in the event, while the last field must match the revision's number for the
  // destruction to be confirmed.
  DestroyRequest act(std::string date = "2025-06-10") const {
    return DestroyRequest{" А-5 ", date, " акт экспертной комиссии ", "П-17/2"};
  }
  std::string lifecycleFile() const { return root() + "/lifecycle/" + id() + ".json"; }

  // Runs Destroy in a child that kills itself at the named point.
  void destroyCrashingAt(const char* point) {
    // The crash point is set in the environment after the fork, so it exists in the child alone
    // and the parent can later finish the same destruction without being killed.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("MOLVEX_ARCHIVE_CRASH_AT", point, 1);
      // If the point is never reached, the child leaves with 0 or 3 and the parent reports that
      // status. Leaving through _exit skips the fixture's destructors, which would otherwise
      // delete the temporary directory the parent still needs.
      auto r = store().destroy(id(), act(), "ivanov", kToday);
      ::_exit(r ? 0 : 3);
    }
    int status = 0;
    // Waiting for the child also means its descriptors are closed, so a lock it held is gone
    // before the test continues. A failed ASSERT here returns from this helper and not from the
    // calling test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
  }

  // The common end state for a normal destruction, a resumed one and a repeated act: neither the
  // folder nor its renamed form remains, the act record is final, and the number is still known
  // although the listing is empty.
  void expectDestroyed() {
    EXPECT_FALSE(fs::exists(pkg()));
    EXPECT_FALSE(fs::exists(root() + "/packages/.destroy-" + id()));
    auto d = readDestruction(root(), id());
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->event.Kind, "destroyed");
    auto known = store().knownRevisions();
    ASSERT_TRUE(known) << known.error().text();
    // The size is asserted before the first element is read, because a missing revision would
    // otherwise be an out-of-range access instead of a test failure.
    ASSERT_EQ(known->size(), 1u);
    EXPECT_TRUE((*known)[0].Destroyed);
    EXPECT_EQ((*known)[0].Number, "П-17/2");
    EXPECT_TRUE(store().list()->empty());
  }

  molvex::test::TempDir dir_;
  // Kept in memory as the source of expected values, since the record on disk disappears with the
  // folder. id() reads from it, so it must be filled before any path is built.
  Record rec_;
};

TEST_F(LifecycleTest, RetentionTextLimits) {
  std::string basis;
  // The letter takes two bytes in UTF-8, so 500 of them are 1000 bytes. Accepting this text and
  // refusing one letter more shows that the limit counts characters, not bytes.
  for (int i = 0; i < 500; ++i) basis += "ю";
  auto ok = store().setRetention(id(), {"2030-01-01", basis}, "ivanov", kToday);
  ASSERT_TRUE(ok) << ok.error().text();
  const char* form = "укажите дату окончания хранения и основание до 500 символов";
  EXPECT_EQ(store().setRetention(id(), {"2030-01-01", basis + "ю"}, "ivanov", kToday).error().text(), form);
  // The 30th of February has the right shape but is not a calendar day, so checking the digits
  // alone would not be enough. A blank actor and a missing current time below get the same answer.
  EXPECT_EQ(store().setRetention(id(), {"2030-02-30", "b"}, "ivanov", kToday).error().text(), form);
  EXPECT_EQ(store().setRetention(id(), {"2030-01-01", "b"}, "  ", kToday).error().text(), form);
  EXPECT_EQ(store().setRetention(id(), {"2030-01-01", "b"}, "ivanov", std::nullopt).error().text(), form);
}

TEST_F(LifecycleTest, RetentionHistory) {
  auto first = store().setRetention(id(), {" 2030-01-01 ", " Приказ  №1 "}, " ivanov ", kToday);
  ASSERT_TRUE(first) << first.error().text();
  // Outer spaces are trimmed from the date, the basis and the actor, but the double space inside
  // the basis is kept as typed.
  EXPECT_EQ(*first, (Retention{"2030-01-01", "Приказ  №1", "ivanov", kToday}));
  // The imported record still carries its own retention, so this also shows that retention.json
  // takes precedence over it when an entry is read.
  EXPECT_EQ(store().get(id())->Retention, *first);
  struct stat st;
  ASSERT_EQ(::stat((pkg() + "/retention.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only letter case and spacing differ: no history.
  ASSERT_TRUE(store().setRetention(id(), {"2031-01-01", "приказ №1"}, "petrov", kToday + hours(1)));
  auto doc = readRetention(root(), id());
  ASSERT_TRUE(doc);
  // The new spelling is stored even though it counts as the same basis for the history.
  EXPECT_EQ(doc->retention.Basis, "приказ №1");
  EXPECT_TRUE(doc->PreviousBases.empty());

  // The first turn pushes the order's text into the history and each later turn pushes the basis
  // of the turn before. That makes 32 former bases: the order, then numbers 0 to 30.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(
        store().setRetention(id(), {"2031-01-01", "основание " + std::to_string(i)}, "petrov", kToday + hours(2 + i)));
  doc = readRetention(root(), id());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->retention.Basis, "основание 31");
  // Of those 32 the newest 30 are kept, newest first. The order's text and number 0 have dropped
  // out, which leaves 30 at the front and 1 at the back.
  ASSERT_EQ(doc->PreviousBases.size(), 30u);
  EXPECT_EQ(doc->PreviousBases.front().Value, "основание 30");
  EXPECT_EQ(doc->PreviousBases.back().Value, "основание 1");
  // The time is when the former basis was set, not when it was replaced: number 30 was written at
  // hour 32 and gave way to number 31 at hour 33.
  EXPECT_EQ(doc->PreviousBases.front().At, kToday + hours(2 + 30));
}

TEST_F(LifecycleTest, DestroyByAct) {
  auto e = store().destroy(id(), act(), " ivanov ", kToday);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Kind, "destroyed");
  EXPECT_EQ(e->Detail, "П-17/2, версия 3");
  EXPECT_EQ(e->EntryID, id());
  EXPECT_EQ(e->Actor, "ivanov");
  EXPECT_EQ(e->ActNumber, "А-5");
  EXPECT_EQ(e->ActDate, "2025-06-10");
  EXPECT_EQ(e->Basis, "акт экспертной комиссии");
  // The event carries the end of retention that was in force, because the files that held it are
  // removed with the folder.
  EXPECT_EQ(e->RetainUntil, "2025-06-09");
  EXPECT_EQ(e->At, kToday);
  expectDestroyed();
  // The lock file outlives the revision.
  EXPECT_TRUE(fs::exists(root() + "/locks/" + id() + ".lock"));

  auto events = store().events();
  ASSERT_TRUE(events) << events.error().text();
  // The import event must still be available after its entry.json is gone, so a destruction has to
  // preserve it outside the package folder. The newer event comes first.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0], *e);
  EXPECT_EQ((*events)[1], rec_.ImportEvent);

  // After the folder is gone, operations by ID fail on the missing record.
  auto got = store().get(id());
  ASSERT_FALSE(got);
  EXPECT_TRUE(isNotExist(got.error()));
  // No destruction error is expected here: with the folder gone the answer is a missing record.
  // ErrDestroyed is the answer while the act is registered and the folder is still in place.
  EXPECT_TRUE(isNotExist(store().lockEntry(id()).error()));
  EXPECT_TRUE(isNotExist(store().setRetention(id(), {"2030-01-01", "b"}, "x", kToday).error()));

  // The same act again confirms; another act is refused.
  auto again = store().destroy(id(), act(), "someone else", kToday + hours(30));
  ASSERT_TRUE(again) << again.error().text();
  // Confirming returns the event registered first, with its actor and time. The different name and
  // the clock 30 hours later leave no trace.
  EXPECT_EQ(*again, *e);
  DestroyRequest other = act();
  other.ActNumber = "А-6";
  EXPECT_EQ(store().destroy(id(), other, "ivanov", kToday).error().text(),
            "по этой версии уже зарегистрирован другой акт уничтожения");
}

TEST_F(LifecycleTest, DestroyChecks) {
  // The last day of retention is still inside it. With retention until 2025-06-09, an act of that
  // same date is refused and one of 2025-06-10 passes.
  EXPECT_EQ(store().destroy(id(), act("2025-06-09"), "ivanov", kToday).error().text(),
            "уничтожение и дата акта допускаются после окончания срока хранения");
  // Moving the clock back a day makes the act of 2025-06-10 a future one. Retention has not ended
  // on that day either, so the answer also fixes the order: the date is compared with today before
  // it is compared with retention.
  EXPECT_EQ(store().destroy(id(), act(), "ivanov", kToday - hours(24)).error().text(),
            "дата акта должна быть не позднее сегодняшнего дня");
  // A future act fails before any file is read.
  Store nowhere{dir_.file("no/such/root"), ""};
  EXPECT_EQ(nowhere.destroy(id(), act("2025-06-11"), "ivanov", kToday).error().text(),
            "дата акта должна быть не позднее сегодняшнего дня");
  // A month without its leading zero is refused with the same answer as a future date, and so is a
  // missing current time.
  EXPECT_EQ(store().destroy(id(), act("2025-6-10"), "ivanov", kToday).error().text(),
            "дата акта должна быть не позднее сегодняшнего дня");
  EXPECT_EQ(store().destroy(id(), act(), "ivanov", std::nullopt).error().text(),
            "дата акта должна быть не позднее сегодняшнего дня");
  DestroyRequest r = act();
  r.ConfirmNumber = "П-17/3";
  EXPECT_EQ(store().destroy(id(), r, "ivanov", kToday).error().text(),
            "номер протокола для подтверждения не совпадает");
  r = act();
  r.ActNumber = std::string(201, 'x');
  EXPECT_EQ(store().destroy(id(), r, "ivanov", kToday).error().text(),
            "укажите номер акта, основание и номер протокола для подтверждения");
  EXPECT_EQ(store().destroy(id(), act(), " ", kToday).error().text(),
            "укажите номер акта, основание и номер протокола для подтверждения");

  // A later retention.json is the one in force.
  ASSERT_TRUE(store().setRetention(id(), {"2025-06-10", "продлено"}, "ivanov", kToday));
  // entry.json still says 2025-06-09, which would allow this act. The refusal comes from the
  // extended date, 2025-06-10, which the act no longer lies after.
  EXPECT_EQ(store().destroy(id(), act(), "ivanov", kToday).error().text(),
            "уничтожение и дата акта допускаются после окончания срока хранения");

  Record none = test::makeRecord("без срока", 1, 0, test::at("2020-01-01T08:00:00Z"));
  test::putRecord(root(), none);
  DestroyRequest n{"1", "2025-06-10", "b", "без срока"};
  EXPECT_EQ(store().destroy(none.entry.ID, n, "ivanov", kToday).error().text(),
            "назначьте срок хранения комплекта до оформления уничтожения");
  EXPECT_TRUE(fs::exists(pkg()));
  // None of the refusals may leave a trace. The lifecycle folder appears when an act is
  // registered, so its absence shows that the checks all come before the first write.
  EXPECT_FALSE(fs::exists(root() + "/lifecycle"));
}

// "Today" is the local calendar day of now: at 22:00 UTC it is already
// tomorrow three hours east.
TEST_F(LifecycleTest, TodayIsTheLocalDay) {
  const char* old = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // old pointer is tested for null but not read.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Etc/GMT-3", 1);
  ::tzset();
  // The sign in Etc/GMT-3 is inverted by convention, so it means three hours east. 22:00 UTC on
  // the 10th is 01:00 on the 11th there, and an act of the 11th is not in the future.
  auto e = store().destroy(id(), act("2025-06-11"), "ivanov", test::at("2025-06-10T22:00:00Z"));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  // The assertion waits until the zone is restored, since a failed ASSERT returns at once and
  // would leave later tests in the wrong zone.
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->ActDate, "2025-06-11");
}

// The earliest crash point: the act is on disk and the folder has not been touched. From here the
// revision counts as destroyed for its readers, and the remaining work can be done from the record
// alone.
TEST_F(LifecycleTest, CrashAfterRegistration) {
  destroyCrashingAt("destroy-registered");
  ASSERT_TRUE(fs::exists(pkg()));
  auto d = readDestruction(root(), id());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->event.Kind, "destroy_pending");
  // Pending with its folder present: refused by ID, gone from the list.
  EXPECT_TRUE(store().get(id()).error().is(ErrDestroyed));
  EXPECT_EQ(store().get(id()).error().text(), "версия комплекта уничтожена по акту в локальном архиве");
  EXPECT_TRUE(store().lockEntry(id()).error().is(ErrDestroyed));
  EXPECT_TRUE(store().setRetention(id(), {"2030-01-01", "b"}, "x", kToday).error().is(ErrDestroyed));
  EXPECT_TRUE(store().list()->empty());
  auto events = store().events();
  ASSERT_TRUE(events);
  // A pending act is already part of the journal, next to the import event, so an interrupted
  // destruction stays visible.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Kind, "destroy_pending");

  ASSERT_TRUE(store().resumeDestructions());
  expectDestroyed();
}

TEST_F(LifecycleTest, CrashAfterRename) {
  destroyCrashingAt("destroy-renamed");
  EXPECT_FALSE(fs::exists(pkg()));
  EXPECT_TRUE(fs::exists(root() + "/packages/.destroy-" + id()));
  // The renamed folder still lies under packages, so the listing has to pass over it without
  // taking it for a revision or failing on it.
  auto list = store().list();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  ASSERT_TRUE(store().resumeDestructions());
  expectDestroyed();
}

TEST_F(LifecycleTest, CrashWhileRemoving) {
  destroyCrashingAt("destroy-removing");
  EXPECT_TRUE(fs::exists(root() + "/packages/.destroy-" + id()));
  // A half-removed folder has no dependable contents, so known revisions must be readable without
  // it.
  ASSERT_TRUE(store().knownRevisions());
  // The same act again finishes it just as a resumption would.
  auto e = store().destroy(id(), act(), "ivanov", kToday);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Kind, "destroyed");
  expectDestroyed();
}

// Here the files are gone and just the final record is missing. A resumption has to accept that
// there is no folder left to remove and still turn the pending record into a final one.
TEST_F(LifecycleTest, CrashBeforeFinalRecord) {
  destroyCrashingAt("destroy-removed");
  EXPECT_FALSE(fs::exists(root() + "/packages/.destroy-" + id()));
  EXPECT_EQ(readDestruction(root(), id())->event.Kind, "destroy_pending");
  ASSERT_TRUE(store().resumeDestructions());
  expectDestroyed();
}

TEST_F(LifecycleTest, ResumeSkipsARevisionLockedElsewhere) {
  destroyCrashingAt("destroy-registered");
  {
    test::OutsideLock held(root() + "/locks/" + id() + ".lock");
    // A busy lock is not an error for a resumption: it succeeds, leaves the record pending and the
    // folder in place, and the next run after the lock is released finishes the work.
    auto r = store().resumeDestructions();
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(readDestruction(root(), id())->event.Kind, "destroy_pending");
    EXPECT_TRUE(fs::exists(pkg()));
  }
  ASSERT_TRUE(store().resumeDestructions());
  expectDestroyed();
}

TEST_F(LifecycleTest, LockEntryExcludesOtherProcesses) {
  auto lock = store().lockEntry(id());
  ASSERT_TRUE(lock) << lock.error().text();
  const std::string file = root() + "/locks/" + id() + ".lock";
  // flock -n exits with 1 when the lock is taken instead of waiting, so the status tells a
  // conflict from success. The second check shows that another open in the same process is
  // excluded as well.
  EXPECT_EQ(test::run({"flock", "-n", file, "true"}).status, 1);
  EXPECT_TRUE(filelock::open(file, false).error().is(filelock::ErrBusy));
  // An explicit release, while the lock object is still in scope, must free the file at once.
  lock->release();
  EXPECT_EQ(test::run({"flock", "-n", file, "true"}).status, 0);
}

TEST_F(LifecycleTest, OneBadDestructionRecordFailsEveryListing) {
  ASSERT_TRUE(store().destroy(id(), act(), "ivanov", kToday));
  std::string text = readTestFile(lifecycleFile());
  const std::string from = "\"actNumber\":\"А-5\"";
  // The file stays valid JSON and loses just the act number, so the failures below come from
  // checking the record's contents, not from parsing. The search text relies on the writer putting
  // no space after the colon.
  text.replace(text.find(from), from.size(), "\"actNumber\":\"\"");
  writeTestFile(lifecycleFile(), text);
  const std::string bad = "некорректная запись об уничтожении комплекта \"" + id() + "\"";
  EXPECT_EQ(store().list().error().text(), bad);
  EXPECT_EQ(store().knownRevisions().error().text(), bad);
  EXPECT_EQ(store().events().error().text(), bad);
  EXPECT_EQ(store().resumeDestructions().error().text(), bad);
  // Temporary names beside the records are not records.
  writeTestFile(lifecycleFile(), readTestFile(lifecycleFile()).replace(text.find("\"actNumber\":\"\""), 14, from));
  writeTestFile(root() + "/lifecycle/.lifecycle-tmp", "junk");
  EXPECT_TRUE(store().list());
}

// A retention change through each failing step of its durable write, and a
// power cut after each: retention.json is the old one or the new one, whole;
// a failure is reported with the step's error, a success survives.
TEST_F(LifecycleTest, RetentionFaultTableLeavesOldOrNewWhole) {
  struct Cell {
    const char* name;
    // An empty value makes no call fail, leaving just the loss of unflushed data at the end.
    std::optional<fs::Call> call;
    int nth;
    int err;
    // The text "/packages" fits both the revision's folder and its parent, so the parent flush is
    // told apart by being the second call, not by its path alone.
    const char* match;
  } cells[] = {
      {"write", fs::Call::Write, 1, ENOSPC, "/.lifecycle-"},
      {"fsync", fs::Call::Sync, 1, EIO, "/.lifecycle-"},
      {"rename", fs::Call::Rename, 1, EACCES, "/retention.json"},
      {"folder flush", fs::Call::SyncFolder, 1, EIO, "/packages/"},
      {"parent flush", fs::Call::SyncFolder, 2, EIO, "/packages"},
      {"unflushed data dropped", std::nullopt, 0, 0, ""},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    // Every turn starts from the old date again, because the turn before may have left the new one
    // in place.
    ASSERT_TRUE(store().setRetention(id(), {"2030-01-01", "прежнее"}, "ivanov", kToday));
    const std::string before = readTestFile(pkg() + "/retention.json");
    Result<Retention> r;
    {
      molvex::test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, c.nth, c.err, c.match);
      r = store().setRetention(id(), {"2031-01-01", "новое"}, "petrov", kToday + hours(1));
      // The simulated power cut has to happen while the faulty file system is still installed. The
      // reading below is done after the scope ends, on the ordinary one.
      faults.dropUnflushed();
    }
    if (c.call) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sysErrno(), c.err);
      EXPECT_TRUE(r.error().text().starts_with("сохранение срока хранения: ")) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    auto doc = readRetention(root(), id());
    ASSERT_TRUE(doc) << doc.error().text();
    if (r) {
      EXPECT_EQ(doc->retention.Until, "2031-01-01");
    } else if (doc->retention.Until != "2031-01-01") {
      EXPECT_EQ(readTestFile(pkg() + "/retention.json"), before);
    }
    for (const auto& e : std::filesystem::directory_iterator(pkg()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".lifecycle-")) << e.path();
  }
}

// A destruction through each failing step, and a power cut after each: the
// act record is absent (the revision untouched), pending or final, always
// whole; a failure is reported with its step; a resumption then finishes
// what was registered, and a reported destruction survives the power cut.
// (SIGKILL at each named point: the Crash* tests above.)
TEST_F(LifecycleTest, DestroyFaultTableLeavesARegisteredActOrNone) {
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int nth;
    int err;
    const char* match;
    const char* prefix;  // the start of the answer
  } cells[] = {
      {"act write", fs::Call::Write, 1, ENOSPC, "/lifecycle/", "регистрация акта уничтожения: "},
      {"act fsync", fs::Call::Sync, 1, EIO, "/lifecycle/", "регистрация акта уничтожения: "},
      {"act rename", fs::Call::Rename, 1, EACCES, "/lifecycle/", "регистрация акта уничтожения: "},
      {"act folder flush", fs::Call::SyncFolder, 1, EIO, "/lifecycle", "регистрация акта уничтожения: "},
      {"revision rename", fs::Call::Rename, 1, EACCES, "/.destroy-", "подготовка комплекта к уничтожению: "},
      {"revision removal", fs::Call::Unlink, 1, EACCES, "/.destroy-", "завершение уничтожения: "},
      {"packages folder flush", fs::Call::SyncFolder, 1, EIO, "/packages", "сохранение удаления комплекта: "},
      {"result write", fs::Call::Write, 2, ENOSPC, "/lifecycle/", "сохранение результата уничтожения: "},
      {"result rename", fs::Call::Rename, 2, EACCES, "/lifecycle/", "сохранение результата уничтожения: "},
      {"unflushed data dropped", std::nullopt, 0, 0, "", ""},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    // A previous turn ends with the revision destroyed or its store changed, so the root is
    // rebuilt before the next step is made to fail.
    std::filesystem::remove_all(root());
    SetUp();
    Result<Event> r;
    {
      molvex::test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, c.nth, c.err, c.match);
      r = store().destroy(id(), act(), "ivanov", kToday);
      if (c.call) {
        // Confirms that the fault was really hit once, so a cell whose path text stops matching is
        // noticed.
        EXPECT_EQ(faults.fired(), 1);
      }
      faults.dropUnflushed();
    }
    if (c.call) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sysErrno(), c.err) << r.error().text();
      EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
    }
    auto d = readDestruction(root(), id());
    if (!d) {
      // Nothing registered: the revision is as it was.
      ASSERT_TRUE(isNotExist(d.error())) << d.error().text();
      EXPECT_FALSE(r);
      EXPECT_EQ(readTestFile(pkg() + "/package.zip"), "package bytes");
      EXPECT_EQ(readTestFile(pkg() + "/local-signatures/abc/signature.sig"), "sig");
      auto list = store().list();
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(list->size(), 1u);
    } else {
      EXPECT_TRUE(d->event.Kind == "destroy_pending" || d->event.Kind == "destroyed") << d->event.Kind;
      // A reported success must already be final after the power cut. A reported failure may be
      // either: a failed flush of the act's folder, for instance, can leave the act registered or
      // not.
      EXPECT_TRUE(!r || d->event.Kind == "destroyed");
      ASSERT_TRUE(store().resumeDestructions());
      expectDestroyed();
    }
    // When the first write fails the lifecycle folder may not exist. With an error code the
    // iterator is then simply at its end, where the other overload would throw.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root() + "/lifecycle", ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".lifecycle-")) << e.path();
  }
}

// A FIFO, a socket or a link to a FIFO in place of a revision's record, its
// retention.json or its act record gives the reading error at once.
TEST_F(LifecycleTest, NonFileInPlaceOfARecordAnswersAtOnce) {
  struct Place {
    const char* name;
    std::string path;
    std::function<bool()> fails;  // the reading operation, true when it failed
  } places[] = {
      {"entry.json", pkg() + "/entry.json", [&] { return !store().get(id()); }},
      {"retention.json", pkg() + "/retention.json", [&] { return !store().get(id()); }},
      {"act record", lifecycleFile(), [&] { return !store().destroy(id(), act(), "ivanov", kToday); }},
  };
  // No act has been registered, so the folder for the act record has to be made before anything
  // can be put in the record's place.
  test::mkdirs(root() + "/lifecycle");
  for (const Place& p : places) {
    for (auto kind : molvex::test::kNonFileKinds) {
      SCOPED_TRACE(std::string(p.name) + " as a " + molvex::test::nonFileName(kind));
      const std::string saved = fs::exists(p.path) ? readTestFile(p.path) : "";
      {
        // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
        // hang here. The guard covers exactly the reading operation.
        molvex::test::NonFile in(kind, p.path);
        molvex::test::HangGuard guard(std::string(p.name) + " as a " + molvex::test::nonFileName(kind));
        EXPECT_TRUE(p.fails());
      }
      // Where no file existed before, none is written back: an empty retention.json or act record
      // would be a bad record and spoil the following turns.
      if (!saved.empty()) writeTestFile(p.path, saved);
    }
  }
  EXPECT_TRUE(fs::exists(pkg() + "/package.zip"));
  ASSERT_TRUE(store().get(id()));
}

}  // namespace
}  // namespace molvex::archive
