// The cells of the journal workbook, shared by the page (the rules tests)
// and the worker that writes the workbook (excel-worker.js).

const HEADER_STYLE = Object.freeze({
  fontWeight: "bold",
  align: "center",
  alignVertical: "center",
  backgroundColor: "#E8EEF9",
  borderColor: "#B0BEC5",
  borderStyle: "thin",
});

/**
 * A cell of the workbook. Texts are always string cells: one starting with
 * "=", "+", "-" or "@" stays the same text and never becomes a formula.
 */
export function excelCell(value) {
  if (typeof value === "boolean") return { type: Boolean, value };
  if (typeof value === "number") return Number.isFinite(value) ? { type: Number, value } : null;
  if (typeof value === "string") return value === "" ? null : { type: String, value };
  return null;
}

/**
 * The sheet: header rows (groups spanning their columns when any column has
 * a group), then the data rows. `columns` are [{name, groupName, size}],
 * `rows` lists of values in the same order.
 */
export function sheetData(columns, rows) {
  const data = [];
  if (columns.some((c) => c.groupName)) {
    const top = [];
    for (let i = 0; i < columns.length; ) {
      const group = columns[i].groupName;
      let span = 1;
      while (group && i + span < columns.length && columns[i + span].groupName === group) span++;
      top.push({ ...HEADER_STYLE, type: String, value: group || "", ...(span > 1 ? { columnSpan: span } : {}) });
      for (let k = 1; k < span; k++) top.push(null);
      i += span;
    }
    data.push(top);
  }
  data.push(columns.map((c) => ({ ...HEADER_STYLE, type: String, value: String(c.name ?? "") })));
  for (const row of rows) data.push(row.map(excelCell));
  return data;
}

/** Column widths in characters from pixel widths. */
export function sheetColumns(columns) {
  return columns.map((c) => ({ width: Math.max(8, Math.min(80, Math.round((Number(c.size) || 120) / 7))) }));
}

