#include "pelorin/desktop/leftovers.h"

#include <filesystem>

#include "base/path.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/fgis/scan_archive.h"
#include "pelorin/session/data_files.h"
#include "platform/fs/stage.h"

namespace molvex::pelorin {

void removeDataLeftovers(const std::string& root) {
  (void)fs::sweepStages(root, fs::leftoverSweep(kDataTempName));
  (void)fs::sweepStages(path::join({root, "exchanges"}), fs::leftoverSweep(kDataTempName));
  (void)fs::sweepStages(path::join({root, "receipts"}), fs::leftoverSweep(kReceiptsTempName));
  (void)fs::sweepStages(path::join({root, "scans"}), fs::leftoverSweep(kScanArchiveName));
}

std::string updateStageParent() {
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  return ec ? std::string() : temp;
}

void removeUpdateLeftovers() {
  const std::string temp = updateStageParent();
  if (temp.empty()) return;
  (void)fs::sweepStages(temp, {.name = kUpdateStageName});
}

}  // namespace molvex::pelorin
