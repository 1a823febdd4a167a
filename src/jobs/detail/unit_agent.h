// One job on the user's systemd manager and the systemctl steps on it: the
// same states and steps as a launchd agent, where the timer's being active
// is what "loaded" means for an agent, and "daemon-reload" follows every
// change of the unit files. Internal to the jobs package (tests include
// it). The handle is a value that keeps no state; callers that change a job
// hold the package's change mutex (Agents does).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "jobs/detail/agent.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// The two files of a job as they were before a change; none when missing.
struct UnitFiles {
  std::optional<std::string> service;
  std::optional<std::string> timer;
};

struct UnitAgent {
  JobSpec spec;
  std::string directory;  // the user's unit folder
  CommandRunner run;      // systemctl --user
  std::chrono::milliseconds recoveryTimeout = kRecoveryTimeout;

  std::string serviceFile() const;  // directory/<label>.service
  std::string timerFile() const;    // directory/<label>.timer

  // Whether the timer is active; inactive or unknown is no error.
  Result<bool> enabled(const Context& ctx) const;
  // daemon-reload, then "enable --now" of the timer.
  Result<void> bootstrap(const Context& ctx) const;
  // "disable --now" of an active timer; a failure after which the timer is
  // no longer active counts as done.
  Result<void> bootout(const Context& ctx) const;
  // Active with exactly the current files, or the previous state back.
  Result<void> install(const Context& ctx, std::string_view executable) const;
  // Inactive, not enabled, and no unit file left.
  Result<void> remove(const Context& ctx) const;
  // Only an active job whose files differ is rewritten (calendar-only).
  Rebound rebindEnabled(const Context& ctx, std::string_view executable) const;

  Result<void> reload(const Context& ctx) const;
  Result<UnitFiles> readFiles() const;
  // Puts back both previous files (removing those that did not exist).
  Result<void> restoreFiles(const UnitFiles& previous) const;
};

// The unit folder from Options (configHome, else $XDG_CONFIG_HOME, else the
// home folder's ".config"). Errors: "не удалось определить домашнюю папку
// пользователя".
Result<UnitAgent> newUnitAgent(const JobSpec& spec, const Options& options);

}  // namespace molvex::jobs
