#include "pelorin/desktop/leftovers.h"

#include "platform/fs/leftovers.h"
#include "base/path.h"

namespace molvex::pelorin {

void removeDataLeftovers(const std::string& root) {
  (void)removeLeftovers(root, ".pelorin-", ".json");
  (void)removeLeftovers(path::join({root, "exchanges"}), ".pelorin-", ".json");
  (void)removeLeftovers(path::join({root, "receipts"}), ".receipts-", ".tmp");
  (void)removeLeftovers(path::join({root, "scans"}), "molvex-fsa-scans-", ".zip");
}

}  // namespace molvex::pelorin
