// A job on the user's systemd manager: a service unit that starts the
// worker once and a timer unit that starts the service on the job's
// schedule, both in the user's unit folder, and the timer's enable link in
// "timers.target.wants", which starts the timer with every session. The
// timer's being active is what "loaded" means. Internal to the jobs package
// (tests include it). The handle is a value that keeps no state.
#pragma once

#include <string>
#include <vector>

#include "jobs/detail/backend.h"
#include "jobs/detail/command.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

class UnitJob final : public JobBackend {
 public:
  JobSpec spec;
  std::string directory;    // the user's unit folder
  CommandRunner systemctl;  // systemctl --user

  std::string serviceFile() const;  // directory/<label>.service
  std::string timerFile() const;    // directory/<label>.timer
  // directory/timers.target.wants/<label>.timer
  std::string enableLink() const;

  std::vector<std::string> files() const override { return {serviceFile(), timerFile()}; }
  const FileWords& words() const override;
  std::vector<std::string> definition(const JobSpec& spec, std::string_view executable) const override;
  void dropRunAtLoad(Snapshot& earlier) const override;

  // is-active of the timer; inactive, unknown or failed is no error.
  Result<bool> loaded(const Context& ctx) const override;
  // daemon-reload, then "enable --now" of the timer.
  Result<void> load(const Context& ctx) const override;
  // "disable --now --no-reload" of the timer: stopped, its link gone, the
  // files not read.
  Result<void> unload(const Context& ctx) const override;
  // daemon-reload: an active timer takes up its files.
  Result<void> reload(const Context& ctx) const override;
  Result<void> forget(const Context& ctx) const override { return reload(ctx); }

  bool hasLink() const override { return true; }
  Result<std::optional<std::string>> readLink() const override;
  Result<void> putLink(const std::optional<std::string>& target) const override;
};

// The unit folder from Options (configHome, else $XDG_CONFIG_HOME, else the
// home folder's ".config"). Errors: "не удалось определить домашнюю папку
// пользователя".
Result<UnitJob> newUnitJob(const JobSpec& spec, const Options& options);

}  // namespace molvex::jobs
