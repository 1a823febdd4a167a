#include "jobs/detail/machine.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace molvex::jobs {

namespace {

// The files hold the definition and the link is there where the scheduler
// keeps one (its target is the manager's to choose).
bool holds(const JobBackend& job, const Snapshot& now, const std::vector<std::string>& definition) {
  if (now.files.size() != definition.size()) return false;
  for (size_t i = 0; i < definition.size(); ++i)
    if (now.files[i] != definition[i]) return false;
  return !job.hasLink() || now.link.has_value();
}

// Not loaded, yet set to load with the next session: every file there and
// the enable link with them. Only a scheduler with a link of its own has
// such a switch; a launchd property list alone may be a left-over.
bool forNextSession(const JobBackend& job, const Snapshot& now) {
  return job.hasLink() && now.complete() && now.link.has_value();
}

// An unload that failed although the job went away counts as done.
Result<void> unloadJob(const JobBackend& job, const Context& ctx) {
  auto out = job.unload(ctx);
  if (out) return {};
  auto still = job.loaded(ctx);
  if (!still || *still) return fail(out.error());
  return {};
}

void keep(std::vector<Error>& errors, const Result<void>& step) {
  if (!step) errors.push_back(step.error());
}

// Loaded again from the files as they are now (or made to read them, where
// the manager still has the job loaded).
Result<void> loadAgain(const JobBackend& job, const Context& ctx) {
  auto now = job.loaded(ctx);
  if (!now) return fail(now.error());
  return *now ? job.reload(ctx) : job.load(ctx);
}

// After the load of a change failed: the earlier state back, as far as the
// manager lets it.
Error recover(const JobBackend& job, Error failure, Snapshot earlier, bool wasLoaded, bool calendarOnly,
              const Recovery& recovery) {
  std::vector<Error> errors{std::move(failure)};
  Context ctx = Context::background().withTimeout(recovery.timeout);
  // A job loaded from files that are gone has nothing to be loaded again
  // from: its earlier state is one without it.
  if (wasLoaded && earlier.complete()) {
    // The earlier job must not start a run just because it loads again.
    if (calendarOnly) job.dropRunAtLoad(earlier);
    if (auto restored = restoreFiles(job, earlier); !restored) {
      errors.push_back(restored.error());
      return Error::join(std::move(errors));
    }
    // A link that cannot be put back does not keep the earlier job from
    // loading: the manager's load makes the link itself.
    keep(errors, restoreLink(job, earlier));
    if (auto again = loadAgain(job, ctx); !again) {
      if (again.error().is(ErrDeadlineExceeded) && recovery.unanswered) recovery.unanswered(earlier);
      errors.push_back(again.error());
    }
    return Error::join(std::move(errors));
  }
  // The load may have taken effect although it failed (its command cut off
  // by the caller's bound): unloaded while the new files are still there.
  auto now = job.loaded(ctx);
  if (!now) {
    errors.push_back(now.error());
  } else if (*now) {
    keep(errors, unloadJob(job, ctx));
  }
  if (auto restored = restoreSnapshot(job, earlier); !restored) {
    errors.push_back(restored.error());
    return Error::join(std::move(errors));
  }
  if (now) keep(errors, job.forget(ctx));
  return Error::join(std::move(errors));
}

Error withRestore(const JobBackend& job, Error failure, const Snapshot& earlier) {
  auto restored = restoreSnapshot(job, earlier);
  if (!restored) return Error::join({std::move(failure), restored.error()});
  return failure;
}

// installJob once the manager's answer and the files are known.
Result<void> installOver(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                         const Recovery& recovery, bool wasLoaded, Snapshot earlier) {
  const std::vector<std::string> definition = job.definition(spec, executable);
  if (wasLoaded && holds(job, earlier, definition)) return {};

  // Until the manager reads them, putting the files back is all a failure
  // needs.
  if (auto written = writeDefinition(job, definition); !written)
    return fail(withRestore(job, written.error(), earlier));
  if (wasLoaded) {
    if (auto out = unloadJob(job, ctx); !out) return fail(withRestore(job, out.error(), earlier));
  }
  auto loaded = job.load(ctx);
  if (loaded) return {};
  return fail(recover(job, loaded.error(), std::move(earlier), wasLoaded, spec.calendarOnly, recovery));
}

}  // namespace

Result<void> installJob(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                        const Recovery& recovery) {
  const bool wasLoaded = MX_TRY(job.loaded(ctx));
  Snapshot earlier = MX_TRY(readSnapshot(job));
  return installOver(job, ctx, spec, executable, recovery, wasLoaded, std::move(earlier));
}

Result<void> removeJob(const JobBackend& job, const Context& ctx) {
  const bool loaded = MX_TRY(job.loaded(ctx));
  // A file that cannot be read must not keep the job from being switched
  // off; there is then just nothing to put back.
  auto earlier = readSnapshot(job);
  if (loaded) {
    if (auto out = unloadJob(job, ctx); !out)
      return fail(earlier ? withRestore(job, out.error(), *earlier) : out.error());
  }
  if (earlier && earlier->empty()) return {};
  MX_CHECK(removeSnapshot(job));
  // The job is off and nothing of it is left on disk: a manager that fails
  // to drop what it read of the files keeps a unit that nothing starts, and
  // the next load reads the folder again anyway. So it gets a check's time
  // at most, and the caller's bound stays for what comes after.
  Context forget = ctx.withTimeout(kCheckTimeout);
  (void)job.forget(forget);
  forget.cancel();
  return {};
}

Result<bool> jobSwitchedOn(const JobBackend& job, const Context& ctx) {
  if (MX_TRY(job.loaded(ctx))) return true;
  if (!job.hasLink()) return false;
  Snapshot now = MX_TRY(readSnapshot(job));
  return forNextSession(job, now);
}

Result<bool> jobForNextSession(const JobBackend& job) {
  Snapshot now = MX_TRY(readSnapshot(job));
  return forNextSession(job, now);
}

Result<void> placeJob(const JobBackend& job, const JobSpec& spec, std::string_view executable) {
  Snapshot earlier = MX_TRY(readSnapshot(job));
  const std::vector<std::string> definition = job.definition(spec, executable);
  if (holds(job, earlier, definition)) return {};
  if (auto written = writeDefinition(job, definition); !written)
    return fail(withRestore(job, written.error(), earlier));
  if (job.hasLink() && !earlier.link) {
    if (auto linked = job.putLink(job.linkTarget()); !linked)
      return fail(withRestore(job, linked.error().wrap(job.words().write), earlier));
  }
  return {};
}

Result<void> removeFiles(const JobBackend& job) {
  auto earlier = readSnapshot(job);
  if (earlier && earlier->empty()) return {};
  return removeSnapshot(job);
}

Rebound rebindJob(const JobBackend& job, const Context& ctx, const JobSpec& spec, std::string_view executable,
                  const Recovery& recovery) {
  auto loaded = job.loaded(ctx);
  if (!loaded) return {false, loaded.error()};
  JobSpec calendar = spec;
  calendar.calendarOnly = true;
  if (!*loaded) {
    // A job the session should have started (its manager did not answer
    // when it was due, or the process that owed its load ended) loads now,
    // for this executable and time; a failure leaves it set for the next
    // session as it was.
    if (!job.hasLink()) return {false, std::nullopt};
    auto now = readSnapshot(job);
    if (!now) return {false, now.error()};
    if (!forNextSession(job, *now)) return {false, std::nullopt};
    auto installed = installOver(job, ctx, calendar, executable, recovery, false, std::move(*now));
    if (!installed) return {false, installed.error()};
    return {true, std::nullopt};
  }

  auto now = readSnapshot(job);
  if (!now) return {true, now.error()};
  for (size_t i = 0; i < now->files.size(); ++i)
    if (!now->files[i]) return {true, Error::fromErrno(job.files()[i], ENOENT).wrap(job.words().read)};

  if (holds(job, *now, job.definition(spec, executable)) || holds(job, *now, job.definition(calendar, executable)))
    return {true, std::nullopt};
  // Loaded, and the files just read: asking and reading again would only
  // repeat the work.
  auto installed = installOver(job, ctx, calendar, executable, recovery, true, std::move(*now));
  if (!installed) return {true, installed.error()};
  return {true, std::nullopt};
}

}  // namespace molvex::jobs
