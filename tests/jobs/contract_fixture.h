// The two schedulers behind their in-process stand-ins
// (tests/fakes/fake_managers.h) for the contract suites of the job changes
// (contract_test.cpp, failure_table_test.cpp): each harness puts a job on
// disk as an earlier install would, and tells what is on disk, what the
// manager has loaded and what a new session would load.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_managers.h"
#include "jobs/detail/job.h"
#include "jobs/detail/units.h"
#include "jobs/jobs.h"
#include "support/tempdir.h"

namespace molvex::jobs::contract {

using namespace std::chrono_literals;

inline constexpr const char* kBase = "org.example.storage";
inline constexpr const char* kReason = "Failed: scripted failure";

// The manager steps as both schedulers have them, and the first words of
// their errors (launchd's order).
enum class Step { Check, LoadFirst, LoadLast, Unload, Read, Write };
inline constexpr const char* kStepWords[] = {"проверка",   "включение",          "регистрация",
                                             "отключение", "чтение определения", "запись определения"};

// One scheduler behind its stand-in, in a test's folder.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual test::ScriptedManager& manager() = 0;
  virtual Options options() const = 0;
  virtual std::vector<std::string> paths(const JobSpec& s) const = 0;
  virtual std::vector<std::string> definition(const JobSpec& s, const std::string& exe) const = 0;
  // As an earlier install would leave the job: files, and loaded (with
  // the link) or not.
  virtual void preload(const JobSpec& s, const std::vector<std::string>& files, bool loaded) = 0;
  // What the manager runs the job from; none when not loaded.
  virtual std::optional<std::vector<std::string>> loadedFiles(const JobSpec& s) const = 0;
  // Whether the enable link is there; none for a scheduler without one.
  virtual std::optional<bool> link(const JobSpec& s) const = 0;
  // The error of a restore whose link write failed with err; empty for a
  // scheduler without a link.
  virtual std::string linkRestoreError(const JobSpec& s, int err) const = 0;
  // The command verb of a manager step, and the words of each step's
  // errors (Check, LoadFirst, LoadLast, Unload, Read, Write).
  std::string verb(Step step) const { return verbs_[static_cast<size_t>(step)]; }
  std::string word(Step step) const { return words_[static_cast<size_t>(step)]; }
  // What the error text adds of the command's own error output.
  virtual std::string reason(const std::string& line) const = 0;
  virtual std::string goneText() const = 0;
  virtual std::string checkOnly() const = 0;

  std::vector<std::string> onDisk(const JobSpec& s) const {
    std::vector<std::string> out;
    for (const auto& p : paths(s)) out.push_back(std::filesystem::exists(p) ? test::readTestFile(p) : "<none>");
    return out;
  }

 protected:
  std::array<std::string, 4> verbs_;
  std::array<std::string, 6> words_;
};

class LaunchdHarness final : public Harness {
 public:
  explicit LaunchdHarness(std::string root)
      : home_(root + "/home"), fake_(std::make_shared<test::FakeLaunchd>(home_, 501)) {
    verbs_ = {"print", "enable", "bootstrap", "bootout"};
    for (size_t i = 0; i < words_.size(); ++i) words_[i] = std::string(kStepWords[i]) + " задания launchd";
  }
  test::ScriptedManager& manager() override { return *fake_; }
  Options options() const override {
    Options o;
    o.runner = fake_;
    o.homeDir = [home = home_]() -> Result<std::string> { return home; };
    o.uid = 501;
    o.baseIdentifier = kBase;
    return o;
  }
  std::vector<std::string> paths(const JobSpec& s) const override {
    return {home_ + "/Library/LaunchAgents/" + s.name + ".plist"};
  }
  std::vector<std::string> definition(const JobSpec& s, const std::string& exe) const override {
    return {launchDefinition(s, exe, kBase)};
  }
  void preload(const JobSpec& s, const std::vector<std::string>& files, bool loaded) override {
    std::filesystem::create_directories(home_ + "/Library/LaunchAgents");
    test::writeTestFile(paths(s)[0], files[0]);
    if (loaded) fake_->setLoaded(s.name, files[0]);
  }
  std::optional<std::vector<std::string>> loadedFiles(const JobSpec& s) const override {
    if (!fake_->loaded(s.name)) return std::nullopt;
    return std::vector<std::string>{fake_->loadedDefinition(s.name)};
  }
  std::optional<bool> link(const JobSpec&) const override { return std::nullopt; }
  std::string linkRestoreError(const JobSpec&, int) const override { return ""; }
  std::string reason(const std::string&) const override { return ""; }
  std::string goneText() const override { return "код завершения 0x00000005"; }
  std::string checkOnly() const override { return "print"; }

 private:
  std::string home_;
  std::shared_ptr<test::FakeLaunchd> fake_;
};

class SystemdHarness final : public Harness {
 public:
  explicit SystemdHarness(std::string root)
      : root_(root), folder_(root + "/config/systemd/user"), fake_(std::make_shared<test::FakeSystemd>(folder_)) {
    verbs_ = {"is-active", "daemon-reload", "enable", "disable"};
    // The load's first step registers the files with the manager, its last
    // one enables the timer: the other way round from launchd.
    for (size_t i = 0; i < words_.size(); ++i) words_[i] = std::string(kStepWords[i]) + " задания systemd";
    std::swap(words_[1], words_[2]);
  }
  test::ScriptedManager& manager() override { return *fake_; }
  Options options() const override {
    Options o;
    o.runner = launchctl::newRunner(root_ + "/no-launchctl");
    o.systemctl = fake_;
    o.userManager = [](const Context&) -> Result<bool> { return true; };
    o.configHome = [config = root_ + "/config"]() -> Result<std::string> { return config; };
    o.baseIdentifier = kBase;
    return o;
  }
  std::vector<std::string> paths(const JobSpec& s) const override {
    return {folder_ + "/" + serviceUnitName(s), folder_ + "/" + timerUnitName(s)};
  }
  std::vector<std::string> definition(const JobSpec& s, const std::string& exe) const override {
    return {serviceUnit(s, exe), timerUnit(s)};
  }
  void preload(const JobSpec& s, const std::vector<std::string>& files, bool loaded) override {
    std::filesystem::create_directories(folder_);
    for (size_t i = 0; i < files.size(); ++i) test::writeTestFile(paths(s)[i], files[i]);
    if (!loaded) return;
    std::filesystem::create_directories(folder_ + "/timers.target.wants");
    std::filesystem::create_symlink(paths(s)[1], linkPath(s));
    fake_->setActive(timerUnitName(s));
  }
  std::optional<std::vector<std::string>> loadedFiles(const JobSpec& s) const override {
    if (!fake_->active(timerUnitName(s))) return std::nullopt;
    return std::vector<std::string>{fake_->knownUnit(serviceUnitName(s)).value_or("<unknown>"),
                                    fake_->activeDefinition(timerUnitName(s))};
  }
  std::optional<bool> link(const JobSpec& s) const override {
    std::error_code ec;
    return std::filesystem::is_symlink(linkPath(s), ec) &&
           std::filesystem::read_symlink(linkPath(s), ec) == std::filesystem::path(paths(s)[1]);
  }
  std::string linkRestoreError(const JobSpec& s, int err) const override {
    return "восстановление определения задания systemd: " +
           Error::fromErrno("запись ссылки включения " + linkPath(s), err).text();
  }
  std::string reason(const std::string& line) const override { return ": " + line; }
  std::string goneText() const override {
    return "код завершения 0x00000001: Failed to connect to bus: No such file or directory";
  }
  std::string checkOnly() const override { return "is-active"; }

 private:
  std::string linkPath(const JobSpec& s) const { return folder_ + "/timers.target.wants/" + timerUnitName(s); }
  std::string root_, folder_;
  std::shared_ptr<test::FakeSystemd> fake_;
};

enum class Kind { Launchd, Systemd };

inline std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Launchd ? "launchd" : "systemd";
}

// A test's folder with a profile, the program and a moved copy of it, and
// one scheduler's harness.
class ContractFixture : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("app"));
    std::filesystem::create_directories(profile_);
    test::writeTestFile(exe_, "#!/bin/sh\n");
    test::writeTestFile(movedExe_, "#!/bin/sh\n");
    if (GetParam() == Kind::Launchd)
      h_ = std::make_unique<LaunchdHarness>(dir_.path());
    else
      h_ = std::make_unique<SystemdHarness>(dir_.path());
  }

  // Made before the calls a case looks at; choosing the scheduler asks no
  // manager anything.
  Agents agents(std::chrono::milliseconds recovery = 10s, std::chrono::milliseconds retry = 30s) const {
    Options o = h_->options();
    o.recoveryTimeout = recovery;
    o.recoveryRetry = retry;
    Agents a(o);
    EXPECT_EQ(a.supported(Context::background()).value_or(false), true);
    return a;
  }
  JobSpec spec(const std::string& module, const std::string& at = "", bool calendarOnly = false) const {
    JobSpec s = jobSpec(kBase, module, profile_).value();
    s.at = at;
    s.calendarOnly = calendarOnly;
    return s;
  }
  Context ctx_ = Context::background().withTimeout(120s);
  test::TempDir dir_;
  std::string profile_ = dir_.file("profile");
  std::string exe_ = dir_.file("app/MolvexArchive");
  std::string movedExe_ = dir_.file("app/MolvexArchive-moved");
  std::unique_ptr<Harness> h_;
};

}  // namespace molvex::jobs::contract
