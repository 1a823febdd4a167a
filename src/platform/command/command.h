// The seam to a system command that a per-user service manager answers
// through (launchctl, "systemctl --user"). The runner starts the command
// from an argument vector (never a shell), with fixed leading arguments,
// captures its standard output and error output up to a cap and kills it
// when the context ends; it does not interpret exit statuses. Tests build it
// with the path of a fake command or implement it in process. Runners are
// immutable and safe to use from any thread; run() blocks until the command
// has ended.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace molvex::command {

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

  // Runs the command with its leading arguments and then args. A command
  // that ran gives its ProcessResult, whatever its exit status. Errors: the
  // start failure, or the context's error after the command was killed.
  virtual Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const = 0;

  virtual const std::string& path() const = 0;
};

// path must be absolute; it is never looked up in PATH. lead comes before
// the arguments of every run.
std::shared_ptr<const Runner> newRunner(std::string path, std::vector<std::string> lead = {});

// True for an absolute path naming an executable regular file.
bool isExecutableFile(const std::string& path);

}  // namespace molvex::command
