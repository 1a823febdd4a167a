/*
 * Exercises the update installer from unpacking a downloaded package to putting it in place of the
 * installed bundle, and back again after a failure. The fixture builds a temporary installation
 * with a stage folder beside it; tests either call the installer functions directly or run a copy
 * of the probe from the stage as a real process. Failures come from seams for renames, a
 * fault-injecting file system, and SIGKILL in a forked child. After each disturbance the tests
 * compare what stands at the installed path with what the result claims. The environment variables
 * and the override hooks are process-wide, so a test that sets one has to clear it before the next
 * runs.
 */
#include "selfupdate/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/executable.h"
#include "base/process.h"
#include "base/sha256.h"
#include "fakes/child_process.h"
#include "fakes/fault_fs.h"
#include "fakes/test_peers.h"
#include "feed_fixture.h"
#include "selfupdate/installer.h"
#include "selfupdate/update.h"
#include "support/tempdir.h"
#include "molvex_test_exes.h"

namespace molvex::selfupdate {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using molvex::selfupdate::test::bundlePlist;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Every path below root with its type and permission bits.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  // A missing root gives an empty map, where the recursive iterator below would throw. Two absent
  // trees therefore compare equal, and an absent one differs from a bundle with content.
  if (!sfs::exists(sfs::symlink_status(root))) return out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    // lstat describes a link itself and not its target, so a file swapped for a link to an
    // identical file still shows up as a difference.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    char mode[16];
    // Six octal digits hold both type and permissions: a folder with 0755 prints as 040755, a
    // regular file with 0644 as 100644. The expected maps in the tests are written in this form.
    std::snprintf(mode, sizeof mode, "%06o", st.st_mode);
    out[e.path().lexically_relative(root).string()] = mode;
  }
  return out;
}

// An installation folder T with "Molvex Pelorin.app" (the probe as its
// executable, version 3.0.5), a stage beside it, and the recording
// signature tool.
class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // The umask is fixed before this first folder is made, because tests compare exact modes. With
    // 022 a folder created with 0777 comes out as 0755 whatever the shell running the tests had
    // set.
    sfs::create_directories(bundle() + "/Contents/MacOS");
    sfs::copy_file(MOLVEX_UPDATE_PROBE, bundle() + "/Contents/MacOS/MolvexPelorin");
    sfs::permissions(bundle() + "/Contents/MacOS/MolvexPelorin", sfs::perms(0755));
    writeTestFile(bundle() + "/Contents/Info.plist", bundlePlist("3.0.5"));
    auto stage = makeInstallerStage(home());
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with an
    // empty stage_, where stage_ + "/download" would name a path at the root of the disk.
    ASSERT_TRUE(stage) << stage.error().text();
    stage_ = *stage;
    sfs::create_directories(codesign_.path());
    ::setenv("MOLVEX_TEST_CODESIGN", (molvex::test::fakesDir() + "/fake_codesign.py").c_str(), 1);
    ::setenv("MOLVEX_TEST_CODESIGN_DIR", codesign_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("MOLVEX_TEST_CODESIGN");
    ::unsetenv("MOLVEX_TEST_CODESIGN_DIR");
    // These overrides live outside the fixture object. TearDown runs even after a fatal assertion
    // in the body, so resetting here keeps one test's override from reaching the next.
    setRunningExecutableForTest({});
    setInstallerRenameForTest({});
    setUpdateTimeoutsForTest({});
  }

  // The path is resolved so that it compares equal to paths the installer reports. If the
  // temporary folder were reached through a link, the same file would otherwise have two
  // spellings.
  std::string home() const { return sfs::canonical(root_.path()); }
  std::string bundle() const { return home() + "/Molvex Pelorin.app"; }

  // The package made by the test script into the stage's "download".
  std::array<uint8_t, 32> package(const std::string& version, const std::string& hostile = "", bool macosx = false,
                                  const std::string& executable = MOLVEX_UPDATE_PROBE) {
    // The output name is fixed, so a second call in one test works on the same path. Tests that
    // build several packages remove the previous download first.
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
    // Without these two options the script makes an ordinary package. The hostile value is passed
    // through unchanged and selects one malformed variant per run.
    if (!hostile.empty()) argv.insert(argv.end(), {"--hostile", hostile});
    if (macosx) argv.push_back("--macosx");
    auto r = runProcess(Context::background(), argv);
    EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
    ::chmod(out.c_str(), 0600);
    // The digest is taken from the bytes now on disk, so a job built from it agrees with the
    // download, even for a malformed package. A test that wants a mismatch has to alter the digest
    // itself.
    return sha256(readTestFile(out));
  }
  InstallerJob job(const std::array<uint8_t, 32>& digest, const std::string& version = "3.0.6") const {
    // Version defaults to 3.0.6, one step above the installed 3.0.5, and does not follow the
    // version given to package(). A test can thus make the two disagree, as CandidateChecks does
    // with a 3.0.7 package.
    return {.Target = "Molvex Pelorin.app", .Version = version, .SHA256 = digest, .Parent = ::getpid()};
  }
  std::string codesignLog() const {
    // If the tool never wrote its log, the open fails and the iterator is at its end at once, so
    // the result is an empty string. Tests read "" as "the signature tool was not called".
    std::ifstream f(codesign_.file("log"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  molvex::test::TempDir root_;
  molvex::test::TempDir codesign_;
  std::string stage_;
};

TEST_F(HelperTest, HostilePackagesAreRefusedInsideTheStage) {
  struct Row {
    std::string hostile;
    std::string want;
  };
  // Several variants share one message, so a row pins the class of refusal and not the precise
  // cause. Reordering the checks in the unpacker can change which text a package gets.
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
    // A refused package may leave part of its candidate behind. It is cleared with the download
    // before each round so that a row meets neither the leftovers nor the file of the row before.
    sfs::remove_all(stage_ + "/candidate.app");
    sfs::remove(stage_ + "/download");
    // The digest matches the malformed file, so the refusal has to come from the contents. With a
    // wrong digest each row would stop at the checksum and test nothing further.
    const auto digest = package("3.0.6", r.hostile);
    auto prepared = prepareInstallerPackage(stage_, job(digest));
    ASSERT_FALSE(prepared) << r.hostile;
    EXPECT_EQ(prepared.error().text(), r.want) << r.hostile;
    // Nothing but the bundle and the stage beside them, the bundle as it was.
    std::vector<std::string> beside;
    for (const auto& e : sfs::directory_iterator(home())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    // The listing has to match exactly, so a stray file of whatever name fails the row. The
    // expected order relies on the stage's name sorting before "M", as a leading dot does (0x2E
    // against 0x4D).
    EXPECT_EQ(beside, (std::vector<std::string>{sfs::path(stage_).filename(), "Molvex Pelorin.app"})) << r.hostile;
    EXPECT_EQ(tree(bundle()), before) << r.hostile;
    EXPECT_FALSE(sfs::exists(home() + "/escaped.txt")) << r.hostile;
  }
  EXPECT_EQ(codesignLog(), "") << "no hostile package reaches the signature check";
}

// Every path below root with its type, mode and, for files, content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out = tree(root);
  // The loop extends the map's values in place, turning "100644" into "100644 " plus the hash in
  // hex. Folders and links keep the bare mode, since symlink_status does not follow a link to a
  // regular file.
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
    // One unpack without faults gives the reference for what a whole new bundle looks like. The
    // inner block ends the reference's hold on the package file before the rounds open it again.
    auto reference = verifiedInstallerPackage(stage_, digest);
    ASSERT_TRUE(reference) << reference.error().text();
    ASSERT_TRUE(unpackInstallerBundle(reference->file.get(), reference->size, stage_ + "/reference.app"));
    fresh = snapshot(stage_ + "/reference.app");
    sfs::remove_all(stage_ + "/reference.app");
  }
  // The copy lies outside the bundle and the stage, so no round touches it, and each round can
  // rebuild the installed version from it whatever the swap did.
  const std::string bundleCopy = root_.file("old.app");
  sfs::copy(bundle(), bundleCopy, sfs::copy_options::recursive);
  struct Cell {
    fs::Call call;
    int nth;  // 0: no fault
  };
  // One run without a fault, then eight kinds of call with the first to eighth occurrence failing:
  // 1 + 8 * 8 = 65 cells. The fault-free cell still goes through the power cut.
  std::vector<Cell> cells{{fs::Call::Open, 0}};
  for (fs::Call call : {fs::Call::Open, fs::Call::Write, fs::Call::Sync, fs::Call::Close, fs::Call::SyncFolder,
                        fs::Call::MakeFolder, fs::Call::SetMode, fs::Call::Rename})
    for (int n = 1; n <= 8; ++n) cells.push_back({call, n});
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.call)) + "/" + std::to_string(c.nth));
    // The starting state is rebuilt in full each round, since the round before may have left the
    // new bundle installed. The three stage names have to be free as well: an occupied backup name
    // alone makes the swap refuse.
    sfs::remove_all(bundle());
    sfs::copy(bundleCopy, bundle(), sfs::copy_options::recursive);
    for (const char* name : {"candidate.app", "previous", "rejected"}) sfs::remove_all(stage_ + "/" + name);
    // The package is checked and opened before the faulty file system is in force. Call counts
    // therefore begin with the unpack, and a failing Open never lands on this preparation.
    auto verified = verifiedInstallerPackage(stage_, digest);
    ASSERT_TRUE(verified) << verified.error().text();

    // Declared outside the block because it is needed after the scope ends: it knows whether the
    // fault fired and which writes were never flushed.
    molvex::test::FaultFileSystem faults;
    bool started = false;
    {
      fs::ScopedFileSystem scope(faults);
      if (c.nth > 0) faults.failCall(c.call, c.nth, EIO);
      // When the unpack fails there is no swap and started stays false. The checks after the cut
      // then require that the installed bundle was not disturbed.
      if (unpackInstallerBundle(verified->file.get(), verified->size, stage_ + "/candidate.app")) {
        InstallerSwapOutcome out = replaceInstallation(
            bundle(), stage_ + "/candidate.app", stage_ + "/previous", stage_ + "/rejected",
            [&] {
              started = true;
              // Checked at the moment of launch: by then the new bundle has to stand complete at
              // the installed path, content and modes included, because a real launch would run
              // from it.
              EXPECT_EQ(snapshot(bundle()), fresh);
              return InstallerLaunchOutcome{false, {}};
            },
            [](const Error&) -> Result<void> { return {}; });
        // This launch confirms at once, so the swap succeeds exactly when the launch was reached.
        // A success without a launch, or an error reported after a confirmed one, fails here.
        EXPECT_EQ(out.result.has_value(), started);
      }
    }
    // A fault that was never reached makes the run identical to the fault-free cell. For example,
    // the eighth Rename cell is skipped when the unpack and swap together make fewer than eight
    // renames.
    if (c.nth > 0 && faults.fired() == 0) continue;
    faults.clearFaults();
    // The cut is played after the swap has returned, and the armed fault is cleared first. What
    // was not flushed by then is lost, so a missing file or folder flush appears as a changed
    // snapshot below.
    faults.dropUnflushed();
    const auto after = snapshot(bundle());
    EXPECT_TRUE(after == old || after == fresh) << after.size();
    if (started) {
      // If the new version had already been started, the old bundle is no longer an acceptable
      // result, although it is whole. The new one has to have reached the disk before its launch.
      EXPECT_EQ(after, fresh);
    }
  }
}

TEST_F(HelperTest, APackageWithMacOSMetadataUnpacksWithFixedModes) {
  const auto digest = package("3.0.6", "", true);
  auto prepared = prepareInstallerPackage(stage_, job(digest));
  ASSERT_TRUE(prepared) << prepared.error().text();
  const std::string candidate = stage_ + "/candidate.app";
  // The map is compared as a whole, so metadata entries from the archive would appear as extra
  // keys and fail. The modes are the unpacker's own fixed ones: 0755 for folders and the program,
  // 0644 for the other files.
  EXPECT_EQ(tree(candidate), (std::map<std::string, std::string>{
                                 {"Contents", "040755"},
                                 {"Contents/Info.plist", "100644"},
                                 {"Contents/MacOS", "040755"},
                                 {"Contents/MacOS/MolvexPelorin", "100755"},
                                 {"Contents/Resources", "040755"},
                                 {"Contents/Resources/readme.txt", "100644"},
                             }));
  // tree() lists only what lies below its root, so the mode of the bundle folder needs its own
  // check. The mask 07777 also takes in the set-id and sticky bits.
  struct stat st {};
  ASSERT_EQ(::stat(candidate.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Comparing the whole log, final newline included, shows that the tool ran exactly once and on
  // the candidate in the stage, not on the installed bundle.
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
  // A shell script can be executed, so this file fails the second row by its format and not by its
  // permissions.
  writeTestFile(codesign_.file("script"), "#!/bin/sh\nexit 0\n");
  const std::vector<Row> rows{
      {"plist of another version", "3.0.7", MOLVEX_UPDATE_PROBE, 0,
       "Пакет macOS не соответствует ожидаемому значению CFBundleShortVersionString"},
      {"not an executable", "3.0.6", codesign_.file("script"), 0, "Ожидался универсальный исполняемый файл macOS"},
      {"signature refused", "3.0.6", MOLVEX_UPDATE_PROBE, 1, "Подпись пакета приложения macOS не прошла проверку"},
  };
  for (const Row& r : rows) {
    sfs::remove_all(stage_ + "/candidate.app");
    sfs::remove(stage_ + "/download");
    // The file sets the exit status of the recording signature tool and is rewritten per row,
    // since a value left from one row would decide the next. After the loop it still holds "1"
    // from the last row.
    writeTestFile(codesign_.file("exit"), std::to_string(r.codesignExit));
    // The package version varies by row while job() keeps asking for 3.0.6. In the first row the
    // property list says 3.0.7, and the disagreement is what is refused.
    const auto digest = package(r.packageVersion, "", false, r.executable);
    auto prepared = prepareInstallerPackage(stage_, job(digest));
    ASSERT_FALSE(prepared) << r.name;
    EXPECT_EQ(prepared.error().text(), r.want) << r.name;
  }
  // The digest is the job's: a changed download is never unpacked.
  sfs::remove_all(stage_ + "/candidate.app");
  auto digest = package("3.0.6");
  // Flipping the lowest bit changes the digest whatever its value, for example 0x5a to 0x5b. The
  // signature tool is still set to refuse, so getting the checksum message also shows that the
  // digest is checked before the signature.
  digest[0] ^= 1;
  auto prepared = prepareInstallerPackage(stage_, job(digest));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().text(), "Контрольная сумма подготовленного пакета обновления не совпадает");
  EXPECT_FALSE(sfs::exists(stage_ + "/candidate.app"));
}

TEST_F(HelperTest, UpdateLock) {
  const std::string lock = home() + "/.molvex-pelorin-update.lock";
  {
    auto held = lockInstallation(home());
    ASSERT_TRUE(held) << held.error().text();
    // The second attempt comes from the same process and still fails. The lock belongs to the held
    // object, not to the process, so two parts of one program exclude each other too.
    auto again = lockInstallation(home());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Не удалось получить исключительный доступ для обновления");
  }
  // The lock file outlives the lock. Its presence alone therefore says nothing about an update in
  // progress; only trying to lock it does.
  EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(lock)));

  // Another program holding it.
  molvex::test::ChildProcess flock({"/usr/bin/flock", lock, "/bin/sh", "-c", "echo held; sleep 60"});
  // flock starts the shell only once it has the lock, so reading this line proves that the lock is
  // taken. Without the wait the next attempt could win the race and the test would fail at random.
  EXPECT_EQ(flock.readLine(), "held");
  auto busy = lockInstallation(home());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Не удалось получить исключительный доступ для обновления");
  flock.stop();

  // Anything but a regular file at the path.
  struct Row {
    const char* name;
    std::function<void()> make;
  };
  // Each entry builds one kind of obstacle on demand, since they all use the same path and cannot
  // exist together. The pipe also guards against waiting: an open that blocks until a second end
  // appears would hang the test.
  const std::vector<Row> rows{
      {"folder", [&] { sfs::create_directory(lock); }},
      {"link to a file",
       [&] {
         writeTestFile(home() + "/target", "");
         sfs::create_symlink(home() + "/target", lock);
       }},
      {"dangling link", [&] { sfs::create_symlink(home() + "/nowhere", lock); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const Row& r : rows) {
    // remove_all deletes a link and not what it points to, so this clears a file, folder, link or
    // pipe alike and leaves "target" alone.
    sfs::remove_all(lock);
    r.make();
    auto taken = lockInstallation(home());
    ASSERT_FALSE(taken) << r.name;
    EXPECT_EQ(taken.error().text(), "Путь блокировки обновления занят") << r.name;
  }
  // Opening with creation through the dangling link would have made this file. Its absence shows
  // that the link was refused before anything was written through it.
  EXPECT_FALSE(sfs::exists(home() + "/nowhere"));
}

TEST_F(HelperTest, HelperCommandLine) {
  struct Row {
    std::vector<std::string> args;
    bool handled;
  };
  // No value means that the arguments are not for the installer and the program should start
  // normally. The last row shows that the option counts only in first place: after "x" it is
  // ignored.
  for (const Row& r : std::vector<Row>{{{}, false}, {{"--worker"}, false}, {{"x", "--molvex-install-update"}, false}}) {
    EXPECT_EQ(HandleInstaller(r.args).has_value(), r.handled);
  }
  // A second argument: refused at once, the input never read.
  auto child = spawnProcess({MOLVEX_UPDATE_PROBE_A, "--molvex-install-update", "x"}, {.pipes = true});
  ASSERT_TRUE(child) << child.error().text();
  // The child's input pipe is open and nothing has been written to it. A child that tried to read
  // its job before checking the arguments would keep this wait from returning.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 1);
  auto h = HandleInstaller({"--molvex-install-update", "x"});
  // The two levels differ: the outer value says the command was recognised, the inner error says
  // it was refused. A plain false check on h would mix this up with "not for the installer".
  ASSERT_TRUE(h && !*h);
  EXPECT_EQ(h->error().text(), "Некорректный запуск помощника обновления");
}

// The helper copy run from the stage by a Python parent that writes the
// given job ("{PID}" becomes the parent's own id) and prints the reply.
class HelperProcessTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    // The helper checks its own name and folder, so it has to be a copy in the stage under exactly
    // this name. Running the probe from its build folder would give a different refusal from the
    // one a test wants.
    sfs::copy_file(MOLVEX_UPDATE_PROBE_A, stage_ + "/molvex-install-helper");
    sfs::permissions(stage_ + "/molvex-install-helper", sfs::perms(0700));
  }
  std::string reply(const std::string& jobText, const std::string& helper = "") {
    // A separate parent is needed because the helper compares the job's Parent with the process
    // that started it. The script knows its own id only once it runs, hence the replacement inside
    // it. It reads just one line, so it ends after the reply even if the helper goes on.
    const std::string script =
        "import os, subprocess, sys\n"
        "job = sys.argv[2].replace('{PID}', str(os.getpid()))\n"
        "p = subprocess.Popen([sys.argv[1], '--molvex-install-update'], stdin=subprocess.PIPE,\n"
        "                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=os.path.dirname(sys.argv[1]))\n"
        "p.stdin.write(job.encode()); p.stdin.close()\n"
        "sys.stdout.write(p.stdout.readline().decode())\n";
    auto r = runProcess(Context::background().withTimeout(60s),
                        {molvex::test::pythonPath(), "-c", script,
                         helper.empty() ? stage_ + "/molvex-install-helper" : helper, jobText});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->out : "";
  }
  static std::string jobJSON(const std::array<uint8_t, 32>& digest, const std::string& parent = "{PID}",
                             const std::string& extra = "") {
    std::string sha;
    // The digest is written as a list of decimal numbers, with a comma before each one but the
    // first: bytes 1, 255, 0 give "1,255,0".
    for (uint8_t b : digest) sha += (sha.empty() ? "" : ",") + std::to_string(b);
    // Parent goes in without quotes, so "{PID}" turns into a JSON number once replaced. The extra
    // text follows it directly and has to bring its own leading comma.
    return R"({"Target":"Molvex Pelorin.app","Version":"3.0.6","SHA256":[)" + sha + R"(],"Parent":)" + parent + extra +
           "}\n";
  }
  // Expected replies go through the installer's own encoder, so the tests compare whole lines,
  // terminator included. An empty text encodes acceptance.
  static std::string replyOf(const std::string& text) { return encodeInstallerReply({text}); }
};

// A helper that starts while an earlier one left the installed bundle only
// in its stage puts it back first, and goes on from there (here to the
// refusal of a package that is not the one signed).
TEST_F(HelperProcessTest, AHelperStartPutsBackABundleLeftInAStage) {
  package("3.0.6");
  const std::string earlier = home() + "/.molvex-pelorin-update-" + std::string(26, 'E');
  // The folder needs a valid 26-letter token and mode 0700. Recovery passes over a stage that
  // others can enter, as the table in InstallerRecovery shows.
  ASSERT_EQ(::mkdir(earlier.c_str(), 0700), 0);
  const auto before = tree(bundle());
  sfs::rename(bundle(), earlier + "/previous");
  // The digest belongs to other data than the download, which gives the run a known early end.
  // Together with the restored tree below it shows that the bundle is put back before the package
  // is checked.
  EXPECT_EQ(reply(jobJSON(sha256("another package"))),
            replyOf("Контрольная сумма подготовленного пакета обновления не совпадает"));
  EXPECT_EQ(tree(bundle()), before);
  EXPECT_FALSE(sfs::exists(earlier + "/previous"));
}

TEST_F(HelperProcessTest, RefusalsBecomeTheReply) {
  const auto digest = package("3.0.6");
  struct Row {
    const char* name;
    std::string job;
    std::string want;
  };
  // The first two jobs are malformed as data, the last two are well formed but name the wrong
  // parent. 4242424 lies above 4194304, the highest limit Linux allows for process ids, so it
  // cannot match by chance. Process 1 is what an orphaned helper would see as its parent.
  const std::vector<Row> rows{
      {"extra key", jobJSON(digest, "{PID}", R"(,"Extra":1)"), "Некорректные данные для помощника обновления"},
      {"two values", jobJSON(digest) + "{}\n", "Некорректные данные для помощника обновления"},
      {"another parent", jobJSON(digest, "4242424"), "Некорректные данные для помощника обновления"},
      {"parent 1", jobJSON(digest, "1"), "Некорректные данные для помощника обновления"},
  };
  for (const Row& r : rows) EXPECT_EQ(reply(r.job), replyOf(r.want)) << r.name;

  // Under another name, or from a folder that is not a stage.
  sfs::copy_file(MOLVEX_UPDATE_PROBE_A, stage_ + "/other-helper");
  // The folder is a valid stage here, so only the file name can cause the refusal. The next case
  // turns this round: right file name, right folder prefix, but a suffix that is no valid token.
  EXPECT_EQ(reply(jobJSON(digest), stage_ + "/other-helper"),
            replyOf("Помощник обновления запущен вне каталога подготовки"));
  sfs::create_directory(home() + "/.molvex-pelorin-update-lowercase");
  sfs::copy_file(MOLVEX_UPDATE_PROBE_A, home() + "/.molvex-pelorin-update-lowercase/molvex-install-helper");
  EXPECT_EQ(reply(jobJSON(digest), home() + "/.molvex-pelorin-update-lowercase/molvex-install-helper"),
            replyOf("Помощник обновления запущен вне каталога подготовки"));
  sfs::remove_all(home() + "/.molvex-pelorin-update-lowercase");

  // A held lock, a folder at the lock path.
  const std::string lock = home() + "/.molvex-pelorin-update.lock";
  {
    molvex::test::ChildProcess flock({"/usr/bin/flock", lock, "/bin/sh", "-c", "echo held; sleep 60"});
    EXPECT_EQ(flock.readLine(), "held");
    // The helper answers at once instead of waiting for the lock. Were it to wait, the reply would
    // be delayed by the holder's sleep of 60 seconds, which equals the timeout of reply().
    EXPECT_EQ(reply(jobJSON(digest)), replyOf("Не удалось получить исключительный доступ для обновления"));
    flock.stop();
  }
  // The lock file stays behind after its holder ends, so it has to go before a folder can take its
  // name. The folder is removed again afterwards, or the signature case would stop at the lock.
  sfs::remove(lock);
  sfs::create_directory(lock);
  EXPECT_EQ(reply(jobJSON(digest)), replyOf("Путь блокировки обновления занят"));
  sfs::remove(lock);

  // The signature tool says no.
  writeTestFile(codesign_.file("exit"), "1");
  EXPECT_EQ(reply(jobJSON(digest)), replyOf("Подпись пакета приложения macOS не прошла проверку"));
  // The log proves that the refusal came from running the tool. Without it, a helper that failed
  // to start the tool at all could give the same message unnoticed.
  EXPECT_NE(codesignLog(), "");
  // Before the reply the stage is the application's to remove.
  EXPECT_TRUE(sfs::exists(stage_ + "/download"));
}

// After the reply: an application that does not end in time, or whose
// bundle was replaced meanwhile, leaves the installation as it was and
// the stage removed.
TEST_F(HelperProcessTest, AfterTheReplyTheInstallationMustStayTheSame) {
  molvex::test::TempDir profile;
  ::setenv("MOLVEX_PELORIN_PROFILE", profile.path().c_str(), 1);
  ::setenv("MOLVEX_PROBE_TIMEOUTS", "3000,3000,1500", 1);
  // With "stay" the parent waits for the helper to end while the helper waits for the parent, so
  // only the helper's time limit can break the tie. With "swap" the parent puts an identical copy
  // in the bundle's place and ends, so the change has to be noticed by something other than file
  // contents.
  const std::string script =
      "import os, shutil, subprocess, sys\n"
      "helper, job, after, bundle = sys.argv[1:5]\n"
      "job = job.replace('{PID}', str(os.getpid()))\n"
      "p = subprocess.Popen([helper, '--molvex-install-update'], stdin=subprocess.PIPE,\n"
      "                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=os.path.dirname(helper))\n"
      "p.stdin.write(job.encode()); p.stdin.close()\n"
      "sys.stdout.write(p.stdout.readline().decode()); sys.stdout.flush()\n"
      "if after == 'stay':\n"
      "    p.wait()\n"
      "else:\n"
      "    os.rename(bundle, bundle + '.old'); shutil.copytree(bundle + '.old', bundle, symlinks=True)\n";
  struct Row {
    const char* after;
    std::string want;
  };
  for (const Row& r : std::vector<Row>{{"stay", "Истекло время ожидания завершения установленной версии"},
                                       {"swap", "Файлы установленного приложения изменились во время подготовки"}}) {
    // The helper removes its stage at the end of a round, so the next one needs a new stage, a new
    // helper copy and a new package.
    auto stage = makeInstallerStage(home());
    ASSERT_TRUE(stage);
    stage_ = *stage;
    sfs::copy_file(MOLVEX_UPDATE_PROBE_A, stage_ + "/molvex-install-helper");
    sfs::permissions(stage_ + "/molvex-install-helper", sfs::perms(0700));
    const auto digest = package("3.0.6");
    auto out = runProcess(Context::background().withTimeout(60s),
                          {molvex::test::pythonPath(), "-c", script, stage_ + "/molvex-install-helper", jobJSON(digest),
                           r.after, bundle()});
    ASSERT_TRUE(out && out->success()) << r.after;
    // The encoded empty text means that the helper accepted the job. Both failures happen only
    // after that, when the parent can no longer be told, so they have to be read from the profile
    // folder.
    EXPECT_EQ(out->out, replyOf("")) << r.after;
    std::string result;
    // In the "swap" round the parent ends before the helper does, so the result may not be there
    // yet. Polling each 100 ms stops at the first non-empty result and gives up after 20 s with an
    // empty string, which then fails the comparison.
    for (auto end = std::chrono::steady_clock::now() + 20s; result.empty() && std::chrono::steady_clock::now() < end;) {
      for (const auto& e : sfs::directory_iterator(profile.path())) {
        if (e.path().filename().string().starts_with("helper-")) result = readTestFile(e.path());
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(result, r.want + "\n") << r.after;
    // The profile folder is shared by both rounds. A file left from "stay" would be taken as the
    // result of "swap" at the first poll.
    for (const auto& e : sfs::directory_iterator(profile.path())) sfs::remove(e.path());
    EXPECT_FALSE(sfs::exists(stage_)) << r.after;
    EXPECT_EQ(readTestFile(bundle() + "/Contents/Info.plist"), bundlePlist("3.0.5")) << r.after;
  }
  ::unsetenv("MOLVEX_PELORIN_PROFILE");
  ::unsetenv("MOLVEX_PROBE_TIMEOUTS");
}

TEST(LaunchResult, VariableValues) {
  const std::string token(26, 'A');
  struct Row {
    std::optional<std::string> value;
    bool pending;
    std::string want;  // "" = no error
  };
  // The value has the form kind:token:version:pid. A "confirm:" prefix makes the launch pending
  // even when the rest is malformed, while the rollback kinds only carry a message. The rows spoil
  // one part at a time: a missing pid, a lowercase token, the two-part version 3.0, then the pids
  // 1 and -7, which get a message of their own.
  const std::vector<Row> rows{
      {std::nullopt, false, ""},
      {"", false, ""},
      {"confirm:" + token + ":3.0.6", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + std::string(26, 'a') + ":3.0.6:4242", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.0:4242", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.0.6:1", true, "Не удалось определить помощник обновления"},
      {"confirm:" + token + ":3.0.6:-7", true, "Не удалось определить помощник обновления"},
      {"rollback:" + token + ":3.0.6:4242", false, "Новая версия не запустилась. Предыдущая версия восстановлена"},
      {"rollback-busy:" + token + ":3.0.6:4242", false,
       "Файл приложения занят или недоступен. Запущена установленная версия"},
      {"rollback-access:" + token + ":3.0.6:4242", false,
       "Не удалось сохранить права доступа. Запущена установленная версия"},
      {"later:" + token + ":3.0.6:4242", false, "Неизвестный результат установки обновления"},
      // A copy of the variable in a process the helper did not start.
      {"confirm:" + token + ":3.0.6:4242", true, "Запуск обновления не соответствует версии или задаче установки"},
      {"confirm:" + token + ":3.0.5:" + std::to_string(::getppid()), true,
       "Запуск обновления не соответствует версии или задаче установки"},
  };
  molvex::test::TempDir dir;
  const std::string home = sfs::canonical(dir.path());
  const std::string exe = home + "/Molvex Pelorin.app/Contents/MacOS/MolvexPelorin";
  sfs::create_directories(sfs::path(exe).parent_path());
  writeTestFile(exe, "");
  // The bundle's version matches the one passed to ConfirmLaunch below. The mismatch rows
  // therefore fail through the variable: once by a pid that is not the parent's, once by 3.0.5
  // with the real parent's pid.
  writeTestFile(home + "/Molvex Pelorin.app/Contents/Info.plist", bundlePlist("3.0.6"));
  setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });
  for (const Row& r : rows) {
    setInstallResultForTest(r.value);
    // Asked before ConfirmLaunch, which uses the value up; in the other order this would be false
    // for all rows.
    EXPECT_EQ(PendingLaunch(), r.pending) << r.value.value_or("(none)");
    auto confirmed = ConfirmLaunch("3.0.6");
    EXPECT_EQ(confirmed ? "" : confirmed.error().text(), r.want) << r.value.value_or("(none)");
    // Used up: a second call is a normal start.
    EXPECT_TRUE(ConfirmLaunch("3.0.6"));
    EXPECT_FALSE(PendingLaunch());
  }
  // These tests have no fixture to reset the override, and the path it returns lies in a temporary
  // folder belonging to this test.
  setRunningExecutableForTest({});
}

TEST(LaunchResult, MainTakesTheVariableOutOfTheEnvironment) {
  ::setenv("MOLVEX_PELORIN_INSTALL_RESULT", "confirm:X", 1);
  // The value moves from the environment into the program's own state. Processes started later
  // then do not inherit it and cannot take themselves for the updated version.
  keepInstallResult();
  EXPECT_EQ(std::getenv("MOLVEX_PELORIN_INSTALL_RESULT"), nullptr);
  EXPECT_TRUE(PendingLaunch());
  // The kept value is process-wide, and nothing here has used it up through ConfirmLaunch. Left in
  // place, it would make a later test see a pending launch.
  setInstallResultForTest(std::nullopt);
}

TEST(InstallerMarker, OnlyASmallRegularFileCounts) {
  molvex::test::TempDir dir;
  const std::string stage = dir.path();
  auto missing = readInstallerMarker(stage);
  ASSERT_FALSE(missing);
  // A missing marker can be told from a bad one by its errno. Code waiting for a confirmation can
  // thus read ENOENT as "not yet" and the other error as a failure.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  ASSERT_TRUE(writeInstallerMarker(stage, "T:3.0.6"));
  EXPECT_EQ(readInstallerMarker(stage).value_or(""), "T:3.0.6");
  struct stat st {};
  ASSERT_EQ(::stat((stage + "/confirmed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Created exclusively: a second confirmation of one stage fails.
  EXPECT_FALSE(writeInstallerMarker(stage, "T:3.0.6"));

  sfs::remove(stage + "/confirmed");
  // The size limit lies below 129 bytes: this file is refused, while the 7 bytes of "T:3.0.6" are
  // accepted above. The old marker is removed first, so the test writes a fresh file.
  writeTestFile(stage + "/confirmed", std::string(129, 'x'));
  auto large = readInstallerMarker(stage);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "Некорректная отметка обновления");
  sfs::remove(stage + "/confirmed");
  sfs::create_directory(stage + "/confirmed");
  auto folder = readInstallerMarker(stage);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "Некорректная отметка обновления");
}

TEST(InstallerLaunch, CommandCarriesOneResultVariable) {
  ::setenv("MOLVEX_PELORIN_INSTALL_RESULT", "old", 1);
  ::setenv("molvex_pelorin_install_result", "old", 1);
  ::setenv("Molvex_Pelorin_Install_Result", "old", 1);
  const InstallerLayout layout{"/T/Molvex Pelorin.app", "/T/Molvex Pelorin.app/Contents/MacOS/MolvexPelorin"};
  // The command is built while three spellings of the variable are set, and its environment is
  // stored in the options. The variables can therefore be unset before the checks without changing
  // what is examined.
  const InstallerLaunchCommand c = installerLaunchCommand(layout, "confirm", std::string(26, 'B'), "3.0.6");
  ::unsetenv("MOLVEX_PELORIN_INSTALL_RESULT");
  ::unsetenv("molvex_pelorin_install_result");
  ::unsetenv("Molvex_Pelorin_Install_Result");
  EXPECT_EQ(c.argv, std::vector<std::string>{layout.executable});
  EXPECT_EQ(c.options.workDir, "/T/Molvex Pelorin.app/Contents/MacOS");
  EXPECT_FALSE(c.options.pipes);
  ASSERT_TRUE(c.options.env);
  std::vector<std::string> named;
  for (const std::string& e : *c.options.env)
    if (strncasecmp(e.c_str(), "MOLVEX_PELORIN_INSTALL_RESULT=", 30) == 0) named.push_back(e);
  // The last part is the id of the process that builds the command. The started version compares
  // it with its parent, which is how a copied variable is recognised in LaunchResult.
  EXPECT_EQ(named, std::vector<std::string>{"MOLVEX_PELORIN_INSTALL_RESULT=confirm:" + std::string(26, 'B') +
                                            ":3.0.6:" + std::to_string(::getpid())});
}

// The outcome table of one installation, with the renames that fail
// chosen through the seam and the launch and restart recorded.
TEST(InstallerSwap, OutcomeTable) {
  struct Row {
    const char* name;
    std::string failRename;  // "from>to" by last elements; "" none
    bool backupTaken = false;
    // The launch outcome has two parts: whether the new version is known to have ended, and the
    // error if it did not confirm. Only a stopped version may be replaced, since otherwise its
    // bundle would be moved while it runs.
    std::optional<InstallerLaunchOutcome> launch;  // nothing: confirmed
    bool restartFails = false;
    std::string installed;  // "new", "old", "" nothing
    bool removeStage;
    std::string restartedWith;  // the reason's text, "" none
    std::string want;
    bool noExchange = false;  // a file system that cannot exchange two names: two renames
  };
  auto launchError = [](bool stopped, const char* text) {
    return InstallerLaunchOutcome{stopped, fail(text, ErrorKind::Other)};
  };
  // The stage is kept in the rows where the backup name was taken or where the previous version
  // may exist only there. In the others the right version is in place and the stage can go. The
  // old version is started again only once it stands at the installed path, so rows with a failed
  // move back expect no restart.
  const std::vector<Row> rows{
      {"confirmed", "", false, std::nullopt, false, "new", true, "", ""},
      {"backup path taken", "", true, std::nullopt, false, "old", false, "",
       "Место для резервной копии обновления занято"},
      {"old bundle not movable", "Molvex Pelorin.app>previous", false, std::nullopt, false, "old", true,
       "Не удалось переместить прежнюю версию в резервную копию",
       "Не удалось переместить прежнюю версию в резервную копию"},
      {"candidate not movable", "candidate.app>Molvex Pelorin.app", false, std::nullopt, false, "old", true,
       "Не удалось установить новую версию", "Не удалось установить новую версию", true},
      {"candidate not movable to the backup's name", "candidate.app>previous", false, std::nullopt, false, "old", true,
       "Не удалось установить новую версию", "Не удалось установить новую версию"},
      {"not confirmed, stopped", "", false, launchError(true, "Новая версия не подтвердила запуск вовремя"), false,
       "old", true, "Новая версия не подтвердила запуск вовремя", "Новая версия не подтвердила запуск вовремя"},
      {"restored, restart failed", "", false, launchError(true, "Новая версия завершилась до подтверждения запуска"),
       true, "old", true, "Новая версия завершилась до подтверждения запуска",
       "Предыдущая версия восстановлена. Запустите её вручную"},
      {"backup not movable back", "previous>Molvex Pelorin.app", false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "", false, "",
       "Не удалось вернуть предыдущую версию. Резервная копия сохранена", true},
      {"new bundle not movable aside", "Molvex Pelorin.app>rejected", false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "new", false, "",
       "Не удалось убрать новую версию. Прежняя версия в резервной копии", true},
      {"backup not exchanged back", "previous>Molvex Pelorin.app", false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "new", false, "",
       "Не удалось убрать новую версию. Прежняя версия в резервной копии"},
      {"new bundle not named rejected", "previous>rejected", false,
       launchError(true, "Новая версия завершилась до подтверждения запуска"), false, "old", true,
       "Новая версия завершилась до подтверждения запуска", "Новая версия завершилась до подтверждения запуска"},
      {"without exchange: confirmed", "", false, std::nullopt, false, "new", true, "", "", true},
      {"without exchange: old bundle not movable", "Molvex Pelorin.app>previous", false, std::nullopt, false, "old",
       true, "Не удалось переместить прежнюю версию в резервную копию",
       "Не удалось переместить прежнюю версию в резервную копию", true},
      {"without exchange: not confirmed, stopped", "", false,
       launchError(true, "Новая версия не подтвердила запуск вовремя"), false, "old", true,
       "Новая версия не подтвердила запуск вовремя", "Новая версия не подтвердила запуск вовремя", true},
      {"new version could not be stopped", "", false, launchError(false, "Новая версия не завершилась после остановки"),
       false, "new", false, "",
       std::string("Новая версия ещё работает. Прежняя версия в резервной копии") + ": " +
           "Новая версия не завершилась после остановки"},
  };
  for (const Row& r : rows) {
    molvex::test::TempDir dir;
    const std::string installed = dir.file("Molvex Pelorin.app");
    const std::string stage = dir.file(".molvex-pelorin-update-S");
    sfs::create_directories(installed);
    sfs::create_directories(stage + "/candidate.app");
    writeTestFile(installed + "/which", "old");
    writeTestFile(stage + "/candidate.app/which", "new");
    if (r.backupTaken) sfs::create_directory(stage + "/previous");
    setInstallerRenameForTest(
        [&](const std::string& from, const std::string& to, const fs::RenameOptions& o) -> Result<void> {
          // This comes before the name match, so on such a file system the chosen fault hits the
          // plain rename and not the exchange of the same pair. EINVAL makes the swap fall back to
          // two renames.
          if (r.noExchange && o.exchange) return fail(Error::fromErrno("замена \"" + to + "\"", EINVAL));
          // Full paths are reduced to their last elements, so "/x/stage/previous" to "/x/Molvex
          // Pelorin.app" matches "previous>Molvex Pelorin.app". The test does not depend on the
          // temporary folder's name.
          if (sfs::path(from).filename().string() + ">" + sfs::path(to).filename().string() == r.failRename)
            return fail(Error::fromErrno("замена \"" + to + "\"", EBUSY));
          return fs::current().rename(from, to, o);
        });
    std::vector<std::string> restarts;
    bool launched = false;
    InstallerSwapOutcome out = replaceInstallation(
        installed, stage + "/candidate.app", stage + "/previous", stage + "/rejected",
        [&] {
          launched = true;
          EXPECT_EQ(readTestFile(installed + "/which"), "new") << r.name;
          return r.launch ? InstallerLaunchOutcome{r.launch->stopped, r.launch->result}
                          : InstallerLaunchOutcome{false, {}};
        },
        [&](const Error& reason) -> Result<void> {
          restarts.push_back(reason.text());
          if (reason.text() == "Не удалось переместить прежнюю версию в резервную копию") {
            // The reason also has an identity besides its text. This failure has to be
            // recognisable with is(), so the wrapping of the error may not drop it.
            EXPECT_TRUE(reason.is(errInstallerMoveOld)) << r.name;
          }
          if (r.restartFails) return fail("не удалось запустить программу", ErrorKind::IO);
          return {};
        });
    // The rename hook refers to the row's locals, so it has to be removed before they go out of
    // scope.
    setInstallerRenameForTest({});
    EXPECT_EQ(out.result ? "" : out.result.error().text(), r.want) << r.name;
    EXPECT_EQ(out.removeStage, r.removeStage) << r.name;
    EXPECT_EQ(sfs::exists(installed) ? readTestFile(installed + "/which") : "", r.installed) << r.name;
    // Restarts are collected in a list and compared whole, which catches a second restart as well
    // as a missing one or a wrong reason.
    EXPECT_EQ(restarts,
              r.restartedWith.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.restartedWith})
        << r.name;
    if (r.want == "Не удалось вернуть предыдущую версию. Резервная копия сохранена" ||
        r.want == "Не удалось убрать новую версию. Прежняя версия в резервной копии") {
      // Both messages tell the user that the previous version is in the backup, so the old bundle
      // really has to be there.
      EXPECT_EQ(readTestFile(stage + "/previous/which"), "old") << r.name;
    }
    // The name is a character pointer; turning one side into a string makes this compare text and
    // not addresses.
    if (r.name == std::string("not confirmed, stopped")) {
      EXPECT_EQ(readTestFile(stage + "/rejected/which"), "new") << r.name;
    }
    if (r.backupTaken) {
      EXPECT_FALSE(launched);
    }
  }
}

// Each rename and folder flush of the swap failing in turn, for a new
// version that confirms and one that does not, then a power cut. A version
// starts only from the bundle in place; the previous bundle is never lost
// before a confirmation; after the cut the bundle in place is the one
// started, unless the stage is kept with the other one in it.
TEST(InstallerSwap, FailingStepsAndPowerCutKeepTheStartedBundle) {
  struct Fault {
    fs::Call call;
    int nth;  // 0: none
  };
  // One run without a fault, then the first to fourth rename and the first to fourth folder flush:
  // 9 entries, each run with a confirming and a failing launch, so 18 runs.
  std::vector<Fault> faults{{fs::Call::Rename, 0}};
  for (int n = 1; n <= 4; ++n) {
    faults.push_back({fs::Call::Rename, n});
    faults.push_back({fs::Call::SyncFolder, n});
  }
  for (const bool confirms : {true, false}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(confirms ? "confirms, " : "stops, ") +
                   (f.call == fs::Call::Rename ? "rename " : "flush ") + std::to_string(f.nth));
      molvex::test::TempDir dir;
      const std::string home = sfs::canonical(dir.path());
      const std::string installed = home + "/Molvex Pelorin.app";
      const std::string stage = home + "/.molvex-pelorin-update-S";
      sfs::create_directories(installed);
      sfs::create_directories(stage + "/candidate.app");
      writeTestFile(installed + "/which", "old");
      writeTestFile(stage + "/candidate.app/which", "new");
      auto at = [](const std::string& bundle) {
        return sfs::exists(bundle + "/which") ? readTestFile(bundle + "/which") : "";
      };

      molvex::test::FaultFileSystem faultFs;
      fs::ScopedFileSystem scope(faultFs);
      if (f.nth > 0) faultFs.failCall(f.call, f.nth, EIO);
      // Set by whichever callback ran last: "new" after a confirmed launch, "old" after a restart.
      // It stays empty if neither version was left running.
      std::string running;  // the bundle of the version left running
      InstallerSwapOutcome out = replaceInstallation(
          installed, stage + "/candidate.app", stage + "/previous", stage + "/rejected",
          [&] {
            EXPECT_EQ(at(installed), "new");
            if (!confirms)
              return InstallerLaunchOutcome{
                  true, fail("Новая версия завершилась до подтверждения запуска", ErrorKind::Other)};
            running = "new";
            return InstallerLaunchOutcome{false, {}};
          },
          [&](const Error&) -> Result<void> {
            // The restart may come only after the old bundle is back in place; started earlier, it
            // would run the version that just failed.
            EXPECT_EQ(at(installed), "old");
            running = "old";
            return {};
          });
      // A failed step may not be swallowed: even if the new version confirmed, the outcome has to
      // report an error. The reverse does not hold, since a launch that stops is an error without
      // any fault.
      if (faultFs.fired() > 0) {
        EXPECT_FALSE(out.result);
      }
      if (out.result) {
        EXPECT_EQ(running, "new");
      }
      if (!running.empty()) {
        EXPECT_EQ(at(installed), running);
      } else {
        // With no version running, the stage may hold the only usable bundle. Removing it here
        // would take away what the next start needs for its recovery.
        EXPECT_FALSE(out.removeStage);
      }

      faultFs.clearFaults();
      faultFs.dropUnflushed();
      const std::string after = at(installed);
      EXPECT_TRUE(after == "old" || after == "new") << after;
      if (out.removeStage) {
        // Once the stage may be removed, the installed bundle is the only copy left. It has to
        // survive the cut as the very version that was started.
        EXPECT_EQ(after, running);
      }
      if (!out.result) {
        // After a failure the old version has to be found either in place or as the backup. Losing
        // it is acceptable only after a success.
        EXPECT_TRUE(after == "old" || at(stage + "/previous") == "old");
      }
    }
  }
}

}  // namespace
}  // namespace molvex::selfupdate

namespace molvex::selfupdate {
namespace {

// A bundle folder whose "which" tells it apart.
void makeBundle(const std::string& at, const std::string& which) {
  sfs::create_directories(at + "/Contents");
  writeTestFile(at + "/Contents/Info.plist", bundlePlist("3.0.5"));
  writeTestFile(at + "/which", which);
}

// "old" or "new" for a whole bundle, "" for none, "broken" otherwise.
std::string bundleAt(const std::string& at) {
  if (!sfs::exists(sfs::symlink_status(at))) return "";
  std::vector<std::string> names;
  for (const auto& e : sfs::recursive_directory_iterator(at)) names.push_back(e.path().lexically_relative(at));
  std::sort(names.begin(), names.end());
  // The exact list of paths is required, so a half-moved bundle and one with foreign files both
  // count as broken. makeBundle writes the same property list for old and new, and only "which"
  // differs.
  if (names != std::vector<std::string>{"Contents", "Contents/Info.plist", "which"}) return "broken";
  if (readTestFile(at + "/Contents/Info.plist") != bundlePlist("3.0.5")) return "broken";
  const std::string which = readTestFile(at + "/which");
  return which == "old" || which == "new" ? which : "broken";
}

// A helper killed just before or just after each rename or exchange of a
// swap and of a rollback leaves a whole bundle at the installed place. On a
// file system without an exchange the place may be empty in between: the
// next start puts the previous bundle back.
TEST(InstallerSwap, AKillAtAnyRenameLeavesAnApplicationInPlace) {
  for (const bool noExchange : {false, true}) {
    for (const bool confirms : {true, false}) {
      // Two file systems, two launch results, six positions and two sides of the rename give 48
      // runs. Positions past the last rename leave the child to end normally, which also checks
      // the undisturbed result.
      for (int at = 1; at <= 6; ++at) {
        for (const bool after : {false, true}) {
          SCOPED_TRACE(std::string(noExchange ? "two renames, " : "exchange, ") +
                       (confirms ? "confirms, " : "stops, ") + (after ? "after " : "before ") + std::to_string(at));
          molvex::test::TempDir dir;
          const std::string home = sfs::canonical(dir.path());
          const std::string installed = home + "/Molvex Pelorin.app";
          const std::string stage = home + "/.molvex-pelorin-update-" + std::string(26, 'K');
          ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
          makeBundle(installed, "old");
          makeBundle(stage + "/candidate.app", "new");

          // SIGKILL cannot be caught, so the swap runs in a child and dies without cleanup, as a
          // real helper would. The parent then examines what is left on disk.
          const pid_t pid = ::fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            int seen = 0;
            setInstallerRenameForTest(
                [&](const std::string& from, const std::string& to, const fs::RenameOptions& o) -> Result<void> {
                  // A refused exchange returns before the counter moves, so the positions count
                  // only renames that are really tried.
                  if (noExchange && o.exchange) return fail(Error::fromErrno("замена \"" + to + "\"", EINVAL));
                  // "Before" dies with the rename not yet made, "after" with it complete. The pair
                  // covers both sides of each step, the only two states an atomic rename can
                  // leave.
                  if (++seen == at && !after) ::raise(SIGKILL);
                  auto r = fs::current().rename(from, to, o);
                  if (seen == at && after) ::raise(SIGKILL);
                  return r;
                });
            (void)replaceInstallation(
                installed, stage + "/candidate.app", stage + "/previous", stage + "/rejected",
                [&] {
                  if (confirms) return InstallerLaunchOutcome{false, {}};
                  return InstallerLaunchOutcome{
                      true, fail("Новая версия завершилась до подтверждения запуска", ErrorKind::Other)};
                },
                [](const Error&) -> Result<void> { return {}; });
            ::_exit(0);
          }
          int status = 0;
          ASSERT_EQ(::waitpid(pid, &status, 0), pid);
          const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
          EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

          const std::string left = bundleAt(installed);
          if (noExchange) {
            EXPECT_NE(left, "broken");
            auto back = recoverInstallation(home, "Molvex Pelorin.app");
            ASSERT_TRUE(back) << back.error().text();
            // Recovery has to report true exactly when the place was empty. Putting a bundle back
            // over one already there would undo a finished update.
            EXPECT_EQ(*back, left.empty());
          } else {
            EXPECT_TRUE(left == "old" || left == "new") << left;
            // value_or(true) turns an error into true, so this fails both when recovery moved
            // something and when it could not run.
            EXPECT_FALSE(recoverInstallation(home, "Molvex Pelorin.app").value_or(true));
          }
          const std::string now = bundleAt(installed);
          EXPECT_TRUE(now == "old" || now == "new") << now;
          if (!killed) {
            // Only an undisturbed run has a fixed result. After a kill either whole version is
            // accepted, as checked just above.
            EXPECT_EQ(now, confirms ? "new" : "old");
          }
        }
      }
    }
  }
}

// What the next start finds beside the installed place, and whether it
// puts a bundle back: only the previous bundle of a valid stage, only into
// an empty place, and only while no helper holds the update lock.
TEST(InstallerRecovery, ABundleLeftOnlyInAStageIsPutBack) {
  struct Row {
    const char* name;
    bool installed;      // a bundle stands in place
    const char* stage;   // the stage's name after the prefix
    uint32_t stageMode;  // of the stage folder
    bool previous;       // the stage holds "previous"
    bool plist;          // and it is a bundle of this program
    bool locked;         // another process holds the update lock
    bool putBack;
  };
  const std::string token(26, 'R');
  const std::vector<Row> rows{
      {"left in a stage", false, token.c_str(), 0700, true, true, false, true},
      {"a bundle in place", true, token.c_str(), 0700, true, true, false, false},
      {"nothing in the stage", false, token.c_str(), 0700, false, true, false, false},
      {"not a bundle of this program", false, token.c_str(), 0700, true, false, false, false},
      {"a stage others can enter", false, token.c_str(), 0755, true, true, false, false},
      {"a stage with a bad token", false, "rrrrrrrrrrrrrrrrrrrrrrrrrr", 0700, true, true, false, false},
      {"a helper at work", false, token.c_str(), 0700, true, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    molvex::test::TempDir dir;
    const std::string home = sfs::canonical(dir.path());
    const std::string installed = home + "/Molvex Pelorin.app";
    const std::string stage = home + "/.molvex-pelorin-update-" + r.stage;
    ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask, chmod's is not. Setting it separately gives exactly
    // the mode in the row, 0755 for the stage that others can enter.
    ASSERT_EQ(::chmod(stage.c_str(), r.stageMode), 0);
    if (r.installed) makeBundle(installed, "new");
    if (r.previous) makeBundle(stage + "/previous", "old");
    // This replaces the property list that makeBundle wrote, so a row with plist false needs
    // previous true; otherwise the folder to write into does not exist.
    if (!r.plist) writeTestFile(stage + "/previous/Contents/Info.plist", "<plist/>");
    std::optional<molvex::test::ChildProcess> holder;
    if (r.locked) {
      holder.emplace(std::vector<std::string>{"/usr/bin/flock", home + "/.molvex-pelorin-update.lock", "sleep", "30"});
      // While this attempt succeeds, flock does not yet hold the lock. The lock taken here is
      // released again at once, and flock, which waits for it, gets its turn. The loop gives up
      // after 100 * 50 ms = 5 s.
      for (int i = 0; i < 100 && lockInstallation(home); ++i) std::this_thread::sleep_for(50ms);
    }
    auto back = recoverInstallation(home, "Molvex Pelorin.app");
    // Having nothing to put back is not an error, nor is a held lock: both return success with
    // false, so a normal start can go on.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, r.putBack);
    EXPECT_EQ(bundleAt(installed), r.putBack ? "old" : (r.installed ? "new" : ""));
    // The backup is moved and not copied, so it disappears from the stage when put back and stays
    // untouched in the other rows.
    EXPECT_EQ(sfs::exists(stage + "/previous"), r.previous && !r.putBack);
  }
}

// The launch of another installed copy beside the empty place puts the
// bundle back; the running copy's own place is looked at too.
TEST(InstallerRecovery, TheNextLaunchPutsTheBundleBack) {
  molvex::test::TempDir dir;
  const std::string home = sfs::canonical(dir.path());
  const std::string stage = home + "/.molvex-pelorin-update-" + std::string(26, 'L');
  ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
  makeBundle(stage + "/previous", "old");
  // The running copy has a different name from the missing bundle. The launch therefore has to
  // look in its folder for the standard name, not just for its own.
  const std::string other = home + "/Molvex Pelorin 2.app";
  const std::string exe = other + "/Contents/MacOS/MolvexPelorin";
  sfs::create_directories(sfs::path(exe).parent_path());
  writeTestFile(exe, "");
  writeTestFile(other + "/Contents/Info.plist", bundlePlist("3.0.5"));
  setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });
  // No value means that the program goes on with a normal start. The recovery happens as a side
  // effect of this call, with no option on the command line.
  EXPECT_FALSE(HandleInstaller({}).has_value());
  setRunningExecutableForTest({});
  EXPECT_EQ(bundleAt(home + "/Molvex Pelorin.app"), "old");
  EXPECT_FALSE(sfs::exists(stage + "/previous"));
}

}  // namespace
}  // namespace molvex::selfupdate
