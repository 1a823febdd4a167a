#include "helper_fixture.h"

#include <sys/stat.h>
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
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    char mode[16];
    std::snprintf(mode, sizeof mode, "%06o", st.st_mode);
    out[e.path().lexically_relative(root).string()] = mode;
  }
  return out;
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
  stage_ = stage->path;
  stageLock_ = std::move(stage->lock);
}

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
  return sha256(readTestFile(out));
}

InstallerJob HelperTest::job(const std::array<uint8_t, 32>& digest, const std::string& version) const {
  return {.Target = "Molvex Pelorin.app", .Version = version, .SHA256 = digest, .Parent = ::getpid()};
}

std::string HelperTest::codesignLog() const {
  std::ifstream f(codesign_.file("log"));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace molvex::selfupdate::test
