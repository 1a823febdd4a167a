/*
 * Moves a whole archive out to a file the user picks, or back in from one. The two bound methods
 * check the edition and ask for the path before taking any lock, so an open dialog holds up nobody
 * and a cancelled one ends with an empty result. Each then gives archiveTransfer a callback with
 * the store's side of the work. That method takes archiveDataMu, mu, the settings lock and the
 * archive job lock in this order, frees mu early, and runs the callback under the other three.
 */
#include "storage/archive_transfer.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/time.h"
#include "platform/fs/fs.h"
#include "storage/bindings.h"
#include "storage/detail/call_args.h"
#include "storage/detail/core.h"
#include "storage/export_marks.h"
#include "storage/job_records.h"
#include "storage/messages.h"

namespace molvex::storage {

// After a cancelled dialog the page gets an empty path and 0 records, not an error.
json::Value toJSON(const ArchiveTransferResult& r) {
  return json::Object{{"path", r.path}, {"records", static_cast<long long>(r.records)}};
}

ArchiveTransferService::ArchiveTransferService(App& app) : core_(coreOf(app)) {}

Result<ArchiveTransferResult> ArchiveTransferService::archiveTransfer(const std::string& path,
                                                                      const Operation& operation) {
  // Waits until the shared holders are done and keeps new ones out until the transfer returns.
  std::unique_lock data(core_.locks.archiveDataMu);
  std::unique_lock settingsMu(core_.locks.mu);
  filelock::Lock settingsLock = MX_TRY(core_.folders.openSettingsLock(true));
  Settings s = MX_TRY(core_.readSettings());
  // The settings file lock keeps the settings still; the in-process mutex
  // is not held through a long transfer, so status polls go on.
  settingsMu.unlock();
  // The server is required as well as the switch, because its name is passed to the operation.
  if (!s.ArchiveEnabled || s.ArchiveServer.empty()) return fail(msg::kTransferNeedsArchive, ErrorKind::Invalid);
  archive::Store store = MX_TRY(core_.folders.archiveFor(s));

  // The lock file lies in this folder, so the folder must exist before lockJob; 0700 limits it to
  // the owner.
  MX_CHECK(fs::makeDirs(jobsFolder(core_.root), 0700));
  auto job = lockJob(jobLockPath(core_.root, "archive"));
  if (!job) {
    // A running sync gets a text written for transfers; other lock errors pass unchanged. The lock
    // is held in job until the operation has ended.
    if (job.error().is(errJobRunning)) return fail(job.error().withText(msg::kTransferSyncRunning));
    return fail(job.error());
  }
  const int64_t records = MX_TRY(operation(store, path, s.ArchiveServer));
  return ArchiveTransferResult{path, records};
}

Result<ArchiveTransferResult> ArchiveTransferService::ExportArchiveTransfer(const Context& ctx) {
  if (core_.edition == "backup") return fail(errArchiveEdition);
  if (!core_.transfer.save) return fail(msg::kTransferNoSaveDialog, ErrorKind::Unsupported);
  const std::string name = msg::fill(msg::kTransferName, {formatLocalCompact(core_.c.clock->now())});
  const std::string path = MX_TRY(core_.transfer.save(ctx, name));
  if (path.empty()) return ArchiveTransferResult{};
  // Made before archiveTransfer and kept until it returns, so it spans the wait for the locks and
  // the writing.
  ExportMark mark = markExportFolder(core_.root, path);
  return archiveTransfer(path, [](const archive::Store& store, const std::string& file, const std::string& server) {
    return store.exportTransfer(file, server);
  });
}

// Marks no folder, unlike the export, since the chosen file is the source here.
Result<ArchiveTransferResult> ArchiveTransferService::ImportArchiveTransfer(const Context& ctx) {
  if (core_.edition == "backup") return fail(errArchiveEdition);
  if (!core_.transfer.open) return fail(msg::kTransferNoOpenDialog, ErrorKind::Unsupported);
  const std::string path = MX_TRY(core_.transfer.open(ctx));
  if (path.empty()) return ArchiveTransferResult{};
  return archiveTransfer(path, [](const archive::Store& store, const std::string& file, const std::string& server) {
    return store.importTransfer(file, server);
  });
}

void registerArchiveTransfer(BindingTable& table, App& app) {
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  // Both closures share this face, which lives as long as one of them does.
  auto face = std::make_shared<ArchiveTransferService>(app);
  table.add(p + "ExportArchiveTransfer",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              MX_CHECK(moduleArgs(args).count(0));
              ArchiveTransferResult r = MX_TRY(face->ExportArchiveTransfer(call.ctx));
              return toJSON(r);
            });
  table.add(p + "ImportArchiveTransfer",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              MX_CHECK(moduleArgs(args).count(0));
              ArchiveTransferResult r = MX_TRY(face->ImportArchiveTransfer(call.ctx));
              return toJSON(r);
            });
}

}  // namespace molvex::storage
