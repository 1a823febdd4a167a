// Exporting a grid to Excel: the visible columns in visual order and the
// visible data rows in visible order, handed to JournalExporter.Save. One
// export at a time for the page, whichever entry point starts it.

import { failureText } from "../lib/connection.js";
import { visualOrder } from "./columns.js";
import { EXPORT_PREFIX, SLICE_ROWS, TEXT_GRID_GONE, exportWorkbook, nextTask } from "./excel.js";
import { instanceOf } from "./instances.js";
import { callService, notice } from "./services.js";

const BUTTONS = '[data-action="export-grid-excel"]';
let running = false;

/** Whether an export runs now (its buttons are disabled until it ends). */
export function exportRunning() {
  return running;
}

// Every export button of the page, also one drawn while the export runs
// (toolbarHTML asks exportRunning), shows the export busy.
function markButtons(busy) {
  for (const button of document.querySelectorAll(BUTTONS)) {
    button.disabled = busy;
    if (busy) button.setAttribute("aria-busy", "true");
    else button.removeAttribute("aria-busy");
  }
}

/** The grid's visible columns in visual order with their header group names. */
export function exportColumns(inst) {
  return visualOrder(inst.shown).map((c) => ({
    prop: c.prop,
    def: c.def,
    name: c.name,
    groupName: c.pin ? "" : (c.path.at(-1)?.name ?? ""),
    size: c.size ?? c.def.size ?? 120,
  }));
}

/** A cell's value for exports: the document-state text, else the value. */
export function exportValue(def, row) {
  if (def.documentState && typeof def.stateText === "function") return def.stateText(row);
  if (typeof def.textValue === "function") return def.textValue(row);
  return row?.[def.prop];
}

/**
 * Exports a grid (element or container); resolves to true when the file was
 * saved, false when the save dialog was cancelled, null when another export
 * still runs (nothing is started). `title` defaults to the grid's label.
 */
export async function exportGrid(grid, { title, now } = {}) {
  if (running) return null;
  const inst = instanceOf(grid);
  if (!inst || !inst.connected) throw new Error(TEXT_GRID_GONE);
  running = true;
  markButtons(true);
  // The grid says it is busy from here to the saved file (or the failure).
  const host = inst.grid;
  host?.setAttribute("aria-busy", "true");
  try {
    await inst.refreshVisibleOrder();
    const columns = exportColumns(inst);
    const shown = inst.visibleData();
    const rows = [];
    for (let i = 0; i < shown.length; i += SLICE_ROWS) {
      for (const row of shown.slice(i, i + SLICE_ROWS)) rows.push(columns.map((c) => exportValue(c.def, row)));
      await nextTask();
    }
    return await exportWorkbook({
      columns,
      rows,
      title: title ?? inst.label,
      now,
      save: (fileName, data) => callService("saveJournalExcel", fileName, data),
    });
  } finally {
    host?.removeAttribute("aria-busy");
    running = false;
    markButtons(false);
  }
}

/** The toolbar's and the row menu's export: the notice tells how it ended. */
export async function exportWithNotice(grid, options) {
  try {
    if (await exportGrid(grid, options)) notice("Таблица сохранена.");
  } catch (err) {
    notice(failureText(EXPORT_PREFIX, err), "error");
  }
}
