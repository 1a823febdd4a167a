#include <cstdio>

#include "jobs/detail/agent.h"
#include "jobs/messages.h"

namespace molvex::jobs {

std::string ExitCode::text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "код завершения 0x%08X", static_cast<unsigned>(status));
  return buf;
}

Error ExitCode::error() const { return Error(text()); }

CommandResult runCommand(const Context& ctx, const launchctl::Runner& runner, const std::vector<std::string>& args) {
  return commandOutcome(ctx, runner.run(ctx, args));
}

CommandResult commandOutcome(const Context& ctx, Result<ProcessResult> ran) {
  if (ran && ran->success()) return std::move(ran->out);
  // Once the caller's context has ended, whatever the command did is
  // reported as that end: a killed child's status means nothing.
  if (auto end = ctx.err()) return std::unexpected(CommandError{*end, std::nullopt, {}});
  if (!ran) return std::unexpected(CommandError{ran.error().withText(msg::kCannotStart), std::nullopt, {}});
  ExitCode code{ran->signal != 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ran->exitCode)};
  return std::unexpected(CommandError{code.error(), code, std::move(ran->out)});
}

}  // namespace molvex::jobs
