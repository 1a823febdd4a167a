// What a SIGKILL leaves of a transfer import, a signing and an issue to a
// chosen folder, and the next start that removes it: only the program's own
// names, only when they are old and no other process holds their lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "../archive/helpers.h"
#include "archive_env.h"
#include "base/path.h"
#include "base/process.h"
#include "fakes/child_process.h"
#include "storage/archive_service.h"
#include "storage/archive_transfer.h"
#include "storage/detail/core.h"
#include "storage/leftovers.h"
#include "support/leftovers.h"
#include "molvex_test_dirs.h"
#if __has_include("molvex_test_exes.h")
#include "molvex_test_exes.h"
#endif

namespace molvex::storage {
namespace {

using test::ageTree;
using test::named;
using test::OutsideLock;
using test::present;

// A child process runs op and kills itself with SIGKILL at the named point.
void killedAt(const char* point, const std::function<void()>& op) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("MOLVEX_ARCHIVE_CRASH_AT", point, 1);
    op();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << point << ": " << status;
}

struct Side {
  ArchiveEnv env;
  std::string zipToOpen;
  std::unique_ptr<App> app;
  archive::Store store;

  Side() {
    Collaborators c;
    c.keychain = env.keychain;
    c.clock = &env.clock;
    c.storeHasHistory = [](const archive::Store&) -> Result<bool> { return false; };
    c.userName = [] { return Result<std::string>("lab-user"); };
    ArchiveTransferDialogs dialogs{.save = nullptr,
                                   .open = [this](const Context&) -> Result<std::string> { return zipToOpen; }};
    app = std::make_unique<App>(env.root, nullptr, dialogs, c);
    withEdition(*app, "archive");
    env.configure(*app);
    store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  }
  std::string archiveFolder() const { return path::dir(store.Root); }
};

TEST(KilledRuns, TheNextStartRemovesWhatTheyLeftButNotWhatALiveRunHolds) {
  test::TempDir out;
  Side from, to;
  auto entry = from.store.import(archive::test::issueFixture("valid"));
  ASSERT_TRUE(entry) << entry.error().text();
  const std::string transferZIP = out.file("transfer.zip");
  ASSERT_TRUE(from.store.exportTransfer(transferZIP, "https://lab.example.com"));
  const std::string chosen = out.file("copies");
  ASSERT_TRUE(fs::makeDirs(chosen));

  // A transfer import killed with its restored tree staged.
  to.zipToOpen = transferZIP;
  killedAt("transfer-restored",
           [&] { (void)ArchiveTransferService(*to.app).ImportArchiveTransfer(Context::background()); });
  // A signing killed with its workspace holding the scan's copy.
  killedAt("sign-staged", [&] {
    (void)from.store.signScan(entry->ID, "scans/page2.pdf", std::string(40, 'B'), "Иванова", "",
                              archive::test::opensslSigner());
  });
  // An issue into a chosen folder killed with its copy there under a hidden name.
  killedAt("issue-pending", [&] {
    (void)ArchiveService(*from.app).ExportArchiveToDirectory(entry->ID, chosen, {"ООО «Заказчик»", "письмо", {}});
  });

  const std::string packageFolder = from.store.Root + "/packages/" + entry->ID;
  const std::vector<std::string> stages = named(to.archiveFolder(), ".molvex-transfer-");
  const std::vector<std::string> workspaces = named(packageFolder, ".crypto-");
  const std::vector<std::string> copies = named(chosen, ".molvex-export-");
  ASSERT_EQ(stages.size(), 1u);
  ASSERT_EQ(workspaces.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(present(stages[0] + "/archive/packages"));
  EXPECT_TRUE(present(workspaces[0] + "/document"));
  ASSERT_EQ(named(from.env.root + "/exports", "").size(), 2u);  // the folder's note and the lock
  // A user's file with a name like ours, and one of another program.
  const std::string mine = chosen + "/.molvex-export-mine";
  test::writeTestFile(mine, "x");
  test::writeTestFile(chosen + "/report.zip", "x");

  auto all = [&] {
    removeLeftovers(*to.app);
    removeLeftovers(*from.app);
  };
  // Young: the runs might still be alive.
  all();
  for (const auto& p : {stages[0], workspaces[0], copies[0]}) EXPECT_TRUE(present(p)) << p;

  for (const auto& p : {stages[0], workspaces[0], copies[0], mine, chosen + "/report.zip"}) ageTree(p, 5);
  {
    // A live run in another process holds each lock.
    std::vector<std::unique_ptr<OutsideLock>> held;
    held.push_back(std::make_unique<OutsideLock>(jobLockPath(to.env.root, "archive")));
    for (const auto& lock : named(from.store.Root + "/locks", "")) held.push_back(std::make_unique<OutsideLock>(lock));
    held.push_back(std::make_unique<OutsideLock>(from.env.root + "/exports/exports.lock"));
    all();
    for (const auto& p : {stages[0], workspaces[0], copies[0]}) EXPECT_TRUE(present(p)) << p;
  }

  all();
  EXPECT_TRUE(named(to.archiveFolder(), ".molvex-transfer-").empty());
  EXPECT_TRUE(named(packageFolder, ".crypto-").empty());
  EXPECT_TRUE(named(packageFolder, "local-signatures").size() <= 1u);
  EXPECT_FALSE(present(copies[0]));
  EXPECT_TRUE(present(mine));
  EXPECT_TRUE(present(chosen + "/report.zip"));
  EXPECT_EQ(named(from.env.root + "/exports", ""), std::vector<std::string>{from.env.root + "/exports/exports.lock"});

  // What the runs left does not stand in the way: the import, the signing
  // and the issue succeed now.
  EXPECT_TRUE(ArchiveTransferService(*to.app).ImportArchiveTransfer(Context::background()));
  EXPECT_TRUE(from.store.signScan(entry->ID, "scans/page2.pdf", std::string(40, 'B'), "Иванова", "",
                                  archive::test::opensslSigner()));
  auto issued = ArchiveService(*from.app).ExportArchiveToDirectory(entry->ID, chosen, {"ООО «Заказчик»", "письмо", {}});
  ASSERT_TRUE(issued) << issued.error().text();
  EXPECT_TRUE(present(issued->Path));
  // A finished export leaves its note to the next start, which finds the folder clean.
  all();
  EXPECT_EQ(named(from.env.root + "/exports", ""), std::vector<std::string>{from.env.root + "/exports/exports.lock"});
}

// The start of the backup edition's own executable (a worker run of a
// profile that does not exist) cleans the storage root it shares with the
// archive edition.
TEST(KilledRuns, TheWorkerStartOfTheExecutableRemovesThemToo) {
#ifndef MOLVEX_BACKUP_EXE
  GTEST_SKIP() << "no backup edition in this build";
#else
  struct stat st {};
  if (::stat(MOLVEX_BACKUP_EXE, &st) != 0) GTEST_SKIP() << "build MolvexBackup first";
  ::setenv("LSAN_OPTIONS",
           ("suppressions=" + std::string(MOLVEX_SOURCE_DIR) + "/tests/platform/shell/lsan.supp").c_str(), 1);
  test::TempDir out;
  Side from;
  auto entry = from.store.import(archive::test::issueFixture("valid"));
  ASSERT_TRUE(entry) << entry.error().text();
  const std::string chosen = out.file("copies");
  ASSERT_TRUE(fs::makeDirs(chosen));
  killedAt("sign-staged", [&] {
    (void)from.store.signScan(entry->ID, "scans/page2.pdf", std::string(40, 'B'), "Иванова", "",
                              archive::test::opensslSigner());
  });
  killedAt("issue-pending", [&] {
    (void)ArchiveService(*from.app).ExportArchiveToDirectory(entry->ID, chosen, {"ООО «Заказчик»", "письмо", {}});
  });
  const std::string packageFolder = from.store.Root + "/packages/" + entry->ID;
  const std::vector<std::string> workspaces = named(packageFolder, ".crypto-");
  const std::vector<std::string> copies = named(chosen, ".molvex-export-");
  ASSERT_EQ(workspaces.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);
  ageTree(workspaces[0], 5);
  ageTree(copies[0], 5);
  // The worker has no password store here: the archive connection goes,
  // its folder and stores stay.
  Settings off = coreOf(*from.app).readProfile().value();
  off.ArchiveEnabled = false;
  off.ArchiveServer.clear();
  off.ArchiveAccessCode.clear();
  ASSERT_TRUE(from.app->SaveSettings(off));

  auto r = runProcess(Context::background().withTimeout(std::chrono::minutes(2)),
                      {MOLVEX_BACKUP_EXE, "--worker", "backup", "--profile", from.env.root});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->success()) << r->err;
  EXPECT_TRUE(named(packageFolder, ".crypto-").empty());
  EXPECT_FALSE(present(copies[0]));
#endif
}

}  // namespace
}  // namespace molvex::storage
