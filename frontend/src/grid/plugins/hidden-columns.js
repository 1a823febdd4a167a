// Hidden columns: which arranged columns the grid gets. Hidden ones are
// left out of the grid's column tree altogether, and header groups left
// without a shown child disappear with them.

import { columnSet } from "../store.js";
import { regroup, visibleProps } from "../columns.js";

/** {shown: Set of props, columns: arranged columns that are shown}. */
export function shownColumns(module, arranged, grouping) {
  const shown = visibleProps(arranged, columnSet(module), grouping);
  return { shown, columns: arranged.filter((c) => shown.has(c.prop)) };
}

/** The grid's column tree of the shown columns, groups rebuilt around them. */
export function columnTree(columns, makeLeaf) {
  return regroup(columns, makeLeaf);
}
