// A job on launchd: one property list "<label>.plist" in the user's
// "Library/LaunchAgents" folder, loaded into the "gui/<uid>" domain and
// unloaded through launchctl. The property list is written through a
// ".molvex-storage-*.tmp" file (0600, flushed) in its folder, which is made
// 0700 when missing. Internal to the jobs package.
#pragma once

#include <memory>

#include "jobs/detail/backend.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// launchd's steps: "print" of the service target (exit 113,
// kNoLaunchService: not loaded), "enable" and "bootstrap" to load,
// "bootout" to unload; launchd reads a property list only when it loads
// it. Errors: "не удалось определить домашнюю папку пользователя".
Result<std::unique_ptr<JobBackend>> newLaunchAgent(const JobSpec& spec, const Options& options);

}  // namespace molvex::jobs
