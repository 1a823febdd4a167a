// Exporting a grid to Excel: the visible columns in visual order and the
// visible data rows in visible order, handed to JournalExporter.Save.

import { visualOrder } from "./columns.js";
import { SLICE_ROWS, TEXT_GRID_GONE, exportWorkbook, nextTask } from "./excel.js";
import { instanceOf } from "./instances.js";
import { callService } from "./services.js";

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
 * saved, false when the save dialog was cancelled. `title` defaults to the
 * grid's label.
 */
export async function exportGrid(grid, { title, now } = {}) {
  const inst = instanceOf(grid);
  if (!inst || !inst.connected) throw new Error(TEXT_GRID_GONE);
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
  }
}
