/*
 * Checks, switches and rebinds background jobs on whichever scheduler the system offers at the
 * moment of the call. A call first asks scheduler(), then builds a JobSpec and runs its step on a
 * backend created just for that step by withJob. Changes validate their arguments first and then
 * take the process-wide change mutex, while checks run without it. Loads that the manager leaves
 * unanswered during recovery are handed to the shared LateLoads, which outlives the single call.
 */
#include "jobs/jobs.h"

#include <algorithm>
#include <mutex>

#include "jobs/detail/agent.h"
#include "jobs/detail/late_load.h"
#include "jobs/detail/machine.h"
#include "jobs/detail/unit_job.h"
#include "jobs/messages.h"

namespace molvex::jobs {

const Error ErrUnsupported(msg::kUnsupported, ErrorKind::Unsupported);

namespace {

Result<void> checkTime(const JobSpec& spec, std::string_view time) {
  // An empty time is accepted for every module, the archive included; a given one needs a backup
  // module and a valid form.
  if (time.empty()) return {};
  if (!backupProfileID(spec.module) || !validBackupTime(time)) return fail(msg::kBadBackupTime, ErrorKind::Invalid);
  return {};
}

Result<std::unique_ptr<JobBackend>> newBackend(Scheduler scheduler, const JobSpec& spec, const Options& options) {
  // Every value but Launchd selects the systemd units, so callers must have ruled out
  // Scheduler::None before coming here.
  return scheduler == Scheduler::Launchd ? newLaunchAgent(spec, options) : newUnitJob(spec, options);
}

// Runs f on the job's backend for the chosen scheduler (launchd agent or
// systemd units); the steps over it are the same.
template <class F>
auto withJob(Scheduler scheduler, const JobSpec& spec, const Options& options, F&& f)
    -> decltype(f(std::declval<const JobBackend&>())) {
  // The backend is destroyed on return, so f must not keep the reference. A failed creation is
  // returned through f's own result type, which therefore has to be a Result.
  auto job = newBackend(scheduler, spec, options);
  if (!job) return fail(job.error());
  return f(**job);
}

// A job whose manager did not answer in time to load it again is loaded
// later, once it answers.
Recovery recovery(LateLoads& late, Scheduler scheduler, const JobSpec& spec, const Options& options,
                  const JobBackend& job) {
  Recovery r;
  r.timeout = options.recoveryTimeout;
  // spec and options are captured by value because the retry may run long after this call has
  // returned. LateLoads is captured by reference, so the callback must not outlive it. The path of
  // the job's first file serves as the key, which requires files() not to be empty.
  r.unanswered = [&late, scheduler, spec, options, key = job.files().front()](const Snapshot& restored) {
    // The timeout is the larger of the two bounds: with a kCheckTimeout of 10 seconds, a
    // recoveryTimeout of 3 seconds becomes 10, and one of 15 stays 15.
    late.owe(LateLoad{
        .key = key,
        .backend = [scheduler, spec, options] { return newBackend(scheduler, spec, options); },
        .restored = restored,
        .retry = options.recoveryRetry,
        // A manager that has just come back may be slow to read the folder.
        .timeout = std::max<std::chrono::milliseconds>(options.recoveryTimeout, kCheckTimeout),
    });
  };
  return r;
}

}  // namespace

Agents::Agents(Options options) : options_(std::move(options)), late_(std::make_shared<LateLoads>()) {
  // scheduler() uses the runner and userManager without a null check, so both are filled in here.
  // A null systemctl is kept, as it means that systemd is not to be used.
  if (!options_.runner) options_.runner = launchctl::newRunner(launchctl::kDefaultPath);
  if (!options_.userManager)
    options_.userManager = [](const Context& ctx) { return systemd::userManagerReachable(ctx); };
}

Result<Scheduler> Agents::scheduler(const Context& ctx) const {
  // launchctl wins when both commands exist, and the user manager is asked only once systemctl is
  // known to be available. A failed question is an error, not a "no": it must not pass for
  // SystemdFiles.
  if (options_.runner->available()) return Scheduler::Launchd;
  if (!options_.systemctl || !options_.systemctl->available()) return Scheduler::None;
  auto reached = options_.userManager(ctx);
  if (!reached) return fail(reached.error().wrap(msg::kUnitCheck));
  return *reached ? Scheduler::Systemd : Scheduler::SystemdFiles;
}

Result<bool> Agents::supported(const Context& ctx) const {
  const Scheduler scheduler = MX_TRY(this->scheduler(ctx));
  return scheduler == Scheduler::Launchd || scheduler == Scheduler::Systemd;
}

Error Agents::unsupportedError() const {
  // Depends on whether a systemctl runner was configured, not on whether it is available.
  if (options_.systemctl) return ErrUnsupported.withText(msg::kNoUserManager);
  return ErrUnsupported;
}

Result<bool> Agents::enabled(const Context& ctx, std::string_view module, std::string_view profile) const {
  const Scheduler scheduler = MX_TRY(this->scheduler(ctx));
  // Answers before the module and profile are validated, so bad arguments give false rather than
  // an error here.
  if (scheduler == Scheduler::None || scheduler == Scheduler::SystemdFiles) return false;
  JobSpec spec = MX_TRY(jobSpec(options_.baseIdentifier, module, profile));
  return withJob(scheduler, spec, options_, [&](const JobBackend& job) { return job.loaded(ctx); });
}

Result<bool> Agents::switchedOn(const Context& ctx, std::string_view module, std::string_view profile) const {
  const Scheduler scheduler = MX_TRY(this->scheduler(ctx));
  if (scheduler == Scheduler::None) return false;
  JobSpec spec = MX_TRY(jobSpec(options_.baseIdentifier, module, profile));
  return withJob(scheduler, spec, options_, [&](const JobBackend& job) -> Result<bool> {
    // With no manager to ask, the files and link on disk are the only evidence.
    if (scheduler == Scheduler::SystemdFiles) return jobForNextSession(job);
    return jobSwitchedOn(job, ctx);
  });
}

Result<Effect> Agents::setEnabledAt(const Context& ctx, std::string_view module, std::string_view profile,
                                    std::string_view executable, std::string_view time, bool enabled,
                                    bool calendarOnly) const {
  const Scheduler scheduler = MX_TRY(this->scheduler(ctx));
  // Without a reachable manager, removal and calendar-only installation still go through, since
  // they need only the files; with no scheduler at all both directions fail.
  if (scheduler == Scheduler::None || (scheduler == Scheduler::SystemdFiles && enabled && !calendarOnly))
    return fail(unsupportedError());
  JobSpec spec = MX_TRY(jobSpec(options_.baseIdentifier, module, profile));
  MX_CHECK(checkTime(spec, time));
  spec.at = std::string(time);
  spec.calendarOnly = calendarOnly;
  std::string program;
  if (enabled) program = MX_TRY(jobExecutable(executable));

  // Taken after validation, so bad arguments fail without waiting. The context is checked again
  // below because it may have ended while another change held the mutex.
  std::lock_guard lock(changeMutex());
  MX_CHECK(ctx.check());
  return withJob(scheduler, spec, options_, [&](const JobBackend& job) -> Result<Effect> {
    if (scheduler == Scheduler::SystemdFiles) {
      MX_CHECK(enabled ? placeJob(job, spec, program) : removeFiles(job));
      return Effect::NextSession;
    }
    MX_CHECK(enabled ? installJob(job, ctx, spec, program, recovery(*late_, scheduler, spec, options_, job))
                     : removeJob(job, ctx));
    return Effect::Now;
  });
}

Result<Effect> Agents::setEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                                  std::string_view executable, bool enabled) const {
  // With an empty time, a backup module's launchd definition falls back to kDefaultBackupTime.
  return setEnabledAt(ctx, module, profile, executable, "", enabled, false);
}

namespace {

Rebound rebind(LateLoads& late, Scheduler scheduler, const Options& options, const Context& ctx,
               std::string_view module, std::string_view profile, std::string_view executable, std::string_view time) {
  auto spec = jobSpec(options.baseIdentifier, module, profile);
  if (!spec) return {false, spec.error()};
  auto program = jobExecutable(executable);
  if (!program) return {false, program.error()};

  std::lock_guard lock(changeMutex());
  if (auto end = ctx.err()) return {false, *end};
  spec->at = std::string(time);
  // Two kinds of failure are kept apart: the outer Result fails when no backend could be created,
  // while an error of the rebinding travels inside Rebound together with its loaded flag.
  auto bound = withJob(scheduler, *spec, options, [&](const JobBackend& job) -> Result<Rebound> {
    return rebindJob(job, ctx, *spec, *program, recovery(late, scheduler, *spec, options, job));
  });
  if (!bound) return {false, bound.error()};
  return *bound;
}

}  // namespace

Rebound Agents::rebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                                    std::string_view executable, std::string_view time) const {
  // Checked before the scheduler is asked, so a bad module or time is an error even where no
  // scheduler exists.
  if (!backupProfileID(module) || !validBackupTime(time))
    return {false, Error(msg::kBadBackupSchedule, ErrorKind::Invalid)};
  auto scheduler = this->scheduler(ctx);
  if (!scheduler) return {false, scheduler.error()};
  if (*scheduler == Scheduler::None || *scheduler == Scheduler::SystemdFiles) return {false, std::nullopt};
  return rebind(*late_, *scheduler, options_, ctx, module, profile, executable, time);
}

Rebound Agents::rebindEnabledArchive(const Context& ctx, std::string_view profile, std::string_view executable) const {
  auto scheduler = this->scheduler(ctx);
  if (!scheduler) return {false, scheduler.error()};
  if (*scheduler == Scheduler::None || *scheduler == Scheduler::SystemdFiles) return {false, std::nullopt};
  // The archive runs at a fixed interval, so it has no time of day to pass.
  return rebind(*late_, *scheduler, options_, ctx, kArchiveModule, profile, executable, "");
}

Options defaultOptions() {
  Options o;
  // systemctl is set either way, leaving it to available() in scheduler() to decide whether it can
  // be used. The launchctl runner stays null until the Agents constructor fills it in.
  if (std::string systemctl = systemd::findSystemctl(); !systemctl.empty()) {
    o.systemctl = systemd::newRunner(systemctl);
  } else {
    // Still named, so that the missing manager is what the error says.
    o.systemctl = systemd::newRunner(systemd::kSystemctlPaths[0]);
  }
  return o;
}

}  // namespace molvex::jobs
