#include "pelorin/desktop/leftovers.h"

#include <filesystem>

#include "platform/fs/leftovers.h"
#include "platform/fs/stage.h"
#include "base/path.h"

namespace molvex::pelorin {

void removeDataLeftovers(const std::string& root) {
  (void)removeLeftovers(root, ".pelorin-", ".json");
  (void)removeLeftovers(path::join({root, "exchanges"}), ".pelorin-", ".json");
  (void)removeLeftovers(path::join({root, "receipts"}), ".receipts-", ".tmp");
  (void)removeLeftovers(path::join({root, "scans"}), "molvex-fsa-scans-", ".zip");
}

void removeUpdateLeftovers() {
  std::error_code ec;
  // The folder the updater makes its stage in, found the same way.
  const std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec) return;
  fs::SweepOptions o;
  o.randomChars = kUpdateStageChars;
  (void)fs::sweepStages(temp, kUpdateStagePrefix, o);
}

}  // namespace molvex::pelorin
