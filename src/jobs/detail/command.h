// One manager command and how its outcome is read. Internal to the jobs
// package (tests include it).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "jobs/jobs.h"
#include "platform/command/command.h"

namespace molvex::jobs {

// A failed command: the error for people, and the exit status when the
// command ran and failed (so "not loaded" can be told from a failure).
struct CommandError {
  Error error;
  std::optional<ExitCode> exit;
  std::string out;  // what the failed command printed (never shown to people)
};
using CommandResult = std::expected<std::string, CommandError>;

// Runs the manager's command with the given arguments; gives its standard
// output.
using CommandRunner = std::function<CommandResult(const Context&, const std::vector<std::string>&)>;

// How much of a command's own reason an error carries at most.
inline constexpr size_t kMaxReasonBytes = 300;

// Success: the output. A failure while ctx has ended: ctx's error. A
// non-zero exit: ExitCode (0xFFFFFFFF for a signal), with reason set
// followed by ": " and the first line of the command's error output when
// it wrote one. No start: "не удалось запустить системную команду".
CommandResult commandOutcome(const Context& ctx, Result<ProcessResult> ran, bool reason = false);
CommandResult runCommand(const Context& ctx, const command::Runner& runner, const std::vector<std::string>& args,
                         bool reason = false);

}  // namespace molvex::jobs
