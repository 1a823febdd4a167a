// Stand-in for worker mode ("--worker ...") until the storage service and
// its agents land: every worker run fails with a plain sentence.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::app::standin {

inline constexpr const char* kMsgWorkerUnavailable = "режим фонового задания ещё недоступен";

// worker (arguments after "--worker").
Result<void> worker(const std::vector<std::string>& args);

}  // namespace molvex::app::standin
