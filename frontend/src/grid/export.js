// Exporting a grid to Excel: the visible columns in visual order and the
// visible data rows in visible order, handed to JournalExporter.Save.

import { exportWorkbook, TEXT_GRID_GONE } from "./excel.js";
import { exportColumns, exportValue, instanceOf } from "./grid.js";
import { callService } from "./services.js";

/**
 * Exports a grid (element or container); resolves to true when the file was
 * saved, false when the save dialog was cancelled. `title` defaults to the
 * grid's label.
 */
export async function exportGrid(grid, { title, now } = {}) {
  const inst = instanceOf(grid);
  if (!inst || !inst.connected) throw new Error(TEXT_GRID_GONE);
  await inst.refreshVisibleOrder();
  const columns = exportColumns(inst);
  const rows = inst.visibleData().map((row) => columns.map((c) => exportValue(c.def, row)));
  return exportWorkbook({
    columns,
    rows,
    title: title ?? inst.label,
    now,
    save: (fileName, data) => callService("saveJournalExcel", fileName, data),
  });
}
