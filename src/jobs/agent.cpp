#include "jobs/detail/agent.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/fs.h"
#include "base/path.h"
#include "jobs/detail/rebind.h"
#include "jobs/messages.h"

namespace molvex::jobs {

namespace {

constexpr std::string_view kRunAtLoad = "<key>RunAtLoad</key><true/>";

Result<std::string> readDefinition(const std::string& file) {
  return fs::readFile(file, {.maxBytes = kMaxDefinitionBytes});
}

bool isMissing(const Error& e) { return e.sysErrno() == ENOENT; }

Result<std::string> homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return fail(msg::kNoHome, ErrorKind::NotFound);
  std::string_view text(home);
  if (text.size() > kMaxPathBytes) return fail(msg::kNoHome, ErrorKind::NotFound);
  return path::clean(text);
}

}  // namespace

std::string LaunchAgent::file() const { return path::join({directory, spec.name + ".plist"}); }

std::string LaunchAgent::target() const { return domain + "/" + spec.name; }

Result<bool> LaunchAgent::enabled(const Context& ctx) const {
  auto printed = run(ctx, {"print", target()});
  if (printed) return true;
  if (printed.error().exit && printed.error().exit->status == noLaunchService) return false;
  return fail(printed.error().error.wrap(msg::kCheck));
}

Result<void> LaunchAgent::bootstrap(const Context& ctx) const {
  auto enabledCall = run(ctx, {"enable", target()});
  if (!enabledCall) return fail(enabledCall.error().error.wrap(msg::kEnable));
  auto loaded = run(ctx, {"bootstrap", domain, file()});
  if (!loaded) return fail(loaded.error().error.wrap(msg::kBootstrap));
  return {};
}

Result<void> LaunchAgent::bootout(const Context& ctx) const {
  bool loaded = MX_TRY(enabled(ctx));
  if (!loaded) return {};
  auto out = run(ctx, {"bootout", target()});
  if (out) return {};
  // launchctl may report a failure although the service went away; what
  // counts is whether it is still loaded.
  auto still = enabled(ctx);
  if (!still || *still) return fail(out.error().error.wrap(msg::kBootout));
  return {};
}

Result<void> LaunchAgent::install(const Context& ctx, std::string_view executable) const {
  const bool loaded = MX_TRY(enabled(ctx));

  std::optional<std::string> previous;
  auto read = readDefinition(file());
  if (read) {
    previous = std::move(*read);
  } else if (!isMissing(read.error())) {
    return fail(read.error().wrap(msg::kReadDefinition));
  }

  const std::string definition = launchDefinition(spec, executable, baseIdentifier);
  if (loaded && previous && *previous == definition) return {};

  auto written = writeLaunchDefinition(file(), definition);
  if (!written) return fail(written.error().wrap(msg::kWriteDefinition));

  if (loaded) {
    auto out = bootout(ctx);
    if (!out) {
      auto restored = restoreLaunchDefinition(file(), previous);
      if (!restored) return fail(Error::join({out.error(), restored.error()}));
      return fail(out.error());
    }
  }

  auto started = bootstrap(ctx);
  if (started) return {};

  // Put back what was there. A calendar-only job must not start a run just
  // because its old definition is loaded again.
  if (loaded && spec.calendarOnly && previous) {
    if (auto at = previous->find(kRunAtLoad); at != std::string::npos) previous->erase(at, kRunAtLoad.size());
  }
  auto restored = restoreLaunchDefinition(file(), previous);
  if (!restored) return fail(Error::join({started.error(), restored.error()}));

  if (loaded && previous) {
    // The old service must come back even when the caller gave up waiting.
    Context recovery = Context::background().withTimeout(recoveryTimeout);
    auto again = bootstrap(recovery);
    if (!again) return fail(Error::join({started.error(), again.error()}));
  }
  return fail(started.error());
}

Result<void> LaunchAgent::remove(const Context& ctx) const {
  MX_CHECK(bootout(ctx));
  auto removed = fs::removeFile(file());
  if (!removed) return fail(removed.error().wrap(msg::kRemoveDefinition));
  return {};
}

Rebound LaunchAgent::rebindEnabled(const Context& ctx, std::string_view executable) const {
  return detail::rebindAgent(*this, ctx, executable, [&](const JobSpec& calendar) -> Result<bool> {
    auto content = readDefinition(file());
    if (!content) return fail(content.error().wrap(msg::kReadDefinition));
    return *content == launchDefinition(spec, executable, baseIdentifier) ||
           *content == launchDefinition(calendar, executable, baseIdentifier);
  });
}

Result<LaunchAgent> newLaunchAgent(const JobSpec& spec, const Options& options) {
  auto home = options.homeDir ? options.homeDir() : homeFromEnvironment();
  if (!home) return fail(home.error().withText(msg::kNoHome));
  if (home->empty() || home->front() != '/') return fail(msg::kNoHome, ErrorKind::NotFound);

  std::shared_ptr<const launchctl::Runner> runner =
      options.runner ? options.runner : launchctl::newRunner(launchctl::kDefaultPath);
  LaunchAgent agent;
  agent.spec = spec;
  agent.directory = path::join({*home, "Library", "LaunchAgents"});
  agent.domain = "gui/" + std::to_string(options.uid ? *options.uid : ::getuid());
  agent.run = [runner](const Context& ctx, const std::vector<std::string>& args) {
    return runCommand(ctx, *runner, args);
  };
  agent.baseIdentifier = options.baseIdentifier;
  agent.recoveryTimeout = options.recoveryTimeout;
  return agent;
}

}  // namespace molvex::jobs
