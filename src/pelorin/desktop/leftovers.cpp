/*
 * Sweeps stale temporaries out of four places under the data root, and update folders out of the
 * system's temporary folder; the result of each sweep is dropped, so a failed one neither stops
 * the next nor reaches the caller.
 */
#include "pelorin/desktop/leftovers.h"

#include "base/path.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/fgis/scan_archive.h"
#include "pelorin/session/data_files.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"

namespace molvex::pelorin {

void removeDataLeftovers(const std::string& root) {
  (void)fs::sweepStages(root, fs::leftoverSweep(kDataTempName));
  (void)fs::sweepStages(path::join({root, "exchanges"}), fs::leftoverSweep(kDataTempName));
  (void)fs::sweepStages(path::join({root, "receipts"}), fs::leftoverSweep(kReceiptsTempName));
  (void)fs::sweepStages(path::join({root, "scans"}), fs::leftoverSweep(kScanArchiveName));
}

void removeUpdateLeftovers() { (void)fs::sweepStages(fs::tempFolder(), {.name = kUpdateStageName}); }

}  // namespace molvex::pelorin
