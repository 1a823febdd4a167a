#include "archive/leftovers.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/transfer.h"
#include "archive/stage_names.h"
#include "base/path.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"

namespace molvex::archive {

using namespace detail;

namespace {

// Exactly the writers' shape: nothing a user named.
bool ownCopyName(std::string_view name) { return fs::hasShape(name, kExportCopy) || fs::hasShape(name, kTransferCopy); }

}  // namespace

int removeTransferStages(const std::string& archiveFolder) {
  return fs::sweepStages(archiveFolder, fs::leftoverSweep(kTransferStage));
}

int removeCryptoWorkspaces(const Store& store) {
  auto r = store.root();
  if (!r) return 0;
  const std::string packages = path::join({*r, kPackagesDir});
  auto ids = listFolder(packages);
  if (!ids) return 0;
  int removed = 0;
  for (const std::string& id : *ids) {
    if (id.empty() || id[0] == '.') continue;
    const std::string folder = path::join({packages, id});
    if (!fs::hasStagesToSweep(folder, fs::leftoverSweep(kCryptoWorkspace))) continue;
    // A signing or a check holds its revision's lock while its workspace
    // lives; a destroyed revision's record still names the lock.
    auto rec = readRecord(packages, id);
    if (!rec) continue;
    auto lock = lockRevision(*r, entryRevision(rec->entry), false);
    if (!lock) continue;
    removed += fs::sweepStages(folder, fs::leftoverSweep(kCryptoWorkspace));
  }
  return removed;
}

bool removeExportCopies(const std::string& folder) {
  for (const fs::StageName& copy : {kExportCopy, kTransferCopy})
    (void)fs::sweepStages(folder, {.name = copy, .olderThan = fs::kLeftoverAge});
  auto names = fs::current().list(folder);
  // A folder that is gone holds nothing; one that cannot be read now may
  // still hold copies.
  if (!names) return names.error().sysErrno() != ENOENT;
  const uint32_t me = ::geteuid();
  for (const std::string& name : *names) {
    if (!ownCopyName(name)) continue;
    auto st = fs::current().lstat(path::join({folder, name}));
    if (st && st->type == fs::FileType::Regular && st->owner == me) return true;
  }
  return false;
}

}  // namespace molvex::archive
