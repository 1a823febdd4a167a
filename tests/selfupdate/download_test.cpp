/*
 * Drives a release's Download against a feed on loopback and checks both the file it keeps and
 * what remains in the folder when it fails. A test sets how the server hands out the package with
 * mode, then calls offer, which stores the bytes, signs a manifest for them and checks the feed to
 * get the release. The signed size and digest can differ from the stored bytes, so a refusal can
 * be provoked from either side. Download then runs with the fixture's client, under a fault double
 * or on a small tmpfs where the disk is to fail.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/sha256.h"
#include "platform/fs/layer.h"
#include "fakes/fault_fs.h"
#include "feed_fixture.h"
#include "platform/http/status.h"

namespace molvex::selfupdate::test {
namespace {

namespace fs = std::filesystem;
const std::string kZip = "MolvexPelorin-macOS-Universal.zip";

class DownloadTest : public FeedTest {
 protected:
  // A feed offering 3.0.6 whose macOS package has the given signed size and
  // digest, the package file serving stored.
  ReleasePtr offer(const std::string& stored, int64_t signedSize, const std::string& signedDigest) {
    put(kZip, stored);
    signFeed(manifestJSON({.packagesJSON = requiredPackagesJSON(signedDigest, signedSize)}));
    auto r = check();
    // Not fatal, because ASSERT cannot be used in a function returning a value. A failed check
    // comes back as a null release, which callers must test before use.
    EXPECT_TRUE(r && *r) << (r ? "no release" : r.error().text());
    return r && *r ? *r : nullptr;
  }
  ReleasePtr offer(const std::string& stored) {
    return offer(stored, static_cast<int64_t>(stored.size()), sha256Hex(stored));
  }
  std::vector<std::string> leftovers(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  }
  std::string package_ = std::string(300000, 'p') + "end";
};

TEST_F(DownloadTest, PackageKeptOnlyWithTheSignedSizeAndDigest) {
  for (const char* how : {"", "gzip"}) {
    SCOPED_TRACE(how);
    mode(kZip, how);
    ReleasePtr release = offer(package_);
    ASSERT_TRUE(release);
    auto path = release->Download(Context::background(), client_, downloads_.path());
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(fs::path(*path).filename(), kZip);
    EXPECT_EQ(fs::path(*path).parent_path().parent_path(), downloads_.path());
    EXPECT_EQ(fs::path(*path).parent_path().filename(), "pelorin-update");
    // The bytes as stored, never decoded.
    EXPECT_EQ(molvex::test::readTestFile(*path), package_);
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto headers = lastHeaders();
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Accept-Encoding: identity"), headers.end());
    // One download per folder: a second one is refused, the first kept.
    auto second = release->Download(Context::background(), client_, downloads_.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "Не удалось создать временный каталог для обновления Pelorin");
    EXPECT_EQ(molvex::test::readTestFile(*path), package_);
    // The folder has to go before the next pass, or that pass would be refused just like the
    // second download above.
    fs::remove_all(fs::path(*path).parent_path());
  }
}

TEST_F(DownloadTest, RefusedPackagesLeaveNothing) {
  const std::string digest = sha256Hex(package_);
  const int64_t size = static_cast<int64_t>(package_.size());
  struct Row {
    const char* name;
    std::string stored;
    std::string how;
    int64_t size;
    std::string digest;
    std::string text;
  };
  // Size and digest describe package_, and a row departs from them in one way. The chunked rows
  // store 300004 and 300002 bytes against the signed 300003; the digest row signs the right size
  // with the hash of other bytes, so the size check cannot be what stops it.
  const Row rows[] = {
      {"stated length off", package_, "length:" + std::to_string(size + 7), size, digest,
       "Размер пакета обновления Pelorin не совпадает с подписанным описанием"},
      {"chunked, one byte long", package_ + "x", "chunked", size, digest,
       "Размер пакета обновления Pelorin не совпадает с подписанным описанием"},
      {"chunked, one byte short", package_.substr(1), "chunked", size, digest,
       "Размер пакета обновления Pelorin не совпадает с подписанным описанием"},
      {"another digest", package_, "", size, sha256Hex("other"),
       "Контрольная сумма пакета обновления Pelorin не совпадает с подписанным описанием"},
      {"closed mid-body", package_, "close-mid", size, digest,
       "Загрузка обновления Pelorin прервалась до получения полного файла"},
      {"missing", package_, "404", size, digest, "Не удалось получить пакет обновления Pelorin (HTTP 404)"},
      {"server failure", package_, "500", size, digest, "Не удалось получить пакет обновления Pelorin (HTTP 500)"},
      {"redirected", package_, "302", size, digest,
       "Сервер обновлений Pelorin вернул перенаправление. Требуется прямой HTTPS-адрес"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    mode(kZip, r.how);
    ReleasePtr release = offer(r.stored, r.size, r.digest);
    ASSERT_TRUE(release);
    auto path = release->Download(Context::background(), client_, downloads_.path());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), r.text);
    // The rows share this folder, so a remaining pelorin-update would also block the next row's
    // download.
    EXPECT_TRUE(leftovers(downloads_.path()).empty());
  }
  auto status = [&] {
    mode(kZip, "404");
    return offer(package_)->Download(Context::background(), client_, downloads_.path());
  }();
  EXPECT_EQ(http::statusOf(status.error()), 404);
}

TEST_F(DownloadTest, CancelledAndTimedOut) {
  mode(kZip, "stall");
  ReleasePtr release = offer(package_);
  ASSERT_TRUE(release);
  Context ctx = Context::background().withCancel();
  // The thread cancels through its own copy of the context, so the test depends on copies sharing
  // one cancellation. The 400 ms give Download time to reach the stalled transfer.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ctx.cancel();
  });
  auto cancelled = release->Download(ctx, client_, downloads_.path());
  // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a thread
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Загрузка обновления Pelorin отменена");
  EXPECT_TRUE(cancelled.error().is(ErrCanceled));
  EXPECT_TRUE(leftovers(downloads_.path()).empty());

  // The limit outlives this test body until TearDown puts it back. The next call gets a context
  // nobody cancels, so the 600 ms limit is what must end it.
  setUpdateTimeoutsForTest({.package = std::chrono::milliseconds(600)});
  auto late = release->Download(Context::background(), client_, downloads_.path());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Истекло время ожидания обновления Pelorin");
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(leftovers(downloads_.path()).empty());
}

// The download through each failing step of its writes, then a power cut:
// a failed download leaves nothing, and nothing left after the cut is a
// partial package. Once the disk works again the download succeeds.
TEST_F(DownloadTest, APowerCutAfterAnyStepLeavesNoPartialPackage) {
  mode(kZip, "chunked");
  ReleasePtr release = offer(package_);
  ASSERT_TRUE(release);
  struct Cell {
    molvex::fs::Call call;
    int nth;  // 0: no fault
  };
  // The first cell is the plain run; its Open is unused because nth is 0. With five calls at four
  // positions there are 21 cells.
  std::vector<Cell> cells{{molvex::fs::Call::Open, 0}};
  for (molvex::fs::Call call : {molvex::fs::Call::MakeFolder, molvex::fs::Call::Open, molvex::fs::Call::Write,
                                molvex::fs::Call::Sync, molvex::fs::Call::Close})
    for (int n = 1; n <= 4; ++n) cells.push_back({call, n});
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.call)) + "/" + std::to_string(c.nth));
    for (const auto& e : fs::directory_iterator(downloads_.path())) fs::remove_all(e.path());
    molvex::test::FaultFileSystem faults;
    Result<std::string> path;
    {
      molvex::fs::ScopedFileSystem scope(faults);
      if (c.nth > 0) faults.failCall(c.call, c.nth, EIO);
      path = release->Download(Context::background(), client_, downloads_.path());
    }
    // The download made fewer than nth such calls, so nothing failed and the cell proves nothing.
    // If one folder is created, for example, the cells from the second MakeFolder on end here.
    if (c.nth > 0 && faults.fired() == 0) continue;
    if (c.nth > 0) {
      ASSERT_FALSE(path);
      EXPECT_TRUE(leftovers(downloads_.path()).empty());
    } else {
      ASSERT_TRUE(path) << path.error().text();
    }
    faults.dropUnflushed();
    // Finding no file passes too: the cut may take the package whole, but a file that remains must
    // match byte for byte.
    for (const auto& e : fs::recursive_directory_iterator(downloads_.path()))
      if (e.is_regular_file()) {
        EXPECT_EQ(molvex::test::readTestFile(e.path()), package_) << e.path();
      }
  }
  for (const auto& e : fs::directory_iterator(downloads_.path())) fs::remove_all(e.path());
  auto again = release->Download(Context::background(), client_, downloads_.path());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(molvex::test::readTestFile(*again), package_);
}

TEST_F(DownloadTest, NoFolderGiven) {
  ReleasePtr release = offer(package_);
  ASSERT_TRUE(release);
  auto path = release->Download(Context::background(), client_, "");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "Не указан каталог для пакета обновления Pelorin");
}

// A small tmpfs with room for the temporary folder but no inode for the
// file in it: the folder goes too.
TEST_F(DownloadTest, UncreatablePackageFileLeavesNoFolder) {
  const std::string mnt = downloads_.file("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // Two inodes: the root of the tmpfs takes one and the temporary folder the other, so creating
  // the file fails. Mounting needs privileges, hence the skip.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k,nr_inodes=2,mode=0700") != 0)
    GTEST_SKIP() << "no tmpfs mounts here";
  // Unmounts on the early returns of ASSERT as well, before the fixture's folders are destroyed.
  // It is set up after the mount succeeded, so the skip unmounts nothing.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ReleasePtr release = offer(package_);
  ASSERT_TRUE(release);
  auto path = release->Download(Context::background(), client_, mnt);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "Не удалось создать временный файл обновления Pelorin");
  EXPECT_TRUE(leftovers(mnt).empty());
}

}  // namespace
}  // namespace molvex::selfupdate::test
