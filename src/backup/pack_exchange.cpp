/*
 * Takes one pack from the server's manifest to the server's receipt. transfer hashes the returned
 * file list itself and accepts it only if session, pack number, file count and hash agree.
 * packLimit then compares the list with the plan and derives the download limit from it. The same
 * digest goes with the download and the acknowledgement, which ties both to the list that was
 * checked.
 */
#include "backup/pack_exchange.h"

#include <limits>

#include "backup/messages.h"
#include "backup/pack_install.h"
#include "backup/zip_answer.h"

namespace molvex::backup {

namespace {

// The array keeps the order of files, so the same files in another order give different JSON to
// hash.
json::Value manifestJSON(const std::vector<ManifestFile>& files) {
  json::Array a;
  a.reserve(files.size());
  for (const ManifestFile& f : files) a.push_back(toJSON(f));
  return json::Value(std::move(a));
}

}  // namespace

Result<int64_t> packLimit(const std::vector<ManifestFile>& files, const std::vector<FileItem>& items) {
  // Two files start at 2 * 16,384 + 1,048,576 = 1,081,344 bytes; their sizes are added below.
  int64_t limit = kPackBytesPerFile * static_cast<int64_t>(files.size()) + kPackBytesBase;
  for (size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& f = files[i];
    if (i >= items.size() || f.path != items[i].path || f.size != items[i].size || f.mtime != items[i].mtime ||
        !sha256Name(f.sha256)) {
      return fail(msg::kPackNotPlanned, ErrorKind::Invalid);
    }
    // Compared by subtraction, since limit + f.size could overflow before it was tested.
    if (f.size < 0 || f.size >= std::numeric_limits<int64_t>::max() - limit) {
      return fail(msg::kPackTooLarge, ErrorKind::Invalid);
    }
    limit += f.size;
  }
  return limit;
}

Result<void> transfer(const Context& ctx, const SyncClient& client, const CopyTarget& target, BackupProgress progress,
                      const std::vector<FileItem>& items) {
  progress.stage = "preparingPack";
  progress.bytes = 0;
  progress.totalBytes = 0;
  reportProgress(ctx, progress);
  const int64_t pack = progress.pack;
  PackReceipt prepared = MX_TRY(client.preparePack(ctx, pack, items));
  const std::string digest = protocolDigest(manifestJSON(prepared.files));
  if (!prepared.matches(client.session()) || prepared.pack != pack || prepared.files.size() != items.size() ||
      prepared.manifestHash != digest) {
    return fail(msg::kPackManifest, ErrorKind::Invalid);
  }
  const int64_t limit = MX_TRY(packLimit(prepared.files, items));

  progress.stage = "downloadingPack";
  MX_CHECK(withZIP(ctx, client, target.root(), "getFiles", SyncRequest{.pack = pack, .manifestHash = digest},
                   static_cast<uint64_t>(limit), progress, [&](const zip::Reader& zip, const PackDownload& download) {
                     return installPack(ctx, target, zip, prepared.files, progress, download);
                   }));

  progress.stage = "confirmingPack";
  progress.bytes = 0;
  progress.totalBytes = 0;
  reportProgress(ctx, progress);
  PackReceipt acked = MX_TRY(client.ack(ctx, pack, digest));
  // The files are installed by now, yet a receipt for another session, pack or hash still fails
  // the transfer.
  if (!acked.matches(client.session()) || acked.pack != pack || acked.manifestHash != digest) {
    return fail(msg::kPackNotAcked, ErrorKind::Invalid);
  }
  return {};
}

}  // namespace molvex::backup
