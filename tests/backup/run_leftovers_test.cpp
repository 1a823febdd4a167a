// What earlier runs left at the top of the copy folder, and where the file
// system lacks rename flags or locks: what a run takes and what it keeps.
#include "run_fixture.h"

namespace molvex::backup {
namespace {

// The leftovers of earlier runs at the top of the copy folder: pack ZIPs
// and stage folders of the client's shape, old and young, some held by
// another process (a ZIP and a stage locked themselves, and a stage of an
// earlier version through the lock file in it), and names only like them.
// Once the list passed, before its first pack, a run takes every one whose
// lock is free, whatever its age: the copy folder's claim keeps every other
// run out. Where the file system has no locks only the old ones go.
TEST_F(RunTest, LeftoverPackZIPsAndStagesGoBeforeTheFirstPackUnlessHeld) {
  const std::string zipOld = std::string(kTempPrefix) + std::string(26, 'A') + ".zip";
  const std::string zipNew = std::string(kTempPrefix) + std::string(26, 'B') + ".zip";
  const std::string zipHeld = std::string(kTempPrefix) + std::string(26, 'E') + ".zip";
  const std::string stage = std::string(kTempPrefix) + std::string(26, 'C');
  const std::string stageNew = std::string(kTempPrefix) + std::string(26, 'D');
  const std::string stageHeld = std::string(kTempPrefix) + std::string(26, 'F');
  const std::string stageLocked = std::string(kTempPrefix) + std::string(26, 'G');
  const std::string other = std::string(kTempPrefix) + "short.zip";
  const std::string otherFolder = std::string(kTempPrefix) + "short";
  struct Case {
    bool locks;
    std::vector<std::string> left;  // after a run that fails at its pack
  } cases[] = {
      {true, {zipHeld, stageHeld, stageLocked, otherFolder, other}},
      {false, {zipNew, stageNew, otherFolder, other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locks);
    std::filesystem::remove_all(copy());
    const int64_t now = std::time(nullptr);
    put(zipOld, "z", now - 5 * 3600);
    put(zipNew, "z", now - 600);
    put(zipHeld, "z", now - 5 * 3600);
    put(other, "z", now - 5 * 3600);
    for (const std::string& folder : {stage, stageNew, stageHeld, stageLocked, otherFolder}) {
      ASSERT_EQ(::mkdir((copy() + "/" + folder).c_str(), 0700), 0);
      put(folder + "/0.old", "old", now - 5 * 3600);
    }
    put(stageHeld + "/lock", "", now - 5 * 3600);
    setTime(stageNew + "/0.old", now - 60, 0);
    for (const std::string& folder : {stage, stageHeld, stageLocked, otherFolder}) setTime(folder, now - 5 * 3600, 0);
    setTime(stageNew, now - 60, 0);
    molvex::test::FaultFileSystem faults;
    if (!c.locks) faults.withoutLocks();
    fs::ScopedFileSystem scoped(faults);
    std::optional<molvex::test::ChildProcess> holder;
    if (c.locks) {
      // One process holds the three, and lets go when it is stopped.
      holder.emplace(std::vector<std::string>{molvex::test::pythonPath(), "-c",
                                              "import fcntl, os, sys, time\n"
                                              "held = [os.open(p, os.O_RDONLY) for p in sys.argv[1:]]\n"
                                              "for fd in held: fcntl.flock(fd, fcntl.LOCK_EX)\n"
                                              "print('held', flush=True)\n"
                                              "time.sleep(60)\n",
                                              copy() + "/" + zipHeld, copy() + "/" + stageLocked,
                                              copy() + "/" + stageHeld + "/lock"});
      ASSERT_EQ(holder->readLine(), "held");
    }

    // A run refused at its list has not swept.
    server_->setup(Object{{"tree", Array{file("CON.txt", "x")}}});
    EXPECT_NE(error(run()), "");
    EXPECT_EQ(top(), (std::vector<std::string>{zipOld, zipNew, stage, stageNew, zipHeld, stageHeld, stageLocked,
                                               otherFolder, other}));

    Object failing{{"tree", Array{file("a.txt", "a")}},
                   {"faults", Array{Object{{"action", "getFiles"}, {"status", 503}}}}};
    server_->setup(failing);
    EXPECT_NE(error(run()), "");
    EXPECT_EQ(top(), c.left);
    if (!holder) continue;

    // Held no longer.
    holder.reset();
    server_->setup(Object{{"tree", Array{}}});
    ASSERT_EQ(error(run()), "");
    EXPECT_EQ(top(), (std::vector<std::string>{otherFolder, other}));
  }
}

// A copy folder whose file system refuses rename flags (FUSE, NFS), has
// no locks, or locks as NFS version 4 does (an exclusive lock on a file
// only through a descriptor open for writing): two runs, the second after
// files changed and with a name ending in a dot (the probe), each succeed,
// the first takes what a killed run left, and none leaves a stage, ZIP,
// probe or aside behind.
TEST_F(RunTest, RunsLeaveNothingWhereRenameFlagsOrLocksAreMissing) {
  struct Case {
    bool noFlags;
    bool noLocks;
    bool nfsV4 = false;
  } cases[] = {{true, false}, {false, true}, {true, true}, {true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.noFlags) + std::to_string(c.noLocks) + std::to_string(c.nfsV4));
    std::filesystem::remove_all(copy());
    molvex::test::FaultFileSystem faults;
    if (c.noFlags) faults.withoutRenameFlags();
    if (c.noLocks) faults.withoutLocks();
    if (c.nfsV4) faults.nfsV4Locks();
    // What a run killed hours ago left: its pack ZIP and its stage.
    const int64_t killed = std::time(nullptr) - 5 * 3600;
    put(std::string(kTempPrefix) + std::string(26, 'A') + ".zip", "z", killed);
    put(std::string(kTempPrefix) + std::string(26, 'C') + "/0.old", "old", killed);
    setTime(std::string(kTempPrefix) + std::string(26, 'C'), killed, 0);
    fs::ScopedFileSystem scoped(faults);
    server_->setup(threeFiles());
    RunOutcome first = run();
    EXPECT_EQ(error(first), "");
    EXPECT_EQ(first.result.downloaded, 3);
    EXPECT_EQ(top(), (std::vector<std::string>{"BD", "docs"}));
    Object changed{{"tree", Array{file("docs/a.txt", "HELLO", 1'700'000'002), file("docs/b.txt", ""),
                                  file("docs/c.", "dot"), file("BD/db.dump", "dmp2", 1'700'000'002)}},
                   {"databaseBackup", freshDump("BD/db.dump")}};
    server_->setup(changed);
    RunOutcome second = run();
    EXPECT_EQ(error(second), "");
    EXPECT_EQ(second.result.downloaded, 3);
    EXPECT_EQ(second.result.warning(), "");
    EXPECT_EQ(get("docs/a.txt"), "HELLO");
    EXPECT_EQ(get("docs/c."), "dot");
    EXPECT_EQ(get("BD/db.dump"), "dmp2");
    EXPECT_EQ(top(), (std::vector<std::string>{"BD", "docs"}));
  }
}

// Server files whose names an older client could have copied to the top of
// the folder under the names it keeps for its own stages, ZIPs and asides,
// already in the copy as that copy left them. Over four runs, the third
// after the copy's folders aged past a run's limit, each run either succeeds
// with every listed file in place or is refused, naming the path; no sweep
// takes any of them.
TEST_F(RunTest, NoSweepTakesWhatTheServerLists) {
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string lower = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string path;  // a file of the server
    bool refused;
  } cases[] = {
      {std::string(kTempPrefix) + upper + ".zip", true},
      {std::string(kTempPrefix) + upper + "/0.old", true},
      {".molvex-removing-" + lower, true},
      {".molvex-removing-" + lower + "/x", true},
      {".Molvex-Backup-" + upper + ".zip", true},
      // Below the top, and names only like the client's: copied.
      {"a/" + std::string(kTempPrefix) + upper + ".zip", false},
      {"a/.molvex-removing-" + lower, false},
      {".molvex", false},
  };
  const std::string refusal = "имена, начинающиеся с «.molvex-», заняты служебными файлами Rendix";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove_all(copy());
    Object setup = threeFiles();
    Array tree = setup.find("tree")->asArray();
    tree.push_back(file(c.path, "server"));
    setup.set("tree", tree);
    put(c.path, "server", 1'700'000'000);
    const ino_t seeded = info(c.path).st_ino;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (i == 2) {
        const int64_t aged = std::time(nullptr) - 5 * 3600;
        for (const auto& e : std::filesystem::recursive_directory_iterator(copy())) {
          if (e.is_directory()) setTime(std::filesystem::relative(e.path(), copy()), aged, 0);
        }
      }
      server_->setup(setup);
      RunOutcome out = run();
      if (c.refused) {
        EXPECT_NE(error(out).find(msg::fill(msg::kBadPath, {describePath(c.path), refusal})), std::string::npos)
            << error(out);
        EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});
      } else {
        EXPECT_EQ(error(out), "");
        EXPECT_EQ(out.result.warning(), "");
        EXPECT_EQ(get("docs/a.txt"), "hello");
      }
      // Never taken, not even to be copied again.
      EXPECT_EQ(get(c.path), "server");
      EXPECT_EQ(info(c.path).st_ino, seeded);
    }
  }
}

}  // namespace
}  // namespace molvex::backup
