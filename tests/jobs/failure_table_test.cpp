// The failure table of the job changes, run against both schedulers: each
// case states what is on disk afterwards (files, and for systemd the
// timer's enable link), what the manager has loaded, and what a new session
// would load, so that a job that was on is never dropped by a failed
// change, and a manager that answers late fails only the call it did not
// answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "contract_fixture.h"
#include "fakes/fake_managers.h"
#include "fakes/fault_fs.h"
#include "platform/fs/layer.h"

namespace molvex::jobs::contract {
namespace {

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
  EarlierHere,      // the earlier job's calendar-only form for the program as it is now
};

enum class Op { Install, Remove, Rebind, Check };

// What follows the change, once the manager answers again.
enum class Then {
  Nothing,
  Again,             // the same change once more on the same Agents: it asks again
  Reopen,            // the Agents end before the manager answers (the window closes);
                     // then new Agents make the start-up pass (a rebind for the
                     // earlier time and the program as it is now)
  Check,             // the caller's context still has its time for the answer: a check
                     // on it finds the job not loaded
  CloseAfterReturn,  // the Agents end right after the manager answers again,
                     // long before their next try
};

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
  bool silentAtStart = false;  // the manager hangs from before the Agents are made
  std::chrono::milliseconds caller = 120s, recovery = 10s;
  Then then = Then::Nothing;
  // Afterwards.
  std::vector<Failure> error;  // empty: success
  State after;
  // A frozen manager that thaws (in the same session), after what the case
  // does then: what it has loaded. none: the case does not thaw it before
  // the next session. After Then::Reopen launchd, which keeps no switch
  // apart from its file, is left as it was until the next login.
  std::optional<State> thawed;
  bool reboundLoaded = false;
  bool onlyCheck = false;
};

class JobFailures : public ContractFixture {
 protected:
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
};

TEST_P(JobFailures, FailureTable) {
  using A = test::ManagerRule;
  // A backup job moved while the manager hangs past the limit between
  // unload and load, and past the recovery's bound: the earlier job's files
  // are back and its load is owed; then what the row says, and what the
  // manager has loaded once it answers.
  auto owed = [](std::string name, Then then, State thawed) {
    return Row{.name = std::move(name),
               .before = loaded(Def::Earlier),
               .module = "backup",
               .earlierAt = "03:00",
               .wantedAt = "04:30",
               .wantedCalendar = true,
               .freezeAtLoad = true,
               .caller = 300ms,
               .recovery = 300ms,
               .then = then,
               .error = {{Failure::Timeout, Step::LoadFirst}, {Failure::Timeout, Step::Check}},
               .after = forNextSession(Def::EarlierCalendar),
               .thawed = thawed};
  };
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
      owed("manager hangs past the limit and comes back: the earlier job loads again in the same session",
           Then::Nothing, loaded(Def::EarlierCalendar)),
      owed("the process that owed the earlier job's load ends while the manager hangs: the next one's start-up pass "
           "loads it once the manager answers",
           Then::Reopen, loaded(Def::EarlierHere)),
      owed("the process that owed the earlier job's load ends right after the manager answers again: the load is made "
           "before it ends",
           Then::CloseAfterReturn, loaded(Def::EarlierCalendar)),
      {.name = "a manager silent when the process starts fails its first change only; the next one asks again",
       .before = loaded(Def::Earlier),
       .module = "backup-office",
       .earlierAt = "04:15",
       .wantedAt = "05:45",
       .wantedCalendar = true,
       .silentAtStart = true,
       .caller = 300ms,
       .then = Then::Again,
       .error = {{Failure::Timeout, Step::Check}},
       .after = loaded(Def::Earlier),
       .thawed = loaded(Def::Wanted)},
      {.name = "remove while the manager is silent since the process started says why and keeps the job; the next "
               "one removes it",
       .before = loaded(Def::Earlier),
       .module = "backup-office",
       .earlierAt = "04:15",
       .op = Op::Remove,
       .silentAtStart = true,
       .caller = 300ms,
       .then = Then::Again,
       .error = {{Failure::Timeout, Step::Check}},
       .after = loaded(Def::Earlier),
       .thawed = State{}},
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
      {.name = "remove: the manager's last reading of the folder hangs: the job is off, and the caller keeps its "
               "time for the answer",
       .before = loaded(Def::Earlier),
       .op = Op::Remove,
       .faults = {{Step::LoadFirst, 1, A::Hang}},
       .then = Then::Check},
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
        case Def::EarlierHere:
          return h_->definition(earlierCalendar, exe_);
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
    if (row.silentAtStart) h_->manager().freeze();

    std::optional<Agents> a = agents(row.recovery, row.thawed && row.then != Then::CloseAfterReturn ? 50ms : 30s);
    Context caller = Context::background().withTimeout(row.caller);
    // The row's change: its error, and for a rebind whether it is loaded.
    auto change = [&](const Context& ctx) -> std::pair<std::optional<Error>, bool> {
      switch (row.op) {
        case Op::Install: {
          auto r = a->setEnabledAt(ctx, row.module, profile_, exe_, row.wantedAt, true, row.wantedCalendar);
          return {r ? std::nullopt : std::optional(r.error()), false};
        }
        case Op::Remove: {
          auto r = a->setEnabledAt(ctx, row.module, profile_, "", "", false, false);
          return {r ? std::nullopt : std::optional(r.error()), false};
        }
        case Op::Rebind: {
          Rebound r = row.module == "archive" ? a->rebindEnabledArchive(ctx, profile_, exe_)
                                              : a->rebindEnabledBackup(ctx, row.module, profile_, exe_, row.wantedAt);
          return {r.error, r.loaded};
        }
        case Op::Check: {
          auto r = a->enabled(ctx, row.module, profile_);
          return {r ? std::nullopt : std::optional(r.error()), false};
        }
      }
      return {};
    };
    auto [error, rebound] = change(caller);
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
    if (row.op == Op::Rebind) {
      EXPECT_EQ(rebound, row.reboundLoaded);
    }
    if (row.onlyCheck) {
      EXPECT_EQ(h_->manager().verbs(), std::vector<std::string>{h_->checkOnly()});
    }

    auto wantFiles = files(row.after.files);
    EXPECT_EQ(h_->onDisk(earlierSpec),
              wantFiles ? *wantFiles : std::vector<std::string>(h_->paths(earlierSpec).size(), "<none>"));
    EXPECT_EQ(h_->loadedFiles(earlierSpec), files(row.after.loaded));
    if (auto link = h_->link(earlierSpec)) {
      EXPECT_EQ(*link, row.after.link);
    }
    // No temporary file is left beside the definition.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(h_->paths(earlierSpec)[0]).parent_path(), ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".molvex-")) << e.path();

    if (row.then == Then::Check) {
      auto off = a->enabled(caller, row.module, profile_);
      ASSERT_TRUE(off) << off.error().text();
      EXPECT_FALSE(*off);
    }
    // The window closes while its load is owed: the Agents' end cancels and
    // joins it, whatever the manager does.
    if (row.then == Then::Reopen) a.reset();
    h_->manager().thaw();
    if (row.then == Then::CloseAfterReturn) {
      a.reset();
      EXPECT_EQ(h_->loadedFiles(earlierSpec), files(row.thawed->loaded)) << "closed";
    }
    if (row.then == Then::Again) {
      auto [again, loaded] = change(ctx_);
      EXPECT_FALSE(again) << again->text();
    }
    if (row.then == Then::Reopen) {
      a.emplace(agents());
      Rebound r = row.module == "archive" ? a->rebindEnabledArchive(ctx_, profile_, exe_)
                                          : a->rebindEnabledBackup(ctx_, row.module, profile_, exe_, row.earlierAt);
      EXPECT_FALSE(r.error) << r.error->text();
    }
    State last = row.after;
    if (row.thawed) {
      const State& thawed = row.then == Then::Reopen && !h_->link(earlierSpec) ? row.after : *row.thawed;
      last = thawed;
      const auto want = files(thawed.loaded);
      for (int i = 0; i < 500 && h_->loadedFiles(earlierSpec) != want; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(h_->loadedFiles(earlierSpec), want) << "thawed";
      auto thawedFiles = files(thawed.files);
      EXPECT_EQ(h_->onDisk(earlierSpec),
                thawedFiles ? *thawedFiles : std::vector<std::string>(h_->paths(earlierSpec).size(), "<none>"))
          << "thawed";
      if (auto link = h_->link(earlierSpec)) {
        EXPECT_EQ(*link, thawed.link) << "thawed";
      }
    }
    h_->manager().restart();
    // launchd loads every property list of the folder at login; systemd
    // starts only a timer that is enabled.
    const Def next = last.nextSession == Def::LeftOver && h_->link(earlierSpec) ? Def::None : last.nextSession;
    EXPECT_EQ(h_->loadedFiles(earlierSpec), files(next)) << "next session";
    std::swap(h, h_);
  }
}

INSTANTIATE_TEST_SUITE_P(Schedulers, JobFailures, ::testing::Values(Kind::Launchd, Kind::Systemd), kindName);

}  // namespace
}  // namespace molvex::jobs::contract
