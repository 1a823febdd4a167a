/*
 * Builds the names and texts of a job's service and timer units from its JobSpec. Both names come
 * from spec.name, and the timer points back to the service through its Unit= line. The module
 * decides the schedule: a repeating interval for the archive, a daily time for the others.
 */
#include "jobs/detail/units.h"

#include "jobs/modules.h"
#include "platform/systemd/systemd.h"

namespace molvex::jobs {

namespace {

std::string description(const JobSpec& spec) {
  if (spec.module == kArchiveModule) return "Molvex: загрузка комплектов в электронный архив";
  auto id = backupProfileID(spec.module);
  return "Molvex: резервное копирование, профиль «" + (id ? *id : spec.module) + "»";
}

}  // namespace

std::string serviceUnitName(const JobSpec& spec) { return spec.name + ".service"; }

std::string timerUnitName(const JobSpec& spec) { return spec.name + ".timer"; }

std::string serviceUnit(const JobSpec& spec, std::string_view executable) {
  std::string out;
  out += "[Unit]\n";
  out += "Description=" + systemd::escapeValue(description(spec)) + "\n";
  out += "\n[Service]\n";
  // With oneshot the service counts as activating until the worker exits, so the timer cannot
  // start a second copy meanwhile.
  out += "Type=oneshot\n";
  out += "ExecStart=" + systemd::commandLine(executable, {"--worker", spec.module, "--profile", spec.profile}) + "\n";
  return out;
}

std::string timerUnit(const JobSpec& spec) {
  std::string out;
  out += "[Unit]\n";
  out += "Description=" + systemd::escapeValue(description(spec)) + "\n";
  out += "\n[Timer]\n";
  if (!spec.calendarOnly) out += kUnitRunAtLoad;
  if (spec.module == kArchiveModule) {
    const std::string every = std::to_string(kArchiveInterval);
    // The first run is counted from the timer's start, later ones from the service's last
    // activation, which does not exist before a first run.
    out += "OnActiveSec=" + every + "\n";
    out += "OnUnitActiveSec=" + every + "\n";
  } else {
    // An empty or invalid time silently becomes the default; "07:30" gives "*-*-* 07:30:00",
    // daily.
    std::string_view at = spec.at.empty() || !validBackupTime(spec.at) ? kDefaultBackupTime : spec.at;
    out += "OnCalendar=*-*-* " + std::string(at) + ":00\n";
    // A day missed while the computer was off or asleep runs once at the
    // next session, as launchd does with a missed calendar job.
    out += "Persistent=true\n";
  }
  out += "Unit=" + serviceUnitName(spec) + "\n";
  out += "\n[Install]\n";
  out += "WantedBy=timers.target\n";
  return out;
}

}  // namespace molvex::jobs
