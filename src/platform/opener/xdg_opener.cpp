#include "base/process.h"
#include "platform/opener/opener.h"

namespace molvex::opener {

namespace {

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::string program) : program_(std::move(program)) {}

  Result<void> openFolder(const Context& ctx, const std::string& folder) override {
    // The folder is one argument of its own: no shell, no option parsing of
    // a name that starts with "-" (the folder is always absolute).
    ProcessResult r = MX_TRY(runProcess(ctx, {program_, folder}, {.outputLimit = 64 << 10}));
    if (!r.success()) return fail(exitCodeError(r));
    return {};
  }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<Opener> newXdgOpener(std::string program) { return std::make_shared<XdgOpener>(std::move(program)); }

}  // namespace molvex::opener
