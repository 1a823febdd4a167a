// The helper as a process and its lock: the command line, the update lock,
// a bundle an ended helper left in its stage, the refusals answered before
// the reply, and what may no longer change after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/process.h"
#include "base/sha256.h"
#include "fakes/child_process.h"
#include "fakes/test_peers.h"
#include "feed_fixture.h"
#include "helper_fixture.h"
#include "selfupdate/helper.h"
#include "support/tempdir.h"

namespace molvex::selfupdate::test {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(HelperTest, UpdateLock) {
  const std::string lock = home() + "/.molvex-pelorin-update.lock";
  {
    auto held = lockInstallation(home());
    ASSERT_TRUE(held) << held.error().text();
    auto again = lockInstallation(home());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "Не удалось получить исключительный доступ для обновления");
  }
  EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(lock)));

  // Another program holding it.
  molvex::test::ChildProcess flock({"/usr/bin/flock", lock, "/bin/sh", "-c", "echo held; sleep 60"});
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
    sfs::remove_all(lock);
    r.make();
    auto taken = lockInstallation(home());
    ASSERT_FALSE(taken) << r.name;
    EXPECT_EQ(taken.error().text(), "Путь блокировки обновления занят") << r.name;
  }
  EXPECT_FALSE(sfs::exists(home() + "/nowhere"));
}

TEST_F(HelperTest, HelperCommandLine) {
  struct Row {
    std::vector<std::string> args;
    bool handled;
  };
  for (const Row& r : std::vector<Row>{{{}, false}, {{"--worker"}, false}, {{"x", "--molvex-install-update"}, false}}) {
    EXPECT_EQ(HandleInstaller(r.args).has_value(), r.handled);
  }
  // A second argument: refused at once, the input never read.
  auto child = spawnProcess({MOLVEX_UPDATE_PROBE_A, "--molvex-install-update", "x"}, {.pipes = true});
  ASSERT_TRUE(child) << child.error().text();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exitCode, 1);
  auto h = HandleInstaller({"--molvex-install-update", "x"});
  ASSERT_TRUE(h && !*h);
  EXPECT_EQ(h->error().text(), "Некорректный запуск помощника обновления");
}

// The helper copy run from the stage by a Python parent that writes the
// given job ("{PID}" becomes the parent's own id) and prints the reply.
class HelperProcessTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    sfs::copy_file(MOLVEX_UPDATE_PROBE_A, stage_ + "/molvex-install-helper");
    sfs::permissions(stage_ + "/molvex-install-helper", sfs::perms(0700));
  }
  std::string reply(const std::string& jobText, const std::string& helper = "") {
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
    for (uint8_t b : digest) sha += (sha.empty() ? "" : ",") + std::to_string(b);
    return R"({"Target":"Molvex Pelorin.app","Version":"3.0.6","SHA256":[)" + sha + R"(],"Parent":)" + parent + extra +
           "}\n";
  }
  static std::string replyOf(const std::string& text) { return encodeInstallerReply({text}); }
};

// A helper that starts while an earlier one, killed, left the installed
// bundle only in its stage, or a new version never confirmed in place,
// puts the bundle back first and removes that stage, and goes on from
// there (here to the refusal of a package that is not the one signed).
TEST_F(HelperProcessTest, AHelperStartSettlesTheStageOfAnEndedOne) {
  package("3.0.6");
  const auto before = tree(bundle());
  for (const bool emptyPlace : {true, false}) {
    SCOPED_TRACE(emptyPlace ? "nothing in place" : "a new version in place");
    const std::string earlier = home() + "/.molvex-pelorin-update-" + std::string(26, 'E');
    ASSERT_EQ(::mkdir(earlier.c_str(), 0700), 0);
    ASSERT_TRUE(writeInstallerPreviousRecord(earlier, bundle()));
    sfs::rename(bundle(), earlier + "/previous");
    if (!emptyPlace) {
      sfs::copy(earlier + "/previous", bundle(), sfs::copy_options::recursive);
      writeTestFile(bundle() + "/Contents/new.txt", "never confirmed");
    }
    EXPECT_EQ(reply(jobJSON(sha256("another package"))),
              replyOf("Контрольная сумма подготовленного пакета обновления не совпадает"));
    EXPECT_EQ(tree(bundle()), before);
    EXPECT_FALSE(sfs::exists(earlier));
  }
}

TEST_F(HelperProcessTest, RefusalsBecomeTheReply) {
  const auto digest = package("3.0.6");
  struct Row {
    const char* name;
    std::string job;
    std::string want;
  };
  const std::vector<Row> rows{
      {"extra key", jobJSON(digest, "{PID}", R"(,"Extra":1)"), "Некорректные данные для помощника обновления"},
      {"two values", jobJSON(digest) + "{}\n", "Некорректные данные для помощника обновления"},
      {"another parent", jobJSON(digest, "4242424"), "Некорректные данные для помощника обновления"},
      {"parent 1", jobJSON(digest, "1"), "Некорректные данные для помощника обновления"},
  };
  for (const Row& r : rows) EXPECT_EQ(reply(r.job), replyOf(r.want)) << r.name;

  // Under another name, or from a folder that is not a stage.
  sfs::copy_file(MOLVEX_UPDATE_PROBE_A, stage_ + "/other-helper");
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
    EXPECT_EQ(reply(jobJSON(digest)), replyOf("Не удалось получить исключительный доступ для обновления"));
    flock.stop();
  }
  sfs::remove(lock);
  sfs::create_directory(lock);
  EXPECT_EQ(reply(jobJSON(digest)), replyOf("Путь блокировки обновления занят"));
  sfs::remove(lock);

  // The signature tool says no.
  writeTestFile(codesign_.file("exit"), "1");
  EXPECT_EQ(reply(jobJSON(digest)), replyOf("Подпись пакета приложения macOS не прошла проверку"));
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
    newStage();
    sfs::copy_file(MOLVEX_UPDATE_PROBE_A, stage_ + "/molvex-install-helper");
    sfs::permissions(stage_ + "/molvex-install-helper", sfs::perms(0700));
    const auto digest = package("3.0.6");
    // The application lets go of the stage once the helper has accepted;
    // the script stands in for it and holds nothing.
    stageLock_.keep().reset();
    auto out = runProcess(Context::background().withTimeout(60s),
                          {molvex::test::pythonPath(), "-c", script, stage_ + "/molvex-install-helper", jobJSON(digest),
                           r.after, bundle()});
    ASSERT_TRUE(out && out->success()) << r.after;
    EXPECT_EQ(out->out, replyOf("")) << r.after;
    std::string result;
    for (auto end = std::chrono::steady_clock::now() + 20s; result.empty() && std::chrono::steady_clock::now() < end;) {
      for (const auto& e : sfs::directory_iterator(profile.path())) {
        if (e.path().filename().string().starts_with("helper-")) result = readTestFile(e.path());
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(result, r.want + "\n") << r.after;
    for (const auto& e : sfs::directory_iterator(profile.path())) sfs::remove(e.path());
    EXPECT_FALSE(sfs::exists(stage_)) << r.after;
    EXPECT_EQ(readTestFile(bundle() + "/Contents/Info.plist"), bundlePlist("3.0.5")) << r.after;
  }
  ::unsetenv("MOLVEX_PELORIN_PROFILE");
  ::unsetenv("MOLVEX_PROBE_TIMEOUTS");
}

}  // namespace
}  // namespace molvex::selfupdate::test
