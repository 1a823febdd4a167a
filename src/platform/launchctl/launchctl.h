// The seam to the system's per-user service manager command. The runner
// starts the command from an argument vector (never a shell), captures its
// standard output up to a cap and kills it when the context ends; it does not
// interpret exit statuses. Tests build it with the path of a fake command.
// Runners are immutable and safe to use from any thread; run() blocks until
// the command has ended.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace molvex::launchctl {

inline constexpr const char* kDefaultPath = "/bin/launchctl";

// Each stream of a command is kept up to this many bytes; the rest is read
// and dropped.
inline constexpr size_t kOutputLimit = 256 << 10;

class Runner {
 public:
  virtual ~Runner() = default;

  // True when the command exists here as an executable regular file (after
  // following symbolic links). Looked at on every call, so it is cheap but
  // not cached.
  virtual bool available() const = 0;

  // Runs the command with args after its own name. A command that ran gives
  // its ProcessResult, whatever its exit status. Errors: the start failure,
  // or the context's error after the command was killed.
  virtual Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const = 0;

  virtual const std::string& path() const = 0;
};

// path must be absolute; it is never looked up in PATH.
std::shared_ptr<const Runner> newRunner(std::string path = kDefaultPath);

}  // namespace molvex::launchctl
