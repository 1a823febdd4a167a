// The journal grids on RevoGrid: created once per container and reused while
// their column schema stays the same; the stored view state (order, widths,
// pins, grouping, sort, filter) applied and kept up to date; our own plugins
// for hidden columns, stripes, keyed selection, filters, menus and tooltips.

import { defineCustomElements } from "@revolist/revogrid/loader";
import { BasePlugin, h } from "@revolist/revogrid";
import { SELECTION_PROP, arrange, cellCompareOf, cellText, filterKind, hasGroups, visualOrder } from "./columns.js";
import { activeFields, filterRows, pruneTree, setColumnFilter } from "./filter.js";
import { applyDefaultView, columnSet, updateViewState, viewState } from "./store.js";
import { columnTree, shownColumns } from "./plugins/hidden-columns.js";
import { RowStripesPlugin } from "./plugins/stripes.js";
import { KeyedSelection, checkboxLabels, isGroupRow, paintSelection, rowKey, selectionColumn } from "./plugins/selection.js";
import { openFilterPopup, closeFilterPopup } from "./plugins/filter-popup.js";
import { installContextMenus } from "./plugins/context-menu.js";
import { createSidebar } from "./sidebar.js";
import { instanceOf, regionInstance, setGridInstance, setRegionInstance } from "./instances.js";

export const OPEN_HINT = "Нажмите Enter в ячейке, чтобы открыть протокол.";
const LOG_RESTORE = "Не удалось восстановить фильтры журнала";
const INTERACTIVE = "button, input, select, textarea, a, label";

let defined = null;
function defineGrid() {
  defined ??= defineCustomElements();
  return defined;
}

let sidebarCount = 0;

function currentTheme() {
  return document.documentElement.getAttribute("data-theme") === "dark" ? "darkCompact" : "compact";
}

function layoutOf(container) {
  let layout = container.querySelector(":scope > .journal-grid-layout");
  if (!layout) {
    layout = document.createElement("div");
    layout.className = "journal-grid-layout";
    const region = document.createElement("div");
    region.className = "grid-region";
    region.setAttribute("role", "region");
    region.tabIndex = 0;
    const host = document.createElement("div");
    host.className = "grid-sidebar-host";
    layout.append(region, host);
    container.append(layout);
  }
  return { layout, region: layout.querySelector(".grid-region"), host: layout.querySelector(".grid-sidebar-host") };
}

function schemaOf(arranged, state, withSelection) {
  return JSON.stringify({
    columns: arranged.map((c) => [c.prop, c.name, c.size ?? null, c.pin ?? null, c.path.map((g) => g.name ?? "")]),
    grouping: state.grouping ?? [],
    tableMode: state.tableMode === true,
    selection: withSelection,
  });
}

/** Props of the shown columns in their visual order. */
function shownOrder(inst) {
  return visualOrder(inst.shown).map((c) => c.prop);
}

// ---- The instance ---------------------------------------------------------------

class GridInstance {
  constructor({ region, host, module, label }) {
    this.region = region;
    this.host = host;
    this.module = module;
    this.label = label;
    this.rows = [];
    this.filtered = [];
    this.arranged = [];
    this.shown = [];
    this.byProp = new Map();
    this.keyByText = new Map();
    this.options = {};
    this.grid = null;
    this.restoringFilter = false;
    this.selection = null;
  }

  get state() {
    return viewState(this.module);
  }

  get connected() {
    return this.grid !== null && this.grid.isConnected;
  }

  /** The filter's view of the columns: prop -> {def, text(row), matchTexts}. */
  filterColumns() {
    const map = new Map();
    for (const col of this.arranged) {
      const def = col.def;
      map.set(col.prop, {
        def,
        text: (row) => cellText(def, row),
        matchTexts: typeof def.matchTexts === "function" ? (row) => def.matchTexts(row) ?? [] : null,
      });
    }
    return map;
  }

  /** The stored filter tree, reduced to existing columns. */
  filterTree() {
    return pruneTree(this.state.filter, (field) => this.byProp.has(field));
  }

  applyFilter() {
    this.filtered = filterRows(this.rows, this.filterTree(), this.filterColumns());
    if (this.grid) this.grid.source = this.filtered;
    this.afterRows();
  }

  visibleKeys() {
    this.keyCache ??= this.visibleData().map(rowKey);
    return this.keyCache;
  }

  /** The visible data rows in their visible order (sorted, grouped). */
  visibleData() {
    return this.visibleOrder ?? this.filtered;
  }

  async refreshVisibleOrder() {
    const seq = (this.orderSeq = (this.orderSeq ?? 0) + 1);
    if (!this.connected) return;
    const grid = this.grid;
    await customElements.whenDefined("revo-grid");
    await grid.componentOnReady?.();
    if (seq !== this.orderSeq || !this.connected) return;
    const rows = await grid.getVisibleSource();
    if (seq !== this.orderSeq || !this.connected) return;
    this.visibleOrder = rows.filter((r) => !isGroupRow(r));
    this.keyCache = null;
    this.paint(true);
  }

  afterRows() {
    this.visibleOrder = null;
    this.keyCache = null;
    const count = this.filtered.length;
    this.options.onVisibleCountChange?.(count);
    this.paint(true);
    this.refreshVisibleOrder();
  }

  /**
   * Reflects the selection and filter marks in the rendered cells. The header
   * state is recomputed only when `changed` (rows, order or selection), not on
   * every rendered frame.
   */
  paint(changed = false) {
    if (!this.grid) return;
    if (this.selection) {
      if (changed || this.headerState === undefined) this.headerState = this.selection.headerState(this.visibleKeys());
      paintSelection(this.grid, this.selection, this.headerState);
    }
    // The header's filter marks follow the tree without re-rendering the header.
    const active = this.activeFilterFields();
    for (const button of this.grid.querySelectorAll(".mv-filter-button")) {
      const prop = this.arranged.find((c) => String(c.prop) === button.getAttribute("data-filter-prop"))?.prop;
      button.classList.toggle("is-active", active.has(prop));
    }
  }

  setFilterTree(tree) {
    updateViewState(this.module, { filter: tree });
    this.applyFilter();
    this.sidebar?.update(this.arranged, this.sidebarOptions());
    this.options.onFilterChange?.(tree);
  }

  setColumnFilter(prop, node) {
    this.setFilterTree(setColumnFilter(this.state.filter, prop, node));
  }

  clearFilters() {
    this.setFilterTree(undefined);
  }

  activeFilterFields() {
    const fields = activeFields(this.filterTree());
    return fields;
  }

  isFilterable(prop) {
    const col = this.byProp.get(prop);
    return col ? filterKind(col.def) !== null : false;
  }

  sidebarOptions() {
    return {
      module: this.module,
      onApply: () => this.options.onLayoutChange?.(),
      groupingProps: this.state.grouping ?? [],
      onGroupChange: (list) => {
        updateViewState(this.module, { grouping: list });
        this.options.onLayoutChange?.();
      },
      onColumnMove: (prop, target, after) => {
        moveColumn(this, prop, target, after);
        this.options.onLayoutChange?.();
      },
      isFilterActive: (prop) => this.activeFilterFields().has(prop),
      onFilterOpen: (prop, anchor) => openFilterPopup(this, prop, anchor),
      onFilterClear: (prop) => this.setColumnFilter(prop, null),
      onFilterClearAll: () => this.clearFilters(),
      isFilterable: (prop) => this.isFilterable(prop),
      shown: new Set(this.shown.map((c) => c.prop)),
    };
  }
}

/** Moves a column before (or after) another in the full order and stores it. */
export function moveColumn(inst, prop, target, after) {
  const order = inst.arranged.map((c) => c.prop).filter((p) => p !== prop);
  let index = order.indexOf(target);
  if (index < 0) return;
  if (after) index++;
  order.splice(index, 0, prop);
  updateViewState(inst.module, { order });
}

// ---- Columns for the grid ---------------------------------------------------------

function isInteractive(target, cell) {
  const hit = target instanceof Element ? target.closest(INTERACTIVE) : null;
  return hit !== null && (cell === null || cell.contains(hit));
}

function leafFor(inst, col) {
  const def = col.def;
  const open = typeof inst.options.onOpen === "function";
  const leaf = {
    prop: col.prop,
    name: col.name,
    sortable: def.sortable !== false,
    cellCompare: cellCompareOf(def),
    columnTemplate: (hh, column) => headerTemplate(inst, col, column),
    cellProperties: ({ model }) => {
      const props = {};
      if (open && !isGroupRow(model)) props.class = { "grid-open-cell": true };
      const key = rowKey(model);
      if (key !== undefined && !isGroupRow(model)) props["data-row-key"] = String(key);
      if (def.codeTitle && !isGroupRow(model)) props.title = cellText(def, model);
      return props;
    },
  };
  if (col.size !== undefined) leaf.size = col.size;
  if (col.pin) leaf.pin = col.pin;
  if (def.movable === false || def.canMove === false) leaf.canMove = false;
  if (typeof def.cellTemplate === "function") leaf.cellTemplate = def.cellTemplate;
  for (const k of ["documentState", "protocolStatus", "eventOperation", "journalDate"]) if (def[k] !== undefined) leaf[k] = def[k];
  return leaf;
}

function headerTemplate(inst, col) {
  const kind = filterKind(col.def);
  const children = [h("span", { class: "mv-head-label" }, col.name)];
  if (kind) {
    const active = inst.activeFilterFields().has(col.prop);
    children.push(
      h(
        "button",
        {
          type: "button",
          class: { "mv-filter-button": true, "is-active": active },
          "data-filter-prop": String(col.prop),
          "aria-label": `Фильтр по полю ${col.name}`,
          title: `Фильтр по полю ${col.name}`,
          tabindex: "-1",
        },
        h("span", { class: "mv-filter-glyph", "aria-hidden": "true" }),
      ),
    );
  }
  return h("span", { class: "mv-head" }, children);
}

function gridColumns(inst) {
  const tree = columnTree(inst.shown, (col) => leafFor(inst, col));
  if (inst.selection) tree.unshift(selectionColumn(h, inst.selection));
  return tree;
}

// ---- Plugins bound to an instance --------------------------------------------------

function layerPlugin(inst) {
  return class GridLayerPlugin extends BasePlugin {
    constructor(revogrid, providers) {
      super(revogrid, providers);
      this.addEventListener("aftersortingapply", (event) => {
        if (inst.applyingSort) return;
        const { sorting = {}, sortingOrder = Object.keys(sorting) } = event.detail ?? {};
        const sort = sortingOrder.filter((p) => sorting[p] === "asc" || sorting[p] === "desc").map((p) => ({ prop: p, order: sorting[p] }));
        updateViewState(inst.module, { sort });
        inst.refreshVisibleOrder();
      });
      this.addEventListener("aftercolumnresize", (event) => {
        const widths = { ...(inst.state.widths ?? {}) };
        for (const column of Object.values(event.detail ?? {})) {
          if (column?.prop === undefined || column.prop === SELECTION_PROP) continue;
          widths[column.prop] = Math.round(column.size);
        }
        updateViewState(inst.module, { widths });
      });
      this.addEventListener("columndragend", () => {
        setTimeout(() => storeDraggedOrder(inst), 0);
      });
      this.addEventListener("aftertrimmed", () => inst.refreshVisibleOrder());
      this.addEventListener("afterheaderrender", () => inst.paint());
      this.addEventListener("afterrender", () => inst.paint());
    }
  };
}

async function storeDraggedOrder(inst) {
  if (!inst.connected) return;
  const columns = await inst.grid.getColumns();
  const moved = columns.map((c) => c.prop).filter((p) => p !== SELECTION_PROP && inst.byProp.has(p));
  if (moved.length < 2) return;
  const full = inst.arranged.map((c) => c.prop);
  const movedSet = new Set(moved);
  let next = 0;
  const order = full.map((p) => (movedSet.has(p) ? moved[next++] : p));
  if (order.every((p, i) => p === full[i])) return;
  updateViewState(inst.module, { order });
  inst.options.onLayoutChange?.();
}

// ---- Events on the region ------------------------------------------------------------

function keyFromCell(inst, cell) {
  const text = cell?.getAttribute("data-row-key");
  return text === null || text === undefined ? undefined : inst.keyByText.get(text);
}

function rowOfKey(inst, key) {
  return inst.rowsByKey.get(key);
}

function installRegionEvents(inst) {
  const region = inst.region;
  region.addEventListener(
    "click",
    (event) => {
      if (!inst.connected || !inst.grid.contains(event.target)) return;
      const target = event.target instanceof Element ? event.target : null;
      const filterButton = target?.closest(".mv-filter-button");
      if (filterButton) {
        event.stopPropagation();
        event.preventDefault();
        const prop = inst.arranged.find((c) => String(c.prop) === filterButton.getAttribute("data-filter-prop"))?.prop;
        if (prop !== undefined) openFilterPopup(inst, prop, filterButton);
        return;
      }
      if (!inst.selection) return;
      const head = target?.closest("input.mv-head-check");
      if (head) {
        event.stopPropagation();
        inst.selection.run(() => {
          inst.selection.headerClick(inst.visibleKeys());
          inst.paint(true);
        });
        return;
      }
      const box = target?.closest("input.mv-row-check");
      const tableCell = inst.state.tableMode === true && !box ? target?.closest("[data-row-key]") : null;
      if (!box && !tableCell) return;
      const key = box ? inst.keyByText.get(box.getAttribute("data-row-key")) : keyFromCell(inst, tableCell);
      if (key === undefined) return;
      const add = event.ctrlKey || event.metaKey;
      const mode = box || add ? "toggle" : "replace";
      const shift = event.shiftKey;
      inst.selection.run(() => {
        inst.selection.click(key, inst.visibleKeys(), { shift, add, mode });
        inst.paint(true);
      });
    },
    true,
  );
  // Opening a row: a primary click on a data cell that does not start on a control.
  region.addEventListener("mousedown", (event) => {
    inst.pressStart = event.target;
  });
  region.addEventListener("click", (event) => {
    if (!inst.connected || typeof inst.options.onOpen !== "function" || event.button !== 0) return;
    if (inst.state.tableMode === true) return;
    const target = event.target instanceof Element ? event.target : null;
    const cell = target?.closest(".grid-open-cell");
    if (!cell || !inst.grid.contains(cell)) return;
    if (isInteractive(inst.pressStart ?? target, cell) || isInteractive(target, cell)) return;
    const row = rowOfKey(inst, keyFromCell(inst, cell));
    if (!row) return;
    cell.focus?.();
    inst.options.onOpen(row, { currentTarget: cell });
  });
  region.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.repeat || event.defaultPrevented) return;
    if (!inst.connected || typeof inst.options.onOpen !== "function") return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !inst.grid.contains(target) || isInteractive(target, null)) return;
    const focused = inst.grid.querySelector(".focused-cell[data-row-key]") ?? target.closest("[data-row-key]");
    if (!focused || focused.querySelector("input.mv-row-check")) return;
    const row = rowOfKey(inst, keyFromCell(inst, focused));
    if (!row) return;
    event.preventDefault();
    inst.options.onOpen(row, { currentTarget: focused });
  });
}

// ---- Building and updating -------------------------------------------------------------

function indexRows(inst, rows) {
  inst.rows = Array.isArray(rows) ? rows : [];
  inst.keyByText = new Map();
  inst.rowsByKey = new Map();
  for (const row of inst.rows) {
    const key = rowKey(row);
    if (key === undefined) continue;
    inst.keyByText.set(String(key), key);
    inst.rowsByKey.set(key, row);
  }
  if (inst.selection) {
    inst.selection.labels = checkboxLabels(inst.rows);
    inst.selection.keyOf = (text) => inst.keyByText.get(text);
  }
}

function applyStoredSort(inst) {
  const sort = Array.isArray(inst.state.sort) ? inst.state.sort : [];
  const columns = [];
  for (const entry of sort) {
    const col = inst.byProp.get(entry?.prop);
    if (!col || col.def.sortable === false || (entry.order !== "asc" && entry.order !== "desc")) continue;
    columns.push({ prop: col.prop, order: entry.order, cellCompare: cellCompareOf(col.def) });
  }
  if (columns.length > 0) inst.grid.sorting = { columns };
}

function createGrid(inst) {
  const grid = document.createElement("revo-grid");
  grid.className = "mv-data-grid";
  grid.setAttribute("data-system-theme", "");
  grid.theme = currentTheme();
  grid.readonly = true;
  grid.rowSize = 34;
  grid.resize = true;
  grid.canMoveColumns = true;
  grid.accessible = true;
  grid.hideAttribution = true;
  grid.range = inst.state.tableMode === true;
  grid.stretch = inst.options.stretch === false ? false : "last";
  grid.setAttribute("aria-description", typeof inst.options.onOpen === "function" ? OPEN_HINT : "");
  if (typeof inst.options.onOpen !== "function") grid.removeAttribute("aria-description");
  grid.plugins = [RowStripesPlugin, layerPlugin(inst)];
  return grid;
}

// Group rows: the expand button where the grid offers it and the group's
// name in the first scrolling column, so a narrow pinned selection column
// does not cut the name off.
function groupCell(hh, props) {
  const { group, colIndex, colType } = props;
  const parts = [];
  if (group.canExpand && colIndex === 0) {
    parts.push(
      hh(
        "button",
        {
          type: "button",
          class: { "group-expand": true, "mv-group-expand": true },
          "aria-label": group.expanded ? `Свернуть группу ${group.name}` : `Развернуть группу ${group.name}`,
          "aria-expanded": group.expanded ? "true" : "false",
          onClick: group.onExpand,
        },
        group.expanded ? "▾" : "▸",
      ),
    );
  }
  if (colType === "rgCol" && colIndex === 0) parts.push(hh("span", { class: "mv-group-label" }, String(group.name)));
  return parts.length > 0 ? hh("span", { class: "mv-group-cell", style: { paddingLeft: `${group.depth * 16}px` } }, parts) : "";
}

function build(inst) {
  closeFilterPopup();
  inst.region.replaceChildren();
  const grid = createGrid(inst);
  inst.grid = grid;
  setGridInstance(grid, inst);
  const columns = gridColumns(inst);
  grid.disableVirtualX = hasGroups(columns);
  grid.columns = columns;
  const grouping = (inst.state.grouping ?? []).filter((p) => inst.byProp.has(p) && inst.byProp.get(p).def.groupable !== false);
  if (grouping.length > 0) grid.grouping = { props: grouping, expandedAll: true, groupCellTemplate: groupCell };
  applyStoredSort(inst);
  inst.region.append(grid);
  try {
    inst.applyFilter();
  } catch (err) {
    console.error(LOG_RESTORE, err);
    inst.filtered = inst.rows;
    grid.source = inst.filtered;
    inst.afterRows();
  }
}

/**
 * Above the text size 14 the page may widen some columns: their widths are
 * scaled by size / 14, rounded up. widen: {props: iterable, fontSize}.
 */
function widen(arranged, request, stored = {}) {
  const size = Number(request?.fontSize);
  if (!request || !(size > 14)) return arranged;
  const props = new Set(request.props ?? []);
  // Widths the user set by hand stay as they are.
  const widened = (c) => props.has(c.prop) && Number.isFinite(c.size) && !Object.hasOwn(stored ?? {}, c.prop);
  return arranged.map((c) => (widened(c) ? { ...c, size: Math.ceil((c.size * size) / 14) } : c));
}

/**
 * Renders a journal grid into `container` and returns the grid element.
 * options: {module, onLayoutChange, onOpen, onSelectionChange, selectedIds,
 * onVisibleCountChange, stretch (false for the archive journals), widen,
 * cellTooltips (true for the archive journals)}.
 */
export function renderGrid(container, label, columns, rows, options = {}) {
  defineGrid();
  const module = options.module;
  applyDefaultView(module);
  const state = viewState(module);
  const { region, host } = layoutOf(container);
  let inst = regionInstance(region);
  if (!inst || inst.module !== module) {
    inst = new GridInstance({ region, host, module, label });
    setRegionInstance(region, inst);
    installRegionEvents(inst);
    installContextMenus(inst);
  }
  inst.options = options;
  inst.label = label;
  region.setAttribute("aria-label", label);
  // The archive journals show the tooltip on every cell.
  region.toggleAttribute("data-grid-cell-tooltips", options.cellTooltips === true);

  const withSelection = typeof options.onSelectionChange === "function";
  if (withSelection && !inst.selection) {
    inst.selection = new KeyedSelection({ onChange: (keys) => inst.options.onSelectionChange?.(keys) });
  } else if (!withSelection) inst.selection = null;

  const arranged = widen(arrange(columns, state), options.widen, state.widths);
  const grouping = Array.isArray(state.grouping) ? state.grouping : [];
  const { columns: shown } = shownColumns(module, arranged, grouping);
  const schema = schemaOf(arranged, state, withSelection);
  const shownKey = JSON.stringify(shown.map((c) => c.prop));
  inst.arranged = arranged;
  inst.byProp = new Map(arranged.map((c) => [c.prop, c]));
  inst.shown = shown;
  indexRows(inst, rows);
  if (inst.selection && Array.isArray(options.selectedIds)) inst.selection.set(options.selectedIds);

  if (inst.connected && inst.schema === schema && region.contains(inst.grid)) {
    if (inst.shownKey !== shownKey) {
      const tree = gridColumns(inst);
      inst.grid.disableVirtualX = hasGroups(tree);
      inst.grid.columns = tree;
    }
    inst.applyFilter();
  } else {
    build(inst);
  }
  inst.schema = schema;
  inst.shownKey = shownKey;

  const sidebarOptions = inst.sidebarOptions();
  if (!inst.sidebar) {
    sidebarCount++;
    inst.sidebar = createSidebar(host, arranged, sidebarOptions, `journal-grid-sidebar-${sidebarCount}`);
  } else {
    inst.sidebar.update(arranged, sidebarOptions);
  }
  return inst.grid;
}

// ---- Operations for the pages --------------------------------------------------------------

/** Clears every filter of a grid (given the grid element or its container). */
export function clearGridFilters(grid) {
  instanceOf(grid)?.clearFilters();
}

/** Sets the selected keys; the grid changes only when the set differs. */
export function setSelectedKeys(grid, keys) {
  const inst = instanceOf(grid);
  if (!inst?.selection) return;
  if (inst.selection.set(keys)) inst.paint(true);
}

/** Selection counts for the status bar: {selected, outside}. */
export function selectionCounts(grid) {
  const inst = instanceOf(grid);
  if (!inst?.selection) return { selected: 0, outside: 0 };
  return { selected: inst.selection.selected.size, outside: inst.selection.outside(inst.filtered.map(rowKey)).length };
}

/** "clear-grid-outside": keeps only the selected keys of visible rows. */
export function clearSelectionOutside(grid) {
  const inst = instanceOf(grid);
  if (!inst?.selection) return;
  const visible = new Set(inst.filtered.map(rowKey));
  inst.selection.run(() => {
    inst.selection.set(inst.selection.keys().filter((k) => visible.has(k)));
    inst.paint(true);
  });
}

/** "clear-grid-selection": clears all. */
export function clearSelection(grid) {
  const inst = instanceOf(grid);
  if (!inst?.selection) return;
  inst.selection.run(() => {
    inst.selection.set([]);
    inst.selection.anchor = null;
    inst.paint(true);
  });
}

export function shownProps(grid) {
  const inst = instanceOf(grid);
  return inst ? shownOrder(inst) : [];
}

export { columnSet };
