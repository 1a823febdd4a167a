/*
 * Drives whole backup runs against the fake server and checks each from three sides: the outcome
 * returned, the copy folder on disk and the calls the server recorded. A test shapes the server
 * with setup(), starts a run, then reads back actions(), finishes() and the files. The recorded
 * actions start afresh with setup(), so it comes before a run whose calls are compared. Failures
 * are planted in the server through the "faults" array, or in the file system through a
 * FaultFileSystem, which takes effect while a ScopedFileSystem lives. Much rests on the order of
 * list, hash check, plan, pack, ack and finish: a pack that fails must not be acknowledged, yet
 * the server still hears a failed finish.
 */
#include "run_fixture.h"

namespace molvex::backup {
namespace {

TEST_F(RunTest, AFirstRunCopiesTheListAndAnUnchangedSecondRunCopiesNothing) {
  Object setup = threeFiles();
  // With listPolls at 1 the run sends checkList twice; the second run, set up without it, sends it
  // once.
  setup.set("listPolls", 1);
  server_->setup(setup);
  RunOutcome first = run();
  ASSERT_EQ(error(first), "");
  EXPECT_EQ(first.result.files, 3);
  EXPECT_EQ(first.result.downloaded, 3);
  for (auto [path, content] :
       std::map<std::string, std::string>{{"docs/a.txt", "hello"}, {"docs/b.txt", ""}, {"BD/db.dump", "dmp"}}) {
    EXPECT_EQ(get(path), content);
    struct stat st = info(path);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    // The installed file carries the list's mtime, not the time of the download.
    EXPECT_EQ(st.st_mtime, 1'700'000'000) << path;
  }
  EXPECT_EQ(top(), (std::vector<std::string>{"BD", "docs"}));
  // There is no getFileHashes here: a new copy folder has no local file whose hash could be
  // compared.
  EXPECT_EQ(actions(), (std::vector<std::string>{"getList", "checkList", "checkList", "getListFile", "plan",
                                                 "preparePack", "getFiles", "ack", "finish"}));
  Object st = server_->state();
  ASSERT_EQ(st.find("plans")->asArray().size(), 1u);
  // The reference points into st, so st has to stay unchanged while plan is in use.
  const Value& plan = st.find("plans")->asArray()[0];
  EXPECT_EQ(number(plan.find("batches")), 1);
  EXPECT_EQ(number(plan.find("files")), 3);
  EXPECT_EQ(finishes(), std::vector<std::string>{"ok"});

  server_->setup(threeFiles());
  RunOutcome second = run();
  ASSERT_EQ(error(second), "");
  EXPECT_EQ(second.result.files, 3);
  EXPECT_EQ(second.result.downloaded, 0);
  // The plan is sent even when nothing is to be copied, but preparePack, getFiles and ack drop
  // out. The hash check takes their place as proof that the three files are still right.
  EXPECT_EQ(actions(),
            (std::vector<std::string>{"getList", "checkList", "getListFile", "getFileHashes", "plan", "finish"}));
  // Assigning to st ends the array that plan refers to, so the new plan is read through a
  // reference of its own.
  st = server_->state();
  const Value& again = st.find("plans")->asArray()[0];
  EXPECT_EQ(number(again.find("batches")), 0);
  EXPECT_EQ(number(again.find("files")), 0);
  EXPECT_EQ(again.find("digest")->asString(), kEmptyDigest);
}

// The calls that only read share one kept-alive connection; every call the
// server can tell from its first sending (getList, plan, preparePack, ack,
// finish) has a connection of its own.
TEST_F(RunTest, OnlyTheCallsThatReadShareAConnection) {
  Object setup = threeFiles();
  setup.set("listPolls", 1);
  server_->setup(setup);
  // The log can already hold earlier requests, so only entries from this index on belong to the
  // run.
  const size_t before = server_->log().size();
  RunOutcome out = run();
  ASSERT_EQ(error(out), "");
  const Array log = server_->log();
  ASSERT_GT(log.size(), before);
  std::map<int64_t, int> perConnection;
  std::vector<std::pair<std::string, int64_t>> calls;
  // A connection's total is known only once the whole log is read. This pass counts and collects;
  // the loop below judges each call.
  for (size_t i = before; i < log.size(); ++i) {
    const int64_t c = number(log[i].find("connection"));
    ++perConnection[c];
    auto body = json::parse(log[i].find("body")->asString());
    ASSERT_TRUE(body && body->find("action")) << json::compact(log[i]);
    calls.emplace_back(body->find("action")->asString(), c);
  }
  const std::set<std::string> own = {"getList", "plan", "preparePack", "ack", "finish"};
  std::set<int64_t> reads;
  for (const auto& [action, c] : calls) {
    if (own.contains(action)) {
      // A count of 1 means that no other request of the run travelled on that connection.
      EXPECT_EQ(perConnection[c], 1) << action;
    } else {
      reads.insert(c);
    }
  }
  EXPECT_EQ(reads.size(), 1u);  // checkList twice, getListFile, getFiles
  // Five calls with a connection of their own and four reads on the shared one.
  EXPECT_EQ(calls.size(), 9u);
}

// Three rounds, each starting from a complete copy: other bytes under the same size and time, a
// file touched while it is hashed, and a file replaced while it is hashed. Each must end with
// exactly one file copied again.
TEST_F(RunTest, TheHashCheckCopiesAFileThatDiffersOrChangesWhileItIsRead) {
  server_->setup(threeFiles());
  ASSERT_EQ(error(run()), "");
  // Same size and time, other bytes.
  put("docs/a.txt", "HELLO", 1'700'000'000);
  server_->setup(threeFiles());
  RunOutcome differs = run();
  ASSERT_EQ(error(differs), "");
  EXPECT_EQ(differs.result.downloaded, 1);
  EXPECT_EQ(get("docs/a.txt"), "hello");

  // The right bytes, but the file is touched while it is hashed.
  server_->setup(threeFiles());
  // The flag limits the change to one report and proves afterwards that the reporter got to make
  // it. Without that proof the round could pass or fail for another reason.
  bool touched = false;
  {
    // The three files have 5, 0 and 3 bytes, so a total of 5 picks docs/a.txt. More than 0 bytes
    // reported means that reading it has begun.
    ctx_ = withProgress(Context::background(), [&](const BackupProgress& p) {
      if (!touched && p.stage == "checkingHashes" && p.bytes > 0 && p.totalBytes == 5) {
        touched = true;
        // Only the nanoseconds move, from 0 to 5; a check that compared whole seconds would miss
        // it.
        setTime("docs/a.txt", 1'700'000'000, 5);
      }
    });
    // Puts the plain context back when the block is left, also through a failed ASSERT, because
    // the reporter refers to locals of this test.
    ReleaseOnExit plain([this] { ctx_ = Context::background(); });
    RunOutcome changed = run();
    ASSERT_EQ(error(changed), "");
    EXPECT_EQ(changed.result.downloaded, 1);
  }
  EXPECT_TRUE(touched);
  // The 5 ns set above are gone, so the file was really installed again.
  EXPECT_EQ(info("docs/a.txt").st_mtim.tv_nsec, 0);

  // The right bytes and time, but another file takes the name while the
  // old one is hashed: the path is looked at again, not only the open file.
  server_->setup(threeFiles());
  bool replaced = false;
  {
    ctx_ = withProgress(Context::background(), [&](const BackupProgress& p) {
      if (!replaced && p.stage == "checkingHashes" && p.bytes > 0 && p.totalBytes == 5) {
        replaced = true;
        // The replacement has the same bytes, size and mtime, so none of these can give the swap
        // away.
        put("docs/a.txt.new", "hello", 1'700'000'000);
        // The rename puts a new file under the name while the old one lives on through the
        // descriptor that is being read.
        ASSERT_EQ(::rename((copy() + "/docs/a.txt.new").c_str(), (copy() + "/docs/a.txt").c_str()), 0);
      }
    });
    ReleaseOnExit plain([this] { ctx_ = Context::background(); });
    RunOutcome changed = run();
    ASSERT_EQ(error(changed), "");
    EXPECT_EQ(changed.result.downloaded, 1);
  }
  EXPECT_TRUE(replaced);
  EXPECT_EQ(get("docs/a.txt"), "hello");
}

// A folder of the copy renamed away while a large file in it is hashed,
// and one with the same names, sizes and times but other bytes put in its
// place: the path is looked at again from the copy root, so the file that
// now stands there is copied again. The same between two of its files.
TEST_F(RunTest, AFolderSwappedWhileItsFilesAreHashedIsCopiedAgain) {
  // Over 3 MiB, so that hashing it takes more than one read and the first case can step in at the
  // second.
  const std::string big = stored_zip::noise(3 * 1024 * 1024 + 7, 9);
  std::string other = big;
  // One bit flipped in the middle: same size, other digest.
  other[other.size() / 2] ^= 1;
  const std::string source = dir_.file("big.bin");
  molvex::test::writeTestFile(source, big);
  const Object setup{{"tree", Array{Object{{"path", "d/big.bin"}, {"file", source}}, file("d/small.txt", "small")}}};
  server_->setup(setup);
  ASSERT_EQ(error(run()), "");
  // While the big file is read; and between two of its files, just before
  // the next one is opened in the folder kept open from the one before
  // (that one, the old folder's, is read whole and right). Either way the
  // file that now stands at its path is copied again.
  struct Case {
    // The swap happens at the nth call of this kind on the file at, whose path is relative to the
    // copy folder.
    fs::Call call;
    int nth;
    const char* at;
    // In each case just one of the two replacements has wrong bytes. In the second case big.bin
    // has been hashed before the swap, so its replacement is given the right bytes.
    std::string bigThere, smallThere;
  } cases[] = {
      {fs::Call::Read, 2, "d/big.bin", other, "small"},
      {fs::Call::Open, 1, "d/small.txt", big, "SMALL"},
  };
  // Numbers the folders per case, since the folder moved away in the first case stays where it is.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const std::string swap = dir_.file("swap" + std::to_string(n));
    const std::string away = dir_.file("away" + std::to_string(n++));
    ASSERT_TRUE(fs::posix().makeFolder(swap, 0700));
    molvex::test::writeTestFile(swap + "/big.bin", c.bigThere);
    molvex::test::writeTestFile(swap + "/small.txt", c.smallThere);
    for (const char* name : {"big.bin", "small.txt"}) {
      // The time the installed files carry, so that the swapped-in ones cannot be told apart by
      // size and mtime.
      const timespec t{1'700'000'000, 0};
      const timespec times[2] = {t, t};
      ASSERT_EQ(::utimensat(AT_FDCWD, (swap + "/" + name).c_str(), times, 0), 0);
    }
    server_->setup(setup);
    molvex::test::FaultFileSystem faults;
    bool swapped = false;
    // The callback runs inside the run, at the chosen call. It moves the old folder away first, as
    // the new one needs its name, and swapped becomes true only when both renames worked.
    faults.pauseAtCall(c.call, c.nth, copy() + "/" + c.at, [&] {
      swapped =
          ::rename((copy() + "/d").c_str(), away.c_str()) == 0 && ::rename(swap.c_str(), (copy() + "/d").c_str()) == 0;
    });
    RunOutcome out;
    {
      // The faults apply to this run alone; the checks below read the copy through the ordinary
      // file system.
      fs::ScopedFileSystem scoped(faults);
      out = run();
    }
    ASSERT_TRUE(swapped);
    ASSERT_EQ(error(out), "");
    EXPECT_EQ(out.result.downloaded, 1);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of noise.
    EXPECT_TRUE(get("d/big.bin") == big);
    EXPECT_EQ(get("d/small.txt"), "small");
  }
}

// Over several batches of digests, the files that fail the check go into
// the plan in the order they were checked, and a batch the server refuses
// fails the run before any plan.
TEST_F(RunTest, TheHashCheckKeepsTheBatchOrder) {
  constexpr int kFiles = 1'100;  // three batches
  Array tree;
  std::vector<std::string> differing;
  for (int i = 0; i < kFiles; ++i) {
    // Starting at 100000 gives every name six digits, so sorting by name keeps the order of the
    // index.
    const std::string path = "f/" + std::to_string(100'000 + i);
    tree.push_back(file(path, "abc"));
    // One differing file in every batch.
    const bool differs = i % 499 == 7;
    // Same size and time everywhere, so only the digests can find the wrong files. They are i = 7,
    // 506 and 1005, since 499 is added each time and 1504 is past the end.
    put(path, differs ? "ABC" : "abc", 1'700'000'000);
    if (differs) differing.push_back(path);
  }
  server_->setup(Object{{"tree", tree}});
  // Only requests logged after this point are searched for planned paths.
  const size_t before = server_->log().size();
  RunOutcome out = run();
  ASSERT_EQ(error(out), "");
  EXPECT_EQ(out.result.downloaded, static_cast<int64_t>(differing.size()));
  EXPECT_EQ(calls("getFileHashes"), 3);
  std::vector<std::string> planned;
  const Array log = server_->log();
  for (size_t i = before; i < log.size(); ++i) {
    const Value& e = log[i];
    auto body = json::parse(e.find("body")->asString());
    // The order is read from the items of the preparePack calls, since those name the paths; other
    // requests are passed over.
    if (!body || !body->find("action") || body->find("action")->asString() != "preparePack") continue;
    for (const Value& item : body->find("items")->asArray()) planned.push_back(item.find("path")->asString());
  }
  EXPECT_EQ(planned, differing);
  for (const std::string& path : differing) EXPECT_EQ(get(path), "abc");

  // The first batch of digests is answered and the second refused, so the run has partial results
  // in hand when it fails. It must not plan from them.
  server_->setup(
      Object{{"tree", tree}, {"faults", Array{Object{{"action", "getFileHashes"}, {"nth", 2}, {"status", 500}}}}});
  RunOutcome refused = run();
  EXPECT_EQ(error(refused), "getFileHashes: сервер вернул HTTP 500");
  EXPECT_EQ(calls("plan"), 0);
}

TEST_F(RunTest, AFailingPackLeavesTheCopyAsItWasAndIsNotAcknowledged) {
  // Three bytes against the list's five, so the file needs copying.
  put("docs/a.txt", "old");
  // The inode shows later that the old file itself stayed, not a new one with the same content.
  ino_t before = info("docs/a.txt").st_ino;
  Object setup = threeFiles();
  // The fault names docs/a.txt, and that file then fails its check of size or SHA-256, before
  // anything is installed.
  setup.set("faults", Array{Object{{"action", "getFiles"}, {"flip", "docs/a.txt"}}});
  server_->setup(setup);
  RunOutcome out = run();
  EXPECT_EQ(error(out), msg::fill("пакет %d из %d", {"1", "1"}) + ": " +
                            msg::fill("не удалось подготовить файл %s", {goQuote("docs/a.txt")}) + ": " +
                            "файл не прошёл проверку размера или SHA-256");
  EXPECT_TRUE(out.error && out.error->is(ErrFileCheck));
  EXPECT_EQ(get("docs/a.txt"), "old");
  EXPECT_EQ(info("docs/a.txt").st_ino, before);
  // Only the folder put() made: neither BD nor a stage folder is left behind.
  EXPECT_EQ(top(), std::vector<std::string>{"docs"});
  EXPECT_EQ(calls("ack"), 0);
  EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});
  // The count of listed files is reported even for a failed run, while downloaded stays at 0.
  EXPECT_EQ(out.result.files, 3);
  EXPECT_EQ(out.result.downloaded, 0);
}

TEST_F(RunTest, StoredPacksAreCheckedAndWrittenOutAsTheyDownload) {
  // Served from disk as uncompressed pack ZIPs: a file large enough to be
  // written out while it downloads, and small ones copied from the pack.
  const std::string big = stored_zip::noise(12 * 1024 * 1024 + 3, 5);
  // The map keeps its paths sorted, so BD/db.dump comes first in the tree, ahead of both small
  // files.
  const std::map<std::string, std::string> files = {{"BD/db.dump", big}, {"docs/a.txt", "hello"}, {"docs/b.txt", ""}};
  Array tree;
  for (const auto& [path, content] : files) {
    const std::string source = dir_.file("src-" + std::to_string(tree.size()));
    molvex::test::writeTestFile(source, content);
    tree.push_back(Object{{"path", path}, {"file", source}});
  }
  struct Case {
    const char* name;
    std::string wrongDigest;        // this path's manifest digest is off
    std::vector<std::string> left;  // then at the top of the copy folder: the parents made before
  };
  // When the large file fails, nothing is left. When docs/a.txt fails, BD already exists for the
  // large file before it, while docs does not.
  for (const Case& c : {Case{"installed", "", {}}, Case{"a wrong digest of the large file", "BD/db.dump", {}},
                        Case{"a wrong digest of a small file", "docs/a.txt", {"BD"}}}) {
    // Each case starts without a copy, so all three files have to be downloaded.
    std::filesystem::remove_all(copy());
    Array served = tree;
    for (Value& entry : served) {
      // Only the digest in the list is changed; the bytes on disk that the server sends stay as
      // they were. The first case names no path of the tree, so its list is served unchanged.
      if (entry.find("path")->asString() == c.wrongDigest) entry.asObject().set("sha256", std::string(64, '0'));
    }
    server_->setup(Object{{"tree", served}, {"stored", true}, {"databaseBackup", freshDump("BD/db.dump")}});
    RunOutcome out = run();
    if (c.wrongDigest.empty()) {
      ASSERT_EQ(error(out), "") << c.name;
      for (const auto& [path, content] : files) {
        // A plain comparison would print 12 MiB on failure, so only the path is named.
        EXPECT_TRUE(get(path) == content) << c.name << ": " << path;
        EXPECT_EQ(info(path).st_mode & 0777, 0600u) << path;
        EXPECT_EQ(info(path).st_mtime, 1'700'000'000) << path;
      }
      EXPECT_EQ(top(), (std::vector<std::string>{"BD", "docs"})) << c.name;
      EXPECT_EQ(finishes(), std::vector<std::string>{"ok"}) << c.name;
      continue;
    }
    EXPECT_EQ(error(out), msg::fill("пакет %d из %d", {"1", "1"}) + ": " +
                              msg::fill("не удалось подготовить файл %s", {goQuote(c.wrongDigest)}) + ": " +
                              "файл не прошёл проверку размера или SHA-256")
        << c.name;
    EXPECT_EQ(top(), c.left) << c.name;
    EXPECT_EQ(calls("ack"), 0) << c.name;
    EXPECT_EQ(finishes(), std::vector<std::string>{"failed"}) << c.name;
  }
}

// Kept in sorted order, so that top() can be compared with it directly when no stage folder is
// left.
const std::vector<std::string> kFive = {"a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt"};

// "new a1.txt" is as long as "old a1.txt", so sizes cannot tell an installed file from a kept one;
// the tests read the contents.
Object fiveFiles() {
  Array tree;
  for (const auto& p : kFive) tree.push_back(file(p, "new " + p));
  return Object{{"tree", tree}};
}

// The files committed before the failing rename stay (the server's checked
// files), the rest stay old; the next run copies only those.
TEST_F(RunTest, AFailedRenameLeavesTheCommittedFilesAndTheNextRunCopiesTheRest) {
  for (const auto& p : kFive) put(p, "old " + p);
  server_->setup(fiveFiles());
  molvex::test::FaultFileSystem faults;
  RunOutcome out;
  {
    fs::ScopedFileSystem scoped(faults);
    // The third rename is the one that installs a3.txt, as the error text below confirms, so
    // a1.txt and a2.txt are already committed.
    faults.failCall(fs::Call::Rename, 3, EIO);
    out = run();
  }
  const std::string prefix = msg::fill("пакет %d из %d", {"1", "1"}) + ": " +
                             msg::fill("не удалось установить файл %s", {goQuote("a3.txt")}) + ": ";
  // Only the beginning is compared, because the system's reason follows the prefix.
  EXPECT_EQ(error(out).rfind(prefix, 0), 0u) << error(out);
  for (size_t i = 0; i < kFive.size(); ++i) EXPECT_EQ(get(kFive[i]), (i < 2 ? "new " : "old ") + kFive[i]);
  // Exactly the five names: the failed run cleared its stage folder away.
  EXPECT_EQ(top(), kFive);
  EXPECT_EQ(calls("ack"), 0);
  EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});

  server_->setup(fiveFiles());
  RunOutcome next = run();
  ASSERT_EQ(error(next), "");
  // Five files less the two committed before the failure.
  EXPECT_EQ(next.result.downloaded, 3);
  for (const auto& p : kFive) EXPECT_EQ(get(p), "new " + p);
}

// Follows one stage folder through its life: kept when an undo fails, kept by a failed and by a
// completed run, named when the disk is full, and removed once its .old files are gone. The steps
// build on each other and cannot be reordered.
TEST_F(RunTest, AFailedUndoKeepsTheStageFolderAndNamesIt) {
  for (const auto& p : kFive) put(p, "old " + p);
  server_->setup(fiveFiles());
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scoped(faults);
  // a1.txt, committed, is written to before the failing commit of a3.txt,
  // so the undo puts its old content back; that rename fails.
  faults.pauseAtCall(fs::Call::Rename, 1, "a3.txt", [&] { molvex::test::writeTestFile(copy() + "/a1.txt", "other"); });
  // This failure starts the undo. Naming the path makes the count apply to renames of a3.txt only.
  faults.failCall(fs::Call::Rename, 1, EIO, "a3.txt");
  // For a1.txt the first rename was its commit, so the second is the one that should restore its
  // old content.
  faults.failCall(fs::Call::Rename, 2, EACCES, "a1.txt");  // its rename back
  RunOutcome out = run();
  std::vector<std::string> names = top();
  // The five files and the stage folder.
  ASSERT_EQ(names.size(), 6u);
  // The stage prefix sorts before a1.txt, which puts the stage folder first.
  const std::string stage = names[0];
  ASSERT_EQ(stage.rfind(kTempPrefix, 0), 0u);
  EXPECT_NE(error(out).find(stage), std::string::npos) << error(out);
  // The file name carries the number 0 for a1.txt, the first file of the pack.
  EXPECT_EQ(get(stage + "/0.old"), "old a1.txt");
  EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});

  // The note in the stage ties each numbered .old file to the path it came from, which its name
  // alone does not tell.
  EXPECT_NE(get(stage + "/RESTORE.txt").find("0.old — прежнее содержимое файла \"a1.txt\""), std::string::npos);

  // It holds the only old copy of a1.txt: no later run takes it, failed or
  // completed, however old it is.
  faults.clearFaults();
  Object failing = fiveFiles();
  failing.set("faults", Array{Object{{"action", "getFiles"}, {"status", 503}}});
  server_->setup(failing);
  EXPECT_TRUE(run().error);
  EXPECT_EQ(top().size(), 6u);
  const std::vector<std::string> staged = fs::posix().list(copy() + "/" + stage).value();
  // The entries and then the folder are put five hours back, as for the old leftovers that a run
  // does sweep. If the stage still stays, its content must be the reason.
  for (const std::string& name : staged) {
    setTime(stage + "/" + name, std::time(nullptr) - 5 * 3600, 0);
  }
  setTime(stage, std::time(nullptr) - 5 * 3600, 0);
  server_->setup(fiveFiles());
  RunOutcome done = run();
  ASSERT_FALSE(done.error) << error(done);
  EXPECT_EQ(top().size(), 6u);
  EXPECT_EQ(get(stage + "/0.old"), "old a1.txt");

  // A run that finds no room names it, with the reason as it was.
  Object changed{{"tree", Array{file("a1.txt", "newer a1.txt", 1'700'000'002)}}};
  // The list now has a longer a1.txt with a later mtime, so the run has something to write and can
  // meet the full disk.
  server_->setup(changed);
  // Applies to the first write on a path matching ".new", which is where the new content goes.
  faults.failCall(fs::Call::Write, 1, ENOSPC, ".new");
  RunOutcome full = run();
  const std::string tail = msg::fill(
      ". Место на диске копии занимают прежние файлы, оставленные при неудачной установке пакета: %s. Перенесите "
      "файлы .old оттуда или удалите их: папку без них следующий запуск удалит сам",
      {goQuote(copy() + "/" + stage)});
  // Must come before the substr below: with a shorter error the subtraction would wrap around and
  // substr would throw.
  ASSERT_GT(error(full).size(), tail.size());
  EXPECT_EQ(error(full).substr(error(full).size() - tail.size()), tail) << error(full);
  EXPECT_NE(error(full).find("на диске нет свободного места" + tail), std::string::npos) << error(full);
  // The errno is still there beneath the added texts, so a caller can recognise a full disk
  // without reading the message.
  EXPECT_EQ(full.error->sysErrno(), ENOSPC);
  EXPECT_EQ(top().size(), 6u);

  // Once its old files are taken, the next run lets it go.
  const std::vector<std::string> inStage = fs::posix().list(copy() + "/" + stage).value();
  for (const std::string& name : inStage) {
    // RESTORE.txt is left in place on purpose: without .old files the rest of the stage does not
    // keep it alive.
    if (name.ends_with(".old")) {
      ASSERT_EQ(::unlink((copy() + "/" + stage + "/" + name).c_str()), 0);
    }
  }
  server_->setup(fiveFiles());
  ASSERT_FALSE(run().error);
  EXPECT_EQ(top(), kFive);
}

// docs receives two files and is still flushed once, so the expected count is 2, one per folder
// and not one per file. The second part lets the last of these flushes fail and checks that the
// pack then counts as failed.
TEST_F(RunTest, EachParentFolderIsFlushedBeforeThePackIsAcknowledged) {
  server_->setup(threeFiles());
  molvex::test::FaultFileSystem faults;
  {
    fs::ScopedFileSystem scoped(faults);
    ASSERT_EQ(error(run()), "");
  }
  // docs and BD, once each.
  EXPECT_EQ(faults.calls(fs::Call::SyncFolder), 2);

  // Without a copy the run has to make and fill both folders again, so that a second flush takes
  // place.
  std::filesystem::remove_all(copy());
  server_->setup(threeFiles());
  molvex::test::FaultFileSystem failing;
  failing.failCall(fs::Call::SyncFolder, 2, EIO);
  {
    fs::ScopedFileSystem scoped(failing);
    RunOutcome out = run();
    EXPECT_EQ(error(out).rfind(msg::fill("пакет %d из %d", {"1", "1"}) + ": ", 0), 0u) << error(out);
  }
  // An ack after a failed flush would tell the server of a pack that may not have reached the
  // disk.
  EXPECT_EQ(calls("ack"), 0);
  EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});
}

TEST_F(RunTest, ABrokenListFailsBeforeThePlanAndCreatesNothing) {
  // The list is refused at two stages with different beginnings: this one while it is read, the
  // other while the names are compared with each other.
  const std::string read = std::string("чтение списка Rendix Sync") + ": ";
  std::vector<test::BrokenList> cases = test::brokenLists();
  // CON.txt is refused for itself. Docs and docs are each valid and fail only as a pair, because
  // they would meet on a file system that ignores case.
  cases.insert(
      cases.end(),
      {
          {"CON.txt", Object{{"tree", Array{file("CON.txt", "x")}}},
           read + msg::fill("недопустимый путь %s: %s", {"\"CON.txt\"", "зарезервированное имя устройства Windows"})},
          {"Docs and docs",
           Object{
               {"tree", Array{Object{{"path", "Docs"}, {"is_dir", true}}, Object{{"path", "docs"}, {"is_dir", true}}}}},
           std::string("проверка имён файлов") + ": " +
               "в списке Rendix Sync есть пути, которые совпадают без учёта регистра или формы Unicode"},
      });
  for (const auto& c : cases) {
    // No cleaning is needed between cases, since each one must leave the copy folder empty, as the
    // last check confirms.
    server_->setup(c.setup);
    RunOutcome out = run();
    EXPECT_EQ(error(out), c.error) << c.name;
    EXPECT_EQ(calls("plan"), 0) << c.name;
    // By the time the list is refused the server has begun a backup, so it must be told that the
    // run failed.
    EXPECT_EQ(finishes(), std::vector<std::string>{"failed"}) << c.name;
    EXPECT_EQ(top(), std::vector<std::string>{}) << c.name;
  }
}

// The dump lies one folder further down, in BD/2024. If the search stopped at files directly in
// BD, the run would report an error or a warning.
TEST_F(RunTest, ADumpFileDeeperBelowBDIsFoundInTheList) {
  server_->setup(
      Object{{"tree", Array{file("BD/2024/db.dump", "dmp")}}, {"databaseBackup", freshDump("BD/2024/db.dump")}});
  RunOutcome out = run();
  ASSERT_EQ(error(out), "");
  EXPECT_EQ(get("BD/2024/db.dump"), "dmp");
  EXPECT_EQ(out.result.warning(), "");
}

TEST_F(RunTest, EveryDumpStatusGivesItsOutcome) {
  struct Case {
    const char* status;
    std::string error;
    std::string warning;
  };
  // fresh and reused end alike, stale only adds a warning, and missing turns the run into an error
  // although all 3 of 3 files were copied.
  const std::vector<Case> cases = {
      {"fresh", "", ""},
      {"reused", "", ""},
      {"stale", "", "Не удалось создать свежую копию БД. Сервер использовал предыдущую копию."},
      {"missing", msg::fill("нет пригодной копии БД. Файлов в списке: %d, загружено: %d", {"3", "3"}), ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(copy());
    Object setup = threeFiles();
    // A missing dump has neither a time nor paths, so its record holds the status alone.
    setup.set("databaseBackup",
              std::string(c.status) == "missing"
                  ? Object{{"status", "missing"}}
                  : Object{{"status", c.status}, {"createdAt", 1'700'000'000}, {"paths", Array{"BD/db.dump"}}});
    server_->setup(setup);
    RunOutcome out = run();
    EXPECT_EQ(error(out), c.error) << c.status;
    EXPECT_EQ(out.result.files, 3) << c.status;
    EXPECT_EQ(out.result.downloaded, 3) << c.status;
    ASSERT_TRUE(out.result.databaseBackup) << c.status;
    EXPECT_EQ(out.result.databaseBackup->status, c.status);
    // A warning is compared only for runs expected to succeed.
    if (c.error.empty()) {
      EXPECT_EQ(out.result.warning(), c.warning) << c.status;
    }
    // Even with the dump missing the server hears "ok": the files it listed did arrive, and the
    // error is for the user.
    EXPECT_EQ(finishes(), std::vector<std::string>{"ok"}) << c.status;
  }
  // No record at all only warns.
  std::filesystem::remove_all(copy());
  Object setup = threeFiles();
  // An absent record differs from the status "missing": the first only warns, the second is an
  // error.
  setup.erase("databaseBackup");
  server_->setup(setup);
  RunOutcome out = run();
  EXPECT_EQ(error(out), "");
  EXPECT_EQ(out.result.warning(), "Сервер не сообщил, есть ли копия БД и когда она создана.");
}

TEST_F(RunTest, TheFinalAccountIsChecked) {
  struct Case {
    const char* name;
    Array faults;
    std::string error;
    // Counts the retry as well: a first 503 is tried again once, and a second ends the run. A
    // wrong answer that did arrive is not asked for again.
    int finishCalls;
  };
  // The delta of -1 makes the server confirm 2 files instead of 3. The other dump record differs
  // from the announced one by a single second in createdAt.
  const std::vector<Case> cases = {
      {"503 twice",
       Array{Object{{"action", "finish"}, {"nth", 1}, {"status", 503}},
             Object{{"action", "finish"}, {"nth", 2}, {"status", 503}}},
       msg::fill("не удалось получить итоговое подтверждение сервера. Пакетов подтверждено: %d, файлов в них: %d",
                 {"1", "3"}) +
           ". " + msg::fill("%s: сервер вернул HTTP %d", {"finish", "503"}),
       2},
      {"503 once", Array{Object{{"action", "finish"}, {"nth", 1}, {"status", 503}}}, "", 2},
      {"verifiedFiles short", Array{Object{{"action", "finish"}, {"verifiedFilesDelta", -1}}},
       "сервер не подтвердил завершение резервного копирования", 1},
      {"another dump record",
       Array{Object{{"action", "finish"},
                    {"databaseBackup",
                     Object{{"status", "fresh"}, {"createdAt", 1'700'000'001}, {"paths", Array{"BD/db.dump"}}}}}},
       "сервер изменил результат подготовки копии БД", 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(copy());
    Object setup = threeFiles();
    setup.set("faults", c.faults);
    server_->setup(setup);
    RunOutcome out = run();
    EXPECT_EQ(error(out), c.error) << c.name;
    EXPECT_EQ(calls("finish"), c.finishCalls) << c.name;
    // The files stay counted as downloaded even if the final account fails, since they were
    // installed before it.
    EXPECT_EQ(out.result.downloaded, 3) << c.name;
  }
}

TEST_F(RunTest, PackZIPsTheManifestDoesNotAllowAreRefused) {
  struct Case {
    const char* name;
    Object fault;
    std::string error;
  };
  const std::string pack = msg::fill("пакет %d из %d", {"1", "1"}) + ": ";
  const std::vector<Case> cases = {
      {"an extra entry", Object{{"zip", "extra"}}, pack + "ZIP содержит неверное количество файлов"},
      {"a duplicate entry", Object{{"zip", "duplicate"}}, pack + "ZIP содержит повторяющиеся имена файлов"},
      {"a folder entry", Object{{"zip", "folder"}}, pack + "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"a symlink entry", Object{{"zip", "symlink"}},
       pack + "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"a wrong size", Object{{"zip", "wrongSize"}},
       pack + "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"501 entries", Object{{"zip", "entries501"}}, pack + "сервер вернул повреждённый или недопустимый ZIP"},
      {"501 entries in the ZIP64 record", Object{{"zip", "zip64Entries501"}},
       pack + "сервер вернул повреждённый или недопустимый ZIP"},
      {"a length over the limit", Object{{"length", 1'200'000}}, pack + "ZIP превышает ожидаемый размер"},
      {"a short length", Object{{"length", 100}}, pack + "сервер вернул повреждённый или недопустимый ZIP"},
      {"the files in another order", Object{}, pack + "перечень файлов пакета отличается от плана"},
  };
  for (const auto& c : cases) {
    Object fault = c.fault;
    // A changed order has to come from preparePack, whose file list is compared with the plan; the
    // other faults spoil the ZIP that getFiles sends.
    fault.set("action", std::string(c.name) == "the files in another order" ? "preparePack" : "getFiles");
    // Only the last case has neither "zip" nor "length", so it alone gets "reorder".
    if (fault.find("zip") == nullptr && fault.find("length") == nullptr) fault.set("reorder", true);
    Object setup = threeFiles();
    setup.set("faults", Array{fault});
    server_->setup(setup);
    RunOutcome out = run();
    EXPECT_EQ(error(out), c.error) << c.name;
    EXPECT_EQ(calls("ack"), 0) << c.name;
    // The ZIP is refused before any parent folder is made. That also lets the next case start
    // clean without removing anything.
    EXPECT_EQ(top(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(finishes(), std::vector<std::string>{"failed"}) << c.name;
  }
  // Without a length the body ends with the connection and is taken whole.
  Object setup = threeFiles();
  setup.set("faults", Array{Object{{"action", "getFiles"}, {"noLength", true}}});
  server_->setup(setup);
  EXPECT_EQ(error(run()), "");
}

TEST_F(RunTest, ASecondRunIntoTheSameFolderFailsAtOnceAndSendsNothing) {
  Object setup = threeFiles();
  // The delay holds the first run inside getListFile, so it still has its claim on the folder
  // while the others try.
  setup.set("faults", Array{Object{{"action", "getListFile"}, {"delay", 2}}});
  server_->setup(setup);
  RunOutcome first;
  std::thread runner([&] { first = run(); });
  // Waits up to 5 seconds, 500 steps of 10 ms, until the first run has reached the delayed call.
  for (int i = 0; i < 500 && calls("getListFile") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(calls("getListFile"), 1);
  ASSERT_EQ(::symlink(copy().c_str(), dir_.file("link").c_str()), 0);
  // Three spellings of one folder: its path, a symbolic link to it and a trailing "/.". Comparing
  // path strings would let the last two through.
  for (const std::string& folder : {copy(), dir_.file("link"), copy() + "/."}) {
    auto second = RunWithOptions(Context::background(), server_->server(), "code-1", folder, {});
    EXPECT_EQ(second.error ? second.error->text() : "", "копирование в этот каталог уже запущено") << folder;
  }
  // The one getList belongs to the first run; the three refused ones sent none.
  EXPECT_EQ(calls("getList"), 1);
  // The thread writes first, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(error(first), "");
  EXPECT_EQ(calls("getList"), 1);
}

// The lock on the copy folder itself: held elsewhere, the run fails as
// busy; where the file system has no locks, only this process's claim
// holds; another failure fails the run. Nothing is sent before it.
TEST_F(RunTest, TheCopyFolderLockDecidesBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    int err;
    std::string error;  // its beginning; empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"held elsewhere", EWOULDBLOCK, "копирование в этот каталог уже запущено"},
      {"no locks here", ENOLCK, ""},
      {"a failing lock", EIO, std::string(msg::kOpenFolder) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setup(threeFiles());
    molvex::test::FaultFileSystem faults;
    // The path limits the fault to the lock on the copy folder itself.
    faults.failCall(fs::Call::Lock, 1, c.err, copy());
    RunOutcome out;
    {
      fs::ScopedFileSystem scoped(faults);
      out = run();
    }
    // Proves that the run tried the lock; otherwise the case without an expected error would show
    // nothing.
    EXPECT_EQ(faults.fired(), 1);
    EXPECT_EQ(error(out).rfind(c.error, 0), 0u) << error(out);
    // Both ways are checked: a refused run sent nothing, and a run that goes on without locks did
    // reach the server.
    EXPECT_EQ(actions().empty(), !c.error.empty());
  }
}

TEST_F(RunTest, AFolderThatCannotBeMadeOrACodeMissingSendsNothing) {
  // A regular file standing where a parent folder would be needed, so making plain/x must fail.
  molvex::test::writeTestFile(dir_.file("plain"), "x");
  struct Case {
    const char* name;
    std::string code;
    std::string folder;
    std::string error;
  };
  // A code of a single space counts as no code. The last error is only the beginning of the text,
  // as the system's reason follows it.
  const std::vector<Case> cases = {
      {"no code", " ", dir_.file("x"), "укажите код доступа Rendix Sync"},
      {"no folder", "code-1", "", "укажите каталог резервной копии"},
      {"under a file", "code-1", dir_.file("plain/x"), std::string("не удалось создать каталог копии") + ": "},
  };
  server_->setup(threeFiles());
  for (const auto& c : cases) {
    auto out = RunWithOptions(Context::background(), server_->server(), c.code, c.folder, {});
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->text().rfind(c.error, 0), 0u) << c.name << ": " << out.error->text();
  }
  // Checked once after all three refusals: none of them got as far as a call.
  EXPECT_EQ(actions(), std::vector<std::string>{});
  // A new folder is made with its parents, mode 0700.
  auto out = RunWithOptions(Context::background(), server_->server(), "code-1", dir_.file("n/e/w"), {});
  EXPECT_EQ(error(out), "");
  struct stat st {};
  // Looks at the parent n/e rather than the last folder, since the mode must hold for the folders
  // made on the way too.
  ASSERT_EQ(::stat(dir_.file("n/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunTest, ACancelledRunStillTellsTheServer) {
  Object setup = threeFiles();
  setup.set("faults", Array{Object{{"action", "getFiles"}, {"delay", 3}}});
  server_->setup(setup);
  // A context of its own, because the other thread has to cancel it while the run is using it.
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Cancelling only after getFiles has arrived makes sure that the run is stopped in the middle
    // of a pack and not before the plan.
    for (int i = 0; i < 500 && calls("getFiles") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();
  });
  auto out = RunWithOptions(ctx, server_->server(), "code-1", copy(), {});
  // Joined before the first ASSERT, so that an early return cannot destroy a thread that is still
  // joinable.
  canceller.join();
  ASSERT_TRUE(out.error);
  // The cancellation is still recognisable beneath the pack prefix that the next check expects in
  // front.
  EXPECT_TRUE(out.error->is(ErrCanceled)) << out.error->text();
  EXPECT_EQ(out.error->text().rfind(msg::fill("пакет %d из %d", {"1", "1"}) + ": ", 0), 0u) << out.error->text();
  // The finish call goes out although ctx is already cancelled at that point.
  EXPECT_EQ(finishes(), std::vector<std::string>{"failed"});
  EXPECT_EQ(calls("ack"), 0);
}

}  // namespace
}  // namespace molvex::backup
