// The edition-filtered settings view, opening the archive folder in the file
// manager, and the signature-enhancement settings.
#include <sys/stat.h>

#include <cerrno>
#include <shared_mutex>

#include "platform/fs/fs.h"
#include "base/path.h"
#include "storage/addresses.h"
#include "storage/app.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {
constexpr const char* kArchiveSyncRoute = "/api/laboratory/protocols/archivesync";
}

Settings App::settingsForDisplay(Settings s) {
  if (edition_ == "backup") {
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
  } else if (edition_ == "archive") {
    s.BackupEnabled = false;
    s.BackupServer.clear();
    s.BackupDestination.clear();
    s.BackupAccessCode.clear();
    s.BackupKeyStored = false;
    s.BackupProfiles.clear();
  }
  applyEdition(s);
  if (s.ArchiveEnabled) {
    if (auto store = archiveFor(s)) s.ArchiveActiveFolder = store->Root;
  }
  return s.publicView();
}

Result<std::string> App::archiveFolderToOpen() {
  if (edition_ == "backup") return fail(errArchiveEdition);
  std::shared_lock data(archiveDataMu_);
  std::lock_guard settingsMu(mu_);
  filelock::Lock settingsLock = MX_TRY(openSettingsLock(true));
  Settings s = MX_TRY(readSettings());
  if (!s.ArchiveEnabled) return fail(msg::kEnableArchiveFirst, ErrorKind::Invalid);
  archive::Store store = MX_TRY(archiveFor(s));
  if (s.ArchiveFolder.empty()) {
    auto made = fs::makeDirs(store.Root, 0700);
    if (!made) return fail(made.error().wrap(msg::kCreateDefaultFolderPrefix));
  } else if (store.Root != store.ExportBoundary) {
    if (auto made = fs::current().makeFolder(store.Root, 0700); !made && made.error().sysErrno() != EEXIST)
      return fail(Error::fromErrno(store.Root, made.error().sysErrno()).wrap(msg::kCreateServerFolderPrefix));
  }
  auto st = fs::current().lstat(store.Root);
  if (!st || st->type != fs::FileType::Folder) return fail(msg::kFolderNotUsable, ErrorKind::Invalid);
  return store.Root;
}

Result<void> App::OpenArchiveFolder(const Context& ctx) {
  std::string folder = MX_TRY(archiveFolderToOpen());  // every lock is released here
  auto opened = c_.opener->openFolder(ctx, folder);
  if (!opened) return fail(opened.error().wrap(msg::kOpenFolderPrefix));
  return {};
}

Result<void> normalizeSignatureSettings(Settings& s) {
  if (s.ArchiveSignatureMethod.empty()) s.ArchiveSignatureMethod = kDefaultSignatureMethod;
  const std::string& m = s.ArchiveSignatureMethod;
  if (m != "local" && m != "custom" && m != "molvex") return fail(msg::kSignatureMethod, ErrorKind::Invalid);
  s.ArchiveTSPURL = MX_TRY(NormalizeTSAURL(s.ArchiveTSPURL));
  s.ArchiveCryptoServer = MX_TRY(NormalizeEnhanceURL(s.ArchiveCryptoServer));
  s.ArchiveCryptoServerAccessCode = MX_TRY(NormalizeEnhanceAccessCode(s.ArchiveCryptoServerAccessCode));
  return {};
}

Result<EnhancementTarget> enhancementTarget(const Settings& s) {
  const std::string& m = s.ArchiveSignatureMethod;
  if (m == "local") {
    if (s.ArchiveTSPURL.empty()) return fail(msg::kNeedTSA, ErrorKind::Invalid);
    return EnhancementTarget{};
  }
  if (m == "custom") {
    if (s.ArchiveCryptoServer.empty() || s.ArchiveCryptoServerAccessCode.empty())
      return fail(msg::kNeedCryptoServer, ErrorKind::Invalid);
    return EnhancementTarget{s.ArchiveCryptoServer, s.ArchiveCryptoServerAccessCode};
  }
  if (m == "molvex") {
    if (s.ArchiveServer.empty() || s.ArchiveAccessCode.empty())
      return fail(msg::kNeedArchiveConnection, ErrorKind::Invalid);
    return EnhancementTarget{s.ArchiveServer + kArchiveSyncRoute, s.ArchiveAccessCode};
  }
  return fail(msg::kChooseMethodInSettings, ErrorKind::Invalid);
}

}  // namespace molvex::storage
