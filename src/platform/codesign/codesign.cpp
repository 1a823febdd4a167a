/*
 * Runs the signing tool on a bundle and reports an unsuccessful exit as an error.
 */
#include "platform/codesign/codesign.h"

#include <cstdlib>

#include "base/process.h"

namespace molvex::codesign {

std::string tool() {
#ifdef MOLVEX_TEST_BUILD
  // Only an absolute path overrides the default; an unset, empty or relative value is ignored.
  if (const char* t = std::getenv("MOLVEX_TEST_CODESIGN"); t != nullptr && *t == '/') return t;
#endif
  return kDefaultTool;
}

Result<void> verifyBundle(const Context& ctx, const std::string& bundle) {
  const ProcessResult r =
      MX_TRY(runProcess(ctx, {tool(), "--verify", "--deep", "--strict", bundle}, {.outputLimit = 64 << 10}));
  if (!r.success()) return fail(exitCodeError(r));
  return {};
}

}  // namespace molvex::codesign
