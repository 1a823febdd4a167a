#include "platform/fs/stage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "fakes/fault_fs.h"
#include "support/leftovers.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

using fs::Stage;
using fs::StageKind;
using test::age;
using test::named;
using test::present;
using test::TempDir;
using test::writeTestFile;

const fs::StageName kSt{.prefix = ".st-"};

fs::StageOptions folderStage() { return {.name = kSt}; }
fs::StageOptions fileStage(std::string suffix = "") {
  return {.name = {.prefix = kSt.prefix, .kind = StageKind::File, .suffix = std::move(suffix)}};
}

// Whether an open of its own could lock path now (released at once).
bool lockFree(const std::string& path) {
  auto fd = fs::posix().open(path, {.noFollow = true, .nonBlock = true});
  if (!fd) return false;
  auto locked = fs::posix().lock(*fd, fs::LockMode::Exclusive, false);
  if (!locked) {
    EXPECT_TRUE(locked.error().is(fs::ErrBusy)) << locked.error().text();
  }
  return locked.has_value();
}

// folder/name: a folder where name ends in "/", else a small file.
void put(const std::string& folder, const std::string& name) {
  const std::string p = folder + "/" + name;
  if (name.ends_with("/")) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  } else {
    writeTestFile(p, "x");
  }
}

// The file systems a stage meets: every feature, no rename flags (FUSE,
// NFS), no locks, and NFS version 4 (no rename flags, and an exclusive
// lock on a file only through a descriptor open for writing).
enum class Features { All, NoRenameFlags, NoLocks, NfsV4 };

void limit(test::FaultFileSystem& files, Features f) {
  if (f == Features::NoRenameFlags || f == Features::NfsV4) files.withoutRenameFlags();
  if (f == Features::NoLocks) files.withoutLocks();
  if (f == Features::NfsV4) files.nfsV4Locks();
}

const char* featuresName(Features f) {
  switch (f) {
    case Features::All:
      return "all features";
    case Features::NoRenameFlags:
      return "no rename flags";
    case Features::NoLocks:
      return "no locks";
    case Features::NfsV4:
      return "NFS v4";
  }
  return "";
}

TEST(Stage, FreshNamesExclusiveLockedForLifeAndGoneWithTheOwner) {
  TempDir dir;
  struct Case {
    const char* what;
    fs::StageOptions options;
    size_t nameSize;
    uint32_t mode;
  } cases[] = {
      {"folder", folderStage(), 4 + 26, 0700},
      {"file with suffix", fileStage(".zip"), 4 + 26 + 4, 0600},
      {"upper-case name",
       {.name = {.prefix = kSt.prefix, .randomChars = 6, .chars = fs::NameChars::UpperBase32}},
       4 + 6,
       0700},
  };
  ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string kept;
    {
      auto a = Stage::create(dir.path(), c.options);
      auto b = Stage::create(dir.path(), c.options);
      ASSERT_TRUE(a) << a.error().text();
      ASSERT_TRUE(b) << b.error().text();
      EXPECT_NE(a->path(), b->path());
      EXPECT_EQ(path::dir(a->path()), dir.path());
      EXPECT_EQ(a->name().size(), c.nameSize);
      EXPECT_TRUE(a->name().ends_with(c.options.name.suffix));
      struct stat st {};
      ASSERT_EQ(::lstat(a->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
      EXPECT_EQ(S_ISDIR(st.st_mode), c.options.name.kind == StageKind::Folder);
      if (c.options.name.chars == fs::NameChars::UpperBase32) {
        EXPECT_EQ(a->name().find_first_of("abcdefghijklmnopqrstuvwxyz", 4), std::string::npos);
      }
      EXPECT_FALSE(lockFree(a->path()));
      // A stage opened by path while its owner lives is busy.
      auto other = Stage::open(a->path());
      ASSERT_FALSE(other);
      EXPECT_TRUE(other.error().is(fs::ErrBusy));
      if (c.options.name.kind == StageKind::Folder) writeTestFile(a->file("inside"), "x");
      ASSERT_TRUE(a->remove());
      EXPECT_FALSE(*a);
      EXPECT_FALSE(present(a->path()));
      // Kept: the entry stays, locked while the returned descriptor lives.
      kept = b->path();
      fs::Fd lock = b->keep();
      EXPECT_FALSE(*b);
      EXPECT_FALSE(lockFree(kept));
    }
    EXPECT_TRUE(present(kept));
    EXPECT_TRUE(lockFree(kept));
    {
      auto again = Stage::open(kept);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->kind(), c.options.name.kind);
    }  // removed by the destructor
    EXPECT_TRUE(test::entries(dir.path()).empty());
  }
  // A parent that is not there: the stage's own name in the error.
  auto missing = Stage::create(dir.file("none"), {.name = {.prefix = "x-"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

// A second process finds a live stage's lock held: neither a sweep nor an
// open takes it, a shared holder cannot remove it, and once the owner is
// dead the sweep takes it.
TEST(Stage, AnotherProcessNeverSweepsALiveStage) {
  for (const fs::LockMode mode : {fs::LockMode::Exclusive, fs::LockMode::Shared}) {
    SCOPED_TRACE(mode == fs::LockMode::Shared ? "shared" : "exclusive");
    TempDir dir;
    test::ChildStage child(dir.path(), ".st-", mode);
    ASSERT_FALSE(child.path().empty());
    const std::string& stage = child.path();
    test::ageTree(stage, 10);
    fs::SweepOptions aged{.name = kSt};
    aged.olderThan = std::chrono::hours(1);
    EXPECT_EQ(fs::sweepStages(dir.path(), {.name = kSt}), 0);
    EXPECT_EQ(fs::sweepStages(dir.path(), aged), 0);
    EXPECT_FALSE(fs::hasStagesToSweep(dir.path(), {.name = kSt}));
    auto opened = Stage::open(stage, mode);
    if (mode == fs::LockMode::Shared) {
      ASSERT_TRUE(opened) << opened.error().text();
      auto removed = opened->remove();
      ASSERT_FALSE(removed);
      EXPECT_TRUE(removed.error().is(fs::ErrBusy));
      (void)opened->keep();  // let go, the stage left to its owner
    } else {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().is(fs::ErrBusy));
    }
    EXPECT_TRUE(present(stage + "/data"));
    child.kill();
    EXPECT_TRUE(fs::hasStagesToSweep(dir.path(), {.name = kSt}));
    EXPECT_EQ(fs::sweepStages(dir.path(), aged), 1);
    EXPECT_TRUE(test::entries(dir.path()).empty());
  }
}

// A shared holder whose removal is refused still holds the stage: flock
// drops a shared lock before it tries the exclusive one. The same for a
// file stage, and on NFS v4, where a file's exclusive lock needs a
// descriptor open for writing.
TEST(Stage, ARefusedRemovalKeepsItsSharedLock) {
  for (const Features features : {Features::All, Features::NfsV4}) {
    for (fs::StageOptions o : {folderStage(), fileStage()}) {
      SCOPED_TRACE(testing::Message() << featuresName(features) << " kind " << static_cast<int>(o.name.kind));
      TempDir dir;
      test::FaultFileSystem files;
      limit(files, features);
      fs::ScopedFileSystem scoped(files);
      o.lock = fs::LockMode::Shared;
      auto owner = Stage::create(dir.path(), o);
      ASSERT_TRUE(owner) << owner.error().text();
      const std::string path = owner->path();
      auto other = Stage::open(path, fs::LockMode::Shared);
      ASSERT_TRUE(other) << other.error().text();
      auto removed = other->remove();
      ASSERT_FALSE(removed);
      EXPECT_TRUE(removed.error().is(fs::ErrBusy)) << removed.error().text();
      fs::Fd ownerLock = owner->keep();
      ownerLock.reset();  // the owner lets go
      EXPECT_FALSE(lockFree(path));
      EXPECT_EQ(fs::sweepStages(dir.path(), {.name = kSt, .anyKind = true}), 0);
      ASSERT_TRUE(other->remove());
      EXPECT_TRUE(test::entries(dir.path()).empty());
    }
  }
}

// The destructor's one rule in both lock modes: the stage goes with its
// last holder, and a holder that is not the last only lets go.
TEST(Stage, TheLastHolderRemovesInBothLockModes) {
  TempDir dir;
  for (const fs::LockMode mode : {fs::LockMode::Exclusive, fs::LockMode::Shared}) {
    fs::StageOptions o = folderStage();
    o.lock = mode;
    std::string path;
    {
      auto alone = Stage::create(dir.path(), o);
      ASSERT_TRUE(alone) << alone.error().text();
      writeTestFile(alone->file("inside"), "x");
      path = alone->path();
    }
    EXPECT_FALSE(present(path));
  }
  fs::StageOptions shared = folderStage();
  shared.lock = fs::LockMode::Shared;
  std::optional<Stage> owner(*Stage::create(dir.path(), shared));
  const std::string path = owner->path();
  auto other = Stage::open(path, fs::LockMode::Shared);
  ASSERT_TRUE(other) << other.error().text();
  owner.reset();  // not the last: let go
  EXPECT_TRUE(present(path));
  EXPECT_FALSE(lockFree(path));
  *other = Stage();  // the last: removed by the move assignment
  EXPECT_TRUE(test::entries(dir.path()).empty());
}

// A shared holder refused its upgrade lets go for a moment: should the
// others let go then and a sweep take the stage, the holder finds it gone
// and is done, holding nothing.
TEST(Stage, ARefusedUpgradeLooksAtTheNameAgain) {
  TempDir dir;
  fs::StageOptions o = folderStage();
  o.lock = fs::LockMode::Shared;
  auto owner = Stage::create(dir.path(), o);
  ASSERT_TRUE(owner) << owner.error().text();
  auto other = Stage::open(owner->path(), fs::LockMode::Shared);
  ASSERT_TRUE(other) << other.error().text();
  test::FaultFileSystem files;
  // Lock call 1 is the refused upgrade, call 2 the wait for the shared lock.
  files.pauseAtCall(fs::Call::Lock, 2, "", [&] {
    owner->keep().reset();
    EXPECT_EQ(fs::sweepStages(dir.path(), {.name = kSt}), 1);
  });
  fs::ScopedFileSystem scoped(files);
  auto removed = other->remove();
  EXPECT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(*other);
  EXPECT_TRUE(test::entries(dir.path()).empty());
}

// sweepAsides takes what removals left aside, and no stage.
TEST(Stage, SweepAsidesTakesOnlyAsides) {
  TempDir dir;
  const std::string r26(26, 'a');
  for (const std::string& name : {".st-" + r26, ".molvex-removing-" + r26, ".molvex-removing-" + r26.substr(1) + "b"})
    ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0);
  writeTestFile(dir.file(".molvex-removing-" + r26 + "/half"), "x");
  EXPECT_EQ(fs::sweepAsides(dir.path()), 2);
  EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{".st-" + r26});
  EXPECT_EQ(fs::sweepStages(dir.path(), {.name = kSt}), 1);
}

TEST(Stage, SweepTakesOnlyItsOwnShapeAgeAndFreeLocks) {
  TempDir dir;
  const std::string r26(26, 'a');
  struct Case {
    std::string name;
    bool folder;
    double hours;
    bool gone;
  } cases[] = {
      {".st-" + r26, true, 2, true},
      {".st-" + r26.substr(1) + "b", false, 2, false},  // a file where folders are swept
      {".st-" + r26.substr(2) + "cd", true, 0, false},  // too young
      {".st-" + r26.substr(1), true, 2, false},         // 25 characters
      {".st-" + r26.substr(1) + "A", true, 2, false},   // not of the alphabet
      {".st-" + r26 + "x", true, 2, false},
      {"user-folder", true, 50, false},
      // Aside leftovers go whatever their age.
      {".molvex-removing-" + r26, true, 0, true},
      {".molvex-removing-" + r26.substr(1) + "z", false, 0, true},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      ASSERT_EQ(::mkdir(dir.file(c.name).c_str(), 0700), 0);
      writeTestFile(dir.file(c.name + "/f"), "x");
      age(dir.file(c.name + "/f"), c.hours);
    } else {
      writeTestFile(dir.file(c.name), "x");
    }
    age(dir.file(c.name), c.hours);
  }
  // A link of a matching name stays, and so does what it points at.
  ASSERT_EQ(::mkdir(dir.file("target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file(".st-" + r26.substr(1) + "l").c_str()), 0);
  // A stage of an older version, held through a lock file inside.
  const std::string legacy = dir.file(".st-" + r26.substr(1) + "q");
  ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
  writeTestFile(legacy + "/lock", "");
  age(legacy + "/lock", 2);
  age(legacy, 2);
  // One its owner kept, marked: free and old, it stays while marked.
  const std::string kept = dir.file(".st-" + r26.substr(1) + "k");
  ASSERT_EQ(::mkdir(kept.c_str(), 0700), 0);
  writeTestFile(kept + "/KEPT", "");
  age(kept + "/KEPT", 2);
  age(kept, 2);
  fs::SweepOptions o{.name = kSt};
  o.olderThan = std::chrono::hours(1);
  o.lockFile = "lock";
  o.keepMark = "KEPT";
  {
    test::OutsideLock held(legacy + "/lock");
    EXPECT_EQ(fs::sweepStages(dir.path(), o), 3);
    EXPECT_TRUE(present(legacy));
  }
  for (const Case& c : cases) EXPECT_EQ(present(dir.file(c.name)), !c.gone) << c.name;
  EXPECT_TRUE(present(dir.file("target")));
  EXPECT_EQ(fs::sweepStages(dir.path(), o), 1);
  EXPECT_FALSE(present(legacy));
  EXPECT_TRUE(present(kept));
  ASSERT_EQ(::unlink((kept + "/KEPT").c_str()), 0);
  age(kept, 2);
  EXPECT_EQ(fs::sweepStages(dir.path(), o), 1);
  EXPECT_FALSE(present(kept));
}

// Folder and file stages alike.
const fs::SweepOptions kAnyStage{.name = kSt, .anyKind = true};

// A sweep of parent on such a file system; without locks only what is old
// enough goes, so everything there but keep is made old first.
int sweepOn(Features f, const std::string& parent, const std::string& keep = "") {
  if (f == Features::NoLocks) {
    for (const std::string& e : test::entries(parent))
      if (e != keep) test::ageTree(parent + "/" + e, 5);
  }
  test::FaultFileSystem files;
  limit(files, f);
  fs::ScopedFileSystem scoped(files);
  return fs::sweepStages(parent, kAnyStage);
}

// The removal of a stage stopped at one step: by its owner, or by a sweep
// of a dead stage. stop arms the double; kill runs it in a child that the
// double kills there, else the armed call fails and the owner dies at once
// after (which leaves the same files). Whether the stop was reached.
bool stoppedRemoval(const std::string& parent, const fs::StageOptions& stage, const std::vector<std::string>& content,
                    bool bySweep, bool kill, Features features,
                    const std::function<void(test::FaultFileSystem&)>& stop) {
  if (bySweep) {
    // A stage whose owner died: made here, kept, its lock let go; old
    // enough for a sweep that has only its age to go by.
    auto made = Stage::create(parent, stage);
    EXPECT_TRUE(made);
    for (const std::string& f : content) put(made->path(), f);
    if (features == Features::NoLocks) test::ageTree(made->path(), 5);
    (void)made->keep();
  }
  auto run = [&](test::FaultFileSystem& files) {
    limit(files, features);
    fs::ScopedFileSystem scoped(files);
    if (bySweep) {
      fs::sweepStages(parent, kAnyStage);
      return;
    }
    auto made = Stage::create(parent, stage);
    ASSERT_TRUE(made);
    for (const std::string& f : content) put(made->path(), f);
    stop(files);
    if (!made->remove()) (void)made->keep();  // and dies
  };
  if (!kill) {
    test::FaultFileSystem files;
    if (bySweep) stop(files);
    run(files);
    return files.fired() > 0;
  }
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    test::FaultFileSystem files;
    if (bySweep) stop(files);
    run(files);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A removal of a folder or file stage stopped at any step (each unlink and
// rmdir, the rename aside), in every listing order and on file systems
// without rename flags or locks or with the NFS v4 client's locks, leaves
// the stage whole under its name or only an aside leftover, never a part
// of it under its name; the next sweep leaves nothing. Kills run in a
// child for a few steps; failures stand in for the rest, as they leave the
// same files.
TEST(Stage, RemovalRenamesAsideFirstSoAKillLeavesOnlySomethingToSweep) {
  struct Order {
    test::ListOrder order;
    uint32_t seed;
  } orders[] = {{test::ListOrder::AsIs, 0},
                {test::ListOrder::Sorted, 0},
                {test::ListOrder::Reversed, 0},
                {test::ListOrder::Shuffled, 1},
                {test::ListOrder::Shuffled, 2}};
  struct Kind {
    fs::StageOptions stage;
    std::vector<std::string> content;
    std::vector<fs::Call> calls;  // the steps of its removal
  } kinds[] = {
      {folderStage(), {"a", "b", "sub/", "sub/d"}, {fs::Call::Unlink, fs::Call::Rename}},
      {fileStage(), {}, {fs::Call::Unlink}},
  };
  for (const Features features : {Features::All, Features::NoRenameFlags, Features::NoLocks, Features::NfsV4}) {
    for (const Kind& kind : kinds) {
      const std::vector<std::string>& content = kind.content;
      for (const Order& order : orders) {
        for (const fs::Call call : kind.calls) {
          for (const bool bySweep : {false, true}) {
            for (int n = 1;; ++n) {
              const bool kill = order.order == test::ListOrder::AsIs && (n == 1 || n == 4);
              SCOPED_TRACE(testing::Message()
                           << featuresName(features) << (content.empty() ? " file" : " folder") << " order "
                           << static_cast<int>(order.order) << "/" << order.seed << " call " << static_cast<int>(call)
                           << " sweep " << bySweep << " n " << n << " kill " << kill);
              TempDir dir;
              writeTestFile(dir.file("user.txt"), "mine");
              auto stop = [&](test::FaultFileSystem& files) {
                files.listOrder(order.order, order.seed);
                if (kill) {
                  files.killAtCall(call, n);
                } else {
                  files.failCall(call, n, EIO);
                }
              };
              const bool stopped = stoppedRemoval(dir.path(), kind.stage, content, bySweep, kill, features, stop);
              // Under its own name only while whole; else aside, or gone.
              for (const std::string& e : test::entries(dir.path())) {
                if (e == "user.txt" || fs::removingName(e)) continue;
                ASSERT_TRUE(e.starts_with(".st-")) << e;
                for (const std::string& f : content) EXPECT_TRUE(present(dir.file(e + "/" + f))) << e << "/" << f;
              }
              sweepOn(features, dir.path(), "user.txt");
              EXPECT_EQ(test::entries(dir.path()), std::vector<std::string>{"user.txt"});
              EXPECT_EQ(test::readTestFile(dir.file("user.txt")), "mine");
              if (!stopped && !kill) break;
              ASSERT_LT(n, 20);
            }
          }
        }
      }
    }
  }
}

// Without rename flags a stage still goes whole, and its rename aside
// never takes a name something already stands at; without locks a stage
// is made and removed all the same, a sweep leaves a young one (its owner
// may live) and takes one older than the sweep's age, or than
// kLeftoverAge where it gives none. Aside leftovers too go by age
// alone there.
TEST(Stage, FileSystemsWithoutRenameFlagsOrLocks) {
  for (const Features features : {Features::NoRenameFlags, Features::NoLocks}) {
    SCOPED_TRACE(featuresName(features));
    TempDir dir;
    test::FaultFileSystem files;
    limit(files, features);
    fs::ScopedFileSystem scoped(files);
    for (const fs::LockMode mode : {fs::LockMode::Exclusive, fs::LockMode::Shared}) {
      fs::StageOptions o = folderStage();
      o.lock = mode;
      auto made = Stage::create(dir.path(), o);
      ASSERT_TRUE(made) << made.error().text();
      writeTestFile(made->file("inside"), "x");
      ASSERT_TRUE(made->remove());
      EXPECT_TRUE(test::entries(dir.path()).empty());
    }
    const std::string r26(26, 'a');
    ASSERT_EQ(::mkdir(dir.file(".st-" + r26).c_str(), 0700), 0);  // young
    ASSERT_EQ(::mkdir(dir.file(".st-" + r26.substr(1) + "b").c_str(), 0700), 0);
    test::age(dir.file(".st-" + r26.substr(1) + "b"), 2);
    ASSERT_EQ(::mkdir(dir.file(".st-" + r26.substr(1) + "c").c_str(), 0700), 0);
    test::age(dir.file(".st-" + r26.substr(1) + "c"), 5);
    ASSERT_EQ(::mkdir(dir.file(".molvex-removing-" + r26).c_str(), 0700), 0);  // young
    const bool locks = features != Features::NoLocks;
    EXPECT_EQ(fs::sweepStages(dir.path(), {.name = kSt}), locks ? 4 : 1);
    fs::SweepOptions hour{.name = kSt};
    hour.olderThan = std::chrono::hours(1);
    EXPECT_EQ(fs::sweepStages(dir.path(), hour), locks ? 0 : 1);
    std::vector<std::string> left = test::entries(dir.path());
    std::sort(left.begin(), left.end());
    if (locks) {
      EXPECT_TRUE(left.empty());
    } else {
      EXPECT_EQ(left, (std::vector<std::string>{".molvex-removing-" + r26, ".st-" + r26}));
    }
  }
}

// On NFS version 4 a file is locked through a descriptor open for writing,
// so every sweep's lock works there: a dead file stage goes however young,
// one another process holds stays, and a stage of an older version goes
// once the lock file inside is free. Only a file this user may not open
// for writing is left to its age, as where there are no locks.
TEST(Stage, OnNfsV4EveryLockIsTakenThroughADescriptorOpenForWriting) {
  TempDir dir;
  test::FaultFileSystem files;
  limit(files, Features::NfsV4);
  const std::string r25(25, 'a');
  const std::string dead = dir.file(".st-" + r25 + "d");
  const std::string held = dir.file(".st-" + r25 + "h");
  const std::string legacyFree = dir.file(".st-" + r25 + "l");
  const std::string legacyHeld = dir.file(".st-" + r25 + "m");
  const std::string unwritable = dir.file(".st-" + r25 + "w");
  const std::string unwritableOld = dir.file(".st-" + r25 + "x");
  for (const std::string& f : {dead, held, unwritable, unwritableOld}) writeTestFile(f, "x");
  test::age(unwritableOld, 5);
  for (const std::string& f : {legacyFree, legacyHeld}) {
    ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
    writeTestFile(f + "/lock", "");
  }
  // The open for writing refused, as for a file of another mode.
  for (const std::string& f : {unwritable, unwritableOld}) files.failCall(fs::Call::Open, 1, EACCES, f);
  {
    test::OutsideLock holding(held);
    test::OutsideLock holdingLegacy(legacyHeld + "/lock");
    fs::ScopedFileSystem scoped(files);
    EXPECT_EQ(fs::sweepStages(dir.path(), {.name = kSt, .anyKind = true, .lockFile = "lock"}), 3);
  }
  EXPECT_EQ(files.fired(), 2);
  for (const std::string& f : {dead, legacyFree, unwritableOld}) EXPECT_FALSE(present(f)) << f;
  for (const std::string& f : {held, legacyHeld + "/lock", unwritable}) EXPECT_TRUE(present(f)) << f;
}

}  // namespace
}  // namespace molvex
