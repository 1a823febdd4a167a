// Background jobs: the per-user scheduler starts this program's own
// executable as a windowless worker, every 300 seconds for the archive pull
// and once a day for each backup profile. One job exists per module and
// storage profile folder. The scheduler follows what the platform has, looked
// at anew by every call: launchd where the launchctl command exists (the
// package writes a property list into the user's "Library/LaunchAgents" and
// loads it through the launchctl runner); otherwise the user's systemd
// manager where systemctl exists and reaches a user manager the way
// systemctl does (a "<label>.service" and a "<label>.timer" in the user's
// unit folder, the timer started through "systemctl --user", its enable
// link in "timers.target.wants"). A manager, or a bus asked for it, that
// answers late or not at all fails that call only. Where systemctl exists
// but this session reaches no manager, the files of jobs set for the next
// session are still kept in step with what a save asks. Either way the package reports whether the
// job is loaded, rewrites a loaded job whose executable has moved (and
// loads a job set to load with the session that is not loaded), and a
// change that fails leaves the job as it was (loaded again when it was
// loaded, or at least set to load with the next session where the manager
// cannot answer, and then loaded in the background once that manager
// answers again, for as long as the Agents live). With neither scheduler
// supported() is false, changes fail with ErrUnsupported and checks answer
// "not loaded" without running anything.
//
// Thread-safety: every member of Agents and every free function may be
// called from any thread. Installs, removals and rebindings of all Agents in
// the process, and the background loads of jobs whose recovery the manager
// did not answer (one thread per Agents and its copies, started by the
// first such load), are serialised by one process-wide mutex (innermost of
// the storage service's lock order); enabled() runs without it. The
// background loads belong to the Agents and their copies: the last of them
// to go makes every load still owed at once, within kCloseTimeout and only
// where the manager answers within kCloseCheck, then cancels and joins
// them; a job whose load is still owed then is loaded by the next
// rebinding or session. Between processes this package takes no
// lock: callers hold the module's job lock while they change an agent. Each launchctl or systemctl call is a child
// process bounded by the caller's context; callers choose the bound (kCheckTimeout, kSwitchTimeout). The package logs
// nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jobs/modules.h"
#include "platform/launchctl/launchctl.h"
#include "platform/systemd/systemd.h"

namespace molvex::jobs {

// "фоновые задания доступны на Windows и macOS"; matched by identity. Agents
// that looked for a systemd user manager and found none fail with it under
// the text that says so (Agents::unsupportedError).
extern const Error ErrUnsupported;

// The storage editions' reverse-DNS base of labels and bundle identifiers.
inline constexpr std::string_view kBaseIdentifier = "ru.molvex.storage";

// Bounds the callers put over their context: a check or a rebinding, and
// switching an agent on or off.
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kSwitchTimeout{25};
// The recovery load after a failed install has a bound of its own and is
// not cancelled with the caller's context. Where the manager did not answer
// within it, the load is tried again in the background after kRecoveryRetry,
// and so on until the manager answers (each try bounded by at least
// kCheckTimeout).
inline constexpr std::chrono::seconds kRecoveryTimeout{10};
inline constexpr std::chrono::seconds kRecoveryRetry{30};
// The loads still owed when the Agents end: all of them within
// kCloseTimeout, and none once the manager has not answered within
// kCloseCheck (it still hangs: the owner does not wait for it).
inline constexpr std::chrono::seconds kCloseTimeout{5};
inline constexpr std::chrono::seconds kCloseCheck{2};

// Exit status of launchctl print for a service that is not loaded.
inline constexpr uint32_t kNoLaunchService = 113;

// The exit status of a failed system command; 0xFFFFFFFF when a signal ended
// it. Its text is "код завершения 0x%08X"; a failed systemctl adds ": " and
// the first line of its error output.
struct ExitCode {
  uint32_t status = 0;
  std::string text() const;
  Error error() const;
  friend bool operator==(const ExitCode&, const ExitCode&) = default;
};

// The answer of a rebinding: whether the agent is loaded, and the error of
// the check or of the rewrite. Both may be set: a loaded agent whose file
// cannot be read is reported as loaded together with the read error.
struct Rebound {
  bool loaded = false;
  std::optional<Error> error;
};

struct Options {
  // null: the launchctl command at "/bin/launchctl".
  std::shared_ptr<const launchctl::Runner> runner;
  // The user's systemd manager, used where the launchctl command is
  // missing; null: none (defaultOptions() names the system's systemctl).
  std::shared_ptr<const systemd::Runner> systemctl;
  // The user's home folder; null: $HOME, which must be absolute.
  std::function<Result<std::string>()> homeDir;
  // The folder that holds "systemd/user"; null: $XDG_CONFIG_HOME when it is
  // absolute, else the home folder's ".config".
  std::function<Result<std::string>()> configHome;
  // Whether this session reaches a systemd user manager, asked under the
  // caller's context; null: systemd::userManagerReachable().
  std::function<Result<bool>(const Context&)> userManager;
  // The user of the "gui/<uid>" domain; empty: the real user id.
  std::optional<uid_t> uid;
  std::string baseIdentifier = std::string(kBaseIdentifier);
  std::chrono::milliseconds recoveryTimeout = kRecoveryTimeout;
  std::chrono::milliseconds recoveryRetry = kRecoveryRetry;
};

// Which scheduler the Agents drive. SystemdFiles: systemctl exists but this
// session reaches no user manager; only the files of jobs set for the next
// session are changed, and no manager is asked anything.
enum class Scheduler { None, Launchd, Systemd, SystemdFiles };

// When a change takes effect: now, or (SystemdFiles) with the next session.
enum class Effect { Now, NextSession };

class LateLoads;

// The background jobs of one configuration. Cheap to copy; copies share the
// runners, the loads owed in the background and the process-wide change
// mutex.
class Agents {
 public:
  explicit Agents(Options options = {});

  // Launchd or Systemd: jobs can be switched and asked about.
  Result<bool> supported(const Context& ctx) const;
  // Looked at by every call that needs it: launchd where the launchctl
  // command is an executable file, else systemd where options.systemctl is
  // one and the session reaches a user manager (options.userManager, which
  // may ask the user bus under ctx), SystemdFiles where it reaches none,
  // else none. Error: the question's, as "проверка задания systemd: %w".
  Result<Scheduler> scheduler(const Context& ctx) const;

  // ErrUnsupported; where a systemd user manager was looked for, with the
  // text "фоновые задания недоступны: в этой системе Linux не работает
  // пользовательский менеджер служб systemd".
  Error unsupportedError() const;

  // Whether the module's agent for the profile folder is loaded (the timer
  // active). Unsupported: false without running anything. A failed check
  // gives "проверка задания launchd: %w" ("проверка задания systemd: %w").
  Result<bool> enabled(const Context& ctx, std::string_view module, std::string_view profile) const;
  // Whether the job is on: loaded, or (where the scheduler keeps an enable
  // link) its files all in place with the link, so that the next session
  // loads it; SystemdFiles: the latter. None: false. Errors: those of
  // enabled() and of reading the files ("чтение определения задания …").
  Result<bool> switchedOn(const Context& ctx, std::string_view module, std::string_view profile) const;

  // Installs and loads (enabled) or unloads and removes the agent. time is
  // empty or, for a backup module only, "HH:MM"; calendarOnly leaves out the
  // run at load. When enabling, executable must name an existing file; when
  // disabling it is not looked at. SystemdFiles: the files and enable link
  // alone are written (calendar only: a run at load needs a manager) or
  // removed, and the answer is Effect::NextSession. Unsupported:
  // unsupportedError().
  Result<Effect> setEnabledAt(const Context& ctx, std::string_view module, std::string_view profile,
                              std::string_view executable, std::string_view time, bool enabled,
                              bool calendarOnly) const;
  // setEnabledAt with no time and with the run at load (the archive agent).
  Result<Effect> setEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                            std::string_view executable, bool enabled) const;

  // Rewrites a loaded backup agent for this executable and time (without the
  // run at load) unless its file already is the definition for them, with
  // or without the run at load. A job that is not loaded but set to load
  // with the session (its files in place and its enable link there) is
  // installed so and loaded; any other one that is not loaded is left
  // alone. Unsupported or SystemdFiles: not loaded, no error.
  Rebound rebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                              std::string_view executable, std::string_view time) const;
  // The same for the agent of the module "archive".
  Rebound rebindEnabledArchive(const Context& ctx, std::string_view profile, std::string_view executable) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
  std::shared_ptr<LateLoads> late_;
};

// The options of the system's own schedulers ("/bin/launchctl", else the
// systemctl of kSystemctlPaths; $HOME, the real user id).
Options defaultOptions();

// The system-wide schedule of the earlier backup installation, which exists
// only on Windows; never filled here.
struct LegacyBackupSchedule {
  bool Exists = false;
  bool Enabled = false;
  std::string At;
  std::string Identity;
};

// What the platform offers a system-wide backup installation, asked with
// the running executable; empty here.
struct BackupEnvironment {
  bool SupportsSMB = false;
  bool CanUseSystem = false;
  bool RequiresAdministrator = false;
  bool RequiresInstallation = false;
  std::string InstallationPath;
};

// Stubs of that installation's interfaces: each answers at once.
BackupEnvironment backupEnvironment(std::string_view executable);
// Where that installation keeps its "config.mv"; always ErrUnsupported.
Result<std::string> legacyBackupConfigPath();
// The run lock of that installation, waiting or not; a lock held by its
// copy gives an error of kind Busy, a missing installation one of kind
// NotFound. Always ErrUnsupported (no release function).
Result<std::function<void()>> lockLegacyBackupRun(bool wait);
// Always ErrUnsupported; there is no state to report.
Result<LegacyBackupSchedule> legacyBackupScheduleState(const Context& ctx);
Result<void> setLegacyBackupSchedule(const Context& ctx, bool enabled);
// Always ErrUnsupported (the old program is never running here).
Result<bool> legacyBackupRunning(const Context& ctx);
// Does nothing; a local folder needs no preparation for a per-user agent.
Result<void> prepareBackupSystemDestination(std::string_view folder);

}  // namespace molvex::jobs
