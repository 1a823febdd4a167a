// storageBackend: the 36 functions through which the main window reaches
// the storage service and the window shell. Each member passes only the
// page's arguments; the shell adds the call context itself.
//
// `runtime` is the page runtime reduced to the five facilities the page
// uses:
//   call(name, args)      -> promise of the decoded result; rejects with an
//                            Error carrying the service's text
//   openURL(url)          -> promise
//   clipboardText()       -> promise of text
//   chooseFolder(options) -> promise of a path, "" or null when cancelled
//   onEvent(name, fn)     -> subscribes to a window event
// binding.js adapts the real runtime to it; page tests pass a scripted one.

export const APP_PREFIX = "molvex/storage/internal/storage.App.";
export const JOURNAL_SAVE = "molvex/storage/internal/storage.JournalExporter.Save";

export const FOLDER_DIALOG = Object.freeze({
  title: "Выбор папки",
  canChooseDirectories: true,
  canCreateDirectories: true,
  canChooseFiles: false,
});

// Member -> bound method, with the arguments the page passes, in order.
const APP_METHODS = {
  getSettings: ["GetSettings", 0],
  saveSettings: ["SaveSettings", 1],
  openArchiveFolder: ["OpenArchiveFolder", 0],
  getStatus: ["GetStatus", 1],
  getBackground: ["GetBackground", 1],
  setBackground: ["SetBackground", 2],
  listArchive: ["ListArchive", 0],
  syncArchive: ["SyncArchive", 0],
  exportArchiveTransfer: ["ExportArchiveTransfer", 0],
  importArchiveTransfer: ["ImportArchiveTransfer", 0],
  exportArchive: ["ExportArchive", 2],
  exportArchiveToDirectory: ["ExportArchiveToDirectory", 3],
  setArchiveRetention: ["SetArchiveRetention", 2],
  destroyArchive: ["DestroyArchive", 2],
  getSignatureStatus: ["GetSignatureStatus", 0],
  getSignatureCertificates: ["GetSignatureCertificates", 0],
  signArchiveScan: ["SignArchiveScan", 3],
  planArchiveScanSigning: ["PlanArchiveScanSigning", 2],
  signArchiveScans: ["SignArchiveScans", 1],
  listArchiveEvents: ["ListArchiveEvents", 0],
  getArchiveFormSuggestions: ["GetArchiveFormSuggestions", 0],
  runBackup: ["RunBackup", 1],
  runBackupProfile: ["RunBackupProfile", 2],
  readBackupSetupKey: ["ReadBackupSetupKey", 1],
  checkBackupConnection: ["CheckBackupConnection", 3],
  getBackupPlatformStatus: ["GetBackupPlatformStatus", 0],
  previewLegacyBackup: ["PreviewLegacyBackup", 0],
  importLegacyBackup: ["ImportLegacyBackup", 1],
  getBackupProfileStatus: ["GetBackupProfileStatus", 1],
  getBackupProfileBackground: ["GetBackupProfileBackground", 1],
  setBackupProfileBackground: ["SetBackupProfileBackground", 2],
};

// JSON has no undefined: a missing trailing argument travels as null.
function take(args, count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(args[i] === undefined ? null : args[i]);
  return out;
}

export function createStorageBackend(runtime) {
  const backend = {};
  for (const [member, [method, count]] of Object.entries(APP_METHODS)) {
    backend[member] = (...args) => runtime.call(APP_PREFIX + method, take(args, count));
  }
  backend.verifyArchiveSignature = (entryId, documentPath, signaturePath, online = false) =>
    runtime.call(APP_PREFIX + (online === true ? "VerifyArchiveSignatureOnline" : "VerifyArchiveSignature"), [
      entryId ?? null,
      documentPath ?? null,
      signaturePath ?? null,
    ]);
  backend.saveJournalExcel = (fileName, base64) => runtime.call(JOURNAL_SAVE, [fileName ?? null, base64 ?? null]);
  backend.openExternal = (url) => runtime.openURL(String(url));
  backend.chooseDirectory = () => runtime.chooseFolder({ ...FOLDER_DIALOG });
  backend.readClipboardText = () => runtime.clipboardText();
  runtime.onEvent("app:about", () => document.dispatchEvent(new Event("app:about")));
  return Object.freeze(backend);
}

/** Defines window.storageBackend unless the page already has one. */
export function installStorageBackend(runtime) {
  if (typeof window.storageBackend !== "object" || window.storageBackend === null) {
    window.storageBackend = createStorageBackend(runtime);
  }
  return window.storageBackend;
}
