// One agent handle and the launchctl steps on it. Internal to the jobs
// package (tests include it). The handle is a value; its operations run
// child processes and touch the property list file but keep no state, so
// one handle may be used from one thread at a time like any value. Callers
// that change an agent hold the package's change mutex (Agents does).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"
#include "platform/launchctl/launchctl.h"

namespace molvex::jobs {

// A failed launchctl call: the error for people, and the exit status when
// the command ran and failed (so "not loaded" can be told from a failure).
struct CommandError {
  Error error;
  std::optional<ExitCode> exit;
  std::string out;  // what the failed command printed (never shown to people)
};
using CommandResult = std::expected<std::string, CommandError>;

// Runs launchctl with the given arguments; gives its standard output.
using CommandRunner = std::function<CommandResult(const Context&, const std::vector<std::string>&)>;

// Success: the output. A failure while ctx has ended: ctx's error. A
// non-zero exit: ExitCode (0xFFFFFFFF for a signal). No start:
// "не удалось запустить системную команду".
CommandResult runCommand(const Context& ctx, const launchctl::Runner& runner, const std::vector<std::string>& args);
// The same mapping for a command some other runner ran.
CommandResult commandOutcome(const Context& ctx, Result<ProcessResult> ran);

// Replaces path by bytes through a ".molvex-storage-*.tmp" file (0600,
// flushed) in its folder, which is made 0700 when missing.
Result<void> writeLaunchDefinition(const std::string& path, std::string_view bytes);

// Puts previous back, or removes path when there was none (a missing file
// is success). Errors: "восстановление определения задания launchd: %w",
// "удаление неподтверждённого задания launchd: %w".
Result<void> restoreLaunchDefinition(const std::string& path, const std::optional<std::string>& previous);

// A property list larger than this is not ours; reading it fails.
inline constexpr size_t kMaxDefinitionBytes = 1 << 20;

struct LaunchAgent {
  JobSpec spec;
  std::string directory;  // <home>/Library/LaunchAgents
  std::string domain;     // gui/<uid>
  CommandRunner run;
  std::string baseIdentifier;
  std::chrono::milliseconds recoveryTimeout = kRecoveryTimeout;

  std::string file() const;    // directory/<label>.plist
  std::string target() const;  // domain/<label>

  // Loaded or not; a not-loaded answer of print is no error.
  Result<bool> enabled(const Context& ctx) const;
  // enable, then bootstrap of the property list.
  Result<void> bootstrap(const Context& ctx) const;
  // Unloads when loaded; a failed bootout after which the agent is gone
  // counts as done.
  Result<void> bootout(const Context& ctx) const;
  // Loaded with exactly the current definition, or the previous state back.
  Result<void> install(const Context& ctx, std::string_view executable) const;
  // Unloaded, and no property list left.
  Result<void> remove(const Context& ctx) const;
  // Only a loaded agent whose file differs is rewritten (calendar-only).
  Rebound rebindEnabled(const Context& ctx, std::string_view executable) const;
};

// Errors: "не удалось определить домашнюю папку пользователя".
Result<LaunchAgent> newLaunchAgent(const JobSpec& spec, const Options& options);

}  // namespace molvex::jobs
