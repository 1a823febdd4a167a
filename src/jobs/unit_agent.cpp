/*
 * Installs, removes and rebinds a job as a pair of systemd user units, a service and the timer
 * that starts it, by writing their files and running systemctl. newUnitAgent supplies the folder
 * and the runner on which the other methods depend. An install notes the old state, writes both
 * files, stops a timer that was running, then reloads and enables; a failure after the first write
 * puts back what was replaced. Files on disk and the manager's view of them are separate states,
 * so a change of files is followed by a reload.
 */
#include "jobs/detail/unit_agent.h"

#include <cerrno>
#include <cstdlib>

#include "base/path.h"
#include "jobs/detail/units.h"
#include "jobs/detail/rebind.h"
#include "jobs/messages.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "platform/systemd/systemd.h"

namespace molvex::jobs {

namespace {

// systemctl is-active: 3 with "inactive" (or "unknown") for a unit that
// is not running or not known at all, "failed" for one that stopped with an
// error; none of them is running, and a failed timer must still be
// removable or installable again.
constexpr uint32_t kNotActive = 3;

bool isMissing(const Error& e) { return e.sysErrno() == ENOENT; }

// A missing file is an answer, an empty optional, so that callers can tell "was not there" from
// "could not be read". The second fails an install before anything is written.
Result<std::optional<std::string>> readUnit(const std::string& file) {
  auto read = fs::readFile(file, {.maxBytes = kMaxDefinitionBytes});
  if (read) return std::optional<std::string>(std::move(*read));
  if (isMissing(read.error())) return std::optional<std::string>();
  return fail(read.error().wrap(msg::kUnitReadDefinition));
}

Result<void> writeUnit(const std::string& file, std::string_view bytes) {
  return fs::writeDurable(file, bytes, {.mode = 0600, .tempPrefix = ".molvex-storage-", .tempSuffix = ".tmp"});
}

Result<void> restoreUnit(const std::string& file, const std::optional<std::string>& previous) {
  if (previous) {
    auto written = writeUnit(file, *previous);
    if (!written) return fail(written.error().wrap(msg::kUnitRestoreDefinition));
    return {};
  }
  auto removed = fs::removeFile(file);
  if (!removed) return fail(removed.error().wrap(msg::kUnitRemoveUnconfirmed));
  return {};
}

std::string firstLine(std::string_view out) {
  size_t end = out.find('\n');
  return std::string(out.substr(0, end));
}

Result<std::string> homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
  std::string_view text(home);
  if (text.size() > kMaxPathBytes) return fail(msg::kNoHome, ErrorKind::NotFound);
  return path::clean(text);
}

// The configHome option wins, then an absolute XDG_CONFIG_HOME, then the home folder. A configHome
// of "/home/u/.config" gives "/home/u/.config/systemd/user"; a relative one is an error, whereas a
// relative XDG_CONFIG_HOME is passed over.
Result<std::string> unitFolder(const Options& options) {
  if (options.configHome) {
    auto config = options.configHome();
    if (!config || config->empty() || config->front() != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
    return path::join({*config, "systemd", "user"});
  }
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return systemd::userUnitFolder("");
  auto home = options.homeDir ? options.homeDir() : homeFromEnvironment();
  if (!home) return fail(home.error().withText(msg::kNoHome));
  if (home->empty() || home->front() != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
  return systemd::userUnitFolder(*home);
}

}  // namespace

std::string UnitAgent::serviceFile() const { return path::join({directory, serviceUnitName(spec)}); }

std::string UnitAgent::timerFile() const { return path::join({directory, timerUnitName(spec)}); }

// Asks about the timer, not the service, so a job waiting between two runs counts as on. Exit 3
// with "failed\n" gives false; exit 1, or no exit status at all, gives an error, since taking it
// for "off" would let install skip stopping a timer that may be running.
Result<bool> UnitAgent::enabled(const Context& ctx) const {
  auto active = run(ctx, {"is-active", timerUnitName(spec)});
  if (active) return true;
  const CommandError& e = active.error();
  if (e.exit && e.exit->status == kNotActive) {
    const std::string state = firstLine(e.out);
    if (state == "inactive" || state == "unknown" || state == "failed") return false;
  }
  return fail(e.error.wrap(msg::kUnitCheck));
}

Result<void> UnitAgent::reload(const Context& ctx) const {
  auto reloaded = run(ctx, {"daemon-reload"});
  if (!reloaded) return fail(reloaded.error().error.wrap(msg::kUnitReload));
  return {};
}

// The reload goes first so that the manager knows the files now on disk when it is asked to start
// the timer; if it fails, nothing is enabled.
Result<void> UnitAgent::bootstrap(const Context& ctx) const {
  MX_CHECK(reload(ctx));
  auto started = run(ctx, {"enable", "--now", timerUnitName(spec)});
  if (!started) return fail(started.error().error.wrap(msg::kUnitEnable));
  return {};
}

Result<void> UnitAgent::bootout(const Context& ctx) const {
  bool loaded = MX_TRY(enabled(ctx));
  if (!loaded) return {};
  auto out = run(ctx, {"disable", "--now", timerUnitName(spec)});
  if (out) return {};
  // A disable that failed although the timer stopped counts as done. If this second question gets
  // no answer, the error of the disable is the one reported.
  auto still = enabled(ctx);
  if (!still || *still) return fail(out.error().error.wrap(msg::kUnitDisable));
  return {};
}

Result<UnitFiles> UnitAgent::readFiles() const {
  UnitFiles files;
  files.service = MX_TRY(readUnit(serviceFile()));
  files.timer = MX_TRY(readUnit(timerFile()));
  return files;
}

Result<void> UnitAgent::restoreFiles(const UnitFiles& previous) const {
  // Both restores run before joinResults is entered, so a timer that cannot be put back does not
  // keep the service from being tried.
  return joinResults({restoreUnit(timerFile(), previous.timer), restoreUnit(serviceFile(), previous.service)});
}

Result<void> UnitAgent::install(const Context& ctx, std::string_view executable) const {
  // Both answers must come before the first write: one decides whether an old timer is stopped and
  // later started again, the other is what a failure puts back.
  const bool loaded = MX_TRY(enabled(ctx));
  UnitFiles previous = MX_TRY(readFiles());

  const std::string service = serviceUnit(spec, executable);
  const std::string timer = timerUnit(spec);
  // Equal files alone are not enough: with the timer stopped, the install goes on to enable it. A
  // missing file is an empty optional and equals no text.
  if (loaded && previous.service == service && previous.timer == timer) return {};

  // The manager reads the files only at the reload of bootstrap, so until
  // then putting them back is all a failure needs.
  if (auto written = writeUnit(serviceFile(), service); !written)
    return fail(written.error().wrap(msg::kUnitWriteDefinition));
  if (auto written = writeUnit(timerFile(), timer); !written) {
    Error failure = written.error().wrap(msg::kUnitWriteDefinition);
    auto restored = restoreUnit(serviceFile(), previous.service);
    if (!restored) return fail(Error::join({failure, restored.error()}));
    return fail(failure);
  }

  if (loaded) {
    // Starting a timer that is already active changes nothing, so the old one is stopped first;
    // enable --now then starts it with the new schedule.
    auto out = bootout(ctx);
    if (!out) {
      auto restored = restoreFiles(previous);
      if (!restored) return fail(Error::join({out.error(), restored.error()}));
      return fail(out.error());
    }
  }

  auto started = bootstrap(ctx);
  if (started) return {};

  // Put back what was there. A calendar-only job must not start a run just
  // because its old timer starts again.
  if (loaded && spec.calendarOnly && previous.timer) {
    // Cut from the copy in memory before it is written back, so the file and the manager both get
    // the timer without it.
    if (auto at = previous.timer->find(kUnitRunAtLoad); at != std::string::npos)
      previous.timer->erase(at, kUnitRunAtLoad.size());
  }
  auto restored = restoreFiles(previous);
  if (!restored) return fail(Error::join({started.error(), restored.error()}));

  // The manager may have read the new files already; it must see the old
  // ones again (and the old timer run again) even when the caller gave up
  // waiting.
  Context recovery = Context::background().withTimeout(recoveryTimeout);
  // An earlier timer that was running is enabled and started again; otherwise a reload is enough
  // to make the manager drop the new files. Even a full recovery returns the first failure below.
  auto again = loaded && previous.timer ? bootstrap(recovery) : reload(recovery);
  if (!again) return fail(Error::join({started.error(), again.error()}));
  return fail(started.error());
}

Result<void> UnitAgent::remove(const Context& ctx) const {
  const bool loaded = MX_TRY(enabled(ctx));
  const bool hasService = fs::exists(serviceFile());
  const bool hasTimer = fs::exists(timerFile());
  if (loaded) {
    MX_CHECK(bootout(ctx));
  } else if (hasTimer) {
    // A timer stopped by hand may still be enabled for the next session.
    auto out = run(ctx, {"disable", timerUnitName(spec)});
    if (!out) return fail(out.error().error.wrap(msg::kUnitDisable));
  }
  if (!hasService && !hasTimer) return {};
  // The timer goes first: if the second removal fails, what is left is a service with no timer to
  // start it.
  for (const std::string& file : {timerFile(), serviceFile()}) {
    auto removed = fs::removeFile(file);
    if (!removed) return fail(removed.error().wrap(msg::kUnitRemoveDefinition));
  }
  return reload(ctx);
}

Rebound UnitAgent::rebindEnabled(const Context& ctx, std::string_view executable) const {
  // The callback tells whether the files already fit this executable. Either form of the timer
  // passes, the one of spec or the calendar-only one. A missing file is an error here, unlike in
  // readUnit.
  return detail::rebindAgent(*this, ctx, executable, [&](const JobSpec& calendar) -> Result<bool> {
    auto service = fs::readFile(serviceFile(), {.maxBytes = kMaxDefinitionBytes});
    if (!service) return fail(service.error().wrap(msg::kUnitReadDefinition));
    auto timer = fs::readFile(timerFile(), {.maxBytes = kMaxDefinitionBytes});
    if (!timer) return fail(timer.error().wrap(msg::kUnitReadDefinition));
    return *service == serviceUnit(spec, executable) && (*timer == timerUnit(spec) || *timer == timerUnit(calendar));
  });
}

Result<UnitAgent> newUnitAgent(const JobSpec& spec, const Options& options) {
  UnitAgent agent;
  agent.spec = spec;
  agent.directory = MX_TRY(unitFolder(options));
  std::shared_ptr<const systemd::Runner> runner = options.systemctl;
  // The shared pointer is captured by value, so the runner lives as long as the agent or a copy of
  // it. Without a runner the agent is still made, but its commands fail with no exit status, which
  // enabled reports as an error and not as "off".
  agent.run = [runner](const Context& ctx, const std::vector<std::string>& args) -> CommandResult {
    if (!runner) return std::unexpected(CommandError{Error(msg::kCannotStart), std::nullopt, {}});
    return commandOutcome(ctx, runner->run(ctx, args));
  };
  agent.recoveryTimeout = options.recoveryTimeout;
  return agent;
}

}  // namespace molvex::jobs
