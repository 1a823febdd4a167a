#include "jobs/detail/command.h"

#include <cstdio>

#include "base/text.h"
#include "jobs/messages.h"

namespace molvex::jobs {

namespace {

// The first non-empty line, cut to a bound on a character boundary; bytes
// that are no text are dropped.
std::string firstLine(std::string_view text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  text = text.substr(0, text.find('\n'));
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() <= kMaxReasonBytes;) {
    Rune r = decodeRune(text, i);
    i += r.len;
    if (r.valid && r.cp >= 0x20 && r.cp != 0x7F) appendUTF8(out, r.cp);
  }
  out.resize(cutUTF8(out, kMaxReasonBytes).size());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string ExitCode::text() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "код завершения 0x%08X", static_cast<unsigned>(status));
  return buf;
}

Error ExitCode::error() const { return Error(text()); }

CommandResult runCommand(const Context& ctx, const command::Runner& runner, const std::vector<std::string>& args,
                         bool reason) {
  return commandOutcome(ctx, runner.run(ctx, args), reason);
}

CommandResult commandOutcome(const Context& ctx, Result<ProcessResult> ran, bool reason) {
  if (ran && ran->success()) return std::move(ran->out);
  // Once the caller's context has ended, whatever the command did is
  // reported as that end: a killed child's status means nothing.
  if (auto end = ctx.err()) return std::unexpected(CommandError{*end, std::nullopt, {}});
  if (!ran) return std::unexpected(CommandError{ran.error().withText(msg::kCannotStart), std::nullopt, {}});
  ExitCode code{ran->signal != 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ran->exitCode)};
  Error error = code.error();
  if (reason) {
    if (std::string line = firstLine(ran->err); !line.empty()) error = Error(line).wrap(code.text());
  }
  return std::unexpected(CommandError{std::move(error), code, std::move(ran->out)});
}

}  // namespace molvex::jobs
