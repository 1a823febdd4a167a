// One suite of the job changes, run against both schedulers through their
// in-process stand-ins (tests/fakes/fake_managers.h): the same cases, each
// stating what is on disk afterwards (files, and for systemd the timer's
// enable link), what the manager has loaded, and what a new session would
// load, so that a job that was on is never dropped by a failed change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "fakes/fake_managers.h"
#include "fakes/fault_fs.h"
#include "jobs/detail/job.h"
#include "jobs/detail/units.h"
#include "jobs/jobs.h"
#include "platform/fs/layer.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBase = "org.example.storage";
constexpr const char* kReason = "Failed: scripted failure";

// The manager steps as both schedulers have them, and the first words of
// their errors (launchd's order).
enum class Step { Check, LoadFirst, LoadLast, Unload, Read, Write };
constexpr const char* kStepWords[] = {"проверка",   "включение",          "регистрация",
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
    o.userManager = [] { return true; };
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

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Launchd ? "launchd" : "systemd";
}

// One scripted failure of a step: its n-th call (0: every call).
struct Fault {
  Step step;
  int call;
  test::ManagerRule::Action action = test::ManagerRule::Exit;
  int status = 5;
};

// One part of the expected error.
struct Failure {
  enum What { Status, Signal, Gone, Timeout, Prefix, LinkRestore } what;
  Step step;
  int status = 5;
};

// Which definition a part of the state holds.
enum class Def {
  None,
  LeftOver,         // files of an earlier version, never loaded
  Earlier,          // the job's earlier definition
  EarlierCalendar,  // the same without its run at load
  Wanted,           // the definition asked for
};

enum class Op { Install, Remove, Rebind, Check };

// What is on disk and loaded, before or after a case, and what a new
// session of the manager would load.
struct State {
  Def files = Def::None;
  Def loaded = Def::None;
  bool link = false;  // systemd's enable link; launchd has none
  Def nextSession = Def::None;
};
constexpr State loaded(Def d) { return {d, d, true, d}; }
// Not loaded now, but set to load with the next session.
constexpr State forNextSession(Def d) { return {d, Def::None, true, d}; }
constexpr State filesOnly(Def d) { return {d, Def::None, false, d}; }

struct Row {
  std::string name;
  State before;
  std::string module = "archive";
  std::string earlierAt, wantedAt;
  bool earlierMoved = true;  // the earlier job starts the moved executable
  bool wantedCalendar = false;
  Op op = Op::Install;
  bool filesGone = false;  // the files of the loaded job were deleted since it loaded
  std::vector<Fault> faults;
  bool fullDisk = false;        // the last definition file's write fails with ENOSPC
  bool linkWriteFails = false;  // the enable link's first write fails with EIO
  bool killAtLoad = false, freezeAtLoad = false;
  std::chrono::milliseconds caller = 120s, recovery = 10s;
  // Afterwards.
  std::vector<Failure> error;  // empty: success
  State after;
  // A frozen manager that thaws (in the same session): what it has loaded
  // then. none: the case does not thaw it before the next session.
  std::optional<State> thawed;
  bool reboundLoaded = false;
  bool onlyCheck = false;
};

class JobContract : public ::testing::TestWithParam<Kind> {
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

  // Made, and its scheduler chosen, before the calls a case looks at: a
  // systemd scheduler asks whether a manager answers first.
  Agents agents(std::chrono::milliseconds recovery = 10s, std::chrono::milliseconds retry = 30s) const {
    Options o = h_->options();
    o.recoveryTimeout = recovery;
    o.recoveryRetry = retry;
    Agents a(o);
    (void)a.scheduler();
    h_->manager().clearCalls();
    return a;
  }
  JobSpec spec(const std::string& module, const std::string& at = "", bool calendarOnly = false) const {
    JobSpec s = jobSpec(kBase, module, profile_).value();
    s.at = at;
    s.calendarOnly = calendarOnly;
    return s;
  }
  std::string text(const Failure& f, const JobSpec& s) const {
    const std::string word = h_->word(f.step) + ": ";
    switch (f.what) {
      case Failure::LinkRestore:
        return h_->linkRestoreError(s, EIO);
      case Failure::Status:
        return word + ExitCode{static_cast<uint32_t>(f.status)}.text() + h_->reason(kReason);
      case Failure::Signal:
        return word + ExitCode{0xFFFFFFFFu}.text();
      case Failure::Gone:
        return word + h_->goneText();
      case Failure::Timeout:
        return word + "превышено время ожидания";
      case Failure::Prefix:
        return word;
    }
    return "";
  }
  std::vector<test::ManagerRule> rules(const std::vector<Fault>& faults) const {
    std::vector<test::ManagerRule> out;
    for (const Fault& f : faults)
      out.push_back({h_->verb(f.step), f.call, f.action, f.status, std::string(kReason) + "\n"});
    return out;
  }

  Context ctx_ = Context::background().withTimeout(120s);
  test::TempDir dir_;
  std::string profile_ = dir_.file("profile");
  std::string exe_ = dir_.file("app/MolvexArchive");
  std::string movedExe_ = dir_.file("app/MolvexArchive-moved");
  std::unique_ptr<Harness> h_;
};

TEST_P(JobContract, FailureTable) {
  using A = test::ManagerRule;
  const std::vector<Row> rows = {
      {.name = "new job", .after = loaded(Def::Wanted)},
      {.name = "calendar-only backup job at its time",
       .module = "backup-office",
       .wantedAt = "21:05",
       .wantedCalendar = true,
       .after = loaded(Def::Wanted)},
      {.name = "loaded job already current: only the check runs",
       .before = loaded(Def::Earlier),
       .earlierMoved = false,
       .after = loaded(Def::Earlier),
       .onlyCheck = true},
      {.name = "loaded older job replaced", .before = loaded(Def::Earlier), .after = loaded(Def::Wanted)},
      {.name = "failed load of a new job leaves nothing",
       .faults = {{Step::LoadLast, 1}},
       .error = {{Failure::Status, Step::LoadLast}}},
      {.name = "failed first enable (the load's last step) of a new job leaves nothing",
       .faults = {{Step::LoadLast, 1, A::Exit, 1}},
       .error = {{Failure::Status, Step::LoadLast, 1}}},
      {.name = "failed load puts back files that were not loaded",
       .before = filesOnly(Def::LeftOver),
       .faults = {{Step::LoadLast, 0}},
       .error = {{Failure::Status, Step::LoadLast}},
       .after = filesOnly(Def::LeftOver)},
      {.name = "failed load loads the earlier job again",
       .before = loaded(Def::Earlier),
       .module = "backup",
       .earlierAt = "03:00",
       .wantedAt = "04:30",
       .faults = {{Step::LoadLast, 1}},
       .error = {{Failure::Status, Step::LoadLast}},
       .after = loaded(Def::Earlier)},
      {.name = "failed load, and the enable link cannot be put back: the earlier job loads again all the same",
       .before = loaded(Def::Earlier),
       .faults = {{Step::LoadLast, 1}},
       .linkWriteFails = true,
       .error = {{Failure::Status, Step::LoadLast}, {Failure::LinkRestore, Step::Write}},
       .after = loaded(Def::Earlier)},
      {.name = "failed calendar-only load restores without the run at load",
       .before = loaded(Def::Earlier),
       .module = "backup",
       .earlierAt = "03:00",
       .wantedAt = "03:00",
       .wantedCalendar = true,
       .faults = {{Step::LoadLast, 1}},
       .error = {{Failure::Status, Step::LoadLast}},
       .after = loaded(Def::EarlierCalendar)},
      {.name = "failed recovery is joined; the next session loads the earlier job",
       .before = loaded(Def::Earlier),
       .faults = {{Step::LoadLast, 1}, {Step::LoadLast, 2, A::Exit, 37}},
       .error = {{Failure::Status, Step::LoadLast}, {Failure::Status, Step::LoadLast, 37}},
       .after = forNextSession(Def::Earlier)},
      {.name = "recovery has its own limit",
       .before = loaded(Def::Earlier),
       .faults = {{Step::LoadLast, 1}, {Step::LoadFirst, 2, A::Hang}},
       .recovery = 300ms,
       .error = {{Failure::Status, Step::LoadLast}, {Failure::Timeout, Step::LoadFirst}},
       .after = forNextSession(Def::Earlier)},
      {.name = "failed unload during install puts the files back",
       .before = loaded(Def::Earlier),
       .faults = {{Step::Unload, 0}},
       .error = {{Failure::Status, Step::Unload}},
       .after = loaded(Def::Earlier)},
      {.name = "manager dies between unload and load",
       .before = loaded(Def::Earlier),
       .killAtLoad = true,
       .error = {{Failure::Gone, Step::LoadFirst}, {Failure::Gone, Step::Check}},
       .after = forNextSession(Def::Earlier)},
      {.name = "manager hangs past the limit between unload and load",
       .before = loaded(Def::Earlier),
       .freezeAtLoad = true,
       .caller = 300ms,
       .recovery = 300ms,
       .error = {{Failure::Timeout, Step::LoadFirst}, {Failure::Timeout, Step::Check}},
       .after = forNextSession(Def::Earlier)},
      {.name = "manager hangs past the limit and comes back: the earlier job loads again in the same session",
       .before = loaded(Def::Earlier),
       .module = "backup",
       .earlierAt = "03:00",
       .wantedAt = "04:30",
       .wantedCalendar = true,
       .freezeAtLoad = true,
       .caller = 300ms,
       .recovery = 300ms,
       .error = {{Failure::Timeout, Step::LoadFirst}, {Failure::Timeout, Step::Check}},
       .after = forNextSession(Def::EarlierCalendar),
       .thawed = loaded(Def::EarlierCalendar)},
      {.name = "loaded job whose file is gone: a failed load leaves it off and is not tried twice",
       .before = loaded(Def::Earlier),
       .filesGone = true,
       .faults = {{Step::LoadLast, 0}},
       .error = {{Failure::Status, Step::LoadLast}},
       .after = {Def::None, Def::None, true, Def::None}},
      {.name = "full disk refuses the last definition file",
       .before = loaded(Def::Earlier),
       .fullDisk = true,
       .error = {{Failure::Prefix, Step::Write}},
       .after = loaded(Def::Earlier),
       .onlyCheck = true},
      {.name = "full disk refuses a new job",
       .fullDisk = true,
       .error = {{Failure::Prefix, Step::Write}},
       .onlyCheck = true},
      {.name = "remove a loaded job", .before = loaded(Def::Earlier), .op = Op::Remove},
      {.name = "remove: failed unload that unloaded anyway",
       .before = loaded(Def::Earlier),
       .op = Op::Remove,
       .faults = {{Step::Unload, 1, A::ExitAfter}}},
      {.name = "remove: failed unload keeps the job",
       .before = loaded(Def::Earlier),
       .op = Op::Remove,
       .faults = {{Step::Unload, 0}},
       .error = {{Failure::Status, Step::Unload}},
       .after = loaded(Def::Earlier)},
      {.name = "remove: files of a job not loaded", .before = filesOnly(Def::LeftOver), .op = Op::Remove},
      {.name = "remove: the manager's reading of the folder afterwards fails, the job is off all the same",
       .before = loaded(Def::Earlier),
       .op = Op::Remove,
       .faults = {{Step::LoadFirst, 0}}},
      {.name = "remove: nothing there", .op = Op::Remove, .onlyCheck = true},
      {.name = "check: exit 5",
       .op = Op::Check,
       .faults = {{Step::Check, 0}},
       .error = {{Failure::Status, Step::Check}}},
      {.name = "check: exit 1",
       .op = Op::Check,
       .faults = {{Step::Check, 0, A::Exit, 1}},
       .error = {{Failure::Status, Step::Check, 1}}},
      {.name = "check: killed by a signal",
       .op = Op::Check,
       .faults = {{Step::Check, 0, A::Signal}},
       .error = {{Failure::Signal, Step::Check}}},
      {.name = "check past the caller's limit",
       .op = Op::Check,
       .faults = {{Step::Check, 0, A::Hang}},
       .caller = 300ms,
       .error = {{Failure::Timeout, Step::Check}}},
      {.name = "rebind: not loaded changes nothing",
       .before = filesOnly(Def::LeftOver),
       .op = Op::Rebind,
       .after = filesOnly(Def::LeftOver),
       .onlyCheck = true},
      {.name = "rebind: current definition",
       .before = loaded(Def::Earlier),
       .module = "backup-x",
       .earlierAt = "05:00",
       .wantedAt = "05:00",
       .earlierMoved = false,
       .op = Op::Rebind,
       .after = loaded(Def::Earlier),
       .reboundLoaded = true,
       .onlyCheck = true},
      {.name = "rebind: current calendar-only definition",
       .before = loaded(Def::EarlierCalendar),
       .module = "backup-x",
       .earlierAt = "05:00",
       .wantedAt = "05:00",
       .earlierMoved = false,
       .op = Op::Rebind,
       .after = loaded(Def::EarlierCalendar),
       .reboundLoaded = true,
       .onlyCheck = true},
      {.name = "rebind: moved executable, calendar-only",
       .before = loaded(Def::Earlier),
       .module = "backup-x",
       .earlierAt = "05:00",
       .wantedAt = "05:00",
       .wantedCalendar = true,
       .op = Op::Rebind,
       .after = loaded(Def::Wanted),
       .reboundLoaded = true},
      {.name = "rebind: changed time",
       .before = loaded(Def::Earlier),
       .module = "backup-x",
       .earlierAt = "05:00",
       .wantedAt = "06:15",
       .earlierMoved = false,
       .wantedCalendar = true,
       .op = Op::Rebind,
       .after = loaded(Def::Wanted),
       .reboundLoaded = true},
      {.name = "rebind: failed install leaves the earlier job loaded without its run at load",
       .before = loaded(Def::Earlier),
       .wantedCalendar = true,
       .op = Op::Rebind,
       .faults = {{Step::LoadLast, 1}},
       .error = {{Failure::Status, Step::LoadLast}},
       .after = loaded(Def::EarlierCalendar),
       .reboundLoaded = true},
      {.name = "rebind: manager dies between unload and load",
       .before = loaded(Def::Earlier),
       .wantedCalendar = true,
       .op = Op::Rebind,
       .killAtLoad = true,
       .error = {{Failure::Gone, Step::LoadFirst}, {Failure::Gone, Step::Check}},
       .after = forNextSession(Def::EarlierCalendar),
       .reboundLoaded = true},
      {.name = "rebind: check fails",
       .before = loaded(Def::Earlier),
       .op = Op::Rebind,
       .faults = {{Step::Check, 0}},
       .error = {{Failure::Status, Step::Check}},
       .after = loaded(Def::Earlier)},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir root;
    std::unique_ptr<Harness> h;
    if (GetParam() == Kind::Launchd)
      h = std::make_unique<LaunchdHarness>(root.path());
    else
      h = std::make_unique<SystemdHarness>(root.path());
    std::swap(h, h_);

    const JobSpec earlierSpec = spec(row.module, row.earlierAt, false);
    const JobSpec wantedSpec = spec(row.module, row.wantedAt, row.wantedCalendar);
    JobSpec earlierCalendar = earlierSpec;
    earlierCalendar.calendarOnly = true;
    const std::string earlierExe = row.earlierMoved ? movedExe_ : exe_;
    auto files = [&](Def d) -> std::optional<std::vector<std::string>> {
      switch (d) {
        case Def::None:
          return std::nullopt;
        case Def::LeftOver:
          return std::vector<std::string>(h_->paths(earlierSpec).size(), "left over from an earlier version\n");
        case Def::Earlier:
          return h_->definition(earlierSpec, earlierExe);
        case Def::EarlierCalendar:
          return h_->definition(earlierCalendar, earlierExe);
        case Def::Wanted:
          return h_->definition(wantedSpec, exe_);
      }
      return std::nullopt;
    };
    if (row.before.files != Def::None)
      h_->preload(earlierSpec, *files(row.before.files), row.before.loaded != Def::None);
    if (row.filesGone)
      for (const auto& p : h_->paths(earlierSpec)) std::filesystem::remove(p);

    test::FaultFileSystem faultFs;
    std::optional<fs::ScopedFileSystem> scope;
    if (row.fullDisk) {
      faultFs.failCall(fs::Call::Write, static_cast<int>(h_->paths(wantedSpec).size()), ENOSPC);
      scope.emplace(faultFs);
    }
    if (row.linkWriteFails) {
      faultFs.failCall(fs::Call::Symlink, 1, EIO, "timers.target.wants");
      if (!scope) scope.emplace(faultFs);
    }
    std::vector<test::ManagerRule> script = rules(row.faults);
    if (row.killAtLoad) script.push_back({h_->verb(Step::LoadFirst), 1, test::ManagerRule::Die});
    if (row.freezeAtLoad) script.push_back({h_->verb(Step::LoadFirst), 1, test::ManagerRule::Freeze});
    h_->manager().script(script);
    h_->manager().clearCalls();

    Agents a = agents(row.recovery, row.thawed ? 50ms : 30s);
    Context caller = Context::background().withTimeout(row.caller);
    std::optional<Error> error;
    bool rebound = false;
    switch (row.op) {
      case Op::Install: {
        auto r = a.setEnabledAt(caller, row.module, profile_, exe_, row.wantedAt, true, row.wantedCalendar);
        if (!r) error = r.error();
        break;
      }
      case Op::Remove: {
        auto r = a.setEnabledAt(caller, row.module, profile_, "", "", false, false);
        if (!r) error = r.error();
        break;
      }
      case Op::Rebind: {
        Rebound r = row.module == "archive" ? a.rebindEnabledArchive(caller, profile_, exe_)
                                            : a.rebindEnabledBackup(caller, row.module, profile_, exe_, row.wantedAt);
        error = r.error;
        rebound = r.loaded;
        break;
      }
      case Op::Check: {
        auto r = a.enabled(caller, row.module, profile_);
        if (!r) error = r.error();
        break;
      }
    }
    scope.reset();

    if (row.error.empty()) {
      EXPECT_FALSE(error) << error->text();
    } else if (!error) {
      ADD_FAILURE() << "no error";
    } else if (row.error.size() == 1 && row.error[0].what == Failure::Prefix) {
      EXPECT_TRUE(error->text().starts_with(text(row.error[0], earlierSpec))) << error->text();
    } else {
      std::string expected;
      for (const Failure& f : row.error) {
        const std::string part = text(f, earlierSpec);
        if (!part.empty()) expected += (expected.empty() ? "" : "\n") + part;
      }
      EXPECT_EQ(error->text(), expected);
    }
    if (row.op == Op::Rebind) EXPECT_EQ(rebound, row.reboundLoaded);
    if (row.onlyCheck) EXPECT_EQ(h_->manager().verbs(), std::vector<std::string>{h_->checkOnly()});

    auto wantFiles = files(row.after.files);
    EXPECT_EQ(h_->onDisk(earlierSpec),
              wantFiles ? *wantFiles : std::vector<std::string>(h_->paths(earlierSpec).size(), "<none>"));
    EXPECT_EQ(h_->loadedFiles(earlierSpec), files(row.after.loaded));
    if (auto link = h_->link(earlierSpec)) EXPECT_EQ(*link, row.after.link);
    // No temporary file is left beside the definition.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(h_->paths(earlierSpec)[0]).parent_path(), ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".molvex-")) << e.path();

    h_->manager().thaw();
    if (row.thawed) {
      const auto want = files(row.thawed->loaded);
      for (int i = 0; i < 500 && h_->loadedFiles(earlierSpec) != want; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(h_->loadedFiles(earlierSpec), want) << "thawed";
      auto thawedFiles = files(row.thawed->files);
      EXPECT_EQ(h_->onDisk(earlierSpec), *thawedFiles) << "thawed";
      if (auto link = h_->link(earlierSpec)) EXPECT_EQ(*link, row.thawed->link) << "thawed";
    }
    h_->manager().restart();
    // launchd loads every property list of the folder at login; systemd
    // starts only a timer that is enabled.
    const Def next =
        row.after.nextSession == Def::LeftOver && h_->link(earlierSpec) ? Def::None : row.after.nextSession;
    EXPECT_EQ(h_->loadedFiles(earlierSpec), files(next)) << "next session";
    std::swap(h, h_);
  }
}

TEST_P(JobContract, NewDefinitionModes) {
  ASSERT_TRUE(agents().setEnabled(ctx_, "archive", profile_, exe_, true));
  const JobSpec s = spec("archive");
  for (const std::string& p : h_->paths(s)) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  struct stat st;
  ASSERT_EQ(::stat(std::filesystem::path(h_->paths(s)[0]).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = agents().enabled(ctx_, "archive", profile_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(*loaded);
}

// The caller gives up during the new job's load; the earlier job must
// still be loaded again.
TEST_P(JobContract, RecoveryOutlivesCallerContext) {
  const JobSpec s = spec("archive");
  const auto earlier = h_->definition(s, movedExe_);
  h_->preload(s, earlier, true);
  h_->manager().script({{h_->verb(Step::LoadLast), 1, test::ManagerRule::Hang}});
  Context caller = Context::background().withCancel();
  std::thread watcher([&] {
    for (int i = 0; i < 6000 && !caller.done(); ++i) {
      auto verbs = h_->manager().verbs();
      if (std::find(verbs.begin(), verbs.end(), h_->verb(Step::LoadLast)) != verbs.end()) {
        caller.cancel();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = agents().setEnabled(caller, "archive", profile_, exe_, true);
  caller.cancel();
  watcher.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), h_->word(Step::LoadLast) + ": операция отменена");
  EXPECT_EQ(h_->loadedFiles(s), earlier);
  EXPECT_EQ(h_->onDisk(s), earlier);
  if (auto link = h_->link(s)) EXPECT_TRUE(*link);
}

// A load cut off by the caller's limit that took effect all the same: a job
// that was not loaded is unloaded again, and nothing of it stays.
TEST_P(JobContract, LoadThatTookEffectAfterTheLimitIsUndone) {
  const JobSpec s = spec("archive");
  h_->manager().script({{h_->verb(Step::LoadLast), 1, test::ManagerRule::ExitAfter, 5, std::string(kReason) + "\n"}});
  auto r = agents().setEnabled(ctx_, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), h_->word(Step::LoadLast) + ": " + ExitCode{5}.text() + h_->reason(kReason));
  EXPECT_EQ(h_->loadedFiles(s), std::nullopt);
  EXPECT_EQ(h_->onDisk(s), std::vector<std::string>(h_->paths(s).size(), "<none>"));
  if (auto link = h_->link(s)) EXPECT_FALSE(*link);
}

TEST_P(JobContract, ArgumentErrors) {
  struct Case {
    std::string name;
    Result<void> result;
    std::string text;
  };
  Agents a = agents();
  const Case cases[] = {
      {"archive time", a.setEnabledAt(ctx_, "archive", profile_, exe_, "03:00", true, false),
       "укажите время резервного копирования в формате ЧЧ:ММ"},
      {"bad time", a.setEnabledAt(ctx_, "backup", profile_, exe_, "3:00", true, false),
       "укажите время резервного копирования в формате ЧЧ:ММ"},
      {"module", a.setEnabledAt(ctx_, "backup-default", profile_, exe_, "", true, false),
       "неизвестный модуль фонового задания"},
      {"profile", a.setEnabled(ctx_, "archive", "rel/profile", exe_, true),
       "каталог профиля: требуется абсолютный путь"},
      {"profile tab", a.setEnabled(ctx_, "archive", profile_ + "\tx", exe_, true),
       "каталог профиля: требуется абсолютный путь"},
      {"exe folder", a.setEnabled(ctx_, "archive", profile_, dir_.path(), true),
       "исполняемый файл приложения недоступен"},
      {"exe missing", a.setEnabled(ctx_, "archive", profile_, dir_.file("gone"), true),
       "исполняемый файл приложения недоступен"},
      {"exe relative", a.setEnabled(ctx_, "archive", profile_, "MolvexArchive", true),
       "путь к приложению: требуется абсолютный путь"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().text(), c.text) << c.name;
  }
  for (auto [module, time] :
       {std::pair{"archive", "03:00"}, {"backup", ""}, {"backup", "24:00"}, {"nosuch", "03:00"}}) {
    Rebound r = a.rebindEnabledBackup(ctx_, module, profile_, exe_, time);
    EXPECT_FALSE(r.loaded);
    ASSERT_TRUE(r.error) << module << " " << time;
    EXPECT_EQ(r.error->text(), "некорректное расписание резервного копирования");
  }
  auto e = a.enabled(ctx_, "backup-", profile_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "неизвестный модуль фонового задания");
  EXPECT_TRUE(h_->manager().calls().empty());
}

TEST_P(JobContract, EndedContextChangesNothing) {
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto r = agents().setEnabled(cancelled, "archive", profile_, exe_, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  Rebound b = agents().rebindEnabledArchive(cancelled, profile_, exe_);
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(b.error->is(ErrCanceled));
  EXPECT_TRUE(h_->manager().calls().empty());
  for (const std::string& p : h_->paths(spec("archive"))) EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_P(JobContract, RebindLoadedWithoutFile) {
  const JobSpec s = spec("archive");
  h_->preload(s, h_->definition(s, exe_), true);
  std::filesystem::remove(h_->paths(s)[0]);
  h_->manager().clearCalls();
  Rebound r = agents().rebindEnabledArchive(ctx_, profile_, exe_);
  EXPECT_TRUE(r.loaded);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->text().starts_with(h_->word(Step::Read) + ": ")) << r.error->text();
  EXPECT_EQ(h_->manager().verbs(), std::vector<std::string>{h_->checkOnly()});
}

// A file at the job's place too large to be a definition does not keep
// the job from being switched off.
TEST_P(JobContract, RemoveDespiteAnUnreadableFile) {
  const JobSpec s = spec("archive");
  h_->preload(s, std::vector<std::string>(h_->paths(s).size(), std::string((1 << 20) + 1, 'x')), true);
  auto r = agents().setEnabled(ctx_, "archive", profile_, "", false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(h_->onDisk(s), std::vector<std::string>(h_->paths(s).size(), "<none>"));
  EXPECT_EQ(h_->loadedFiles(s), std::nullopt);
  if (auto link = h_->link(s)) EXPECT_FALSE(*link);
}

// Changes of two jobs in one process never interleave their commands.
TEST_P(JobContract, ChangesAreSerialised) {
  h_->manager().script({{h_->verb(Step::LoadLast), 1, test::ManagerRule::Hang}});
  Agents a = agents();
  Result<void> first, second;
  Context slow = Context::background().withTimeout(500ms);
  std::thread t1([&] { first = a.setEnabled(slow, "archive", profile_, exe_, true); });
  // The second change starts while the first waits in its load.
  for (int i = 0; i < 400; ++i) {
    auto verbs = h_->manager().verbs();
    if (std::find(verbs.begin(), verbs.end(), h_->verb(Step::LoadLast)) != verbs.end()) break;
    std::this_thread::sleep_for(1ms);
  }
  std::thread t2([&] { second = a.setEnabledAt(ctx_, "backup", profile_, exe_, "02:00", true, false); });
  t1.join();
  t2.join();
  ASSERT_FALSE(first);
  ASSERT_TRUE(second) << second.error().text();
  // Every call about the archive job comes before the first about the
  // backup job.
  const std::string archive = spec("archive").name, backup = spec("backup").name;
  bool backupSeen = false;
  for (const auto& call : h_->manager().calls()) {
    bool mentionsBackup = false, mentionsArchive = false;
    for (const auto& arg : call) {
      mentionsBackup |= arg.find(backup) != std::string::npos;
      mentionsArchive |= arg.find(archive) != std::string::npos;
    }
    if (mentionsBackup) backupSeen = true;
    EXPECT_FALSE(backupSeen && mentionsArchive) << call[0];
  }
  EXPECT_TRUE(backupSeen);
}

TEST_P(JobContract, HomeFolderMissing) {
  for (auto home : {std::function<Result<std::string>()>([] { return Result<std::string>(""); }),
                    std::function<Result<std::string>()>([] { return Result<std::string>("relative"); }),
                    std::function<Result<std::string>()>([]() -> Result<std::string> { return fail("no passwd"); })}) {
    Options o = h_->options();
    o.homeDir = home;
    if (o.configHome) o.configHome = home;
    auto r = Agents(o).setEnabled(ctx_, "archive", profile_, exe_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "не удалось определить домашнюю папку пользователя");
  }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, JobContract, ::testing::Values(Kind::Launchd, Kind::Systemd), kindName);

TEST(SchedulerChoice, HomeFromEnvironment) {
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  LaunchdHarness h(dir.path());
  const Context ctx = Context::background().withTimeout(60s);
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", (dir.file("home") + "/").c_str(), 1);
  Options o = h.options();
  o.homeDir = nullptr;
  auto r = Agents(o).setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true);
  ::unsetenv("HOME");
  auto without = Agents(o).setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true);
  if (saved) ::setenv("HOME", keep.c_str(), 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(std::filesystem::exists(h.paths(jobSpec(kBase, "archive", dir.file("profile")).value())[0]));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), "не удалось определить домашнюю папку пользователя");
}

// Neither launchctl nor a systemd user manager: nothing runs and nothing is
// written.
TEST(SchedulerChoice, Unsupported) {
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  Options o;
  o.runner = launchctl::newRunner(dir.file("no-launchctl"));
  o.homeDir = [home = dir.file("home")]() -> Result<std::string> { return home; };
  Agents a(o);
  const Context ctx = Context::background().withTimeout(60s);
  EXPECT_FALSE(a.supported());
  auto on = a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().is(ErrUnsupported));
  EXPECT_EQ(on.error().text(), "фоновые задания доступны на Windows и macOS");
  auto off = a.setEnabledAt(ctx, "backup", dir.file("profile"), dir.file("exe"), "", false, false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrUnsupported));
  auto loaded = a.enabled(ctx, "archive", dir.file("profile"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  for (Rebound r : {a.rebindEnabledArchive(ctx, dir.file("profile"), dir.file("exe")),
                    a.rebindEnabledBackup(ctx, "backup", dir.file("profile"), dir.file("exe"), "03:00")}) {
    EXPECT_FALSE(r.loaded);
    EXPECT_FALSE(r.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("home")));
}

// The command lines each scheduler gets: a new job, a replacement of a
// loaded one, and its removal.
TEST(SchedulerCommands, Launchd) {
  using Calls = std::vector<std::vector<std::string>>;
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  test::writeTestFile(dir.file("moved"), "");
  LaunchdHarness h(dir.path());
  Agents a(h.options());
  const Context ctx = Context::background().withTimeout(60s);
  const JobSpec s = jobSpec(kBase, "archive", dir.file("profile")).value();
  const std::string target = "gui/501/" + s.name, plist = h.paths(s)[0];
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true));
  EXPECT_EQ(h.manager().calls(), (Calls{{"print", target}, {"enable", target}, {"bootstrap", "gui/501", plist}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("moved"), true));
  EXPECT_EQ(h.manager().calls(),
            (Calls{{"print", target}, {"bootout", target}, {"enable", target}, {"bootstrap", "gui/501", plist}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), "", false));
  EXPECT_EQ(h.manager().calls(), (Calls{{"print", target}, {"bootout", target}}));
}

TEST(SchedulerCommands, Systemd) {
  using Calls = std::vector<std::vector<std::string>>;
  test::TempDir dir;
  test::writeTestFile(dir.file("exe"), "");
  test::writeTestFile(dir.file("moved"), "");
  SystemdHarness h(dir.path());
  Agents a(h.options());
  (void)a.scheduler();  // the manager check, left out of the calls below
  h.manager().clearCalls();
  const Context ctx = Context::background().withTimeout(60s);
  const std::string timer = timerUnitName(jobSpec(kBase, "archive", dir.file("profile")).value());
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("exe"), true));
  EXPECT_EQ(h.manager().calls(), (Calls{{"is-active", timer}, {"daemon-reload"}, {"enable", "--now", timer}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), dir.file("moved"), true));
  EXPECT_EQ(h.manager().calls(), (Calls{{"is-active", timer},
                                        {"disable", "--now", "--no-reload", timer},
                                        {"daemon-reload"},
                                        {"enable", "--now", timer}}));
  h.manager().clearCalls();
  ASSERT_TRUE(a.setEnabled(ctx, "archive", dir.file("profile"), "", false));
  EXPECT_EQ(h.manager().calls(),
            (Calls{{"is-active", timer}, {"disable", "--now", "--no-reload", timer}, {"daemon-reload"}}));
}

}  // namespace
}  // namespace molvex::jobs
