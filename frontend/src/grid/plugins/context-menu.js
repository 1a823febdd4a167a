// Context menus: "Действия со столбцом" on headers and "Действия со строкой"
// on data rows. One menu at a time, closed on Escape, outside presses and
// after a choice.

import { failureText } from "../../lib/connection.js";
import { html } from "../../lib/html.js";
import { SELECTION_PROP, cellCompareOf, cellText, filterKind, visualOrder } from "../columns.js";
import { exportRunning, exportWithNotice } from "../export.js";
import { updateViewState } from "../store.js";
import { notice } from "../services.js";
import { measureColumns } from "./autosize.js";
import { copyRow } from "./row-copy.js";
import { openFilterPopup } from "./filter-popup.js";
import { isGroupRow } from "./selection.js";

let menu = null;

export function closeMenu({ focus = true } = {}) {
  if (!menu) return;
  const { element, opener, cleanup } = menu;
  menu = null;
  cleanup();
  element.remove();
  if (focus && opener?.isConnected) opener.focus?.();
}

function showMenu(label, items, x, y, opener) {
  closeMenu({ focus: false });
  const element = document.createElement("div");
  element.className = "mv-menu";
  element.setAttribute("role", "menu");
  element.setAttribute("aria-label", label);
  element.innerHTML = String(
    html`${items.map((item, i) => html`<button type="button" role="menuitem" class="mv-menu__item" data-menu-index="${i}" ${item.disabled ? html`aria-disabled="true"` : ""}>${item.label}</button>`)}`,
  );
  document.body.append(element);
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  element.style.left = `${Math.max(4, Math.min(x, window.innerWidth - width - 4))}px`;
  element.style.top = `${Math.max(4, Math.min(y, window.innerHeight - height - 4))}px`;
  const onClick = (event) => {
    const button = event.target instanceof Element ? event.target.closest("[data-menu-index]") : null;
    if (!button) return;
    const item = items[Number(button.getAttribute("data-menu-index"))];
    if (item.disabled) return;
    closeMenu();
    Promise.resolve()
      .then(() => item.run())
      .catch((err) => notice(failureText("Не удалось выполнить действие.", err), "error"));
  };
  const onKey = (event) => {
    const buttons = [...element.querySelectorAll("[role=menuitem]")];
    const at = buttons.indexOf(document.activeElement);
    if (event.key === "Escape") {
      event.preventDefault();
      closeMenu();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const next = (at + (event.key === "ArrowDown" ? 1 : -1) + buttons.length) % buttons.length;
      buttons[next].focus();
    }
  };
  const outside = (event) => {
    if (!element.contains(event.target)) closeMenu({ focus: false });
  };
  element.addEventListener("click", onClick);
  element.addEventListener("keydown", onKey);
  document.addEventListener("pointerdown", outside, true);
  menu = { element, opener, cleanup: () => document.removeEventListener("pointerdown", outside, true) };
  element.querySelector("[role=menuitem]")?.focus();
}

function headerProp(inst, target) {
  const cell = target.closest(".rgHeaderCell");
  if (!cell) return undefined;
  const button = cell.querySelector("[data-filter-prop]");
  const byButton = button?.getAttribute("data-filter-prop");
  const text = cell.querySelector(".mv-head-label")?.textContent;
  const col = inst.shown.find((c) => String(c.prop) === byButton) ?? inst.shown.find((c) => c.name === text);
  return col ? { col, cell } : undefined;
}

async function autoSize(inst, cols) {
  const widths = measureColumns(inst.grid, cols, inst.visibleData());
  updateViewState(inst.module, { widths: { ...(inst.state.widths ?? {}), ...widths } });
  inst.options.onLayoutChange?.();
}

function columnItems(inst, col, cell) {
  const def = col.def;
  const items = [];
  const sortable = def.sortable !== false;
  if (sortable) {
    const sortBy = (order) => inst.grid.updateColumnSorting({ prop: col.prop, cellCompare: cellCompareOf(def) }, order, false);
    items.push({ label: "Сортировать по возрастанию", run: () => sortBy("asc") });
    items.push({ label: "Сортировать по убыванию", run: () => sortBy("desc") });
    items.push({ label: "Очистить сортировку", run: () => inst.grid.clearSorting().then(() => updateViewState(inst.module, { sort: [] })) });
  }
  if (filterKind(def)) {
    items.push({ label: "Фильтр по столбцу", run: () => openFilterPopup(inst, col.prop, cell.querySelector(".mv-filter-button") ?? cell) });
    if (inst.activeFilterFields().has(col.prop)) items.push({ label: "Сбросить фильтр столбца", run: () => inst.setColumnFilter(col.prop, null) });
  }
  const pinned = col.pin === "colPinStart" || col.pin === "colPinEnd";
  items.push({
    label: pinned ? "Открепить столбец" : "Закрепить столбец",
    run: () => {
      // "none" unpins a column the page pins by default.
      updateViewState(inst.module, { pins: { ...(inst.state.pins ?? {}), [col.prop]: pinned ? "none" : "colPinStart" } });
      inst.options.onLayoutChange?.();
    },
  });
  items.push({ label: "Авто-размер этого столбца", run: () => autoSize(inst, [col]) });
  items.push({ label: "Авто-размер всех столбцов", run: () => autoSize(inst, inst.shown) });
  if (def.groupable !== false) {
    const grouping = inst.state.grouping ?? [];
    const grouped = grouping.includes(col.prop);
    items.push({
      label: grouped ? "Снять группировку по столбцу" : "Группировать по столбцу",
      run: () => {
        updateViewState(inst.module, { grouping: grouped ? grouping.filter((p) => p !== col.prop) : [...grouping, col.prop] });
        inst.options.onLayoutChange?.();
      },
    });
  }
  return items;
}

function rowItems(inst, row, cell, prop) {
  const items = [];
  if (typeof inst.options.onOpen === "function") items.push({ label: "Открыть протокол", run: () => inst.options.onOpen(row, { currentTarget: cell }) });
  const col = inst.byProp.get(prop);
  items.push({ label: "Копировать", run: () => copyRow.cell(col ? cellText(col.def, row) : cell.textContent) });
  items.push({
    label: "Копировать с заголовками",
    run: () => {
      const cols = visualOrder(inst.shown);
      return copyRow.withHeaders(cols.map((c) => c.name), cols.map((c) => cellText(c.def, row)));
    },
  });
  // Not while an export runs, from here or from the toolbar.
  items.push({ label: "Экспорт в Excel", disabled: exportRunning(), run: () => exportWithNotice(inst.grid, { title: inst.label }) });
  return items;
}

function propOfCell(inst, cell) {
  const index = Number(cell.getAttribute("data-rgcol"));
  const viewport = cell.closest("revogr-data");
  const type = viewport?.getAttribute("type") === "rgRow" ? viewport.getAttribute("col-type") : null;
  const shown = visualOrder(inst.shown);
  const start = shown.filter((c) => c.pin === "colPinStart");
  const middle = shown.filter((c) => !c.pin);
  const end = shown.filter((c) => c.pin === "colPinEnd");
  const withSel = inst.selection ? [{ prop: SELECTION_PROP }, ...start] : start;
  const list = type === "colPinStart" ? withSel : type === "colPinEnd" ? end : middle;
  return list[index]?.prop;
}

export function installContextMenus(inst) {
  inst.region.addEventListener("contextmenu", (event) => {
    if (!inst.connected) return;
    const target = event.target instanceof Element ? event.target : null;
    if (!target || !inst.grid.contains(target)) return;
    const header = headerProp(inst, target);
    if (header) {
      event.preventDefault();
      if (header.col.prop === SELECTION_PROP) return;
      showMenu("Действия со столбцом", columnItems(inst, header.col, header.cell), event.clientX, event.clientY, header.cell);
      return;
    }
    const cell = target.closest("[data-row-key]");
    if (!cell || cell.querySelector("input.mv-row-check")) return;
    const row = inst.rowsByKey.get(inst.keyByText.get(cell.getAttribute("data-row-key")));
    if (!row || isGroupRow(row)) return;
    event.preventDefault();
    showMenu("Действия со строкой", rowItems(inst, row, cell, propOfCell(inst, cell)), event.clientX, event.clientY, cell);
  });
}
