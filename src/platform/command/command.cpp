/*
 * Puts a fixed path and leading arguments before the arguments of each run and passes the vector
 * to runProcess, whose result comes back uninterpreted.
 */
#include "platform/command/command.h"

#include <sys/stat.h>
#include <unistd.h>

namespace molvex::command {

namespace {

class ProcessRunner final : public Runner {
 public:
  ProcessRunner(std::string path, std::vector<std::string> lead) : path_(std::move(path)), lead_(std::move(lead)) {}

  bool available() const override { return isExecutableFile(path_); }

  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override {
    // A relative name would be searched in PATH by the process layer.
    if (path_.empty() || path_.front() != '/')
      return fail("путь к системной команде должен быть абсолютным", ErrorKind::Invalid);
    std::vector<std::string> argv;
    argv.reserve(1 + lead_.size() + args.size());
    argv.push_back(path_);
    argv.insert(argv.end(), lead_.begin(), lead_.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(ctx, argv, {.outputLimit = kOutputLimit});
  }

  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  std::vector<std::string> lead_;
};

}  // namespace

// The regular-file test is needed because access with X_OK also succeeds on a directory that may
// be entered. The answer can be out of date by the time the command starts, and run does not
// consult it, so callers must still handle a start failure.
bool isExecutableFile(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::shared_ptr<const Runner> newRunner(std::string path, std::vector<std::string> lead) {
  return std::make_shared<ProcessRunner>(std::move(path), std::move(lead));
}

}  // namespace molvex::command
