#include "jobs/detail/agent.h"

#include <unistd.h>

#include "base/path.h"
#include "jobs/messages.h"

namespace molvex::jobs {

namespace {

constexpr std::string_view kRunAtLoad = "<key>RunAtLoad</key><true/>";

constexpr FileWords kWords{msg::kReadDefinition, msg::kWriteDefinition, msg::kRestoreDefinition,
                           msg::kRemoveUnconfirmed, msg::kRemoveDefinition};

}  // namespace

std::string LaunchAgent::file() const { return path::join({directory, spec.name + ".plist"}); }

std::string LaunchAgent::target() const { return domain + "/" + spec.name; }

const FileWords& LaunchAgent::words() const { return kWords; }

std::vector<std::string> LaunchAgent::definition(const JobSpec& job, std::string_view executable) const {
  return {launchDefinition(job, executable, baseIdentifier)};
}

void LaunchAgent::dropRunAtLoad(Snapshot& earlier) const {
  if (earlier.files.empty() || !earlier.files[0]) return;
  std::string& plist = *earlier.files[0];
  if (auto at = plist.find(kRunAtLoad); at != std::string::npos) plist.erase(at, kRunAtLoad.size());
}

Result<bool> LaunchAgent::loaded(const Context& ctx) const {
  auto printed = run(ctx, {"print", target()});
  if (printed) return true;
  if (printed.error().exit && printed.error().exit->status == kNoLaunchService) return false;
  return fail(printed.error().error.wrap(msg::kCheck));
}

Result<void> LaunchAgent::load(const Context& ctx) const {
  auto enabled = run(ctx, {"enable", target()});
  if (!enabled) return fail(enabled.error().error.wrap(msg::kEnable));
  auto loaded = run(ctx, {"bootstrap", domain, file()});
  if (!loaded) return fail(loaded.error().error.wrap(msg::kBootstrap));
  return {};
}

Result<void> LaunchAgent::unload(const Context& ctx) const {
  auto out = run(ctx, {"bootout", target()});
  if (!out) return fail(out.error().error.wrap(msg::kBootout));
  return {};
}

Result<void> LaunchAgent::reload(const Context& ctx) const {
  MX_CHECK(unload(ctx));
  return load(ctx);
}

Result<LaunchAgent> newLaunchAgent(const JobSpec& spec, const Options& options) {
  std::string home = MX_TRY(homeFolder(options));
  std::shared_ptr<const launchctl::Runner> runner =
      options.runner ? options.runner : launchctl::newRunner(launchctl::kDefaultPath);
  LaunchAgent agent;
  agent.spec = spec;
  agent.directory = path::join({home, "Library", "LaunchAgents"});
  agent.domain = "gui/" + std::to_string(options.uid ? *options.uid : ::getuid());
  agent.run = [runner](const Context& ctx, const std::vector<std::string>& args) {
    return runCommand(ctx, *runner, args);
  };
  agent.baseIdentifier = options.baseIdentifier;
  return agent;
}

}  // namespace molvex::jobs
