// What killed writers leave in the Pelorin data folder, removed at start.
#include "pelorin/desktop/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "desktop_test_support.h"
#include "fakes/fault_fs.h"
#include "support/leftovers.h"

namespace molvex::pelorin {
namespace {

using namespace test;
using molvex::test::age, molvex::test::named, molvex::test::present;
namespace stdfs = std::filesystem;

void leave(const std::string& p, double hours) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  { std::ofstream(p) << "{}"; }
  age(p, hours);
}

Event withExchange(const std::string& op) {
  Event e = event(op, "sendProt", "success", "Отправлен");
  e.ProtocolID = 7;
  FGISExchange x;
  x.technical.method = "POST";
  x.technical.path = "/api/v1/rpi/common/protocols";
  x.technical.status = 200;
  x.responseBody = R"({"id":1})";
  e.Exchanges = {x};
  return e;
}

// A child process records a row with its FGIS exchange and is killed just
// before the exchange file's temporary is renamed into place.
void killDuringExchangeWrite(const std::string& root) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto d = openDesktop(root);
    if (!d) ::_exit(3);
    molvex::test::FaultFileSystem faults;
    faults.killAtCall(fs::Call::Rename, 1, "/exchanges/");
    fs::ScopedFileSystem scoped(faults);
    d->recordBridgeEvent(withExchange("OP"));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(PelorinLeftovers, StartRemovesWhatKilledWritersLeftAndSparesLiveFiles) {
  TempDir dir;
  killDuringExchangeWrite(dir.path);
  const std::vector<std::string> killed = named(dir.path + "/exchanges", ".pelorin-");
  ASSERT_EQ(killed.size(), 1u);
  // Young: a writer may still be at it.
  removeDataLeftovers(dir.path);
  EXPECT_TRUE(present(killed[0]));
  age(killed[0], 5);

  struct Case {
    std::string path;
    double hours;
  } cases[] = {
      {dir.path + "/.pelorin-1234567890.json", 5},          {dir.path + "/.pelorin-2345678901.json", 0},
      {dir.path + "/receipts/.receipts-abc123.tmp", 5},     {dir.path + "/receipts/.receipts-def456.tmp", 0},
      {dir.path + "/scans/molvex-fsa-scans-Ab1Cd2.zip", 5}, {dir.path + "/scans/molvex-fsa-scans-Ef3Gh4.zip", 0},
  };
  for (const auto& c : cases) leave(c.path, c.hours);
  // What the folder keeps, and names of others, stay whatever their age.
  const std::string receipts = dir.path + "/receipts/" + sha256Hex("k") + ".json";
  const std::string other = dir.path + "/scans/notes.zip";
  leave(receipts, 50);
  leave(other, 50);

  removeDataLeftovers(dir.path);
  EXPECT_FALSE(present(killed[0]));
  for (const auto& c : cases) EXPECT_EQ(present(c.path), c.hours == 0) << c.path;
  EXPECT_TRUE(present(receipts));
  EXPECT_TRUE(present(other));
  EXPECT_TRUE(present(dir.path + "/journal.json"));
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  EXPECT_EQ(list(state(*d), "journal").size(), 1u);  // the row written before the kill
}

// The updater's download folder in the temporary folder goes at the next
// start once its lock is free, however young; a live updater's stays, and
// so does what only looks like one.
TEST(PelorinLeftovers, StartRemovesAKilledUpdatersDownloadFolder) {
  TempDir dir;
  const std::string temp = dir.path + "/tmp";
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  stdfs::create_directories(temp);
  ::setenv("TMPDIR", temp.c_str(), 1);
  const std::string killed = temp + "/" + kUpdateStageName.prefix + "abc234";
  const std::string live = temp + "/" + kUpdateStageName.prefix + "def567";
  const std::string other = temp + "/" + kUpdateStageName.prefix + "notours";
  for (const std::string& p : {killed, live, other}) leave(p + "/package.zip", 0);
  {
    molvex::test::OutsideLock downloading(live);
    removeUpdateLeftovers();
  }
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_FALSE(present(killed));
  EXPECT_TRUE(present(live + "/package.zip"));
  EXPECT_TRUE(present(other + "/package.zip"));
}

}  // namespace
}  // namespace molvex::pelorin
