// Imports made durable together: what commit returns survives a power cut,
// a refused package changes nothing for the others, a new store's folders
// stand on disk whatever its first package does, and revisions an earlier
// batch published without flushing are made durable by flushHeld.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "archive/detail/record.h"
#include "archive/import_batch.h"
#include "archive/messages.h"
#include "archive/policy.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "import_fixtures.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Three packages of three revisions, and one more of the first revision
// with another manifest.
const char* const kGood[] = {"rich", "rich_later", "no_pdate"};

class ImportBatchTest : public ::testing::Test {
 public:
  // The store folder itself is new: only its parent exists.
  std::string root() const { return dir_.file("store"); }
  Store store() const { return Store{root(), ""}; }

  // A package with one byte changed in the middle.
  std::string damaged() const {
    std::string bytes = readTestFile(test::importFixture("rich"));
    const std::string path = dir_.file("damaged.zip");
    bytes[bytes.size() / 2] ^= 0x20;
    writeTestFile(path, bytes);
    return path;
  }

  // IDs of the live revisions, as the store lists them.
  std::set<std::string> live() const {
    std::set<std::string> out;
    auto list = store().list();
    EXPECT_TRUE(list) << list.error().text();
    if (list)
      for (const Entry& e : *list) out.insert(e.ID);
    return out;
  }

  bool stagingLeft() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root() + "/packages", ec))
      if (e.path().filename().string().starts_with(".import-")) return true;
    return false;
  }

  molvex::test::TempDir dir_;
};

// A new store whose first package is refused: the good ones are on disk
// once commit returns, the refused ones leave nothing.
TEST_F(ImportBatchTest, CommitIsDurableAndRefusalsLeaveNothing) {
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scope(faults);
  ImportBatch batch(store());
  auto refused = batch.add(damaged());
  ASSERT_FALSE(refused);
  EXPECT_EQ(batch.size(), 0u);
  for (const char* kind : kGood) ASSERT_TRUE(batch.add(test::importFixture(kind))) << kind;
  // The same revision as "rich" with another manifest: refused at its
  // registration, after "rich" has taken the name.
  ASSERT_TRUE(batch.add(test::importFixture("protocol_only")));
  ASSERT_EQ(batch.size(), 4u);

  std::vector<Result<Entry>> done = batch.commit();
  ASSERT_EQ(done.size(), 4u);
  std::set<std::string> committed;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(done[i]) << kGood[i] << ": " << done[i].error().text();
    committed.insert(done[i]->ID);
  }
  ASSERT_FALSE(done[3]);
  EXPECT_EQ(done[3].error().text(), "комплект П-7/2024, версия 3 уже принят с другим содержимым");
  EXPECT_EQ(batch.size(), 0u);
  EXPECT_FALSE(stagingLeft());

  faults.dropUnflushed();  // a power cut right after commit returned
  EXPECT_EQ(live(), committed);
  for (const auto& r : done)
    if (r) {
      auto rec = detail::readRecord(root() + "/packages", r->ID);
      ASSERT_TRUE(rec) << rec.error().text();
      EXPECT_EQ(rec->PackageHash, sha256Hex(readTestFile(root() + "/packages/" + r->ID + "/package.zip")));
    }
}

// A package the caller writes into its staging folder is stored as
// written; one dropped before add, or refused by add, leaves nothing.
TEST_F(ImportBatchTest, ReceivedPackages) {
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scope(faults);
  ImportBatch batch(store());
  const std::string bytes = readTestFile(test::importFixture("rich"));
  {
    auto dropped = batch.receive();
    ASSERT_TRUE(dropped) << dropped.error().text();
    ASSERT_TRUE((*dropped)->write(bytes));
  }
  EXPECT_FALSE(stagingLeft());
  {
    auto bad = batch.receive();
    ASSERT_TRUE(bad);
    ASSERT_TRUE((*bad)->write(bytes.substr(0, bytes.size() / 2)));
    EXPECT_FALSE(batch.add(std::move(*bad)));
  }
  EXPECT_FALSE(stagingLeft());
  auto in = batch.receive();
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_TRUE((*in)->path().starts_with(root() + "/packages/.import-"));
  // In pieces, as a download arrives.
  for (size_t at = 0; at < bytes.size(); at += 1000)
    ASSERT_TRUE((*in)->write(std::string_view(bytes).substr(at, 1000)));
  EXPECT_EQ((*in)->size(), bytes.size());
  ASSERT_TRUE(batch.add(std::move(*in)));
  std::vector<Result<Entry>> done = batch.commit();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0]) << done[0].error().text();
  EXPECT_FALSE(stagingLeft());
  faults.dropUnflushed();
  EXPECT_EQ(readTestFile(root() + "/packages/" + done[0]->ID + "/package.zip"), bytes);
  EXPECT_EQ(detail::readRecord(root() + "/packages", done[0]->ID)->PackageHash, sha256Hex(bytes));

  // Rules that drop files replace the received file by the reduced one.
  Policy rules = defaultPolicy();
  rules.ArchiveProtocolScans = false;
  rules.ArchiveActScans = false;
  ImportBatch reducing(store(), rules);
  auto later = reducing.receive();
  ASSERT_TRUE(later);
  ASSERT_TRUE((*later)->write(readTestFile(test::importFixture("rich_later"))));
  ASSERT_TRUE(reducing.add(std::move(*later)));
  done = reducing.commit();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0]) << done[0].error().text();
  EXPECT_LT(done[0]->FileCount, 12);
  faults.dropUnflushed();
  auto rec = detail::readRecord(root() + "/packages", done[0]->ID);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_FALSE(rec->SourceManifestHash.empty());
  EXPECT_EQ(rec->PackageHash, sha256Hex(readTestFile(root() + "/packages/" + done[0]->ID + "/package.zip")));
}

// A failed flush: the packages it concerns get its error; every package
// commit reports as done survives a power cut.
TEST_F(ImportBatchTest, FailedFlushesAreReportedAndNothingReportedIsLost) {
  struct Case {
    const char* name;
    int nth;  // of the folder flushes of the commit: two staging folders, "packages", the store, its parent
    size_t ok;
  } cases[] = {
      {"a staging folder", 2, 1},  // the flushes run at once: either one
      {"\"packages\"", 3, 0},
      {"the store folder", 4, 0},
      {"the store's parent", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    molvex::test::FaultFileSystem faults;
    fs::ScopedFileSystem scope(faults);
    ImportBatch batch(store());
    ASSERT_TRUE(batch.add(test::importFixture("rich")));
    ASSERT_TRUE(batch.add(test::importFixture("rich_later")));
    faults.failCall(fs::Call::SyncFolder, c.nth, EIO);
    std::vector<Result<Entry>> done = batch.commit();
    EXPECT_EQ(faults.fired(), 1);
    ASSERT_EQ(done.size(), 2u);
    std::set<std::string> reported;
    for (const auto& r : done) {
      if (r)
        reported.insert(r->ID);
      else
        EXPECT_EQ(r.error().sysErrno(), EIO) << r.error().text();
    }
    EXPECT_EQ(reported.size(), c.ok);
    EXPECT_FALSE(stagingLeft());
    faults.dropUnflushed();
    std::set<std::string> kept = live();
    for (const std::string& id : reported) EXPECT_TRUE(kept.contains(id)) << id;
  }
}

// A batch stopped after its renames and before its flush of "packages"
// (a killed run): another batch's flushHeld makes those revisions durable
// before anything is reported about them.
TEST_F(ImportBatchTest, FlushHeldMakesAnEarlierUnflushedCommitDurable) {
  std::filesystem::create_directories(root());
  molvex::test::FaultFileSystem faults;
  fs::ScopedFileSystem scope(faults);
  ImportBatch batch(store());
  for (const char* kind : kGood) ASSERT_TRUE(batch.add(test::importFixture(kind)));
  std::set<std::string> afterCut;
  bool flushed = false;
  // Folder flushes of the commit: three staging folders, then "packages".
  faults.pauseAtCall(fs::Call::SyncFolder, 4, "/packages", [&] {
    ImportBatch next(store());
    flushed = next.flushHeld().has_value();
    faults.dropUnflushed();
    afterCut = live();
  });
  std::vector<Result<Entry>> done = batch.commit();
  EXPECT_EQ(faults.fired(), 1);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(afterCut.size(), 3u);
  for (const auto& r : done) EXPECT_TRUE(r) << r.error().text();

  // Nothing to flush in a store that holds nothing yet.
  std::filesystem::remove_all(root());
  EXPECT_TRUE(ImportBatch(store()).flushHeld());
}

}  // namespace
}  // namespace molvex::archive
