// The edition-filtered settings view and opening the archive folder in the
// file manager.
#include <sys/stat.h>

#include <cerrno>
#include <shared_mutex>

#include "platform/fs/fs.h"
#include "base/path.h"
#include "storage/app.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

// Works on its own copy, so clearing the other edition's fields leaves the stored record as it
// was. An edition that is neither "backup" nor "archive", such as the default "combined", keeps
// both halves.
Settings App::settingsForDisplay(Settings s) {
  const std::string& edition = core_->edition;
  if (edition == "backup") {
    s.ArchiveEnabled = false;
    s.ArchiveServer.clear();
    s.ArchiveFolder.clear();
    s.ArchiveDefaultFolder.clear();
    s.ArchiveActiveFolder.clear();
    s.ArchiveAccessCode.clear();
    s.ArchiveTSPURL.clear();
    s.ArchiveSignatureMethod.clear();
    s.ArchiveCryptoServer.clear();
    s.ArchiveCryptoServerAccessCode.clear();
    s.ArchivePolicy.reset();
    s.ArchiveKeyStored = false;
    s.ArchiveCryptoServerKeyStored = false;
  } else if (edition == "archive") {
    s.BackupEnabled = false;
    s.BackupServer.clear();
    s.BackupDestination.clear();
    s.BackupAccessCode.clear();
    s.BackupKeyStored = false;
    s.BackupProfiles.clear();
  }
  core_->applyEdition(s);
  if (s.ArchiveEnabled) {
    // A failed lookup is not reported: the field keeps its earlier value and the rest of the
    // settings still show.
    if (auto store = core_->folders.archiveFor(s)) s.ArchiveActiveFolder = store->Root;
  }
  return s.publicView();
}

Result<std::string> App::archiveFolderToOpen() {
  detail::Core& core = *core_;
  if (core.edition == "backup") return fail(errArchiveEdition);
  // Locks are taken from the outside in: archive data, then locks.mu, which readSettings requires,
  // then the settings file lock.
  std::shared_lock data(core.locks.archiveDataMu);
  std::lock_guard settingsMu(core.locks.mu);
  filelock::Lock settingsLock = MX_TRY(core.folders.openSettingsLock(true));
  Settings s = MX_TRY(core.readSettings());
  if (!s.ArchiveEnabled) return fail(msg::kEnableArchiveFirst, ErrorKind::Invalid);
  archive::Store store = MX_TRY(core.folders.archiveFor(s));
  // The default folder may be created with its parents. A chosen folder must already exist and
  // pass the owner check in archiveFor, so just its server subfolder is made, and nothing when no
  // server is set.
  if (s.ArchiveFolder.empty()) {
    auto made = fs::makeDirs(store.Root, 0700);
    if (!made) return fail(made.error().wrap(msg::kCreateDefaultFolderPrefix));
  } else if (store.Root != store.ExportBoundary) {
    // EEXIST means something already has that name; the lstat below decides whether it is a
    // folder.
    if (auto made = fs::current().makeFolder(store.Root, 0700); !made && made.error().sysErrno() != EEXIST)
      return fail(Error::fromErrno(store.Root, made.error().sysErrno()).wrap(msg::kCreateServerFolderPrefix));
  }
  // lstat does not follow links, so a symbolic link in this place is refused too.
  auto st = fs::current().lstat(store.Root);
  if (!st || st->type != fs::FileType::Folder) return fail(msg::kFolderNotUsable, ErrorKind::Invalid);
  return store.Root;
}

Result<void> App::OpenArchiveFolder(const Context& ctx) {
  std::string folder = MX_TRY(archiveFolderToOpen());  // every lock is released here
  auto opened = core_->c.opener->openFolder(ctx, folder);
  if (!opened) return fail(opened.error().wrap(msg::kOpenFolderPrefix));
  return {};
}

}  // namespace molvex::storage
