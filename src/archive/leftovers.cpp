#include "archive/leftovers.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/transfer.h"
#include "base/path.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"

namespace molvex::archive {

using namespace detail;

namespace {

constexpr std::string_view kCryptoPrefix = ".crypto-";
constexpr std::string_view kExportPrefix = ".molvex-export-";
// The random part of the temporary names the writers make.
constexpr size_t kRandomChars = 26;

bool lowerBase32(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// prefix and exactly the writers' random part: nothing a user named.
bool ownCopyName(std::string_view name) {
  for (std::string_view prefix : {kExportPrefix, kTransferTempPrefix}) {
    if (name.size() != prefix.size() + kRandomChars || !name.starts_with(prefix)) continue;
    for (char c : name.substr(prefix.size()))
      if (!lowerBase32(c)) return false;
    return true;
  }
  return false;
}

}  // namespace

int removeTransferStages(const std::string& archiveFolder) {
  return fs::sweepStages(archiveFolder, kTransferTempPrefix, fs::leftoverSweep(""));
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
    if (!fs::hasStagesToSweep(folder, kCryptoPrefix, fs::leftoverSweep(""))) continue;
    // A signing or a check holds its revision's lock while its workspace
    // lives; a destroyed revision's record still names the lock.
    auto rec = readRecord(packages, id);
    if (!rec) continue;
    auto lock = lockRevision(*r, entryRevision(rec->entry), false);
    if (!lock) continue;
    removed += fs::sweepStages(folder, kCryptoPrefix, fs::leftoverSweep(""));
  }
  return removed;
}

bool removeExportCopies(const std::string& folder) {
  fs::SweepOptions copies;
  copies.kind = fs::StageKind::File;
  copies.randomChars = kRandomChars;
  copies.olderThan = fs::kLeftoverAge;
  for (std::string_view prefix : {kExportPrefix, kTransferTempPrefix}) (void)fs::sweepStages(folder, prefix, copies);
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
