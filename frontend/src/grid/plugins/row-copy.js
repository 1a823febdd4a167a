// The row menu's copy actions.

import { clipboardCell, copyText } from "../../lib/clipboard.js";

export const copyRow = {
  cell: (text) => copyText(clipboardCell(text)),
  withHeaders: (names, values) => copyText(`${names.map(clipboardCell).join("\t")}\n${values.map(clipboardCell).join("\t")}`),
};
