#include "jobs/detail/unit_job.h"

#include <cstdlib>

#include "base/path.h"
#include "jobs/detail/units.h"
#include "jobs/messages.h"
#include "platform/systemd/systemd.h"

namespace molvex::jobs {

namespace {

// systemctl is-active: 3 with "inactive" (or "unknown") for a unit that
// is not running or not known at all, "failed" for one that stopped with an
// error; none of them is running, and a failed timer must still be
// removable or installable again.
constexpr uint32_t kNotActive = 3;

constexpr FileWords kWords{msg::kUnitReadDefinition, msg::kUnitWriteDefinition, msg::kUnitRestoreDefinition,
                           msg::kUnitRemoveUnconfirmed, msg::kUnitRemoveDefinition};

std::string firstLine(std::string_view out) { return std::string(out.substr(0, out.find('\n'))); }

Result<std::string> unitFolder(const Options& options) {
  if (options.configHome) {
    auto config = options.configHome();
    if (!config || config->empty() || config->front() != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
    return path::join({*config, "systemd", "user"});
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return systemd::userUnitFolder("");
  return systemd::userUnitFolder(MX_TRY(homeFolder(options)));
}

}  // namespace

std::string UnitJob::serviceFile() const { return path::join({directory, serviceUnitName(spec)}); }

std::string UnitJob::timerFile() const { return path::join({directory, timerUnitName(spec)}); }

std::string UnitJob::enableLink() const { return systemd::wantsLink(directory, "timers.target", timerUnitName(spec)); }

const FileWords& UnitJob::words() const { return kWords; }

std::vector<std::string> UnitJob::definition(const JobSpec& job, std::string_view executable) const {
  return {serviceUnit(job, executable), timerUnit(job)};
}

void UnitJob::dropRunAtLoad(Snapshot& earlier) const {
  if (earlier.files.size() < 2 || !earlier.files[1]) return;
  std::string& timer = *earlier.files[1];
  if (auto at = timer.find(kUnitRunAtLoad); at != std::string::npos) timer.erase(at, kUnitRunAtLoad.size());
}

Result<bool> UnitJob::loaded(const Context& ctx) const {
  auto active = systemctl(ctx, {"is-active", timerUnitName(spec)});
  if (active) return true;
  const CommandError& e = active.error();
  if (e.exit && e.exit->status == kNotActive) {
    const std::string state = firstLine(e.out);
    if (state == "inactive" || state == "unknown" || state == "failed") return false;
  }
  return fail(e.error.wrap(msg::kUnitCheck));
}

Result<void> UnitJob::reload(const Context& ctx) const {
  auto reloaded = systemctl(ctx, {"daemon-reload"});
  if (!reloaded) return fail(reloaded.error().error.wrap(msg::kUnitReload));
  return {};
}

Result<void> UnitJob::load(const Context& ctx) const {
  MX_CHECK(reload(ctx));
  auto enabled = systemctl(ctx, {"enable", "--now", timerUnitName(spec)});
  if (!enabled) return fail(enabled.error().error.wrap(msg::kUnitEnable));
  return {};
}

Result<void> UnitJob::unload(const Context& ctx) const {
  auto disabled = systemctl(ctx, {"disable", "--now", "--no-reload", timerUnitName(spec)});
  if (!disabled) return fail(disabled.error().error.wrap(msg::kUnitDisable));
  return {};
}

Result<std::optional<std::string>> UnitJob::readLink() const { return systemd::readEnableLink(enableLink()); }

Result<void> UnitJob::putLink(const std::optional<std::string>& target) const {
  return systemd::putEnableLink(enableLink(), target);
}

Result<UnitJob> newUnitJob(const JobSpec& spec, const Options& options) {
  UnitJob job;
  job.spec = spec;
  job.directory = MX_TRY(unitFolder(options));
  std::shared_ptr<const systemd::Runner> runner = options.systemctl;
  job.systemctl = [runner](const Context& ctx, const std::vector<std::string>& args) -> CommandResult {
    if (!runner) return std::unexpected(CommandError{Error(msg::kCannotStart), std::nullopt, {}});
    return runCommand(ctx, *runner, args, true);
  };
  return job;
}

}  // namespace molvex::jobs
