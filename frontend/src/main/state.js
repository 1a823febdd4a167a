// The page's one state record and its running-operation markers. Fields
// beyond those the shell and polling use belong to the module pages.

export const pageState = {
  settings: null,
  page: "",
  records: null,
  events: null,
  search: "",
  eventSearch: "",
  archiveList: "",
  eventFilter: "all",
  openRecord: null,
  recordOpener: null,
  signatureStatus: null,
  signatureChecks: new Map(),
  selectedArchiveEntries: [],
  bulkSignature: null,
  archiveBatch: null,
  archiveStatus: null,
  archiveStatusError: "",
  syncProblems: null,
  syncProblemsError: "",
  backupStatus: new Map(),
  backupPlatform: null,
  archiveRevision: 0,
  archiveMutationRevision: 0,
  archiveViewRevision: { archive: -1, events: -1 },
  // Whether the last load of the list ("archive") or the journal
  // ("events") failed: without a list, its loading line then goes.
  listFailed: { archive: false, events: false },
  background: new Map(),
  // The archive form suggestions, kept until the settings are applied again
  // or the page changes the archive (dropFormSuggestions).
  formSuggestions: null,
  formSuggestionsRevision: 0,
  backupRunOptions: new Map(),
  // Profile id -> local start time (ms) of a run this page waits for.
  backupRuns: new Map(),
};

/** Drops the form suggestions; an answer already on its way is not kept. */
export function dropFormSuggestions() {
  pageState.formSuggestions = null;
  pageState.formSuggestionsRevision += 1;
}

/** Markers of operations in progress: "settings", "archiveSync", "background:archive", ... */
export const runningOperations = new Set();
