/*
 * Runs the file-system layer on real files in a temporary folder. Each contract test runs twice,
 * once on the posix layer and once on the double with no fault armed, so both must agree on
 * results, errno values and error texts. The later tests arm the double to fail or kill at a
 * chosen call, count calls, fix the listing order or drop what was not flushed. The last two cover
 * reading a whole file and choosing the temporary folder.
 */
#include "platform/fs/layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "fakes/fault_fs.h"
#include "platform/fs/fs.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

// One contract, run against the real layer and against the double (which
// must behave the same while no fault is armed).
class LayerContract : public ::testing::TestWithParam<bool> {
 protected:
  // The cast to the base class gives both branches of the conditional one reference type; without
  // it the double and the posix layer would have no common type to return.
  fs::FileSystem& layer() { return GetParam() ? static_cast<fs::FileSystem&>(double_) : fs::posix(); }
  test::TempDir dir_;
  // A new fixture is built for each test, so call counts and recorded changes do not carry over
  // from one test to the next.
  test::FaultFileSystem double_;
};

TEST_P(LayerContract, OpenCreatesExclusivelyCloseOnExecAndReadsBack) {
  auto& fs = layer();
  const auto path = dir_.file("a.json");
  // 0600 holds no group or other bits, so a usual umask such as 022 takes nothing away and the
  // mode can be compared exactly below.
  auto fd = fs.open(path, {.access = fs::Access::Write, .create = true, .exclusive = true, .mode = 0600});
  ASSERT_TRUE(fd) << fd.error().text();
  // Without this flag the descriptor would stay open in a program started by exec.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(fs.writeAll(*fd, "{\"a\":1}"));
  ASSERT_TRUE(fs.sync(*fd));
  ASSERT_TRUE(fs.close(*fd));
  // A closed Fd tests as empty. The descriptor number may be reused by a later open, so the object
  // must not go on holding it.
  EXPECT_FALSE(*fd);
  // The file now exists, so an exclusive create fails with EEXIST and leaves the content alone;
  // the read below still finds all of it.
  auto again = fs.open(path, {.access = fs::Access::Write, .create = true, .exclusive = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);

  auto in = fs.open(path, {.nonBlock = true, .regularOnly = true});
  ASSERT_TRUE(in);
  // The last argument is a limit, not an expected size: the content has 7 bytes, so 100 lets it
  // through, while the limit of 3 below gives an error instead of the first 3 bytes.
  EXPECT_EQ(fs::readAll(fs, *in, 100).value(), "{\"a\":1}");
  auto small = fs.open(path, {});
  auto tooBig = fs::readAll(fs, *small, 3);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "файл \"" + path + "\" слишком велик");
  auto info = fs.lstat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, fs::FileType::Regular);
  // The mode holds the permission bits alone; the type bits that stat keeps in the same number are
  // reported through type.
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(info->size, 7u);
}

TEST_P(LayerContract, TypeCheckedOnTheDescriptorAnswersAtOnce) {
  auto& fs = layer();
  const auto fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = dir_.file("sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding is what creates the socket's entry in the folder; nothing has to listen on it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto target = dir_.file("target");
  test::writeTestFile(target, "x");
  const auto link = dir_.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::filesystem::create_directory(dir_.file("folder"));

  // Opening a FIFO for reading normally waits until a writer comes, and there is none here. With
  // nonBlock the open returns, and the type check on the descriptor then refuses it.
  auto f = fs.open(fifo, {.nonBlock = true, .regularOnly = true});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "\"" + fifo + "\" не является обычным файлом");
  // A socket's path cannot be opened with open at all, so this fails before any type check; only
  // the failure is checked, not its text.
  EXPECT_FALSE(fs.open(sock, {.nonBlock = true, .regularOnly = true}));
  // A folder can be opened for reading, so here it is regularOnly that makes the call fail.
  EXPECT_FALSE(fs.open(dir_.file("folder"), {.nonBlock = true, .regularOnly = true}));
  // noFollow refuses the link itself with ELOOP, before its target counts. Without it, as in the
  // last check, the link is followed and regularOnly judges the target, which is a regular file.
  auto l = fs.open(link, {.noFollow = true, .nonBlock = true, .regularOnly = true});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().sysErrno(), ELOOP);
  EXPECT_TRUE(fs.open(link, {.nonBlock = true, .regularOnly = true}));
  ::close(s);
}

TEST_P(LayerContract, RenameLinkUnlinkAndFolderCalls) {
  auto& fs = layer();
  const auto a = dir_.file("a"), b = dir_.file("b");
  test::writeTestFile(a, "A");
  test::writeTestFile(b, "B");
  // noReplace must fail without touching either file: b still reads "B", and a is still there for
  // the next rename.
  auto refused = fs.rename(a, b, {.noReplace = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), EEXIST);
  EXPECT_EQ(test::readTestFile(b), "B");
  // A plain rename replaces b and takes the name a away, which is why unlinking a further down
  // gives ENOENT.
  ASSERT_TRUE(fs.rename(a, b));
  EXPECT_EQ(test::readTestFile(b), "A");
  ASSERT_TRUE(fs.link(b, dir_.file("c")));
  EXPECT_EQ(fs.link(b, dir_.file("c")).error().sysErrno(), EEXIST);
  EXPECT_EQ(fs.unlink(a).error().sysErrno(), ENOENT);

  // The calls ending in At take a name relative to an open folder, so they stay with that folder
  // even if its path comes to mean another one.
  auto root = fs.open(dir_.path(), {.noFollow = true, .folder = true});
  ASSERT_TRUE(root) << root.error().text();
  ASSERT_TRUE(fs.makeFolderAt(*root, "sub", 0700));
  auto sub = fs.openAt(*root, "sub", {.noFollow = true, .folder = true});
  ASSERT_TRUE(sub);
  auto made = fs.openAt(*sub, "x", {.access = fs::Access::Write, .create = true, .exclusive = true});
  ASSERT_TRUE(made);
  ASSERT_TRUE(fs.close(*made));
  // Moving x between two open folders also leaves sub empty, which its removal below needs.
  ASSERT_TRUE(fs.renameAt(*sub, "x", *root, "y", {.noReplace = true}));
  EXPECT_EQ(fs.statAt(*root, "y", false)->type, fs::FileType::Regular);
  auto names = fs.listAt(*root).value();
  // The system promises no order for a folder's entries, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "sub", "y"}));
  // The four entries are b, its hard link c, sub and y; "." and ".." are not listed.
  EXPECT_EQ(fs.list(dir_.path()).value().size(), 4u);
  // The last argument tells a file from a folder: false for y, true for sub.
  ASSERT_TRUE(fs.unlinkAt(*root, "y", false));
  ASSERT_TRUE(fs.unlinkAt(*root, "sub", true));
  EXPECT_TRUE(fs.syncFolder(dir_.path()));
  auto missing = fs.syncFolder(dir_.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

// resolve follows every link to the real path; setModeOf changes the open
// file, whatever name reaches it now.
TEST_P(LayerContract, ResolveFollowsLinksAndSetModeOfChangesTheOpenFile) {
  auto& fs = layer();
  ASSERT_TRUE(fs.makeFolder(dir_.file("real"), 0700));
  ASSERT_EQ(::symlink(dir_.file("real").c_str(), dir_.file("via").c_str()), 0);
  // The temporary folder may itself lie behind a link, so the expected path is built on its
  // resolved form and not on dir_.path().
  auto real = fs.resolve(dir_.path());
  ASSERT_TRUE(real) << real.error().text();
  // Each link is followed before the ".." after it is applied: via leads to real, ".." goes back
  // to the temporary folder, and the second via leads to real again.
  EXPECT_EQ(fs.resolve(dir_.file("via") + "/../via/.").value(), *real + "/real");
  auto missing = fs.resolve(dir_.file("via/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  auto file = fs.open(dir_.file("f"), {.access = fs::Access::Write, .create = true, .mode = 0644});
  ASSERT_TRUE(file);
  // The open file keeps its identity across the rename, so the mode set through the descriptor
  // shows up under the new name g.
  ASSERT_TRUE(fs.rename(dir_.file("f"), dir_.file("g")));
  ASSERT_TRUE(fs.setModeOf(*file, 0600));
  EXPECT_EQ(fs.lstat(dir_.file("g"))->mode, 0600u);
}

// symlink stores the target as given, whether it exists or not; readLink
// gives it back and refuses what is no link.
TEST_P(LayerContract, SymlinkAndReadLinkKeepTheTargetAsWritten) {
  auto& fs = layer();
  const auto link = dir_.file("link");
  ASSERT_TRUE(fs.symlink("../elsewhere/unit.timer", link));
  EXPECT_EQ(fs.readLink(link).value(), "../elsewhere/unit.timer");
  EXPECT_EQ(fs.lstat(link)->type, fs::FileType::Link);
  auto taken = fs.symlink(dir_.file("other"), link);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().sysErrno(), EEXIST);
  // The error names the link, not its target.
  EXPECT_EQ(taken.error().text(), Error::fromErrno("создание ссылки \"" + link + "\"", EEXIST).text());

  test::writeTestFile(dir_.file("plain"), "x");
  auto plain = fs.readLink(dir_.file("plain"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().sysErrno(), EINVAL);
  auto missing = fs.readLink(dir_.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_EQ(missing.error().text(), Error::fromErrno("чтение ссылки \"" + dir_.file("none") + "\"", ENOENT).text());
  ASSERT_TRUE(fs.unlink(link));
  // The target does not exist, so exists() would say false even with the link in place; is_symlink
  // looks at the link itself.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST_P(LayerContract, CopyRangeCopiesFromAnOffsetToTheTargetsPosition) {
  auto& fs = layer();
  test::writeTestFile(dir_.file("from"), "0123456789");
  auto from = fs.open(dir_.file("from"), {});
  auto to = fs.open(dir_.file("to"), {.access = fs::Access::Write, .create = true, .exclusive = true});
  ASSERT_TRUE(from && to);
  // The source offset is given in each call while the target's own position moves on. Offset 3
  // with 4 bytes writes "3456", offset 8 adds "89", and offset 10, the end, adds nothing, so the
  // target ends as "345689".
  EXPECT_EQ(fs.copyRange(*from, 3, *to, 4).value(), 4u);
  // Past the end of the source: what there is.
  EXPECT_EQ(fs.copyRange(*from, 8, *to, 100).value(), 2u);
  EXPECT_EQ(fs.copyRange(*from, 10, *to, 5).value(), 0u);
  ASSERT_TRUE(fs.close(*to));
  EXPECT_EQ(test::readTestFile(dir_.file("to")), "345689");
  auto readOnly = fs.open(dir_.file("to"), {});
  // The target is open for reading only, and writing to such a descriptor gives EBADF.
  auto refused = fs.copyRange(*from, 0, *readOnly, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), EBADF);
}

// flock semantics on files and folders, one error for a held lock.
TEST_P(LayerContract, LocksBelongToTheOpenFileAndAHeldOneIsBusy) {
  auto& fs = layer();
  test::writeTestFile(dir_.file("f"), "");
  ASSERT_EQ(::mkdir(dir_.file("d").c_str(), 0700), 0);
  struct Case {
    const char* what;
    fs::OpenOptions open;
  } cases[] = {{"file", {}}, {"folder", {.folder = true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = dir_.file(c.open.folder ? "d" : "f");
    // Opening the path twice gives two separate open files, so their locks can conflict although
    // both belong to one process.
    auto a = fs.open(p, c.open), b = fs.open(p, c.open);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(fs.lock(*a, fs::LockMode::Shared, false));
    EXPECT_TRUE(fs.lock(*b, fs::LockMode::Shared, false));  // shared locks coexist
    // The final false means do not wait. Turning the shared lock into an exclusive one cannot
    // succeed while b still shares it.
    auto busy = fs.lock(*a, fs::LockMode::Exclusive, false);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is(fs::ErrBusy));
    EXPECT_EQ(busy.error().text(), "файл уже заблокирован");
    EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
    // Closing the only descriptor of an open file drops its lock, so b no longer stands in the
    // way.
    b->reset();
    ASSERT_TRUE(fs.lock(*a, fs::LockMode::Exclusive, false));  // converted
    // A third open of the path: while a holds the lock exclusively, even a shared one is refused.
    auto c2 = fs.open(p, c.open);
    EXPECT_TRUE(fs.lock(*c2, fs::LockMode::Shared, false).error().is(fs::ErrBusy));
    // A waiting lock is granted once the holder lets go.
    std::atomic<bool> released = false, granted = false;
    // granted becomes true only if the lock was obtained and released was already set. A lock
    // handed out while a still held its own would find released false and fail the test.
    std::thread waiter([&] { granted = fs.lock(*c2, fs::LockMode::Exclusive, true).has_value() && released.load(); });
    // Gives the waiter time to reach the blocking call. If it is slower than that, it takes the
    // lock after the release and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Must be set before a is closed; otherwise the waiter could get the lock and still read
    // false.
    released = true;
    a->reset();
    waiter.join();
    EXPECT_TRUE(granted);
  }
  // A default Fd holds no descriptor, and that must come back as EBADF, not as a busy lock.
  fs::Fd closed;
  auto bad = fs.lock(closed, fs::LockMode::Exclusive, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sysErrno(), EBADF);
  EXPECT_TRUE(bad.error().text().starts_with("блокировка")) << bad.error().text();
}

TEST_P(LayerContract, ReadAtLeavesThePositionAndEndsWithZero) {
  auto& fs = layer();
  test::writeTestFile(dir_.file("f"), "0123456789");
  auto fd = fs.open(dir_.file("f"), {});
  ASSERT_TRUE(fd);
  char buf[16] = {};
  EXPECT_EQ(fs.readAt(*fd, 3, buf, 4).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // The read starts at 0 and gives "01", which shows that reading at offset 3 did not move the
  // position.
  EXPECT_EQ(fs.read(*fd, buf, 2).value(), 2u);
  EXPECT_EQ(std::string(buf, 2), "01");
  EXPECT_EQ(fs.readAt(*fd, 10, buf, 4).value(), 0u);
  // An offset far past the end is an end of file like offset 10, not an error. The 64-bit one is
  // needed because shifting a plain int by 40 is undefined.
  EXPECT_EQ(fs.readAt(*fd, uint64_t{1} << 40, buf, 4).value(), 0u);
  // Asks for 16 bytes from offset 6 of a 10-byte file: the end comes after 4, and that smaller
  // count is a result, not a failure.
  EXPECT_EQ(fs::readFullAt(fs, *fd, 6, buf, sizeof buf).value(), 4u);
  EXPECT_EQ(std::string(buf, 4), "6789");
  // The folder opens without trouble; only the read on its descriptor is refused.
  auto folder = fs.open(dir_.path(), {.folder = true});
  auto refused = fs.readAt(*folder, 0, buf, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), EISDIR);
  EXPECT_TRUE(refused.error().text().starts_with("чтение")) << refused.error().text();
}

// The parameter becomes the end of the test's name, so a failure shows which layer broke the
// contract.
INSTANTIATE_TEST_SUITE_P(RealAndDouble, LayerContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Double" : "Real"; });

TEST(FaultFileSystem, FailsTheNthCallOfAKindAndCounts) {
  test::TempDir dir;
  test::FaultFileSystem fs;
  // Only the second write fails. The failed call is counted too, so there are 3 calls and 1 fired
  // fault, and the file holds "13" because the failed write left nothing behind.
  fs.failCall(fs::Call::Write, 2, ENOSPC);
  auto fd = fs.open(dir.file("f"), {.access = fs::Access::Write, .create = true});
  ASSERT_TRUE(fd);
  EXPECT_TRUE(fs.writeAll(*fd, "1"));
  auto second = fs.writeAll(*fd, "2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().sysErrno(), ENOSPC);
  EXPECT_TRUE(fs.writeAll(*fd, "3"));
  EXPECT_EQ(fs.calls(fs::Call::Write), 3);
  EXPECT_EQ(fs.fired(), 1);
  EXPECT_EQ(test::readTestFile(dir.file("f")), "13");

  // This fault fires only on paths containing the text. Renaming f to g passes, while each rename
  // to settings.json fails until the faults are cleared; g stays in place meanwhile, so the last
  // rename can succeed.
  fs.failAlways(fs::Call::Rename, EIO, "settings");
  EXPECT_TRUE(fs.rename(dir.file("f"), dir.file("g"), {}));
  EXPECT_FALSE(fs.rename(dir.file("g"), dir.file("settings.json"), {}));
  EXPECT_FALSE(fs.rename(dir.file("g"), dir.file("settings.json"), {}));
  fs.clearFaults();
  EXPECT_TRUE(fs.rename(dir.file("g"), dir.file("settings.json"), {}));
}

TEST(FaultFileSystem, FailsLinkWritesAndReadsAndForgetsAnUnflushedLink) {
  test::TempDir dir;
  test::FaultFileSystem fs;
  // The numbered fault is used up by the first call, so the same link can then be made. The failed
  // attempt must leave no link behind.
  fs.failCall(fs::Call::Symlink, 1, ENOSPC, "wants");
  fs.failCall(fs::Call::ReadLink, 1, EIO);
  auto refused = fs.symlink("t", dir.file("wants"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), ENOSPC);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("wants")));
  ASSERT_TRUE(fs.symlink("t", dir.file("wants")));
  auto unread = fs.readLink(dir.file("wants"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().text(), Error::fromErrno("чтение ссылки \"" + dir.file("wants") + "\"", EIO).text());
  EXPECT_EQ(fs.readLink(dir.file("wants")).value(), "t");
  EXPECT_EQ(fs.calls(fs::Call::Symlink), 2);
  EXPECT_EQ(fs.calls(fs::Call::ReadLink), 2);
  // The folder was never flushed after the link was made, so the link's entry is lost.
  fs.dropUnflushed();
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("wants")));
}

TEST(FaultFileSystem, DropUnflushedForgetsWhatAPowerCutWould) {
  test::TempDir dir;
  test::FaultFileSystem fs;
  // old is written outside the double, yet its content must come back after the dropped rename.
  const auto kept = dir.file("kept"), lost = dir.file("lost"), old = dir.file("old");
  test::writeTestFile(old, "old");
  // Written and flushed, folder flushed: survives.
  auto k = fs.open(kept, {.access = fs::Access::Write, .create = true, .exclusive = true});
  ASSERT_TRUE(fs.writeAll(*k, "kept"));
  ASSERT_TRUE(fs.sync(*k));
  // This flush has to come before lost is created; a later one would also keep the new entry and
  // the rename.
  ASSERT_TRUE(fs.syncFolder(dir.path()));
  // Written, never flushed, then renamed over "old" without a folder flush.
  auto l = fs.open(lost, {.access = fs::Access::Write, .create = true, .exclusive = true});
  ASSERT_TRUE(fs.writeAll(*l, "new"));
  ASSERT_TRUE(fs.close(*l));
  ASSERT_TRUE(fs.rename(lost, old, {}));
  EXPECT_EQ(test::readTestFile(old), "new");
  fs.dropUnflushed();
  EXPECT_EQ(test::readTestFile(kept), "kept");
  EXPECT_EQ(test::readTestFile(old), "old");
  EXPECT_FALSE(std::filesystem::exists(lost));
}

TEST(FaultFileSystem, FailsAndKillsAtLocksAndOffsetReads) {
  test::TempDir dir;
  test::writeTestFile(dir.file("stage.lock"), "abc");
  test::FaultFileSystem fs;
  auto fd = fs.open(dir.file("stage.lock"), {});
  ASSERT_TRUE(fd);
  char buf[4];
  struct Case {
    fs::Call call;
    int err;
    std::string text;  // empty: busy
  } cases[] = {
      {fs::Call::Lock, EWOULDBLOCK, ""},
      {fs::Call::Lock, ENOLCK, Error::fromErrno("блокировка \"" + dir.file("stage.lock") + "\"", ENOLCK).text()},
      {fs::Call::ReadAt, EIO, Error::fromErrno("чтение \"" + dir.file("stage.lock") + "\"", EIO).text()}};
  for (const Case& c : cases) {
    // The 1 counts from the moment of arming: the second round is the second lock call overall and
    // still fails. The text matches the path the descriptor was opened with, as lock and readAt
    // are given no path.
    fs.failCall(c.call, 1, c.err, "stage");
    Result<void> r;
    // lock gives no value and readAt gives a count, so only the error of readAt is moved into r
    // for the shared checks.
    if (c.call == fs::Call::Lock) {
      r = fs.lock(*fd, fs::LockMode::Exclusive, false);
    } else if (auto n = fs.readAt(*fd, 0, buf, 1); !n) {
      r = fail(n.error());
    }
    ASSERT_FALSE(r);
    if (c.text.empty()) {
      EXPECT_TRUE(r.error().is(fs::ErrBusy));
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // The armed faults have each fired once, so the same calls work again. Counting the failed ones,
  // that makes 3 locks and 2 offset reads.
  EXPECT_TRUE(fs.lock(*fd, fs::LockMode::Exclusive, false));
  EXPECT_EQ(fs.readAt(*fd, 1, buf, 2).value(), 2u);
  EXPECT_EQ(fs.calls(fs::Call::Lock), 3);
  EXPECT_EQ(fs.calls(fs::Call::ReadAt), 2);
  for (const fs::Call call : {fs::Call::Lock, fs::Call::ReadAt}) {
    // The kill ends the whole process, so it happens in a child with a double of its own. The
    // parent still holds the exclusive lock, so in the ReadAt round the child's lock is refused at
    // once, the result is ignored and the read is reached.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      test::FaultFileSystem files;
      files.killAtCall(call, 1, "stage");
      auto f = files.open(dir.file("stage.lock"), {});
      (void)files.lock(*f, fs::LockMode::Shared, false);
      (void)files.readAt(*f, 0, buf, 1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that was not killed leaves through _exit(0) and fails this check.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

TEST(FaultFileSystem, ListsInTheChosenOrder) {
  test::TempDir dir;
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'h'; ++c) {
    names.emplace_back(1, c);
    test::writeTestFile(dir.file(names.back()), "");
  }
  test::FaultFileSystem fs;
  auto listed = [&] { return fs.list(dir.path()).value(); };
  fs.listOrder(test::ListOrder::Sorted);
  // The files were made from a to h, so names is already in sorted order.
  EXPECT_EQ(listed(), names);
  fs.listOrder(test::ListOrder::Reversed);
  EXPECT_EQ(listed(), std::vector<std::string>(names.rbegin(), names.rend()));
  // The number is the seed: the same seed repeats the same order on each listing, by path or by
  // open folder, and another seed gives another order of the same eight names.
  fs.listOrder(test::ListOrder::Shuffled, 1);
  const auto one = listed();
  EXPECT_EQ(listed(), one);
  auto folder = fs.open(dir.path(), {.folder = true});
  EXPECT_EQ(fs.listAt(*folder).value(), one);
  fs.listOrder(test::ListOrder::Shuffled, 2);
  const auto two = listed();
  EXPECT_NE(one, two);
  EXPECT_TRUE(std::is_permutation(one.begin(), one.end(), names.begin()));
  EXPECT_TRUE(std::is_permutation(two.begin(), two.end(), names.begin()));
}

TEST(ReadFile, FifoSocketAndLinkInPlaceOfAFileFailAtOnce) {
  test::TempDir dir;
  const auto fifo = dir.file("settings.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With default options a FIFO in place of the file is refused without waiting for a writer; a
  // link is followed unless noFollow is set.
  auto r = fs::readFile(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "\"" + fifo + "\" не является обычным файлом");
  const auto target = dir.file("t");
  test::writeTestFile(target, "t");
  const auto link = dir.file("l");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(fs::readFile(link, {.noFollow = true}).error().sysErrno(), ELOOP);
  EXPECT_EQ(fs::readFile(link).value(), "t");
}

TEST(TempFolder, AnAbsoluteTMPDIROrElseSlashTmp) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. After the loop old
  // only tells whether the variable was set, so that unset and empty are restored as they were.
  const std::string saved = old ? old : "";
  struct Case {
    const char* value;  // nullptr: unset
    const char* folder;
  } cases[] = {{nullptr, "/tmp"}, {"", "/tmp"}, {"tmp", "/tmp"}, {"/var/scratch", "/var/scratch"}};
  for (const Case& c : cases) {
    c.value ? ::setenv("TMPDIR", c.value, 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(fs::tempFolder(), c.folder) << (c.value ? c.value : "unset");
  }
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace molvex
