// Reading and saving "settings.json": the read with its corrections, the
// edition rules, and the save pipeline with its locks and rollbacks.
#include <cerrno>

#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "storage/addresses.h"
#include "storage/app.h"
#include "storage/backup_profiles.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"
#include "storage/folders.h"
#include "storage/messages.h"
#include "storage/secrets.h"
#include "storage/signing.h"

namespace molvex::storage {

namespace {

// 4 << 20 is 4194304 bytes; the same limit bounds both the file read and the JSON parser.
constexpr size_t kMaxSettingsBytes = 4 << 20;
constexpr size_t kMaxArchiveAccessCodeBytes = 4096;

std::string settingsPath(const std::string& root) { return path::join({root, "settings.json"}); }

// Runs fn on every way out of a scope.
struct Defer {
  std::function<void()> fn;
  ~Defer() {
    if (fn) fn();
  }
};

}  // namespace

// Both ends count: 10 and 18 pass, 9 and 19 do not. A read replaces a size outside the range by
// the default, while a save refuses it.
bool validFontSize(int64_t size) { return size >= 10 && size <= 18; }

namespace detail {

Result<Settings> readSettingsFile(const std::string& root) {
  Settings s = defaultSettings();
  auto text = fs::readFile(settingsPath(root), {.maxBytes = kMaxSettingsBytes});
  if (!text) {
    // A missing file is the normal first start and gives the defaults; other read errors must
    // fail, or a later save would write defaults over settings that merely could not be read.
    if (isNotFoundError(text.error())) return s;
    return fail(text.error().wrap(msg::kReadSettingsPrefix));
  }
  auto parsed = json::parse(*text, {.maxBytes = kMaxSettingsBytes, .maxDepth = 16});
  // SaveSettings reads the stored profile before it writes, so a corrupt file also stops the save
  // and stays as it is.
  if (!parsed) return fail(msg::kSettingsCorrupt, ErrorKind::Corrupt);
  auto decoded = decodeSettings(*parsed, s);
  if (!decoded) return fail(msg::kSettingsCorrupt, ErrorKind::Corrupt);
  return decoded;
}

Result<Settings> Core::readProfile() {
  Settings s = MX_TRY(readSettingsFile(root));
  // The secrets are filled in before loadBackupProfiles runs, so the profiles are completed from a
  // record that already holds them.
  auto filled = fillSecrets(*c.keychain, keyRoot, s);
  if (!filled) return fail(filled.error().wrap(msg::kReadSettingsPrefix));
  if (s.ArchiveSignatureMethod.empty()) s.ArchiveSignatureMethod = kDefaultSignatureMethod;
  // A damaged size does not block the read: 40 in the file comes back as 14.
  if (!validFontSize(s.FontSize)) s.FontSize = kDefaultFontSize;
  s.ArchiveDefaultFolder.clear();
  s.ArchiveActiveFolder.clear();
  // The edition is a property of the running program; whatever the file says is dropped, and
  // applyEdition sets it for callers of readSettings.
  s.Edition.clear();
  s.BackgroundNotice.clear();
  s.loadBackupProfiles();
  // Later code relies on a policy being present: normalizeArchiveSettings falls back to the stored
  // one when the page sends none.
  if (!s.ArchivePolicy) s.ArchivePolicy = archive::defaultPolicy();
  return s;
}

void Core::applyEdition(Settings& s) const {
  s.Edition = edition;
  // The two single-purpose editions force both switches; with another edition value the switches
  // stay as stored.
  if (edition == "archive") {
    s.ArchiveEnabled = true;
    s.BackupEnabled = false;
  } else if (edition == "backup") {
    s.ArchiveEnabled = false;
    s.BackupEnabled = true;
  }
}

Result<void> Core::writeSettings(const Settings& next, const Settings& stored) {
  SecretsChange secrets(*c.keychain, keyRoot);
  // The keychain is changed before the file, because the change can be rolled back if the file
  // write fails. If the rollback fails too, both errors are reported.
  auto applied = secrets.apply(next, stored);
  if (!applied) return fail(applied.error().wrap(msg::kSecretsSavePrefix));
  auto written = writeJSON(settingsPath(root), toJSON(fileForm(next)));
  if (written) return {};
  if (auto r = secrets.rollback(); !r) return fail(Error::join({written.error(), r.error()}));
  return written;
}

Result<Settings> Core::readSettings() {
  Settings s = MX_TRY(readProfile());
  applyEdition(s);
  return s;
}

}  // namespace detail

Result<Settings> App::GetSettings() {
  // The lock is held until the answer is built, so a save in this process cannot change the
  // settings halfway through.
  std::lock_guard lock(core_->locks.mu);
  Settings s = MX_TRY(core_->readProfile());
  if (core_->edition != "backup") s.ArchiveDefaultFolder = MX_TRY(core_->folders.defaultArchiveFolder());
  return settingsForDisplay(std::move(s));
}

Result<void> normalizeArchiveConnection(Settings& s) {
  auto origin = serverOrigin(s.ArchiveServer);
  if (!origin) {
    // The refused address is also emptied in the caller's record, so it cannot be used after the
    // error.
    s.ArchiveServer.clear();
    return fail(origin.error().wrap(msg::kArchivePrefix));
  }
  s.ArchiveServer = *origin;
  // Trimming comes before the check, so surrounding spaces are forgiven but "ab cd" fails on its
  // inner space (32). An empty code passes and later means "keep the stored key".
  std::string code(trimSpace(s.ArchiveAccessCode));
  bool ok = code.size() <= kMaxArchiveAccessCodeBytes;
  for (unsigned char c : code) ok = ok && c >= 33 && c <= 126;
  if (!ok) return fail(msg::kArchiveAccessCode, ErrorKind::Invalid);
  s.ArchiveAccessCode = code;
  s.ArchiveDefaultFolder.clear();
  s.ArchiveActiveFolder.clear();
  s.ArchiveFolder = MX_TRY(normalizeFolder(s.ArchiveFolder, msg::kArchiveLabel));
  return {};
}

Result<void> normalizeArchiveSettings(Settings& s, const Settings& stored) {
  // This must run first: it brings the crypto server address into canonical form, which the exact
  // comparison with the stored address below depends on.
  MX_CHECK(normalizeSignatureSettings(s));
  if (s.ArchivePolicy) {
    MX_CHECK(s.ArchivePolicy->validate());
  } else {
    s.ArchivePolicy = stored.ArchivePolicy;
  }
  // A stored key follows only its own server: a page cannot send it elsewhere.
  if (s.ArchiveServer.empty()) {
    s.ArchiveAccessCode.clear();
  } else if (s.ArchiveAccessCode.empty() && equalFoldASCII(s.ArchiveServer, stored.ArchiveServer)) {
    s.ArchiveAccessCode = stored.ArchiveAccessCode;
  }
  // The flag follows the outcome, not the page's claim: with key K stored for server A, saving A
  // with an empty code keeps K and gives true, while saving B with an empty code gives false.
  s.ArchiveKeyStored = !s.ArchiveAccessCode.empty();
  if (s.ArchiveCryptoServer.empty()) {
    s.ArchiveCryptoServerAccessCode.clear();
  } else if (s.ArchiveCryptoServerAccessCode.empty() && s.ArchiveCryptoServer == stored.ArchiveCryptoServer) {
    s.ArchiveCryptoServerAccessCode = stored.ArchiveCryptoServerAccessCode;
  }
  s.ArchiveCryptoServerKeyStored = !s.ArchiveCryptoServerAccessCode.empty();
  return {};
}

// Expects a normalised record: an access code left empty by the page has by then been filled from
// the stored one and so does not count as a change.
bool archiveConnectionChanged(const Settings& saved, const Settings& stored) {
  return saved.ArchiveEnabled != stored.ArchiveEnabled || saved.ArchiveServer != stored.ArchiveServer ||
         saved.ArchiveAccessCode != stored.ArchiveAccessCode || saved.ArchiveFolder != stored.ArchiveFolder;
}

Result<void> App::saveSecretsAndFile(const Settings& next, const Settings& stored, const Rollback& schedules) {
  auto written = core_->writeSettings(next, stored);
  if (written) return {};
  // The schedules were already changed by the caller, so a failed write has to undo them as well.
  if (auto r = schedules(); !r) return fail(Error::join({written.error(), r.error()}));
  return written;
}

Result<Settings> App::SaveSettings(Settings input) {
  detail::Core& core = *core_;
  const std::string& edition = core.edition;
  // Checked before the locks are taken, so bad input fails without waiting for them.
  if (edition != "backup") MX_CHECK(normalizeArchiveConnection(input));
  input.BackgroundNotice.clear();

  // Keep this order of locks: background jobs, settings, then the settings lock across processes.
  // They are released in reverse on every return.
  std::lock_guard background(core.locks.backgroundMu);
  std::lock_guard settingsMu(core.locks.mu);
  filelock::Lock settingsLock = MX_TRY(core.folders.openSettingsLock(true));

  // Read under the locks, so the record compared with and inherited from below cannot be changed
  // by another save.
  Settings stored = MX_TRY(core.readProfile());

  if (edition == "backup") {
    input.BackupEnabled = true;
    copyArchiveSettings(input, stored);
  } else {
    MX_CHECK(normalizeArchiveSettings(input, stored));
  }

  // Zero means the page sent no size. The stored one was already corrected by readProfile, so it
  // is in range.
  if (input.FontSize == 0) {
    input.FontSize = stored.FontSize;
  } else if (!validFontSize(input.FontSize)) {
    return fail(msg::kFontSize, ErrorKind::Invalid);
  }

  if (edition == "archive") {
    input.ArchiveEnabled = true;
    copyBackupSettings(input, stored);
  } else {
    MX_CHECK(normalizeBackupProfiles(input, stored, core.backupSystem));
  }

  BackupService backup(*this);
  Release backupLocks = MX_TRY(backup.lockBackupChanges(input, stored));
  Defer releaseBackupLocks{backupLocks};

  Release folderLock = [] {};
  if (edition == "backup") {
    MX_CHECK(core.folders.validateBackupSettingsDestinations(input));
  } else {
    folderLock = MX_TRY(core.folders.prepareArchiveFolderChange(input, stored, edition));
  }
  // Defer keeps its own copy of the function, so it must be set up after the assignment above;
  // earlier it would hold only the empty release.
  Defer releaseFolderLock{folderLock};

  // The archive edition touches no schedules, so its rollback does nothing.
  BackupService::ScheduleUpdate schedules{.rollback = []() -> Result<void> { return {}; }};
  if (edition != "archive") schedules = MX_TRY(backup.updateBackupSchedules(input, stored));

  MX_CHECK(saveSecretsAndFile(input, stored, schedules.rollback));

  // Done only after the file is written, so that the archive work starts again with the new
  // settings. In the archive edition, a file with the archive switched off counts as changed,
  // since the save forces it on.
  if (edition != "backup" && archiveConnectionChanged(input, stored)) {
    if (core.archiveCancel) core.archiveCancel();
    core.archiveWake.send();
  }
  input.ArchiveDefaultFolder.clear();
  Settings shown = settingsForDisplay(std::move(input));
  // Set on the answer alone, after the write, so the notice never reaches the file.
  if (schedules.nextSession) shown.BackgroundNotice = msg::kScheduleNextSession;
  return shown;
}

}  // namespace molvex::storage
