// The transfer of a whole store root into one ZIP and back into an empty
// archive folder on another computer.
#include <cerrno>

#include "archive/detail/exporting.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/signatures.h"
#include "archive/detail/transfer.h"
#include "archive/messages.h"
#include "archive/stage_names.h"
#include "archive/store.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/fs.h"
#include "platform/fs/stage.h"

namespace molvex::archive {

using namespace detail;

namespace {

// Both names live inside the same stage, so they must differ: the restored tree grows under this
// one while an emptied root may be parked under the other.
constexpr std::string_view kRestoredName = "archive";
constexpr std::string_view kPreviousName = "empty";

// The inventory goes in last because its list of files is only complete once the three folders
// have been collected. An encoding of exactly kMaxTransferManifest bytes still passes; one byte
// more fails before the entry is added.
Result<void> writeTransferZIP(zip::Writer& writer, const std::string& root, const std::string& server) {
  TransferManifest m{.server = server};
  for (std::string_view sub : {kPackagesDir, kEventsDir, kLifecycleDir})
    MX_CHECK(collectTransferFiles(writer, root, sub, m.files));
  const std::string inventory = encodeTransferManifest(m);
  if (inventory.size() > kMaxTransferManifest) return fail(msg::kInventoryTooLarge, ErrorKind::Invalid);
  return writer.addEntry({.name = std::string(kTransferManifestName), .method = zip::kDeflated}, inventory);
}

// Every folder of the tree, the tree itself last.
Result<void> syncTree(const std::string& folder) {
  std::vector<std::string> names = MX_TRY(listFolder(folder));
  for (const std::string& name : names) {
    const std::string child = path::join({folder, name});
    // lstat does not follow a symbolic link, so the recursion cannot leave the tree through one.
    fs::FileInfo st = MX_TRY(fs::current().lstat(child));
    if (st.type == fs::FileType::Folder) MX_CHECK(syncTree(child));
  }
  // A folder is flushed after its subfolders: for archive/x/y the order is y, x, archive. Regular
  // files are not flushed here.
  return syncArchiveDirectory(folder);
}

// Puts the restored tree in the root's place by one rename. An existing,
// empty root is first moved into the stage, and back when the tree cannot
// follow it.
Result<void> swapRestored(const std::string& root, bool targetExists, const fs::Stage& stage) {
  const std::string restored = stage.file(kRestoredName);
  if (!targetExists) return fs::renameNoReplace(restored, root);
  // The root is checked again because unpacking takes time and something may have been put there
  // since importTransfer first looked.
  MX_CHECK(emptyTransferTarget(root));
  const std::string previous = stage.file(kPreviousName);
  // The rename below refuses an existing target, so even an empty root has to be moved out of the
  // way first.
  MX_CHECK(fs::renameNoReplace(root, previous));
  crashPoint("transfer-emptied");
  auto swapped = fs::renameNoReplace(restored, root);
  if (swapped) return {};
  crashPoint("transfer-rolling-back");
  // If moving the old folder back fails too, the caller gets both errors, since neither folder
  // could be put at the root's path.
  if (auto back = fs::renameNoReplace(previous, root); !back) return fail(Error::join({swapped.error(), back.error()}));
  crashPoint("transfer-rolled-back");
  return fail(swapped.error());
}

}  // namespace

// The archive is checked before the destination is touched, and the count from that check is what
// a successful export returns.
Result<int64_t> Store::exportTransfer(const std::string& destination, const std::string& server) const {
  const std::string r = MX_TRY(root());
  const int64_t count = MX_TRY(checkTransferArchive(*this, false));
  const std::string boundary = ExportBoundary.empty() ? r : ExportBoundary;
  const std::string target = MX_TRY(exportPath(boundary, destination));

  // The temporary file sits in the target's own folder, so publishing it does not have to cross
  // file systems.
  TempFile temp = MX_TRY(createTempFile(path::dir(target), kTransferCopy));
  RemoveOnExit tempFile(temp.path);
  fs::FileSystem& fs = fs::current();
  Result<void> written;
  {
    zip::Writer writer(temp.fd.get());
    written = writeTransferZIP(writer, r, server);
    // The writer is closed even after a failed write, and both errors are kept. Closing belongs to
    // the write itself, because a ZIP's central directory comes after its entries.
    Result<void> closed = writer.close();
    written = joinResults({written, closed});
  }
  // Flushing is skipped once writing has failed, but the descriptor is closed either way. Nothing
  // is published unless all of these steps succeed.
  if (written) written = fs.sync(temp.fd);
  Result<void> closed = fs.close(temp.fd);
  MX_CHECK(joinResults({written, closed}));

  Published published = publishExport(temp.path, target);
  if (published.error) {
    if (!published.present && published.error->sysErrno() == EEXIST)
      return fail(published.error->withText(msg::kTransferExists));
    return fail(*published.error);
  }
  // The copy already has its final name here, so an error means only that its survival of a power
  // cut is unconfirmed; the file is not removed.
  if (auto synced = fs.syncFolder(path::dir(target)); !synced)
    return fail(synced.error().wrap(msg::kTransferSavedUnconfirmed));
  return count;
}

Result<int64_t> Store::importTransfer(const std::string& source, const std::string& server) const {
  const std::string r = MX_TRY(root());
  const bool targetExists = MX_TRY(emptyTransferTarget(r));
  zip::Reader reader = MX_TRY(zip::Reader::openFile(source, transferZIPLimits()));
  // The ZIP is inspected in full before any folder is created, so a rejected one leaves the disk
  // as it was.
  InspectedTransfer transfer = MX_TRY(inspectTransfer(reader, server));

  const std::string parent = path::dir(r);
  MX_CHECK(fs::makeDirs(parent, 0700));
  // Staging beside the root lets the finished tree be moved into place by renaming instead of
  // copying.
  fs::Stage stage = MX_TRY(fs::Stage::create(parent, fs::scratchFolder(kTransferStage)));
  const std::string restored = stage.file(kRestoredName);
  MX_CHECK(fs::current().makeFolder(restored, 0700));
  for (const TransferFile& line : transfer.manifest.files) {
    if (auto done = restoreTransferFile(restored, reader, *transfer.entries.at(line.path), line); !done)
      return fail(done.error().wrap(msg::kRestorePrefix + goQuote(line.path)));
  }
  // The unpacked tree is checked as a store of its own while still in the stage, so a bad copy
  // never reaches the root.
  const int64_t count = MX_TRY(checkTransferArchive(Store{restored, ""}, true));
  // This has to come before the swap: otherwise a power cut could leave the root's name pointing
  // at a tree whose folder entries were not yet on disk.
  MX_CHECK(syncTree(restored));
  crashPoint("transfer-restored");

  MX_CHECK(swapRestored(r, targetExists, stage));
  crashPoint("transfer-swapped");
  if (auto synced = fs::current().syncFolder(parent); !synced)
    return fail(synced.error().wrap(msg::kRestoredUnconfirmed));
  return count;
}

}  // namespace molvex::archive
