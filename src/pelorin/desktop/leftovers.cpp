#include "pelorin/desktop/leftovers.h"

#include <filesystem>

#include "base/path.h"
#include "platform/fs/stage.h"

namespace molvex::pelorin {

void removeDataLeftovers(const std::string& root) {
  (void)fs::sweepStages(root, ".pelorin-", fs::leftoverSweep(".json"));
  (void)fs::sweepStages(path::join({root, "exchanges"}), ".pelorin-", fs::leftoverSweep(".json"));
  (void)fs::sweepStages(path::join({root, "receipts"}), ".receipts-", fs::leftoverSweep(".tmp"));
  (void)fs::sweepStages(path::join({root, "scans"}), "molvex-fsa-scans-", fs::leftoverSweep(".zip"));
}

std::string updateStageParent() {
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  return ec ? std::string() : temp;
}

void removeUpdateLeftovers() {
  const std::string temp = updateStageParent();
  if (temp.empty()) return;
  fs::SweepOptions o;
  o.randomChars = kUpdateStageChars;
  (void)fs::sweepStages(temp, kUpdateStagePrefix, o);
}

}  // namespace molvex::pelorin
