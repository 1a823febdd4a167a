// Whole installations with the probe versions: A (3.0.5) downloads a signed
// package from the feed fake, hands it to its own helper copy and quits;
// the helper swaps the bundles and starts what the outcome says.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/sha256.h"
#include "fakes/test_peers.h"
#include "feed_fixture.h"
#include "selfupdate/helper.h"
#include "selfupdate/installer.h"
#include "molvex_test_exes.h"

extern char** environ;

namespace molvex::selfupdate::test {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

class InstallRoadTest : public FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    ::umask(022);
    home_ = sfs::canonical(installDir_.path());
    sfs::create_directories(profile_.path());
    sfs::create_directories(bundle() + "/Contents/MacOS");
    sfs::copy_file(MOLVEX_UPDATE_PROBE_A, bundle() + "/Contents/MacOS/MolvexPelorin");
    sfs::permissions(bundle() + "/Contents/MacOS/MolvexPelorin", sfs::perms(0755));
    writeTestFile(bundle() + "/Contents/Info.plist", bundlePlist("3.0.5"));
  }
  void TearDown() override {
    writeTestFile(profile_.file("stop-request"), "");
    // Whatever still runs sees the request within a tick.
    std::this_thread::sleep_for(300ms);
    FeedTest::TearDown();
  }

  std::string bundle() const { return home_ + "/Molvex Pelorin.app"; }

  // B's package signed into the feed.
  void publish(const std::string& executable) {
    const std::string file = dir_.file("MolvexPelorin-macOS-Universal.zip");
    auto r = runProcess(Context::background(),
                        {molvex::test::pythonPath(), molvex::test::fakesDir() + "/make_update_package.py", "--out",
                         file, "--executable", executable, "--version", "3.0.6", "--identifier",
                         std::string(bundleIdentifier()), "--macosx"});
    ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
    const std::string bytes = readTestFile(file);
    signFeed(manifestJSON({.packagesJSON = requiredPackagesJSON(sha256Hex(bytes), bytes.size())}));
  }

  // A started as the user would, asked to install, and waited for.
  void installWith(const std::string& failRename = "", bool noExchange = false, const std::string& killRename = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("MOLVEX_PELORIN_PROFILE=" + profile_.path());
    env.push_back("MOLVEX_TEST_CODESIGN=" + molvex::test::fakesDir() + "/fake_codesign.py");
    env.push_back("MOLVEX_TEST_CODESIGN_DIR=" + profile_.path());
    env.push_back("MOLVEX_PROBE_TIMEOUTS=3000,3000,20000");
    env.push_back("MOLVEX_PROBE_FAIL_RENAME=" + failRename);
    if (noExchange) env.push_back("MOLVEX_PROBE_NO_EXCHANGE=1");
    env.push_back("MOLVEX_PROBE_KILL_RENAME=" + killRename);
    auto a = spawnProcess({bundle() + "/Contents/MacOS/MolvexPelorin"}, {.env = env});
    ASSERT_TRUE(a) << a.error().text();
    firstA_ = std::to_string(a->pid());
    writeTestFile(profile_.file("install-request"), feedURL() + "\n");
    auto status = a->wait();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->exitCode, 0) << logText();
  }

  // The helper's result once it has ended.
  std::string helperResult() {
    for (auto end = std::chrono::steady_clock::now() + 40s; std::chrono::steady_clock::now() < end;) {
      for (const auto& e : sfs::directory_iterator(profile_.path()))
        if (e.path().filename().string().starts_with("helper-")) {
          std::string text = readTestFile(e.path());
          if (!text.empty()) return text.substr(0, text.size() - 1);
        }
      std::this_thread::sleep_for(100ms);
    }
    return "(no helper result)";
  }

  // Every logged line of every probe run, oldest file first by pid order.
  std::vector<json::Value> lines() const {
    std::vector<json::Value> out;
    for (const auto& e : sfs::directory_iterator(profile_.path())) {
      if (!e.path().filename().string().starts_with("probe-")) continue;
      std::ifstream f(e.path());
      for (std::string line; std::getline(f, line);)
        if (auto v = json::parse(line)) out.push_back(*v);
    }
    return out;
  }
  std::string logText() const {
    std::string out;
    for (const auto& v : lines()) out += json::compact(v) + "\n";
    return out;
  }
  // The confirmation of the run of version that was started by its parent
  // with pending as given; waits for it.
  std::optional<json::Value> confirmOf(const std::string& version, bool pending) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      std::map<std::string, bool> pendingByPid;
      for (const auto& v : lines()) {
        const std::string pid = v.find("pid")->asString();
        if (pid == firstA_) continue;
        if (v.find("event")->asString() == "start" && v.find("version")->asString() == version)
          pendingByPid[pid] = v.find("pending")->asBool();
        if (v.find("event")->asString() == "confirm" && pendingByPid.contains(pid) && pendingByPid[pid] == pending)
          return v;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // A in place again, started by the helper with text as its result, and
  // no stage beside it.
  void expectARunsAgain(const std::string& text) {
    auto confirm = confirmOf("3.0.5", false);
    ASSERT_TRUE(confirm) << logText();
    EXPECT_EQ(confirm->find("error")->asString(), text);
    EXPECT_EQ(installedVersion(), "3.0.5");
    EXPECT_EQ(stagesBeside(), std::vector<std::string>{});
  }
  std::vector<std::string> stagesBeside() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(home_))
      if (e.path().filename().string().starts_with(installerStagePrefix)) out.push_back(e.path().filename());
    return out;
  }
  std::string installedVersion() const {
    const std::string info = readTestFile(bundle() + "/Contents/Info.plist");
    return info.find("<string>3.0.6</string>") != std::string::npos ? "3.0.6" : "3.0.5";
  }

  molvex::test::TempDir installDir_;
  molvex::test::TempDir profile_;
  std::string home_;
  std::string firstA_;  // the A that installs
};

TEST_F(InstallRoadTest, AInstallsBAndBConfirms) {
  publish(MOLVEX_UPDATE_PROBE_B);
  installWith();
  EXPECT_EQ(helperResult(), "ok") << logText();
  auto confirm = confirmOf("3.0.6", true);
  ASSERT_TRUE(confirm) << logText();
  EXPECT_EQ(confirm->find("error")->asString(), "");
  // B's parent was the helper: the helper's own result file carries its pid.
  bool childClean = false;
  for (const auto& v : lines())
    if (v.find("event")->asString() == "child" && v.find("version")->asString() == "3.0.6")
      childClean = !v.find("inherits")->asBool();
  EXPECT_TRUE(childClean) << logText();
  for (const auto& e : sfs::directory_iterator(profile_.path())) {
    if (e.path().filename().string().starts_with("helper-")) {
      EXPECT_EQ(confirm->find("ppid")->asString(), e.path().stem().string().substr(std::string("helper-").size()));
    }
  }

  EXPECT_EQ(installedVersion(), "3.0.6");
  EXPECT_EQ(stagesBeside(), std::vector<std::string>{});
  EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(home_ + "/.molvex-pelorin-update.lock")));
  for (const auto& e : sfs::recursive_directory_iterator(bundle())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    const bool exe = e.path() == bundle() + "/Contents/MacOS/MolvexPelorin";
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) || exe ? 0755u : 0644u) << e.path();
  }
  EXPECT_TRUE(sfs::exists(bundle() + "/Contents/Resources/readme.txt"));
  EXPECT_FALSE(sfs::exists(bundle() + "/__MACOSX"));
}

TEST_F(InstallRoadTest, ANewVersionThatEndsAtOnceIsRolledBack) {
  publish(MOLVEX_UPDATE_PROBE_B_EXIT);
  installWith();
  EXPECT_EQ(helperResult(), "Новая версия завершилась до подтверждения запуска") << logText();
  expectARunsAgain("Новая версия не запустилась. Предыдущая версия восстановлена");
}

TEST_F(InstallRoadTest, AMismatchedNewVersionIsKilledAndRolledBack) {
  publish(MOLVEX_UPDATE_PROBE_B_MISMATCH);
  installWith();
  EXPECT_EQ(helperResult(), "Новая версия не подтвердила запуск вовремя") << logText();
  auto mismatch = confirmOf("3.0.7", true);
  ASSERT_TRUE(mismatch) << logText();
  EXPECT_EQ(mismatch->find("error")->asString(), "Запуск обновления не соответствует версии или задаче установки");
  expectARunsAgain("Новая версия не запустилась. Предыдущая версия восстановлена");
}

TEST_F(InstallRoadTest, ARenameFailureOfTheHelper) {
  publish(MOLVEX_UPDATE_PROBE_B);
  // The old bundle cannot be moved aside: A again, "rollback-busy".
  installWith("/previous:2");
  EXPECT_EQ(helperResult(), "Не удалось переместить прежнюю версию в резервную копию") << logText();
  expectARunsAgain("Файл приложения занят или недоступен. Запущена установленная версия");
}

// Only a file system without an exchange of two names can leave the place
// empty.
TEST_F(InstallRoadTest, ABackupThatCannotComeBackKeepsTheStage) {
  publish(MOLVEX_UPDATE_PROBE_B_EXIT);
  installWith("/Molvex Pelorin.app:2", true);
  EXPECT_EQ(helperResult(), "Не удалось вернуть предыдущую версию. Резервная копия сохранена") << logText();
  const auto stages = stagesBeside();
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_TRUE(sfs::exists(home_ + "/" + stages[0] + "/previous/Contents/Info.plist"));
  EXPECT_TRUE(sfs::exists(home_ + "/" + stages[0] + "/rejected/Contents/Info.plist"));
  EXPECT_FALSE(sfs::exists(bundle()));
}

// The helper killed at each rename of a swap and of the rollback that
// follows B-exit, with an exchange and without, once with nothing before
// and once after an earlier update killed at the same point: the next start
// of the application (from the place, or from a copy beside an empty one)
// leaves A in place, whole, no stage beside it, and runs A.
TEST_F(InstallRoadTest, AHelperKilledAtAnyRenameIsSettledByTheNextStart) {
  publish(MOLVEX_UPDATE_PROBE_B_EXIT);
  const std::string a = readTestFile(MOLVEX_UPDATE_PROBE_A);
  const std::string copy = home_ + "/Molvex Pelorin 2.app";
  sfs::copy(bundle(), copy, sfs::copy_options::recursive);
  auto helperGone = [&] {
    for (int i = 0; i < 400 && !lockInstallation(home_); ++i) std::this_thread::sleep_for(50ms);
  };
  struct Row {
    bool noExchange;
    std::string kill;  // "n": at the n-th rename, "n+": just after it
  };
  std::vector<Row> rows;
  for (const char* k : {"1", "1+", "2+", "3+", "4+"}) rows.push_back({false, k});
  for (const char* k : {"1", "1+", "2+", "3+", "4+", "5+", "6+"}) rows.push_back({true, k});
  for (const Row& r : rows) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(r.noExchange ? "two renames, kill " : "exchange, kill ") + r.kill +
                   (earlier ? ", after an earlier killed update" : ""));
      if (earlier) {
        installWith("", r.noExchange, r.kill);
        helperGone();
      }
      // The next update starts from the place unless a kill left it empty.
      if (sfs::exists(bundle())) {
        installWith("", r.noExchange, r.kill);
        helperGone();
      }
      // Killed: its stage is left, and no helper wrote its result.
      EXPECT_FALSE(stagesBeside().empty());
      for (const auto& e : sfs::directory_iterator(profile_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("helper-")) << logText();

      // The next start, which ends at once.
      writeTestFile(profile_.file("stop-request"), "");
      const std::string from = sfs::exists(bundle()) ? bundle() : copy;
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      env.push_back("MOLVEX_PELORIN_PROFILE=" + profile_.path());
      auto next = spawnProcess({from + "/Contents/MacOS/MolvexPelorin"}, {.env = env});
      ASSERT_TRUE(next) << next.error().text();
      const std::string pid = std::to_string(next->pid());
      auto status = next->wait();
      ASSERT_TRUE(status && status->exitCode == 0) << logText();
      std::string ran;
      for (const auto& v : lines())
        if (v.find("pid")->asString() == pid && v.find("event")->asString() == "start")
          ran = v.find("version")->asString();
      EXPECT_EQ(ran, "3.0.5") << logText();
      EXPECT_EQ(installedVersion(), "3.0.5");
      EXPECT_EQ(readTestFile(bundle() + "/Contents/MacOS/MolvexPelorin"), a);
      EXPECT_EQ(stagesBeside(), std::vector<std::string>{});
      for (const auto& e : sfs::directory_iterator(profile_.path())) sfs::remove_all(e.path());
    }
  }
}

// An update killed just after its exchange: the new version stands in
// place, never started, the earlier one in the stage. Two starts of the
// installed program at the same moment both end up running the earlier
// version from its place: one puts it back and starts it, the other waits
// for that to end, however long it takes (held past the five seconds an
// earlier build waited), and starts it too.
TEST_F(InstallRoadTest, TwoStartsAfterAKilledUpdateBothRunTheEarlierVersion) {
  publish(MOLVEX_UPDATE_PROBE_B);
  for (const int hold : {0, 7000}) {
    SCOPED_TRACE("settling held " + std::to_string(hold) + " ms");
    installWith("", false, "2+");
    for (int i = 0; i < 400 && !lockInstallation(home_); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(installedVersion(), "3.0.6") << logText();
    ASSERT_EQ(stagesBeside().size(), 1u);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("MOLVEX_PELORIN_PROFILE=" + profile_.path());
    env.push_back("MOLVEX_PROBE_SLOW_SETTLE=" + std::to_string(hold));
    const std::string exe = bundle() + "/Contents/MacOS/MolvexPelorin";
    std::vector<SpawnedProcess> starts;
    for (int i = 0; i < 2; ++i) {
      auto started = spawnProcess({exe}, {.env = env});
      ASSERT_TRUE(started) << started.error().text();
      starts.push_back(std::move(*started));
    }
    std::map<std::string, std::string> versions;  // pid -> the version it logged
    for (auto end = std::chrono::steady_clock::now() + 20s + std::chrono::milliseconds(hold);
         versions.size() < 2 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      for (const auto& v : lines())
        if (v.find("event")->asString() == "start" && v.find("pid")->asString() != firstA_)
          versions[v.find("pid")->asString()] = v.find("version")->asString();
    }
    struct stat place {};
    ASSERT_EQ(::lstat(exe.c_str(), &place), 0);
    for (const SpawnedProcess& p : starts) {
      const std::string pid = std::to_string(p.pid());
      SCOPED_TRACE("start " + pid);
      EXPECT_EQ(versions[pid], "3.0.5") << logText();
      // The file it runs from is the one in place, not a moved or removed one.
      std::error_code ec;
      EXPECT_EQ(sfs::read_symlink("/proc/" + pid + "/exe", ec).string(), exe);
      struct stat running {};
      ASSERT_EQ(::stat(("/proc/" + pid + "/exe").c_str(), &running), 0);
      EXPECT_EQ(running.st_ino, place.st_ino);
    }
    EXPECT_EQ(installedVersion(), "3.0.5");
    EXPECT_EQ(readTestFile(exe), readTestFile(MOLVEX_UPDATE_PROBE_A));
    EXPECT_EQ(stagesBeside(), std::vector<std::string>{});
    writeTestFile(profile_.file("stop-request"), "");
    for (SpawnedProcess& p : starts) {
      auto status = p.wait();
      EXPECT_TRUE(status && status->exitCode == 0);
    }
    for (const auto& e : sfs::directory_iterator(profile_.path())) sfs::remove_all(e.path());
  }
}

}  // namespace
}  // namespace molvex::selfupdate::test
