// Status polling of the main window. The storage service sends no events,
// so one timer polls while the page is visible and shows an archive, events
// or backup page: every second while work runs, else every 3.5 seconds.

import { setAriaDisabled, setStatus } from "../lib/dom.js";
import { failureText } from "../lib/connection.js";
import { isCount, statusTone } from "./rules.js";
import { addActions, callBackend, elements, schedulePoll, showNotice } from "./shell.js";
import { pageState, runningOperations } from "./state.js";
import { SYNC_RUNNING_TEXT, drawSyncDisplay, syncRunning } from "./sync-display.js";

export const FAST_POLL_MS = 1000;
export const SLOW_POLL_MS = 3500;
const POLLED_PAGES = ["archive", "events", "backup"];

const LISTS = {
  archive: {
    member: "listArchive",
    field: "records",
    outlet: "archive-results",
    refresh: "refresh-archive",
    prefix: "Не удалось загрузить журнал протоколов.",
    compare: ["id", "importedAt", "fileCount", (row) => row?.retention?.until ?? row?.retentionUntil ?? null],
  },
  events: {
    member: "listArchiveEvents",
    field: "events",
    outlet: "events-results",
    refresh: "refresh-events",
    prefix: "Не удалось загрузить журналы архива.",
    compare: [
      "kind",
      "at",
      "detail",
      "issueId",
      "entryId",
      "recipient",
      "basis",
      "actor",
      "fileName",
      "closeBasis",
      "actNumber",
      "actDate",
      "retainUntil",
      (row) => JSON.stringify(row?.issueDocuments ?? null),
    ],
  },
};

// Hooks of the module pages: list renderers, the availability of their own
// actions, what follows a new archive status or its failure, and the
// backup cards' refresh (elapsed times and one status request per card,
// whose answers the backup page judges itself).
const hooks = {
  renderList: () => {},
  updateAvailability: () => {},
  refreshBackupCards: async () => {},
  archiveStatus: () => {},
};

export function setPollHooks(next) {
  Object.assign(hooks, next);
}

let timer = null;
let polling = false;
let lastFast = null;

function polledPage() {
  return !document.hidden && POLLED_PAGES.includes(pageState.page);
}

export function workRuns() {
  if (pageState.page === "backup") {
    if (pageState.backupRuns.size > 0) return true;
    for (const status of pageState.backupStatus.values()) if (status?.state === "running") return true;
    return false;
  }
  return syncRunning();
}

function arm() {
  clearTimeout(timer);
  timer = null;
  if (!polledPage()) return;
  lastFast = workRuns();
  timer = setTimeout(tick, lastFast ? FAST_POLL_MS : SLOW_POLL_MS);
}

async function tick() {
  timer = null;
  if (polling) return; // the poll in flight re-arms when it ends
  await runPoll();
  arm();
}

async function runPoll() {
  polling = true;
  try {
    await onePoll();
  } catch {
    // Each poll reports its own failures; the next one tries again.
  } finally {
    polling = false;
  }
}

/** Re-arms the timer; on becoming visible one poll runs at once. */
export function rearm(reason) {
  if (reason === "visibility" && !document.hidden && POLLED_PAGES.includes(pageState.page)) {
    clearTimeout(timer);
    timer = null;
    if (polling) return;
    runPoll().then(arm);
    return;
  }
  if (polling) {
    // Only cancel: the poll in flight re-arms when it ends.
    clearTimeout(timer);
    timer = null;
    return;
  }
  arm();
}

/** Re-arms only when the work-runs condition changed since the last arming. */
function rearmIfChanged() {
  if (lastFast !== workRuns()) schedulePoll();
}

async function onePoll() {
  if (pageState.page === "backup") {
    await hooks.refreshBackupCards();
    rearmIfChanged();
    return;
  }
  await archivePoll();
}

export async function archivePoll() {
  const page = pageState.page;
  if (document.hidden || (page !== "archive" && page !== "events")) return;
  if (runningOperations.has("archivePoll") || runningOperations.has("archive-batch")) return;
  runningOperations.add("archivePoll");
  try {
    await refreshArchiveStatus();
    if (pageState.page === page && !syncRunning() && pageState.archiveViewRevision[page] < pageState.archiveRevision) {
      await loadList(page, { visible: false });
    }
  } finally {
    runningOperations.delete("archivePoll");
  }
}

function sameStatus(a, b) {
  if (!a || !b) return false;
  if (a.updatedAt !== undefined || b.updatedAt !== undefined) return a.updatedAt === b.updatedAt;
  return a.state === b.state && a.message === b.message;
}

function sameProblems(a, b) {
  const left = Array.isArray(a) ? a : [];
  const right = Array.isArray(b) ? b : [];
  if (left.length !== right.length) return false;
  return left.every(
    (p, i) => p?.id === right[i]?.id && p?.version === right[i]?.version && p?.number === right[i]?.number && p?.message === right[i]?.message,
  );
}

function statusElement() {
  return elements.workspace?.querySelector('[data-module-status="archive"]') ?? null;
}

function raiseRevision(element) {
  const next = (Number(element.getAttribute("data-revision")) || 0) + 1;
  element.setAttribute("data-revision", String(next));
  return String(next);
}

/** Reads the archive status and redraws what depends on it. */
export async function refreshArchiveStatus() {
  const element = statusElement();
  if (!element) return;
  const revision = raiseRevision(element);
  const stale = () => !element.isConnected || element.getAttribute("data-revision") !== revision;
  let status;
  try {
    status = await callBackend("getStatus", "archive");
    if (typeof status !== "object" || status === null || Array.isArray(status)) {
      throw new Error("Приложение вернуло данные в неизвестном формате.");
    }
  } catch (err) {
    if (stale() || runningOperations.has("archiveSync")) return;
    const text = failureText("Не удалось проверить состояние модуля.", err);
    pageState.archiveStatusError = text;
    if (pageState.syncProblems === null) pageState.syncProblemsError = text;
    setStatus(element, text, "error");
    drawSyncDisplay(elements.workspace);
    hooks.archiveStatus();
    return;
  }
  if (stale()) return;
  if (runningOperations.has("archiveSync") && status.state !== "running") return;
  const previous = pageState.archiveStatus;
  if (status.state !== "running" && !sameStatus(previous, status)) pageState.archiveRevision += 1;
  pageState.archiveStatus = status;
  pageState.archiveStatusError = "";
  drawSyncDisplay(elements.workspace);
  rearmIfChanged();
  if (status.state !== "running" || Array.isArray(status.problems)) {
    const rows = Array.isArray(status.problems) ? status.problems : [];
    if (pageState.syncProblems === null || !sameProblems(pageState.syncProblems, rows)) pageState.syncProblems = rows;
    pageState.syncProblemsError = "";
  }
  updateAvailability();
  const message = String(status.message ?? "").trim() || "Состояние модуля пока неизвестно.";
  setStatus(element, message, statusTone(status.state));
  hooks.archiveStatus();
}

function focusInGrid() {
  const active = document.activeElement;
  return active instanceof Element && active.closest("revo-grid, [data-grid]") !== null;
}

function dialogOpen() {
  return Boolean(document.getElementById("record-dialog")?.open || document.getElementById("archive-batch-dialog")?.open);
}

function sameRows(a, b, compare) {
  if (!Array.isArray(a) || a.length !== b.length) return false;
  const value = (row, key) => (typeof key === "function" ? key(row) : row?.[key]);
  return a.every((row, i) => compare.every((key) => value(row, key) === value(b[i], key)));
}

/** Loads the protocol list ("archive") or the event list ("events"). */
export async function loadList(kind, { visible }) {
  const list = LISTS[kind];
  const outlet = document.getElementById(list.outlet);
  if (!outlet) return;
  if (!visible && (dialogOpen() || focusInGrid() || outlet.getAttribute("aria-busy") === "true")) return;
  const revision = raiseRevision(outlet);
  const mutation = pageState.archiveMutationRevision;
  const archiveRevision = pageState.archiveRevision;
  const refresh = elements.workspace.querySelector(`[data-action="${list.refresh}"]`);
  const errorSlot = elements.workspace.querySelector(`[data-list-error="${kind}"]`);
  if (visible) {
    outlet.setAttribute("aria-busy", "true");
    pageState.listFailed[kind] = false;
    setStatus(errorSlot, "");
    setAriaDisabled(refresh, true);
  }
  const stale = () =>
    !outlet.isConnected ||
    outlet.getAttribute("data-revision") !== revision ||
    pageState.archiveMutationRevision !== mutation ||
    (!visible && (dialogOpen() || focusInGrid()));
  try {
    let rows = await callBackend(list.member);
    if (rows === null) rows = [];
    if (!Array.isArray(rows)) throw new Error("Приложение вернуло данные в неизвестном формате.");
    if (!stale()) {
      pageState.listFailed[kind] = false;
      const changed = visible || !sameRows(pageState[list.field], rows, list.compare);
      if (changed) {
        pageState[list.field] = rows;
        hooks.renderList(kind);
      }
      pageState.archiveViewRevision[kind] = archiveRevision;
    }
  } catch (err) {
    if (!stale()) {
      pageState.listFailed[kind] = true;
      setStatus(errorSlot, failureText(list.prefix, err), "error");
      // A page without a list ends its loading line (the error stays above).
      if (visible || pageState[list.field] === null) hooks.renderList(kind);
    }
  } finally {
    if (visible && outlet.isConnected && outlet.getAttribute("data-revision") === revision) {
      outlet.setAttribute("aria-busy", "false");
      setAriaDisabled(refresh, false);
    }
    if (pageState.archiveMutationRevision !== mutation) loadList(kind, { visible: false });
  }
}

/** Whether the sync may start now; the button mirrors it. */
export function syncAllowed() {
  const settings = pageState.settings;
  if (!settings?.archiveServer || !settings?.archiveKeyStored) return false;
  // A bulk signing run ("signature") holds the archive as a batch does.
  for (const marker of ["archiveSync", "archive-transfer", "archive-batch", "signature"]) if (runningOperations.has(marker)) return false;
  return pageState.archiveStatus?.state !== "running";
}

export function updateAvailability() {
  const root = elements.workspace;
  if (!root) return;
  for (const button of root.querySelectorAll('[data-action="sync-archive"]')) setAriaDisabled(button, !syncAllowed());
  hooks.updateAvailability();
}

export async function syncArchive() {
  if (!syncAllowed()) return;
  runningOperations.add("archiveSync");
  drawSyncDisplay(elements.workspace);
  schedulePoll();
  const element = statusElement();
  if (element) {
    raiseRevision(element);
    setStatus(element, SYNC_RUNNING_TEXT, "warn");
  }
  updateAvailability();
  try {
    const result = await callBackend("syncArchive");
    if (!result || !isCount(result.seen) || !isCount(result.imported) || !isCount(result.skipped)) {
      throw new Error("Приложение не вернуло итог синхронизации.");
    }
    pageState.archiveRevision += 1;
    const failed = isCount(result.failed) ? result.failed : Math.max(0, result.seen - result.imported - result.skipped);
    pageState.archiveStatus = {
      ...(pageState.archiveStatus ?? {}),
      state: failed > 0 ? "warning" : "success",
      summary: { seen: result.seen, imported: result.imported, failed },
    };
    if (failed > 0) showNotice("Синхронизация завершена. Подробности в журнале «Синхронизация».", "warn");
    else showNotice("Синхронизация завершена.");
  } catch (err) {
    showNotice(failureText("Не удалось синхронизировать архив.", err), "error");
  } finally {
    runningOperations.delete("archiveSync");
    drawSyncDisplay(elements.workspace);
    updateAvailability();
    await archivePoll();
    schedulePoll();
  }
}

addActions({
  "sync-archive": (event, button) => {
    if (button.getAttribute("aria-disabled") === "true") return;
    syncArchive();
  },
  "refresh-archive": async () => {
    await refreshArchiveStatus();
    updateAvailability();
    await loadList("archive", { visible: true });
  },
  "refresh-events": async () => {
    await refreshArchiveStatus();
    await loadList("events", { visible: true });
  },
});
