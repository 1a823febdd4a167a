// The helper's package preparation: hostile ZIPs refused inside the stage,
// power cuts through the unpack and swap, the modes of what is unpacked
// and the candidate's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "feed_fixture.h"
#include "helper_fixture.h"
#include "selfupdate/helper.h"
#include "support/tempdir.h"

namespace molvex::selfupdate::test {
namespace {

namespace sfs = std::filesystem;

TEST_F(HelperTest, HostilePackagesAreRefusedInsideTheStage) {
  struct Row {
    std::string hostile;
    std::string want;
  };
  const std::vector<Row> rows{
      {"dotdot", "В ZIP найден небезопасный путь"},
      {"other", "ZIP должен содержать один стандартный пакет Molvex Pelorin"},
      {"symlink", "В ZIP есть недопустимый тип файла или превышен размер"},
      {"fifo", "В ZIP есть недопустимый тип файла или превышен размер"},
      {"budget", "В ZIP есть недопустимый тип файла или превышен размер"},
      {"case", "В ZIP повторяется путь внутри приложения"},
      {"nfd", "В ZIP повторяется путь внутри приложения"},
      {"many", "Недопустимый ZIP-пакет обновления macOS"},
      {"short", "Размер файла в ZIP не совпадает с заявленным"},
  };
  const auto before = tree(bundle());
  for (const Row& r : rows) {
    // The rows share one stage; a candidate or download left by one must not decide the next.
    sfs::remove_all(stage_ + "/candidate.app");
    sfs::remove(stage_ + "/download");
    // The job carries the digest of the hostile file itself, so the refusal has to come from the
    // ZIP's contents.
    const auto digest = package("3.0.6", r.hostile);
    auto prepared = prepareInstallerPackage(stage_, job(digest));
    ASSERT_FALSE(prepared) << r.hostile;
    EXPECT_EQ(prepared.error().text(), r.want) << r.hostile;
    // Nothing but the bundle and the stage beside them, the bundle as it was.
    std::vector<std::string> beside;
    for (const auto& e : sfs::directory_iterator(home())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    // The expected list is written in sorted order and relies on the stage's name sorting before
    // "Molvex Pelorin.app".
    EXPECT_EQ(beside, (std::vector<std::string>{sfs::path(stage_).filename(), "Molvex Pelorin.app"})) << r.hostile;
    EXPECT_EQ(tree(bundle()), before) << r.hostile;
    EXPECT_FALSE(sfs::exists(home() + "/escaped.txt")) << r.hostile;
  }
  // No row clears the log, so one look after the loop covers them all.
  EXPECT_EQ(codesignLog(), "") << "no hostile package reaches the signature check";
}

// Every path below root with its type, mode and, for files, content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out = tree(root);
  // Appends the hash to the mode in place, so a plain file reads "100644" and then 64 hex digits;
  // folders and links keep the mode alone.
  for (auto& [rel, what] : out)
    if (sfs::is_regular_file(sfs::symlink_status(root + "/" + rel)))
      what += " " + sha256Hex(readTestFile(root + "/" + rel));
  return out;
}

// The unpack and the swap through each failing step of their writes, then a
// power cut: the installed bundle is the old one or the new one, whole,
// and a started new version never finds a file the cut emptied.
TEST_F(HelperTest, APowerCutAfterAnyStepLeavesTheOldOrTheNewBundleWhole) {
  const auto digest = package("3.0.6");
  const auto old = snapshot(bundle());
  std::map<std::string, std::string> fresh;
  {
    // A run without faults shows what the new bundle looks like when complete; it is removed
    // again, so the stage starts the cells as it was.
    auto reference = verifiedInstallerPackage(stage_, digest);
    ASSERT_TRUE(reference) << reference.error().text();
    ASSERT_TRUE(unpackInstallerBundle(reference->file.get(), reference->size, stage_ + "/reference.app"));
    fresh = snapshot(stage_ + "/reference.app");
    sfs::remove_all(stage_ + "/reference.app");
  }
  const std::string bundleCopy = root_.file("old.app");
  // A cell that succeeds swaps the installed bundle away, so the old one is kept for the next.
  sfs::copy(bundle(), bundleCopy, sfs::copy_options::recursive);
  struct Cell {
    fs::Call call;
    int nth;  // 0: no fault
  };
  std::vector<Cell> cells{{fs::Call::Open, 0}};
  for (fs::Call call : {fs::Call::Open, fs::Call::Write, fs::Call::Sync, fs::Call::Close, fs::Call::SyncFolder,
                        fs::Call::MakeFolder, fs::Call::SetMode, fs::Call::Rename})
    for (int n = 1; n <= 8; ++n) cells.push_back({call, n});
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.call)) + "/" + std::to_string(c.nth));
    sfs::remove_all(bundle());
    sfs::copy(bundleCopy, bundle(), sfs::copy_options::recursive);
    for (const char* name : {"candidate.app", "previous", "rejected"}) sfs::remove_all(stage_ + "/" + name);
    // Opened before the double is in place, so this step neither uses up the count of calls nor
    // fails by it.
    auto verified = verifiedInstallerPackage(stage_, digest);
    ASSERT_TRUE(verified) << verified.error().text();

    molvex::test::FaultFileSystem faults;
    bool started = false;
    {
      fs::ScopedFileSystem scope(faults);
      if (c.nth > 0) faults.failCall(c.call, c.nth, EIO);
      // A failed unpack skips the swap: started stays false and the installed bundle must still be
      // the old one.
      if (unpackInstallerBundle(verified->file.get(), verified->size, stage_ + "/candidate.app")) {
        InstallerSwapOutcome out = replaceInstallation(
            bundle(), stage_ + "/candidate.app", stage_ + "/previous", stage_ + "/rejected",
            [&] {
              // The new bundle must be complete at the moment it is launched, not just once the
              // swap has returned.
              started = true;
              EXPECT_EQ(snapshot(bundle()), fresh);
              return InstallerLaunchOutcome{false, {}};
            },
            [](const Error&) -> Result<void> { return {}; });
        // Success and a started version go together: a fault before the launch must be reported,
        // and one after it must not turn the result into an error.
        EXPECT_EQ(out.result.has_value(), started);
      }
    }
    // The run made fewer than nth of these calls, so it had no fault and repeats the plain cell.
    if (c.nth > 0 && faults.fired() == 0) continue;
    faults.clearFaults();
    faults.dropUnflushed();
    const auto after = snapshot(bundle());
    EXPECT_TRUE(after == old || after == fresh) << after.size();
    // Once the new version has been started, the old bundle is no longer accepted after the cut:
    // the new files must have been flushed before the launch.
    if (started) {
      EXPECT_EQ(after, fresh);
    }
  }
}

TEST_F(HelperTest, APackageWithMacOSMetadataUnpacksWithFixedModes) {
  const auto digest = package("3.0.6", "", true);
  auto prepared = prepareInstallerPackage(stage_, job(digest));
  ASSERT_TRUE(prepared) << prepared.error().text();
  const std::string candidate = stage_ + "/candidate.app";
  // Compared as a whole map, so a metadata entry that was unpacked would show up as an extra path.
  EXPECT_EQ(tree(candidate), (std::map<std::string, std::string>{
                                 {"Contents", "040755"},
                                 {"Contents/Info.plist", "100644"},
                                 {"Contents/MacOS", "040755"},
                                 {"Contents/MacOS/MolvexPelorin", "100755"},
                                 {"Contents/Resources", "040755"},
                                 {"Contents/Resources/readme.txt", "100644"},
                             }));
  // tree has no entry for the root itself, so the candidate's own mode is read here; 07777
  // includes the setuid, setgid and sticky bits.
  struct stat st {};
  ASSERT_EQ(::stat(candidate.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The exact text also shows that the tool ran once, on the candidate in the stage.
  EXPECT_EQ(codesignLog(), "[\"--verify\", \"--deep\", \"--strict\", \"" + candidate + "\"]\n");
}

TEST_F(HelperTest, CandidateChecks) {
  struct Row {
    const char* name;
    std::string packageVersion;
    std::string executable;
    int codesignExit;
    std::string want;
  };
  writeTestFile(codesign_.file("script"), "#!/bin/sh\nexit 0\n");
  // Each row spoils one thing. The job asks for 3.0.6, so a package of 3.0.7 fails on its version.
  const std::vector<Row> rows{
      {"plist of another version", "3.0.7", MOLVEX_UPDATE_PROBE, 0,
       "Пакет macOS не соответствует ожидаемому значению CFBundleShortVersionString"},
      {"not an executable", "3.0.6", codesign_.file("script"), 0, "Ожидался универсальный исполняемый файл macOS"},
      {"signature refused", "3.0.6", MOLVEX_UPDATE_PROBE, 1, "Подпись пакета приложения macOS не прошла проверку"},
  };
  for (const Row& r : rows) {
    sfs::remove_all(stage_ + "/candidate.app");
    sfs::remove(stage_ + "/download");
    writeTestFile(codesign_.file("exit"), std::to_string(r.codesignExit));
    const auto digest = package(r.packageVersion, "", false, r.executable);
    auto prepared = prepareInstallerPackage(stage_, job(digest));
    ASSERT_FALSE(prepared) << r.name;
    EXPECT_EQ(prepared.error().text(), r.want) << r.name;
  }
  // The digest is the job's: a changed download is never unpacked.
  sfs::remove_all(stage_ + "/candidate.app");
  auto digest = package("3.0.6");
  // One flipped bit makes the digest wrong for certain. The exit code 1 written for the last row
  // is still in place, so getting the checksum text also shows which check comes first.
  digest[0] ^= 1;
  auto prepared = prepareInstallerPackage(stage_, job(digest));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "Контрольная сумма подготовленного пакета обновления не совпадает");
  EXPECT_FALSE(sfs::exists(stage_ + "/candidate.app"));
}

}  // namespace
}  // namespace molvex::selfupdate::test
