// The two unit files of one job on the user's systemd manager: the service
// that starts the worker once, and the timer that starts the service on the
// job's schedule. Internal to the jobs package (tests include it); pure
// functions.
#pragma once

#include <string>
#include <string_view>

#include "jobs/detail/job.h"

namespace molvex::jobs {

// The timer line that starts a run whenever the timer starts: when it is
// switched on and when the user's manager starts with the session. Unlike a
// delay after the timer's activation it does not fire again on every
// reload of the manager.
inline constexpr std::string_view kUnitRunAtLoad = "OnStartupSec=0\n";

std::string serviceUnitName(const JobSpec& spec);  // <label>.service
std::string timerUnitName(const JobSpec& spec);    // <label>.timer

// Type=oneshot; ExecStart: executable, "--worker", module, "--profile",
// profile folder, each quoted by systemd's rules.
std::string serviceUnit(const JobSpec& spec, std::string_view executable);

// The archive every 300 seconds; a backup module daily at its time in local
// time ("03:00" when empty), missed runs made up at the next session; the
// run at load unless calendarOnly.
std::string timerUnit(const JobSpec& spec);

}  // namespace molvex::jobs
