// What crashed runs left in a storage root and its archive store, removed
// at start and at the start of a pull.
#include "storage/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_env.h"
#include "base/path.h"
#include "fakes/child_process.h"
#include "fakes/fault_fs.h"
#include "storage/archive_service.h"
#include "storage/detail/core.h"
#include "support/leftovers.h"

namespace molvex::storage {
namespace {

using test::age;
using test::OutsideLock;
using test::present;

// A file as a crashed (hours > 4) or a running (0) writer leaves it.
void leave(const std::string& p, double hours) {
  ASSERT_TRUE(fs::makeDirs(path::dir(p)));
  test::writeTestFile(p, "{}");
  age(p, hours);
}

// A staging folder with a package copy in it.
void leaveStaging(const std::string& p, double hours) {
  ASSERT_TRUE(fs::makeDirs(p));
  leave(p + "/package.zip", hours);
  age(p, hours);
}

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = env.makeApp("archive");
    env.configure(*app);
    auto store = coreOf(*app).folders.archiveFor(*coreOf(*app).readProfile());
    ASSERT_TRUE(store) << store.error().text();
    packages = path::join({*store->root(), "packages"});
  }

  ArchiveEnv env;
  std::unique_ptr<App> app;
  std::string packages;
};

TEST_F(LeftoversTest, StartRemovesWhatCrashedRunsLeftAndSparesLiveFiles) {
  const std::string jobs = jobsFolder(env.root);
  struct Case {
    std::string path;
    double hours;
    bool staging;
  } cases[] = {
      {env.root + "/.write-save.json", 5, false},  // a settings save
      {env.root + "/.write-live.json", 0, false},  // another process's save
      {jobs + "/.write-record.json", 5, false},    // a job record write
      {jobs + "/.write-live.json", 0, false},      // another process's record
      {packages + "/.import-crashed", 5, true},    // an import
      {packages + "/.import-running", 0, true},    // a running one
  };
  for (const auto& c : cases) c.staging ? leaveStaging(c.path, c.hours) : leave(c.path, c.hours);
  // Names of others stay whatever their age.
  leave(env.root + "/settings.json.bak", 50);
  // Import stages of the importer's own shape go as soon as their lock is
  // free, however young; the one another process holds stays.
  const std::string killed = packages + "/.import-" + std::string(26, 'k');
  const std::string held = packages + "/.import-" + std::string(26, 'h');
  leaveStaging(killed, 0);
  leaveStaging(held, 0);

  {
    OutsideLock importing(held);
    removeLeftovers(*app);
  }
  EXPECT_FALSE(present(killed));
  EXPECT_TRUE(present(held + "/package.zip"));
  for (const auto& c : cases) EXPECT_EQ(present(c.path), c.hours == 0) << c.path;
  EXPECT_TRUE(present(env.root + "/settings.json.bak"));
  EXPECT_TRUE(coreOf(*app).readProfile()->ArchiveEnabled);  // the settings themselves are untouched
}

// A removal or a listing the layer's double fails keeps its own entries
// and nothing else: the start's sweep goes on through every other folder.
TEST_F(LeftoversTest, AFailedRemovalOrListingKeepsOnlyWhatItReached) {
  const std::string save = env.root + "/.write-save.json";
  const std::string record = jobsFolder(env.root) + "/.write-record.json";
  const std::string staging = packages + "/.import-crashed";
  const std::string live = packages + "/.import-running";
  struct Case {
    const char* what;
    fs::Call kind;
    std::string match;
    std::vector<std::string> stays;
    bool asideLeft = false;  // a staging folder left renamed aside
  } cases[] = {
      {"a root temporary that cannot go", fs::Call::Unlink, save, {save}},
      {"a job record temporary that cannot go", fs::Call::Unlink, record, {record}},
      // Renamed aside first: what is left waits under a name no one reads.
      {"a file in a staging folder that cannot go", fs::Call::Unlink, packages + "/.molvex-removing-", {}, true},
      {"a staging folder that cannot be listed", fs::Call::List, staging, {staging + "/package.zip"}},
      {"the packages folder that cannot be listed", fs::Call::List, packages, {staging + "/package.zip"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : {save, record}) leave(p, 5);
    leaveStaging(staging, 5);
    leaveStaging(live, 0);
    molvex::test::FaultFileSystem faults;
    faults.failAlways(c.kind, EIO, c.match);
    {
      fs::ScopedFileSystem scoped(faults);
      removeLeftovers(*app);
    }
    EXPECT_GT(faults.fired(), 0);
    for (const std::string& p : {save, record, staging + "/package.zip"}) {
      const bool kept = std::find(c.stays.begin(), c.stays.end(), p) != c.stays.end();
      EXPECT_EQ(present(p), kept) << p;
    }
    EXPECT_EQ(test::named(packages, ".molvex-removing-").size(), c.asideLeft ? 1u : 0u);
    EXPECT_TRUE(present(live + "/package.zip"));
    removeLeftovers(*app);  // the fault gone, the next start takes the rest
    for (const std::string& p : c.stays) EXPECT_FALSE(present(p)) << p;
    EXPECT_TRUE(test::named(packages, ".molvex-removing-").empty());
  }
}

TEST_F(LeftoversTest, ASaveInAnotherProcessKeepsTheRootsTemporaries) {
  leave(env.root + "/.write-save.json", 5);
  leave(jobsFolder(env.root) + "/.write-record.json", 5);
  {
    OutsideLock saving(env.root + "/settings.lock");
    removeLeftovers(*app);
    EXPECT_TRUE(present(env.root + "/.write-save.json"));
    EXPECT_FALSE(present(jobsFolder(env.root) + "/.write-record.json"));
  }
  removeLeftovers(*app);
  EXPECT_FALSE(present(env.root + "/.write-save.json"));
}

TEST_F(LeftoversTest, APullStartsByRemovingStagingFolders) {
  leaveStaging(packages + "/.import-crashed", 5);
  leaveStaging(packages + "/.import-running", 0);
  auto outcome = ArchiveService(*app).SyncArchive(Context::background());
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_EQ(env.pull.calls(), 1);
  EXPECT_FALSE(present(packages + "/.import-crashed"));
  EXPECT_TRUE(present(packages + "/.import-running/package.zip"));
}

}  // namespace
}  // namespace molvex::storage
