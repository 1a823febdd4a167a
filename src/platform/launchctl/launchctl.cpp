#include "platform/launchctl/launchctl.h"

#include <sys/stat.h>
#include <unistd.h>

namespace molvex::launchctl {

namespace {

class ProcessRunner final : public Runner {
 public:
  explicit ProcessRunner(std::string path) : path_(std::move(path)) {}

  bool available() const override {
    if (path_.empty() || path_.front() != '/') return false;
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(path_.c_str(), X_OK) == 0;
  }

  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override {
    // A relative name would be searched in PATH by the process layer.
    if (path_.empty() || path_.front() != '/')
      return fail("путь к системной команде должен быть абсолютным", ErrorKind::Invalid);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(path_);
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(ctx, argv, {.outputLimit = kOutputLimit});
  }

  const std::string& path() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<const Runner> newRunner(std::string path) { return std::make_shared<ProcessRunner>(std::move(path)); }

}  // namespace molvex::launchctl
