#include "pelorin/desktop/leftovers.h"

#include "base/path.h"
#include "platform/fs/stage.h"

namespace molvex::pelorin {

void removeDataLeftovers(const std::string& root) {
  (void)fs::sweepStages(root, ".pelorin-", fs::leftoverSweep(".json"));
  (void)fs::sweepStages(path::join({root, "exchanges"}), ".pelorin-", fs::leftoverSweep(".json"));
  (void)fs::sweepStages(path::join({root, "receipts"}), ".receipts-", fs::leftoverSweep(".tmp"));
  (void)fs::sweepStages(path::join({root, "scans"}), "molvex-fsa-scans-", fs::leftoverSweep(".zip"));
}

}  // namespace molvex::pelorin
