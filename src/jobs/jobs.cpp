#include "jobs/jobs.h"

#include <mutex>

#include "jobs/detail/agent.h"
#include "jobs/messages.h"

namespace molvex::jobs {

const Error ErrUnsupported(msg::kUnsupported, ErrorKind::Unsupported);

namespace {

// One change at a time in the whole process, whatever Agents value asks.
std::mutex& changeMu() {
  static std::mutex mu;
  return mu;
}

Result<void> checkTime(const JobSpec& spec, std::string_view time) {
  if (time.empty()) return {};
  if (!backupProfileID(spec.module) || !validBackupTime(time)) return fail(msg::kBadBackupTime, ErrorKind::Invalid);
  return {};
}

}  // namespace

Agents::Agents(Options options) : options_(std::move(options)) {
  if (!options_.runner) options_.runner = launchctl::newRunner(launchctl::kDefaultPath);
}

bool Agents::supported() const { return options_.runner->available(); }

Result<bool> Agents::enabled(const Context& ctx, std::string_view module, std::string_view profile) const {
  if (!supported()) return false;
  JobSpec spec = MX_TRY(jobSpec(options_.baseIdentifier, module, profile));
  LaunchAgent agent = MX_TRY(newLaunchAgent(spec, options_));
  return agent.enabled(ctx);
}

Result<void> Agents::setEnabledAt(const Context& ctx, std::string_view module, std::string_view profile,
                                  std::string_view executable, std::string_view time, bool enabled,
                                  bool calendarOnly) const {
  if (!supported()) return fail(ErrUnsupported);
  JobSpec spec = MX_TRY(jobSpec(options_.baseIdentifier, module, profile));
  MX_CHECK(checkTime(spec, time));
  spec.at = std::string(time);
  spec.calendarOnly = calendarOnly;
  std::string program;
  if (enabled) program = MX_TRY(jobExecutable(executable));

  std::lock_guard lock(changeMu());
  MX_CHECK(ctx.check());
  LaunchAgent agent = MX_TRY(newLaunchAgent(spec, options_));
  return enabled ? agent.install(ctx, program) : agent.remove(ctx);
}

Result<void> Agents::setEnabled(const Context& ctx, std::string_view module, std::string_view profile,
                                std::string_view executable, bool enabled) const {
  return setEnabledAt(ctx, module, profile, executable, "", enabled, false);
}

namespace {

Rebound rebind(const Options& options, const Context& ctx, std::string_view module, std::string_view profile,
               std::string_view executable, std::string_view time) {
  auto spec = jobSpec(options.baseIdentifier, module, profile);
  if (!spec) return {false, spec.error()};
  auto program = jobExecutable(executable);
  if (!program) return {false, program.error()};

  std::lock_guard lock(changeMu());
  if (auto end = ctx.err()) return {false, *end};
  spec->at = std::string(time);
  auto agent = newLaunchAgent(*spec, options);
  if (!agent) return {false, agent.error()};
  return agent->rebindEnabled(ctx, *program);
}

}  // namespace

Rebound Agents::rebindEnabledBackup(const Context& ctx, std::string_view module, std::string_view profile,
                                    std::string_view executable, std::string_view time) const {
  if (!backupProfileID(module) || !validBackupTime(time))
    return {false, Error(msg::kBadBackupSchedule, ErrorKind::Invalid)};
  if (!supported()) return {false, std::nullopt};
  return rebind(options_, ctx, module, profile, executable, time);
}

Rebound Agents::rebindEnabledArchive(const Context& ctx, std::string_view profile, std::string_view executable) const {
  if (!supported()) return {false, std::nullopt};
  return rebind(options_, ctx, kArchiveModule, profile, executable, "");
}

const Agents& defaultAgents() {
  static const Agents agents;
  return agents;
}

}  // namespace molvex::jobs
