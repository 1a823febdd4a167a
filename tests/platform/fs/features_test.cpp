// The one decision of whether a file system lacks what a call needed, and
// the double's answers of file systems that lack it (NFS version 4 among
// them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "fakes/fault_fs.h"
#include "platform/fs/layer.h"
#include "support/tempdir.h"

namespace molvex {
namespace {

using fs::Feature;

TEST(Features, OneFunctionTellsAMissingFeatureFromAnyOtherFailure) {
  // The same errno can mean different things for different features: EXDEV is a plain failure of a
  // rename with flags, but for CopyRange it means that the feature is missing.
  struct Case {
    Feature feature;
    int err;
    // Says that the descriptor lacks the access the lock wants. It decides only the EBADF rows;
    // EIO stays an ordinary failure with either value.
    bool accessRefused;
    bool lacks;
  } cases[] = {
      {Feature::RenameFlags, EINVAL, false, true},
      {Feature::RenameFlags, EOPNOTSUPP, false, true},
      {Feature::RenameFlags, ENOTSUP, false, true},
      {Feature::RenameFlags, ENOSYS, false, true},
      {Feature::RenameFlags, EEXIST, false, false},
      {Feature::RenameFlags, EXDEV, false, false},
      {Feature::RenameFlags, EACCES, false, false},
      {Feature::Locks, ENOLCK, false, true},
      {Feature::Locks, EOPNOTSUPP, false, true},
      {Feature::Locks, ENOSYS, false, true},
      {Feature::Locks, EINVAL, false, true},
      {Feature::Locks, EBADF, true, true},    // NFS v4: not through this descriptor
      {Feature::Locks, EBADF, false, false},  // no descriptor at all
      {Feature::Locks, EIO, false, false},
      {Feature::Locks, EIO, true, false},
      {Feature::Unnamed, EOPNOTSUPP, false, true},
      {Feature::Unnamed, EISDIR, false, true},  // a kernel without O_TMPFILE
      {Feature::Unnamed, EINVAL, false, true},
      {Feature::Unnamed, ENOSYS, false, true},
      {Feature::Unnamed, EACCES, false, false},
      {Feature::Unnamed, ENOSPC, false, false},
      {Feature::CopyRange, EXDEV, false, true},
      {Feature::CopyRange, EOPNOTSUPP, false, true},
      {Feature::CopyRange, ENOSPC, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.feature) << " errno " << c.err << " " << c.accessRefused);
    EXPECT_EQ(fs::lacksFeature(c.feature, c.err, c.accessRefused), c.lacks);
    // featureError may change nothing but the kind: text and errno have to equal those of the
    // plain error, so messages read the same whether or not a feature is missing.
    const Error e = fs::featureError("блокировка \"x\"", c.err, c.feature, c.accessRefused);
    const Error plain = Error::fromErrno("блокировка \"x\"", c.err);
    EXPECT_EQ(e.text(), plain.text());
    EXPECT_EQ(e.sysErrno(), c.err);
    EXPECT_EQ(e.kind(), c.lacks ? ErrorKind::Unsupported : plain.kind());
    // Callers test the kind after adding context, so wrapping has to keep it.
    EXPECT_EQ(e.wrap("копирование").isKind(ErrorKind::Unsupported), c.lacks);
  }
}

// An exclusive lock wants write access and a shared one wants read access, so only ReadWrite
// serves both.
TEST(Features, ALockAsksOfTheDescriptorTheAccessOfItsKind) {
  test::TempDir dir;
  test::writeTestFile(dir.file("f"), "");
  struct Case {
    fs::Access access;
    bool exclusiveRefused, sharedRefused;
  } cases[] = {
      {fs::Access::Read, true, false},
      {fs::Access::Write, false, true},
      {fs::Access::ReadWrite, false, false},
  };
  for (const Case& c : cases) {
    auto fd = fs::posix().open(dir.file("f"), {.access = c.access});
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_EQ(fs::lockNeedsOtherAccess(*fd, fs::LockMode::Exclusive), c.exclusiveRefused);
    EXPECT_EQ(fs::lockNeedsOtherAccess(*fd, fs::LockMode::Shared), c.sharedRefused);
  }
  auto folder = fs::posix().open(dir.path(), {.folder = true});
  ASSERT_TRUE(folder);
  // A folder cannot be opened for writing, so its descriptor lacks what an exclusive lock asks
  // for.
  EXPECT_TRUE(fs::lockNeedsOtherAccess(*folder, fs::LockMode::Exclusive));
  // An empty descriptor has no access to compare and answers false, which matches the table row
  // where EBADF without a descriptor is not a missing feature.
  EXPECT_FALSE(fs::lockNeedsOtherAccess(fs::Fd(), fs::LockMode::Exclusive));
}

// The Linux NFS v4 client's flock: a lock of the open on the server, which
// wants the access of the lock's kind; folders are locked on this machine.
// Each call answers for itself: a refusal is never remembered.
TEST(FaultFileSystem, LocksAnswerAsTheNfsV4ClientDoes) {
  test::TempDir dir;
  test::writeTestFile(dir.file("f"), "");
  test::FaultFileSystem files;
  files.nfsV4Locks();
  // Each call makes a separate open of the same file, so the descriptors compete for the lock even
  // within one process.
  auto open = [&](fs::Access access) {
    auto fd = files.open(dir.file("f"), {.access = access});
    EXPECT_TRUE(fd) << fd.error().text();
    return std::move(*fd);
  };
  fs::Fd readOnly = open(fs::Access::Read);
  auto refused = files.lock(readOnly, fs::LockMode::Exclusive, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), EBADF);
  EXPECT_TRUE(refused.error().isKind(ErrorKind::Unsupported));
  EXPECT_EQ(refused.error().text(), Error::fromErrno("блокировка \"" + dir.file("f") + "\"", EBADF).text());
  EXPECT_TRUE(files.lock(readOnly, fs::LockMode::Shared, false));
  // This descriptor holds the shared lock taken above; left open, it would make the first
  // exclusive lock below busy.
  readOnly.reset();
  fs::Fd writeOnly = open(fs::Access::Write);
  EXPECT_TRUE(files.lock(writeOnly, fs::LockMode::Shared, false).error().isKind(ErrorKind::Unsupported));
  // Through a descriptor open for writing: one lock per open file, busy at
  // once for the next.
  fs::Fd first = open(fs::Access::ReadWrite);
  fs::Fd second = open(fs::Access::ReadWrite);
  ASSERT_TRUE(files.lock(first, fs::LockMode::Exclusive, false));
  auto busy = files.lock(second, fs::LockMode::Exclusive, false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(fs::ErrBusy));
  // Write access is enough for an exclusive lock, so this one fails because first holds it and not
  // as Unsupported.
  EXPECT_TRUE(files.lock(writeOnly, fs::LockMode::Exclusive, false).error().is(fs::ErrBusy));
  // Closing the holder frees the lock, and second then gets it through the same descriptor that
  // was refused a moment ago.
  first.reset();
  EXPECT_TRUE(files.lock(second, fs::LockMode::Exclusive, false));
  // Released so that the refusal below can come only from the read-only access, not from a busy
  // lock. It comes even though exclusive locks have succeeded on this file in between.
  second.reset();
  fs::Fd again = open(fs::Access::Read);
  EXPECT_TRUE(files.lock(again, fs::LockMode::Exclusive, false).error().isKind(ErrorKind::Unsupported));
  auto folder = files.open(dir.path(), {.folder = true});
  ASSERT_TRUE(folder);
  // The folder's descriptor is read-only too, yet the exclusive lock succeeds: the access rule is
  // applied to files and not to folders.
  EXPECT_TRUE(files.lock(*folder, fs::LockMode::Exclusive, false));
  // Refusals that belong to the played file system do not count as fired; only armed failures do.
  EXPECT_EQ(files.fired(), 0);
}

// What a test makes a call fail with means a missing feature only for a
// call that needs one, as the real layer decides it.
TEST(FaultFileSystem, InjectedAnswersMeanAMissingFeatureOnlyWhereTheCallNeedsOne) {
  test::TempDir dir;
  test::writeTestFile(dir.file("a"), "a");
  auto unsupported = [](const auto& r) { return !r && r.error().isKind(ErrorKind::Unsupported); };
  test::FaultFileSystem files;
  // Opened before any failure is armed, since the locks below need a working descriptor.
  auto fd = files.open(dir.file("a"), {.access = fs::Access::ReadWrite});
  ASSERT_TRUE(fd);
  files.failCall(fs::Call::Lock, 1, ENOLCK);
  EXPECT_TRUE(unsupported(files.lock(*fd, fs::LockMode::Exclusive, false)));
  // The count starts anew with each failCall: 1 means the next lock from here, although one has
  // already been tried.
  files.failCall(fs::Call::Lock, 1, EIO);
  auto io = files.lock(*fd, fs::LockMode::Exclusive, false);
  EXPECT_TRUE(!io && io.error().isKind(ErrorKind::IO));
  // The same EINVAL is Invalid for a plain rename and Unsupported for one with noReplace, because
  // only the second needs rename flags.
  files.failCall(fs::Call::Rename, 1, EINVAL);
  auto plain = files.rename(dir.file("a"), dir.file("b"), {});
  EXPECT_TRUE(!plain && plain.error().isKind(ErrorKind::Invalid));
  files.failCall(fs::Call::Rename, 1, EINVAL);
  EXPECT_TRUE(unsupported(files.rename(dir.file("a"), dir.file("b"), {.noReplace = true})));
  // An ordinary create needs no special feature, so EOPNOTSUPP keeps its plain kind here; the
  // unnamed open below turns it into Unsupported.
  files.failCall(fs::Call::Open, 1, EOPNOTSUPP);
  auto named = files.open(dir.file("c"), {.access = fs::Access::Write, .create = true});
  EXPECT_TRUE(!named && !named.error().isKind(ErrorKind::Unsupported));
  files.failCall(fs::Call::Open, 1, EOPNOTSUPP);
  EXPECT_TRUE(unsupported(files.open(dir.path(), {.access = fs::Access::ReadWrite, .unnamed = true})));
  // Two locks, two renames and two opens were armed, and each failure was used up by one call.
  EXPECT_EQ(files.fired(), 6);
  // The file systems the double plays.
  files.withoutLocks();
  // Unlike failCall, these settings hold for every later call: both renames with flags below are
  // refused by the one setting.
  files.withoutRenameFlags();
  files.refuseUnnamed(true);
  EXPECT_TRUE(unsupported(files.lock(*fd, fs::LockMode::Exclusive, false)));
  EXPECT_TRUE(unsupported(files.rename(dir.file("a"), dir.file("b"), {.noReplace = true})));
  EXPECT_TRUE(unsupported(files.rename(dir.file("a"), dir.file("b"), {.exchange = true})));
  EXPECT_TRUE(unsupported(files.open(dir.path(), {.access = fs::Access::ReadWrite, .unnamed = true})));
  // Succeeds only if "a" is still in place, so it also shows that none of the refused renames
  // above touched the disk.
  EXPECT_TRUE(files.rename(dir.file("a"), dir.file("b"), {}));
}

}  // namespace
}  // namespace molvex
