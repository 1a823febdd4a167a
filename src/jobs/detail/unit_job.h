// A job on the user's systemd manager: a service unit "<label>.service"
// that starts the worker once and a timer unit "<label>.timer" that starts
// the service on the job's schedule, both in the user's unit folder, and
// the timer's enable link in "timers.target.wants", which starts the timer
// with every session. The timer's being active is what "loaded" means.
// Internal to the jobs package.
#pragma once

#include <memory>

#include "jobs/detail/backend.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// systemd's steps through "systemctl --user": "is-active" of the timer
// (inactive, unknown or failed: not loaded), "daemon-reload" and
// "enable --now" to load, "disable --now --no-reload" to unload without
// the manager reading the files, "daemon-reload" for the manager to take
// up the files as they are. The unit folder comes from Options
// (configHome, else $XDG_CONFIG_HOME, else the home folder's ".config").
// Errors: "не удалось определить домашнюю папку пользователя".
Result<std::unique_ptr<JobBackend>> newUnitJob(const JobSpec& spec, const Options& options);

}  // namespace molvex::jobs
