// What follows a confirmed change of the archive made from the pages: the
// revisions, the journal's copies of the entries and the redraws.

import { renderArchiveList } from "./archive-page.js";
import { loadList, updateAvailability } from "./poll.js";
import { dropFormSuggestions, pageState, runningOperations } from "./state.js";

/** The archive may have changed, and this page changed it; the forms then offer the values just used. */
export function raiseRevisions() {
  pageState.archiveRevision += 1;
  pageState.archiveMutationRevision += 1;
  dropFormSuggestions();
}

/** Replaces the journal's copy of an entry by change(entry) and redraws the journal. */
export function updateJournalEntry(id, change) {
  if (!Array.isArray(pageState.records)) return;
  let found = false;
  const next = pageState.records.map((e) => {
    if (e?.id !== id) return e;
    found = true;
    return change(e);
  });
  if (found) pageState.records = next;
}

/** Drops entries from the journal and the selection. */
export function dropJournalEntries(ids) {
  const gone = new Set(ids);
  if (Array.isArray(pageState.records)) pageState.records = pageState.records.filter((e) => !gone.has(e?.id));
  pageState.selectedArchiveEntries = pageState.selectedArchiveEntries.filter((id) => !gone.has(id));
}

export function redrawJournal() {
  if (pageState.page === "archive") renderArchiveList();
}

/** Reloads the shown archive page's list in the background. */
export function reloadShownList() {
  if (pageState.page === "archive" || pageState.page === "events") loadList(pageState.page, { visible: false });
}

export function reloadEventsIfShown() {
  if (pageState.page === "events") loadList("events", { visible: false });
}

const listeners = new Set();

/** Runs fn whenever a busy mark of the archive pages changes. */
export function onBusyChange(fn) {
  listeners.add(fn);
}

export function markBusy(name, on) {
  if (on) runningOperations.add(name);
  else runningOperations.delete(name);
  busyChanged();
}

export function busyChanged() {
  updateAvailability();
  for (const fn of listeners) fn();
}

export function busy(...names) {
  return names.some((n) => runningOperations.has(n));
}
