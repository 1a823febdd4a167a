// The window's updater over a real Desktop and bridge, the signed feed fake
// and its package; the hand-off, the confirmation and the quit are doubles
// a test can hold. With this process posing as an installed bundle the
// confirmation is the real one and the hand-off goes on to the real helper.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/executable.h"
#include "base/process.h"
#include "base/sha256.h"
#include "desktop_test_support.h"
#include "fakes/test_peers.h"
#include "feed_fixture.h"
#include "pelorin/desktop/desktop_updates.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/jobs.h"
#include "selfupdate/installer.h"
#include "molvex_test_exes.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;
using selfupdate::test::FeedTest;
using selfupdate::test::manifestJSON;
using selfupdate::test::requiredPackagesJSON;
namespace fsys = std::filesystem;

// The name under which offer() puts the package on the feed.
const std::string kZip = "MolvexPelorin-macOS-Universal.zip";
// These texts are compared literally, so rewording them in the product means changing them here
// too.
const std::string kRefusal = "Подпись пакета приложения macOS не прошла проверку";
const std::string kReconfirm = "Проверьте доступную версию и подтвердите обновление ещё раз";
const std::string kBusyBridge = "Pelorin устанавливает обновление. Повторите после перезапуска";

// A one-shot gate a double waits at.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu and never set back to false, so a release before the wait lets the waiter
  // straight through and a second release does no harm. TearDown relies on both.
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups as well as a gate that was opened before the wait
    // began.
    cv.wait(lock, [this] { return open; });
  }
};

// The bridge as built, with its reservation recorded; onReserved runs after
// a reservation succeeded.
class WatchedBridge final : public BridgeControl {
 public:
  explicit WatchedBridge(std::unique_ptr<BridgeControl> inner) : inner_(std::move(inner)) {}
  Result<void> start() override { return inner_->start(); }
  Result<void> close() override { return inner_->close(); }
  Result<void> setProxy(const std::string& p, const std::function<Result<void>()>& persist) override {
    return inner_->setProxy(p, persist);
  }
  BridgeStatus status() const override { return inner_->status(); }
  // The flag is set just for a reservation the inner bridge granted. The hook runs on the caller's
  // thread before the result is returned, so a test can act while the updater holds the
  // reservation but has not yet gone on.
  bool reserveRestart() override {
    if (!inner_->reserveRestart()) return false;
    reserved = true;
    if (onReserved) onReserved();
    return true;
  }
  void releaseRestart() override {
    reserved = false;
    inner_->releaseRestart();
  }
  BridgeConfig httpSettings() const override { return inner_->httpSettings(); }
  void registerJob(const std::string& name, JobSpec spec) override { inner_->registerJob(name, std::move(spec)); }
  void registerJobs(JobTable table) override { inner_->registerJobs(std::move(table)); }

  // Atomic because the updater changes it while the test thread reads it.
  std::atomic<bool> reserved = false;
  // Not guarded, so set it before InstallUpdate can lead to a reservation.
  std::function<void()> onReserved;

 private:
  std::unique_ptr<BridgeControl> inner_;
};

// Fixture for one Desktop whose updater runs on the doubles from ops(). A test prepares the feed,
// calls open(), then start(), and usually needs a first updates() call to set things going. The
// hold flags must be set before the step they stop, and the matching gate lets that step continue.
class UpdatesTest : public FeedTest {
 protected:
  void SetUp() override {
    FeedTest::SetUp();
    // The install result is process-wide, so one left by another test would change how the next
    // Desktop starts.
    selfupdate::setInstallResultForTest(std::nullopt);
    // The 50 ms retry lets a waiting update try the bridge many times within a short sleep, and
    // the 24 h interval keeps the periodic check out of the tests.
    setUpdateTimesForTest({.check = 30s, .download = 60s, .reserveRetry = 50ms, .daily = 24h});
  }
  void TearDown() override {
    // A failed expectation may leave a double waiting.
    checkGate_.release();
    jobGate_.release();
    launchGate_.release();
    quitGate_.release();
    // Closing comes after the gates are open, because Close can wait for a task that stands at one
    // of them. It also comes before the overrides are cleared, so running work does not see them
    // change.
    if (desktop_) desktop_->Close();
    desktop_.reset();
    selfupdate::setInstallResultForTest(std::nullopt);
    setUpdateTimesForTest({});
    setRunningExecutableForTest({});
    ::unsetenv("MOLVEX_TEST_CODESIGN");
    ::unsetenv("MOLVEX_TEST_CODESIGN_DIR");
    FeedTest::TearDown();
  }

  // A feed offering 3.0.6 with a package that downloads and checks out.
  void offer(const std::string& version = "3.0.6", const std::string& notes = "Исправления") {
    // Hash and size are taken from package_ as it is now, so installedWithHelper(), which replaces
    // the package, has to be called before offer().
    put(kZip, package_);
    signFeed(manifestJSON(
        {.version = version,
         .notes = notes,
         .packagesJSON = requiredPackagesJSON(sha256Hex(package_), static_cast<int64_t>(package_.size()))}));
  }

  // The default argument is evaluated at each call, so a second open() gets a new secret store
  // while root_, and with it the settings file, stays the same.
  void open(ProxySecretStore store = test::memoryStore()) {
    auto d = newDesktopWithSecrets(root_.path(), std::move(store), test::desktopConfig(), [this](BridgeConfig c) {
      auto b = std::make_unique<WatchedBridge>(newBridge(std::move(c)));
      // Ownership goes to the Desktop; this pointer is for watching and is good just as long as
      // that Desktop lives.
      bridge_ = b.get();
      return b;
    });
    ASSERT_TRUE(d) << d.error().text();
    desktop_ = *d;
  }

  // This process as an installed 3.0.5 bundle whose executable is the
  // probe (the real update helper once copied into a stage); the launch
  // confirmation is the real one.
  void installed() {
    // Resolving symbolic links, which temporary folders often lie behind, lets paths built from
    // bundle_ be compared literally with those the helper passes to the signature tool.
    const std::string home = fsys::canonical(installDir_.path());
    bundle_ = home + "/Molvex Pelorin.app";
    const std::string exe = bundle_ + "/Contents/MacOS/MolvexPelorin";
    fsys::create_directories(fsys::path(exe).parent_path());
    fsys::copy_file(MOLVEX_UPDATE_PROBE_A, exe);
    fsys::permissions(exe, fsys::perms(0755));
    molvex::test::writeTestFile(bundle_ + "/Contents/Info.plist", selfupdate::test::bundlePlist("3.0.5"));
    // exe is captured by value because the callback outlives this function.
    setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });
    realConfirm_ = true;
  }
  // The same with the recording signature tool; the feed's package is a
  // real one of 3.0.6 and the hand-off goes on to the real helper.
  void installedWithHelper() {
    // The package made below replaces the filler bytes in package_, so this must run before
    // offer() signs the manifest.
    installed();
    ::setenv("MOLVEX_TEST_CODESIGN", (molvex::test::fakesDir() + "/fake_codesign.py").c_str(), 1);
    ::setenv("MOLVEX_TEST_CODESIGN_DIR", codesign_.path().c_str(), 1);

    const std::string zip = installDir_.file("package.zip");
    // The package carries a different probe from the installed bundle, and its identifier comes
    // from the updater's own code, so the two cannot drift apart.
    auto made = runProcess(
        Context::background(),
        {molvex::test::pythonPath(), molvex::test::fakesDir() + "/make_update_package.py", "--out", zip, "--executable",
         MOLVEX_UPDATE_PROBE_B, "--version", "3.0.6", "--identifier", std::string(selfupdate::bundleIdentifier())});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().text());
    package_ = molvex::test::readTestFile(zip);
    // The archive was built beside the bundle and would otherwise show up in besideBundle() as
    // something left over.
    fsys::remove(zip);
    realLaunch_ = true;
  }
  // What is beside the installed bundle but the bundle, the update lock and
  // the result file the probe may write as the helper before it is killed.
  std::vector<std::string> besideBundle() const {
    // An empty result means that the helper left neither a stage nor a candidate behind.
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(fsys::path(bundle_).parent_path())) {
      const std::string name = e.path().filename();
      if (name != "Molvex Pelorin.app" && name != ".molvex-pelorin-update.lock" && !name.starts_with("helper-"))
        out.push_back(name);
    }
    return out;
  }

  // Feed and key are also stored as plain fields so that a test can blank them before start(); the
  // check keeps its own copies.
  UpdateOperations ops() {
    UpdateOperations o;
    o.feed = feedURL();
    o.key = std::string(selfupdate::updateKey());
    o.check = [this, feed = o.feed, key = o.key](const Context& ctx, HTTPClient client, std::string_view current) {
      // Waits before the feed is asked, so a held check stays in the "checking" phase without any
      // request.
      if (holdCheck_) checkGate_.wait();
      return selfupdate::Check(ctx, std::move(client), feed, key, current);
    };
    o.download = [](const Context& ctx, const selfupdate::Release& r, HTTPClient client, const std::string& folder) {
      return r.Download(ctx, std::move(client), folder);
    };
    o.launch = [this](const std::string& package, std::string_view version, const std::array<uint8_t, 32>& digest) {
      {
        // The updater calls this off the test thread, so the record is written under mu_. The
        // file's presence is noted now because the download folder is gone once an install has
        // failed.
        std::lock_guard lock(mu_);
        launched_.push_back(std::string(version));
        launchedPackage_ = package;
        launchedAt_ = std::chrono::steady_clock::now();
        packageThere_ = fsys::exists(package);
        digestOK_ = digest == sha256(package_);
      }
      // Opened after the record is complete and the lock released, so a test woken by it finds
      // every field filled in and can take mu_ at once.
      launchCalled_.release();
      if (holdLaunch_) launchGate_.wait();
      // The real hand-off comes after the gate, which lets a test look at the "installing" phase
      // before the helper starts.
      if (realLaunch_) return selfupdate::LaunchInstaller(package, version, digest);
      return Result<void>{};
    };
    // Without the installed bundle a confirmation always succeeds.
    o.confirm = [this](std::string_view version) {
      return realConfirm_ ? selfupdate::ConfirmLaunch(version) : Result<void>{};
    };
    o.quit = [this] {
      // Counted before the wait, so a test can see that the quit was asked for while it still
      // hangs.
      quits_++;
      if (holdQuit_) quitGate_.wait();
    };
    return o;
  }

  // The running version is always 3.0.5 here, so a feed with 3.0.6 offers an update and one with
  // 3.0.5 does not.
  void start(UpdateOperations o) { startDesktopUpdates(*desktop_, "3.0.5", std::move(o)); }
  void start() { start(ops()); }

  // More than a read: the first call after start() confirms a pending launch and, with checks on,
  // begins the check. That is why some tests call it and drop the result.
  json::Object updates() { return desktop_->GetUpdates().asObject(); }
  static std::string field(const json::Object& s, const char* key) {
    const json::Value* v = s.find(key);
    if (v == nullptr) return "<none>";
    return v->isString() ? v->asString() : json::compact(*v);
  }
  // Polls GetUpdates until the phase is reached (or 60 s pass).
  json::Object awaitPhase(const std::string& phase) {
    json::Object s;
    // 6000 polls 10 ms apart make the 60 s. A phase that comes and goes between two polls is
    // missed, so wait for one that lasts or is held by a gate. A timeout records a failure but
    // returns the last state, and the test goes on.
    for (int i = 0; i < 6000; ++i) {
      s = updates();
      if (field(s, "phase") == phase) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "phase " << phase << " not reached: " << json::compact(json::Value(s));
    return s;
  }
  // Looks for the manifest's path alone, so a package download would not count as asking the feed.
  bool feedAsked() const {
    for (const auto& p : paths())
      if (p == "/distr/pelorin/desktop.json") return true;
    return false;
  }
  std::string updatesFile() const { return molvex::test::readTestFile(root_.file("updates.json")); }
  void writeUpdatesFile(const std::string& text) const {
    std::ofstream(root_.file("updates.json"), std::ios::binary | std::ios::trunc) << text;
  }
  std::vector<std::string> launched() {
    std::lock_guard lock(mu_);
    return launched_;
  }
  static std::array<uint8_t, 32> sha256(const std::string& bytes);

  molvex::test::TempDir root_;
  std::shared_ptr<Desktop> desktop_;
  WatchedBridge* bridge_ = nullptr;
  // These 200,003 bytes are no archive. That is enough while the launch is a double, which checks
  // just that the file exists and has the right digest.
  std::string package_ = std::string(200000, 'p') + "end";

  // The job a page holds open, and when it ended (members: the bridge may
  // still run a job when a test body ends).
  Gate jobGate_;
  std::promise<std::chrono::steady_clock::time_point> jobEnded;
  std::atomic<bool> ended = false;
  std::atomic<bool> holdCheck_ = false;
  Gate checkGate_;
  std::atomic<bool> holdLaunch_ = false;
  Gate launchGate_;
  Gate launchCalled_;
  std::atomic<bool> realLaunch_ = false;
  molvex::test::TempDir installDir_;
  // Working folder of the signature tool double: a test puts the exit code in "exit" and reads the
  // recorded calls from "log".
  molvex::test::TempDir codesign_;
  std::string bundle_;
  std::atomic<bool> realConfirm_ = false;
  std::atomic<bool> holdQuit_ = false;
  Gate quitGate_;
  std::atomic<int> quits_ = 0;

  // Guards the launch record below, which the launch double writes and the tests read.
  std::mutex mu_;
  std::vector<std::string> launched_;
  std::string launchedPackage_;
  std::chrono::steady_clock::time_point launchedAt_;
  bool packageThere_ = false;
  bool digestOK_ = false;
};

// Turns the 64 hex digits back into 32 bytes, two digits at a time: byte 1 comes from characters 2
// and 3, and "0a" there gives 10.
std::array<uint8_t, 32> UpdatesTest::sha256(const std::string& bytes) {
  const std::string hex = sha256Hex(bytes);
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

TEST_F(UpdatesTest, ChecksOffAtStartStillAllowAManualCheck) {
  offer();
  // The unknown key must not make the file count as unreadable.
  writeUpdatesFile(R"({"check":false,"other":1})");
  open();
  start();
  auto s = updates();
  // Comparing the whole text fixes the set and order of the keys as well as their values.
  EXPECT_EQ(json::compact(json::Value(s)),
            R"({"systemPackage":false,"check":false,"phase":"idle","message":"","version":"","notes":""})");
  // Gives a check that should not have started time to reach the feed, so that its absence means
  // something.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(feedAsked());

  // The call returns as soon as the check has begun; the outcome has to be polled for.
  auto checked = desktop_->CheckUpdates();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(field(checked->asObject(), "phase"), "checking");
  EXPECT_EQ(field(checked->asObject(), "message"), "Проверяем наличие обновлений…");
  s = awaitPhase("available");
  EXPECT_EQ(field(s, "message"), "Доступно обновление.");
  EXPECT_EQ(field(s, "version"), "3.0.6");
  EXPECT_EQ(field(s, "notes"), "Исправления");
  // A manual check leaves the stored preference alone.
  EXPECT_EQ(field(s, "check"), "false");
  EXPECT_TRUE(feedAsked());
}

TEST_F(UpdatesTest, TheFirstRequestChecksOnceWithChecksOn) {
  signFeed(manifestJSON({.version = "3.0.5"}));
  open();
  start();
  auto s = updates();
  EXPECT_EQ(field(s, "phase"), "checking");
  s = awaitPhase("current");
  EXPECT_EQ(field(s, "message"), "Установлена последняя версия.");
  EXPECT_EQ(field(s, "check"), "true");
  (void)updates();
  // One manifest request in all: neither the polling nor the extra call above began another check.
  EXPECT_EQ(paths().size(), 1u);
}

TEST_F(UpdatesTest, ThePreferenceFile) {
  // message is compared in the error rows only; the other rows leave it empty.
  struct Row {
    const char* name;
    const char* text;  // nullptr: no file
    const char* phase;
    const char* message;
    const char* check;
  };
  const char* unreadable = "Не удалось прочитать настройку проверки обновлений. Сохраните её заново.";
  const Row rows[] = {
      {"missing", nullptr, "checking", "", "true"},
      {"off", R"({"check":false})", "idle", "", "false"},
      {"on with null", R"({"check":null})", "checking", "", "true"},
      {"not JSON", "{check:", "error", unreadable, "false"},
      {"not an object", "[true]", "error", unreadable, "false"},
      {"a string", R"({"check":"yes"})", "error", unreadable, "false"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A folder for each row keeps one row's file from being read by the next.
    molvex::test::TempDir root;
    if (r.text) std::ofstream(root.file("updates.json")) << r.text;
    auto d = newDesktopWithSecrets(root.path(), test::memoryStore(), test::desktopConfig(), newBridge);
    ASSERT_TRUE(d);
    auto o = ops();
    // Ends at once without a release and without touching the feed, so the rows depend on the file
    // alone.
    o.check = [](const Context&, HTTPClient, std::string_view) -> Result<selfupdate::ReleasePtr> { return nullptr; };
    startDesktopUpdates(**d, "3.0.5", o);
    // The first request answers the check it starts, though that check
    // ends at once.
    auto s = (*d)->GetUpdates().asObject();
    EXPECT_EQ(field(s, "phase"), r.phase);
    if (std::string(r.phase) == "error") {
      EXPECT_EQ(field(s, "message"), r.message);
    }
    EXPECT_EQ(field(s, "check"), r.check);
    (*d)->Close();
  }

  // An unreadable file keeps checks off until the switch writes it again.
  signFeed(manifestJSON({.version = "3.0.5"}));
  writeUpdatesFile("{check:");
  open();
  start();
  EXPECT_EQ(field(updates(), "phase"), "error");
  auto on = desktop_->SetUpdates(true);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(updatesFile(), "{\"check\":true}\n");
  EXPECT_EQ(field(on->asObject(), "check"), "true");
  EXPECT_EQ(field(on->asObject(), "phase"), "checking");  // off to on checks at once
  // Lets the check finish before the switch goes off, so the two do not overlap.
  awaitPhase("current");
  auto off = desktop_->SetUpdates(false);
  ASSERT_TRUE(off);
  EXPECT_EQ(updatesFile(), "{\"check\":false}\n");
  struct stat st {};
  ASSERT_EQ(::stat(root_.file("updates.json").c_str(), &st), 0);
  // The mask removes the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A write that fails keeps the switch and says so.
  fsys::remove(root_.file("updates.json"));
  // A directory in the file's place makes the write fail even for a user whom permission bits
  // would not stop.
  fsys::create_directory(root_.file("updates.json"));
  auto failed = desktop_->SetUpdates(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Не удалось сохранить настройку проверки обновлений");
  // The switch still shows the last value that was saved, not the one just asked for.
  EXPECT_EQ(field(updates(), "check"), "false");
}

TEST_F(UpdatesTest, ABuildWithoutFeedOrKeyAndAServiceWithoutUpdater) {
  // Without start() there is no updater at all, and a manual check is an error. In the loop below
  // an updater exists but is disabled, and the same call succeeds and reports the "disabled"
  // phase.
  open();
  EXPECT_EQ(json::compact(desktop_->GetUpdates()),
            R"({"systemPackage":false,"check":false,"phase":"disabled","message":"Проверка обновлений недоступна.",)"
            R"("version":"","notes":""})");
  EXPECT_EQ(desktop_->CheckUpdates().error().text(), "Проверка обновлений недоступна");
  EXPECT_EQ(desktop_->SetUpdates(true).error().text(), "Проверка обновлений недоступна");
  EXPECT_EQ(desktop_->InstallUpdate("3.0.6").error().text(), "Обновление недоступно");

  // Each pass takes away one requirement: 0 the feed address, 1 the key, which is left as white
  // space, and 2 the running version.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    molvex::test::TempDir root;
    auto d = newDesktopWithSecrets(root.path(), test::memoryStore(), test::desktopConfig(), newBridge);
    ASSERT_TRUE(d);
    auto o = ops();
    if (which == 0) o.feed.clear();
    if (which == 1) o.key = " \n\t";
    startDesktopUpdates(**d, which == 2 ? "" : "3.0.5", o);
    auto s = (*d)->GetUpdates().asObject();
    EXPECT_EQ(field(s, "phase"), "disabled");
    EXPECT_EQ(field(s, "message"), "В этой сборке проверка обновлений недоступна.");
    auto c = (*d)->CheckUpdates();
    ASSERT_TRUE(c);
    EXPECT_EQ(field(c->asObject(), "phase"), "disabled");
    (*d)->Close();
  }
  EXPECT_FALSE(feedAsked());
}

TEST_F(UpdatesTest, ChecksGoThroughTheAgentsProxy) {
  offer();
  molvex::test::Proxy proxy("http", "user", "secret");
  open();
  DesktopSettings s;
  s.proxyEnabled = true;
  s.proxyAuth = true;
  s.proxyUsername = "user";
  s.proxyPassword = "secret";
  s.proxyProtocol = "http";
  s.proxyHost = "127.0.0.1";
  s.proxyPort = std::to_string(proxy.port());
  // Saved before start(), so the first check already finds the proxy in the settings.
  ASSERT_TRUE(desktop_->SaveSettings(s));
  start();
  (void)updates();
  awaitPhase("available");
  // The CONNECT line in the proxy's output shows that the request was tunnelled; an "available"
  // phase alone could also come from a direct connection.
  EXPECT_NE(proxy.output().find("CONNECT 127.0.0.1:" + std::to_string(port_)), std::string::npos) << proxy.output();
}

TEST_F(UpdatesTest, AProxySettingThatCannotBeUsedEndsTheCheck) {
  offer();
  {
    // The password goes with the first store; the next start has none.
    open();
    DesktopSettings s;
    s.proxyEnabled = true;
    s.proxyAuth = true;
    s.proxyProtocol = "http";
    s.proxyHost = "127.0.0.1";
    s.proxyPort = "3128";
    s.proxyUsername = "user";
    s.proxyPassword = "secret";
    ASSERT_TRUE(desktop_->SaveSettings(s));
    desktop_->Close();
  }
  // Reads the settings saved above from the same root_, but with an empty secret store, so the
  // proxy needs a password that cannot be found.
  open();
  ASSERT_EQ(json::compact(*desktop_->GetState().find("proxyBlocked")), "true");
  start();
  (void)updates();
  auto st = awaitPhase("error");
  EXPECT_EQ(field(st, "message"), "Для проверки обновлений восстановите доступ к прокси в настройках");
  // The check must end in an error and not fall back to a direct connection.
  EXPECT_FALSE(feedAsked());
}

TEST_F(UpdatesTest, InstallNeedsTheOfferedVersion) {
  offer();
  open();
  // Set before start() so that the first check cannot slip past the gate.
  holdCheck_ = true;
  start();
  EXPECT_EQ(field(updates(), "phase"), "checking");
  // Snapshots of the whole state: a refused install must leave each field as it was.
  const std::string checking = json::compact(desktop_->GetUpdates());
  auto r = desktop_->InstallUpdate("3.0.6");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kReconfirm);
  EXPECT_EQ(json::compact(desktop_->GetUpdates()), checking);
  checkGate_.release();
  awaitPhase("available");
  const std::string available = json::compact(desktop_->GetUpdates());
  // The version has to match the offer exactly; " 3.0.6" shows that it is not trimmed first.
  for (const char* v : {"", "3.0.7", "3.0.5", " 3.0.6"}) {
    SCOPED_TRACE(v);
    auto refused = desktop_->InstallUpdate(v);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kReconfirm);
    EXPECT_EQ(json::compact(desktop_->GetUpdates()), available);
  }
  EXPECT_TRUE(launched().empty());
}

// The whole installation but the quit: the real hand-off starts the real
// helper from a stage, whose signature tool says no.
TEST_F(UpdatesTest, InstallWaitsForTheBridgeAndTheHelpersRefusalFreesIt) {
  installedWithHelper();
  // Makes the signature tool double exit with 1, which the helper takes as a failed verification.
  molvex::test::writeTestFile(codesign_.file("exit"), "1");
  offer("3.0.6", "Что нового");
  open();
  test::registerSessionConnect(desktop_->bridge(), test::sampleSession());

  // The job reports progress and then stands at the gate, which keeps the bridge busy for as long
  // as the test needs.
  desktop_->bridge().registerJob("sendProt", test::handledBy("sendProt", [this](JobContext& job) -> Result<void> {
                                   job.emit(Message{{"cmd", "editMessage"}, {"messID", "m"}, {"mess", "Отправка"}});
                                   jobGate_.wait();
                                   // A later job runs through this handler too, and a second
                                   // set_value would throw, so just the first run sets the
                                   // promise.
                                   if (!ended.exchange(true)) jobEnded.set_value(std::chrono::steady_clock::now());
                                   return {};
                                 }));
  auto page = test::connectedPage(desktop_->bridge(), test::kOrigin);
  ASSERT_TRUE(page);
  // A second page, idle until the bridge is reserved.
  auto other = test::connectedPage(desktop_->bridge(), test::kOrigin);
  ASSERT_TRUE(other);
  ASSERT_TRUE(page->send(R"({"cmd":"sendProt","list":[11],"messID":"m"})"));
  ASSERT_TRUE(page->receive());  // the progress: the job runs

  start();
  (void)updates();
  awaitPhase("available");
  holdLaunch_ = true;
  auto accepted = desktop_->InstallUpdate("3.0.6");
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(field(accepted->asObject(), "phase"), "downloading");
  EXPECT_EQ(field(accepted->asObject(), "message"), "Скачиваем и проверяем пакет…");
  auto s = awaitPhase("waiting");
  EXPECT_EQ(field(s, "message"), "Обновление готово. Дожидаемся завершения обмена с ФГИС.");
  EXPECT_EQ(field(s, "version"), "3.0.6");
  // CheckUpdates while busy changes nothing and is no error.
  auto busy = desktop_->CheckUpdates();
  ASSERT_TRUE(busy);
  EXPECT_EQ(field(busy->asObject(), "phase"), "waiting");
  // At one try each 50 ms this leaves room for about 12 attempts to reserve the bridge, and each
  // must be refused while the job runs.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(field(updates(), "phase"), "waiting");
  EXPECT_FALSE(bridge_->reserved);

  jobGate_.release();
  // Blocks until the job has noted its end; the time is compared with the launch below.
  const auto jobEnd = jobEnded.get_future().get();
  launchCalled_.wait();
  s = updates();
  EXPECT_EQ(field(s, "phase"), "installing");
  EXPECT_EQ(field(s, "message"), "Подготавливаем установку обновления.");
  EXPECT_TRUE(bridge_->reserved);
  {
    std::lock_guard lock(mu_);
    // The launch must come at least 2 s after the job ended, so a free bridge is not enough by
    // itself. Both times are from the steady clock, which a change of system time does not affect.
    EXPECT_GE(launchedAt_ - jobEnd, 2s);
    EXPECT_TRUE(packageThere_);
    EXPECT_TRUE(digestOK_);
    EXPECT_TRUE(fsys::path(launchedPackage_)
                    .parent_path()
                    .parent_path()
                    .filename()
                    .string()
                    .starts_with("molvex-sync-update-"));
  }
  // A job sent now is refused.
  ASSERT_TRUE(other->send(R"({"cmd":"sendProt","list":[12],"messID":"n"})"));
  auto refused = other->receive();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(kBusyBridge), std::string::npos) << *refused;

  // From here the real hand-off runs, and the helper's refusal comes back as the launch error.
  launchGate_.release();
  s = awaitPhase("failed");
  EXPECT_EQ(field(s, "message"), kRefusal);
  EXPECT_EQ(field(s, "version"), "");
  EXPECT_EQ(field(s, "notes"), "");
  EXPECT_FALSE(bridge_->reserved);
  EXPECT_FALSE(desktop_->InstallUpdate("3.0.6"));  // the offer is gone
  EXPECT_EQ(quits_, 0);
  std::string folder;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock: two levels above the package is the temporary folder, which must be
    // gone after the failure.
    folder = fsys::path(launchedPackage_).parent_path().parent_path();
  }
  EXPECT_FALSE(fsys::exists(folder));
  // The helper ran the tool on the unpacked candidate in its stage, which
  // is gone with everything in it; the installed bundle is as it was.
  const std::string tool = molvex::test::readTestFile(codesign_.file("log"));
  // The expected text stops at the stage prefix because the rest of the folder's name is not known
  // here; the candidate's name is checked separately below.
  EXPECT_NE(tool.find(R"(["--verify", "--deep", "--strict", ")" + fsys::path(bundle_).parent_path().string() + "/" +
                      std::string(selfupdate::installerStagePrefix)),
            std::string::npos)
      << tool;
  EXPECT_NE(tool.find("/candidate.app\"]"), std::string::npos) << tool;
  EXPECT_EQ(besideBundle(), std::vector<std::string>{});
  EXPECT_EQ(molvex::test::readTestFile(bundle_ + "/Contents/Info.plist"), selfupdate::test::bundlePlist("3.0.5"));

  // The bridge takes jobs again.
  ASSERT_TRUE(other->send(R"({"cmd":"sendProt","list":[13],"messID":"o"})"));
  auto again = other->receive();
  ASSERT_TRUE(again);
  // jobGate_ is already open, so the handler runs straight through this time.
  EXPECT_EQ(again->find(kBusyBridge), std::string::npos) << *again;
}

TEST_F(UpdatesTest, ALaunchedHelperQuitsAndCloseReturnsWhileTheQuitHangs) {
  offer();
  open();
  start();
  (void)updates();
  awaitPhase("available");
  // Set before the install, so the quit that follows the launch is certain to hang.
  holdQuit_ = true;
  ASSERT_TRUE(desktop_->InstallUpdate("3.0.6"));
  auto s = awaitPhase("restarting");
  EXPECT_EQ(field(s, "message"), "Перезапускаем Pelorin.");
  EXPECT_EQ(launched(), std::vector<std::string>{"3.0.6"});
  // The "restarting" phase can show before the quit is called, so this waits up to 5 s (500 times
  // 10 ms) for the count.
  for (int i = 0; i < 500 && quits_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(bridge_->reserved);  // it stays reserved after a launch

  // Runs on another thread so that a Close that waits for the quit shows as a timeout and does not
  // block the test here.
  auto closed = std::async(std::launch::async, [this] { desktop_->Close(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
  // The future from std::async waits in its destructor, so the gate has to open before the test
  // body ends.
  quitGate_.release();
}

TEST_F(UpdatesTest, AStopAfterTheReservationGivesTheBridgeBack) {
  offer();
  open();
  start();
  (void)updates();
  awaitPhase("available");
  // Declared outside the hook, which captures it by reference, so the future outlives the call
  // that starts Close.
  std::future<void> closing;
  bridge_->onReserved = [&] {
    // The hook runs inside the updater's own task, which Close waits for; calling Close directly
    // here would wait for itself.
    closing = std::async(std::launch::async, [this] { desktop_->Close(); });
    // Close cancels the updater before it waits for this task.
    std::this_thread::sleep_for(300ms);
  };
  ASSERT_TRUE(desktop_->InstallUpdate("3.0.6"));
  // The hook fills the future from the updater's side; up to 20 s (2000 times 10 ms) are allowed
  // for the download and the reservation.
  for (int i = 0; i < 2000 && !closing.valid(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(closing.valid());
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(bridge_->reserved);
  EXPECT_TRUE(launched().empty());
}

TEST_F(UpdatesTest, ARollbackStartShowsItsFailureAndDoesNotCheck) {
  offer();
  installed();
  // Has to be set before open(), which already decides from the result whether the bridge may
  // start.
  selfupdate::setInstallResultForTest("rollback:ABCDEFGHIJKLMNOPQRSTUVWXYZ:3.0.6:4242");
  open();
  // After a rollback there is nothing to confirm, so the bridge runs straight away.
  EXPECT_EQ(json::compact(*desktop_->GetState().find("bridge")->find("running")), "true");
  start();
  auto s = updates();
  EXPECT_EQ(field(s, "phase"), "failed");
  EXPECT_EQ(field(s, "message"), "Новая версия не запустилась. Предыдущая версия восстановлена");
  // Time for a wrongly started check to replace the failure or reach the feed.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(field(updates(), "phase"), "failed");
  EXPECT_FALSE(feedAsked());
}

TEST_F(UpdatesTest, AConfirmStartThatFailsKeepsTheBridgeClosed) {
  offer();
  installed();
  // A helper id that is not this process's parent.
  selfupdate::setInstallResultForTest("confirm:ABCDEFGHIJKLMNOPQRSTUVWXYZ:3.0.5:4242");
  open();
  // With a confirmation pending, open() leaves the bridge closed until the first request has
  // settled it.
  EXPECT_EQ(json::compact(*desktop_->GetState().find("bridge")->find("running")), "false");
  start();
  auto s = updates();
  EXPECT_EQ(field(s, "phase"), "failed");
  EXPECT_EQ(field(s, "message"), "Запуск обновления не соответствует версии или задаче установки");
  EXPECT_EQ(json::compact(*desktop_->GetState().find("bridge")->find("running")), "false");
  // The call itself succeeds; its refusal arrives as the "error" phase, without a request to the
  // feed.
  ASSERT_TRUE(desktop_->CheckUpdates());
  s = awaitPhase("error");
  EXPECT_EQ(field(s, "message"), "Дождитесь завершения обновления");
  EXPECT_FALSE(feedAsked());
  // Retrying the listener must not open the bridge around the failed confirmation.
  EXPECT_EQ(desktop_->RetryListener().error().text(), "Дождитесь завершения обновления");
}

TEST_F(UpdatesTest, AConfirmedStartOpensTheBridgeAtTheFirstRequest) {
  signFeed(manifestJSON({.version = "3.0.5"}));
  // Only a helper that started this process confirms for real (the window
  // test's road); here the confirmation double succeeds.
  selfupdate::setInstallResultForTest("confirm:ABCDEFGHIJKLMNOPQRSTUVWXYZ:3.0.5:4242");
  open();
  EXPECT_EQ(json::compact(*desktop_->GetState().find("bridge")->find("running")), "false");
  start();
  // Concurrent first requests wait for the one confirmation.
  std::vector<std::future<json::Value>> firsts;
  for (int i = 0; i < 4; ++i)
    firsts.push_back(std::async(std::launch::async, [this] { return desktop_->GetUpdates(); }));
  // An "idle" answer would mean that a request got past the confirmation and the check that
  // follows it.
  for (auto& f : firsts) EXPECT_NE(field(f.get().asObject(), "phase"), "idle");
  EXPECT_EQ(json::compact(*desktop_->GetState().find("bridge")->find("running")), "true");
  awaitPhase("current");
  // Four first requests together must start one check, not four.
  EXPECT_EQ(paths().size(), 1u);
}

}  // namespace
}  // namespace molvex::pelorin
