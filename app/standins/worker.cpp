/*
 * Ignores the arguments and fails with kind Unsupported, running nothing.
 */
#include "standins/worker.h"

namespace molvex::app::standin {

Result<void> worker(const std::vector<std::string>&) { return fail(kMsgWorkerUnavailable, ErrorKind::Unsupported); }

}  // namespace molvex::app::standin
