/*
 * Runs a scheduled job as a systemd user service and the timer that starts it. newUnitJob() finds
 * the unit folder and wraps the systemctl runner; the constructor then gives the base class the
 * two file paths, while the overrides supply the file contents, the state and the systemctl steps.
 * Apart from a plain daemon-reload, systemctl is always asked about the timer, not the service.
 */
#include "jobs/detail/unit_job.h"

#include <cstdlib>

#include "base/path.h"
#include "jobs/detail/command.h"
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

// A configHome callback has the last word: if it fails or gives an empty or relative path, the
// result is an error, not a fall back to the environment.
Result<std::string> unitFolder(const Options& options) {
  if (options.configHome) {
    auto config = options.configHome();
    if (!config || config->empty() || config->front() != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
    return path::join({*config, "systemd", "user"});
  }
  // A relative XDG_CONFIG_HOME counts as unset. The home folder is looked up only then, so a
  // missing home does no harm when the variable is usable.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return systemd::userUnitFolder("");
  return systemd::userUnitFolder(MX_TRY(homeFolder(options)));
}

class UnitJob final : public JobBackend {
 public:
  UnitJob(const JobSpec& spec, const std::string& folder, CommandRunner systemctl)
      : timer_(timerUnitName(spec)),
        link_(systemd::wantsLink(folder, "timers.target", timer_)),
        systemctl_(std::move(systemctl)) {
    // The service comes first and the timer second; definition() returns its texts in the same
    // order, and linkTarget() relies on index 1.
    setLayout({{path::join({folder, serviceUnitName(spec)}), path::join({folder, timer_})}, kWords, kUnitRunAtLoad, 1});
  }

  std::vector<std::string> definition(const JobSpec& spec, std::string_view executable) const override {
    return {serviceUnit(spec, executable), timerUnit(spec)};
  }

  Result<bool> loaded(const Context& ctx) const override {
    auto active = systemctl_(ctx, {"is-active", timer_});
    if (active) return true;
    const CommandError& e = active.error();
    if (e.exit && e.exit->status == kNotActive) {
      // Only the first line counts: "inactive\n" is cut at position 8 to "inactive". Status 3 with
      // some other word, such as "activating", is reported as an error.
      const std::string_view state = std::string_view(e.out).substr(0, e.out.find('\n'));
      if (state == "inactive" || state == "unknown" || state == "failed") return false;
    }
    return fail(e.error.wrap(msg::kUnitCheck));
  }

  Result<void> load(const Context& ctx) const override {
    // systemd must reread the unit files before enabling, or it could start the timer from an
    // older definition.
    MX_CHECK(reload(ctx));
    auto enabled = systemctl_(ctx, {"enable", "--now", timer_});
    if (!enabled) return fail(enabled.error().error.wrap(msg::kUnitEnable));
    return {};
  }

  Result<void> unload(const Context& ctx) const override {
    // --no-reload leaves the manager's reload to a separate step, which forget() performs.
    auto disabled = systemctl_(ctx, {"disable", "--now", "--no-reload", timer_});
    if (!disabled) return fail(disabled.error().error.wrap(msg::kUnitDisable));
    return {};
  }

  Result<void> reload(const Context& ctx) const override {
    auto reloaded = systemctl_(ctx, {"daemon-reload"});
    if (!reloaded) return fail(reloaded.error().error.wrap(msg::kUnitReload));
    return {};
  }

  Result<void> forget(const Context& ctx) const override { return reload(ctx); }

  bool hasLink() const override { return true; }
  Result<std::optional<std::string>> readLink() const override { return systemd::readEnableLink(link_); }
  Result<void> putLink(const std::optional<std::string>& target) const override {
    return systemd::putEnableLink(link_, target);
  }
  std::string linkTarget() const override { return files()[1]; }

 private:
  // timer_ must stay declared before link_: members are initialised in declaration order, and
  // link_ is built from timer_.
  std::string timer_, link_;
  CommandRunner systemctl_;  // systemctl --user
};

}  // namespace

Result<std::unique_ptr<JobBackend>> newUnitJob(const JobSpec& spec, const Options& options) {
  std::string folder = MX_TRY(unitFolder(options));
  // The lambda shares ownership of the runner, so it outlives the options.
  std::shared_ptr<const systemd::Runner> runner = options.systemctl;
  CommandRunner systemctl = [runner](const Context& ctx, const std::vector<std::string>& args) -> CommandResult {
    // With no exit status here, loaded() returns an error instead of "not running".
    if (!runner) return std::unexpected(CommandError{Error(msg::kCannotStart), std::nullopt, {}});
    return runCommand(ctx, *runner, args, true);
  };
  return std::make_unique<UnitJob>(spec, folder, std::move(systemctl));
}

}  // namespace molvex::jobs
