/*
 * Drives launchctl for one per-user launchd job. The constructor fixes the domain, the service
 * target and the property list path and hands the file layout to JobBackend; the manager steps
 * then run launchctl commands through run_ and wrap a failure in the step's own words. None of
 * these steps writes the property list, so it must be on disk before load.
 */
#include "jobs/detail/agent.h"

#include <unistd.h>

#include "base/path.h"
#include "jobs/detail/command.h"
#include "jobs/messages.h"

namespace molvex::jobs {

namespace {

constexpr std::string_view kRunAtLoad = "<key>RunAtLoad</key><true/>";

constexpr FileWords kWords{msg::kReadDefinition, msg::kWriteDefinition, msg::kRestoreDefinition,
                           msg::kRemoveUnconfirmed, msg::kRemoveDefinition};

class LaunchAgent final : public JobBackend {
 public:
  LaunchAgent(const JobSpec& spec, const std::string& home, uid_t uid, CommandRunner run, std::string base)
      : domain_("gui/" + std::to_string(uid)),
        target_(domain_ + "/" + spec.name),
        file_(path::join({home, "Library", "LaunchAgents", spec.name + ".plist"})),
        run_(std::move(run)),
        base_(std::move(base)) {
    // With a single file, index 0 is also the schedule file, the one holding the run-at-load text.
    setLayout({{file_}, kWords, kRunAtLoad, 0});
  }

  std::vector<std::string> definition(const JobSpec& spec, std::string_view executable) const override {
    return {launchDefinition(spec, executable, base_)};
  }

  Result<bool> loaded(const Context& ctx) const override {
    auto printed = run_(ctx, {"print", target_});
    if (printed) return true;
    // Only this status means "not loaded"; a command that could not start or was cut short by ctx
    // carries no exit and stays an error.
    if (printed.error().exit && printed.error().exit->status == kNoLaunchService) return false;
    return fail(printed.error().error.wrap(msg::kCheck));
  }

  Result<void> load(const Context& ctx) const override {
    // Comes first because launchd refuses to bootstrap a service marked disabled.
    auto enabled = run_(ctx, {"enable", target_});
    if (!enabled) return fail(enabled.error().error.wrap(msg::kEnable));
    auto bootstrapped = run_(ctx, {"bootstrap", domain_, file_});
    if (!bootstrapped) return fail(bootstrapped.error().error.wrap(msg::kBootstrap));
    return {};
  }

  Result<void> unload(const Context& ctx) const override {
    auto out = run_(ctx, {"bootout", target_});
    if (!out) return fail(out.error().error.wrap(msg::kBootout));
    return {};
  }

  // A loaded agent keeps the property list it was loaded from.
  Result<void> reload(const Context& ctx) const override {
    // A failed unload stops here with the old job untouched by load; if load fails after it, the
    // job stays unloaded.
    MX_CHECK(unload(ctx));
    return load(ctx);
  }

  // launchd keeps nothing of an agent that is not loaded.
  Result<void> forget(const Context&) const override { return {}; }

 private:
  // The order matters: target_ is built from domain_, e.g. "gui/501" gives "gui/501/<name>".
  std::string domain_, target_, file_;
  CommandRunner run_;
  std::string base_;
};

}  // namespace

Result<std::unique_ptr<JobBackend>> newLaunchAgent(const JobSpec& spec, const Options& options) {
  std::string home = MX_TRY(homeFolder(options));
  std::shared_ptr<const launchctl::Runner> runner =
      options.runner ? options.runner : launchctl::newRunner(launchctl::kDefaultPath);
  // Captures the shared pointer by value, so the runner lives as long as the backend.
  CommandRunner run = [runner](const Context& ctx, const std::vector<std::string>& args) {
    return runCommand(ctx, *runner, args);
  };
  return std::make_unique<LaunchAgent>(spec, home, options.uid ? *options.uid : ::getuid(), std::move(run),
                                       options.baseIdentifier);
}

}  // namespace molvex::jobs
