// Column auto-size: the header text (plus 54 px) and every visible data
// row's text (plus 14 px) measured in the cells' font; measuring a column
// stops at 620 px.

import { cellText } from "../columns.js";

const MIN = 70;
const MAX = 620;
function measurer(font) {
  const context = document.createElement("canvas").getContext("2d");
  context.font = font;
  return (text) => context.measureText(text).width;
}

function fontOf(root, selector) {
  const cell = root.querySelector(selector) ?? root;
  const style = getComputedStyle(cell);
  return `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
}

/** The width for one column: rounded up and kept within 70..620 pixels. */
export function autoSizeWidth(col, rows, { headerWidth, cellWidth }) {
  let width = headerWidth(col.name) + 54;
  if (!col.def.documentState) {
    for (const row of rows) {
      if (width >= MAX) break;
      width = Math.max(width, cellWidth(cellText(col.def, row)) + 14);
    }
  }
  return Math.min(MAX, Math.max(MIN, Math.ceil(width)));
}

/** Widths for the given columns over the visible rows: prop -> px. */
export function measureColumns(grid, columns, rows) {
  const headerMeasure = measurer(fontOf(grid, ".rgHeaderCell"));
  const cellMeasure = measurer(fontOf(grid, ".rgCell"));
  const out = {};
  for (const col of columns) out[col.prop] = autoSizeWidth(col, rows, { headerWidth: headerMeasure, cellWidth: cellMeasure });
  return out;
}
