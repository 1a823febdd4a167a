// The data-grid layer of the main window's journals. The journal pages call
// these; everything else in this folder is internal.

import "../styles/grid.css";

export { renderGrid, clearGridFilters, setSelectedKeys, selectionCounts, clearSelection, clearSelectionOutside, shownProps, OPEN_HINT } from "./grid.js";
export { exportGrid } from "./export.js";
export { viewState, updateViewState, applyDefaultView, columnSet, saveColumnSet, MODULES } from "./store.js";
export { toolbarHTML, statusBarHTML, updateStatusBar, gridActions, onGridSearchInput } from "./toolbar.js";
export { toggleViewsMenu, openViewDialog } from "./views.js";
export { installTooltip } from "./plugins/tooltip.js";
export { setGridServices } from "./services.js";
export { rowKey } from "./plugins/selection.js";
