/*
 * Builds the installation the helper's tests work on and describes what they leave behind. SetUp
 * lays out a bundle with the probe as its executable, a stage beside it and the recording
 * signature tool. package writes an update into the stage and returns its digest, which job
 * carries to the helper. atEveryKill repeats a run in child processes, killed one step later each
 * time, and lets the caller judge the files. makeBundle and bundleAt serve such checks and must
 * agree on the bundle's layout.
 */
#include "helper_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/executable.h"
#include "base/process.h"
#include "base/sha256.h"
#include "fakes/test_peers.h"
#include "feed_fixture.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate::test {

namespace sfs = std::filesystem;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!sfs::exists(sfs::symlink_status(root))) return out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    // lstat and symlink_status describe a link itself, not its target. A folder with mode 0755
    // becomes "040755" and a plain file with 0644 "100644".
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%06o", st.st_mode);
    out[e.path().lexically_relative(root).string()] = mode;
  }
  return out;
}

const std::vector<ListingOrder>& listingOrders() {
  using molvex::test::ListOrder;
  static const std::vector<ListingOrder> orders{{ListOrder::Sorted, 0, "sorted"},
                                                {ListOrder::Reversed, 0, "reversed"},
                                                {ListOrder::Shuffled, 1, "permutation 1"},
                                                {ListOrder::Shuffled, 2, "permutation 2"}};
  return orders;
}

void atEveryKill(bool noExchange, bool unlinks, const std::function<void()>& prepare, const std::function<void()>& body,
                 const std::function<void(const std::string&, bool, const ListingOrder&)>& check) {
  struct Kind {
    fs::Call call;
    bool after;
    const char* name;
  };
  // Kept across calls, so the next table goes on with the following order instead of starting at
  // sorted again.
  static size_t turn = 0;
  for (const Kind k : {Kind{fs::Call::Rename, false, "at rename "}, Kind{fs::Call::Rename, true, "after rename "},
                       Kind{fs::Call::Unlink, false, "at unlink "}}) {
    if (k.call == fs::Call::Unlink && !unlinks) continue;
    // No upper bound is needed: a body with three renames is killed for n = 1, 2 and 3 and
    // completes at n = 4, which ends the loop for this kind.
    for (int n = 1;; ++n) {
      const ListingOrder& order = listingOrders()[turn++ % listingOrders().size()];
      prepare();
      if (::testing::Test::HasFatalFailure()) return;
      // The kill must hit a child, not the test itself. What body leaves on disk is what reaches
      // check; its changes to memory are lost with the child.
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        molvex::test::FaultFileSystem faults;
        fs::ScopedFileSystem scope(faults);
        faults.listOrder(order.order, order.seed);
        if (noExchange) faults.withoutExchange();
        if (k.after) {
          faults.killAfterRename(n);
        } else {
          faults.killAtCall(k.call, n);
        }
        // The _exit that follows skips destructors and exit handlers, so the child cannot clean up
        // the parent's fixture or go on to the remaining tests.
        body();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      // Any other signal or exit code is a failure of the run and is not taken for the planned
      // kill.
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
      check(std::string(order.name) + ", " + k.name + std::to_string(n), killed, order);
      if (!killed || ::testing::Test::HasFatalFailure()) break;
    }
  }
}

void makeBundle(const std::string& at, const std::string& which) {
  sfs::create_directories(at + "/Contents/MacOS");
  writeTestFile(at + "/Contents/Info.plist", bundlePlist("3.0.5"));
  writeTestFile(at + "/Contents/MacOS/MolvexPelorin", "");
  writeTestFile(at + "/which", which);
}

std::string bundleAt(const std::string& at) {
  if (!sfs::exists(sfs::symlink_status(at))) return "";
  std::vector<std::string> names;
  // Sorted before the comparison, since the listing order is unspecified. An extra path counts as
  // broken just like a missing one.
  for (const auto& e : sfs::recursive_directory_iterator(at)) names.push_back(e.path().lexically_relative(at));
  std::sort(names.begin(), names.end());
  if (names != std::vector<std::string>{"Contents", "Contents/Info.plist", "Contents/MacOS",
                                        "Contents/MacOS/MolvexPelorin", "which"})
    return "broken";
  if (readTestFile(at + "/Contents/Info.plist") != bundlePlist("3.0.5")) return "broken";
  const std::string which = readTestFile(at + "/which");
  return which == "old" || which == "new" ? which : "broken";
}

void HelperTest::SetUp() {
  ::umask(022);
  sfs::create_directories(bundle() + "/Contents/MacOS");
  sfs::copy_file(MOLVEX_UPDATE_PROBE, bundle() + "/Contents/MacOS/MolvexPelorin");
  sfs::permissions(bundle() + "/Contents/MacOS/MolvexPelorin", sfs::perms(0755));
  writeTestFile(bundle() + "/Contents/Info.plist", bundlePlist("3.0.5"));
  newStage();
  sfs::create_directories(codesign_.path());
  ::setenv("MOLVEX_TEST_CODESIGN", (molvex::test::fakesDir() + "/fake_codesign.py").c_str(), 1);
  ::setenv("MOLVEX_TEST_CODESIGN_DIR", codesign_.path().c_str(), 1);
}

void HelperTest::TearDown() {
  ::unsetenv("MOLVEX_TEST_CODESIGN");
  ::unsetenv("MOLVEX_TEST_CODESIGN_DIR");
  setRunningExecutableForTest({});
  setUpdateTimeoutsForTest({});
}

void HelperTest::newStage() {
  auto stage = makeInstallerStage(home());
  ASSERT_TRUE(stage) << stage.error().text();
  // The path must be taken before stage is moved from.
  stage_ = stage->path();
  stageLock_ = std::move(*stage);
}

// Resolves links in the temporary path, so that comparisons with resolved paths hold; root_ must
// exist or canonical throws.
std::string HelperTest::home() const { return sfs::canonical(root_.path()); }

std::array<uint8_t, 32> HelperTest::package(const std::string& version, const std::string& hostile, bool macosx,
                                            const std::string& executable) {
  const std::string out = stage_ + "/download";
  std::vector<std::string> argv{molvex::test::pythonPath(),
                                molvex::test::fakesDir() + "/make_update_package.py",
                                "--out",
                                out,
                                "--executable",
                                executable,
                                "--version",
                                version,
                                "--identifier",
                                std::string(bundleIdentifier())};
  if (!hostile.empty()) argv.insert(argv.end(), {"--hostile", hostile});
  if (macosx) argv.push_back("--macosx");
  auto r = runProcess(Context::background(), argv);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
  ::chmod(out.c_str(), 0600);
  // Hashed from the file as written, so even a hostile package passes the digest check and gets as
  // far as the ZIP checks.
  return sha256(readTestFile(out));
}

InstallerJob HelperTest::job(const std::array<uint8_t, 32>& digest, const std::string& version) const {
  return {.Target = "Molvex Pelorin.app", .Version = version, .SHA256 = digest, .Parent = ::getpid()};
}

std::string HelperTest::codesignLog() const {
  // A tool that never ran has no log, which reads as the empty string.
  std::ifstream f(codesign_.file("log"));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace molvex::selfupdate::test
