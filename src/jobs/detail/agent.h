// A job on launchd: one property list in the user's "LaunchAgents" folder,
// loaded and unloaded through launchctl. Internal to the jobs package
// (tests include it). The handle is a value; its operations run child
// processes and touch the property list but keep no state.
#pragma once

#include <string>
#include <vector>

#include "jobs/detail/backend.h"
#include "jobs/detail/command.h"
#include "jobs/detail/job.h"
#include "jobs/jobs.h"

namespace molvex::jobs {

// The property list is written through a ".molvex-storage-*.tmp" file
// (0600, flushed) in its folder, which is made 0700 when missing.
class LaunchAgent final : public JobBackend {
 public:
  JobSpec spec;
  std::string directory;  // <home>/Library/LaunchAgents
  std::string domain;     // gui/<uid>
  CommandRunner run;
  std::string baseIdentifier;

  std::string file() const;    // directory/<label>.plist
  std::string target() const;  // domain/<label>

  std::vector<std::string> files() const override { return {file()}; }
  const FileWords& words() const override;
  std::vector<std::string> definition(const JobSpec& spec, std::string_view executable) const override;
  void dropRunAtLoad(Snapshot& earlier) const override;

  // print: loaded; exit 113 (kNoLaunchService): not loaded, no error.
  Result<bool> loaded(const Context& ctx) const override;
  // enable, then bootstrap of the property list.
  Result<void> load(const Context& ctx) const override;
  // bootout (launchd reads no file for it).
  Result<void> unload(const Context& ctx) const override;
  // bootout and load: launchd reads a property list only when it loads it.
  Result<void> reload(const Context& ctx) const override;
  // launchd keeps nothing of an agent that is not loaded.
  Result<void> forget(const Context&) const override { return {}; }
};

// Errors: "не удалось определить домашнюю папку пользователя".
Result<LaunchAgent> newLaunchAgent(const JobSpec& spec, const Options& options);

}  // namespace molvex::jobs
