// The journal toolbar ("Инструменты таблицы") and status bar, and the
// handlers of their actions for the page's delegated click handling.

import { html } from "../lib/html.js";
import { exportRunning, exportWithNotice } from "./export.js";
import { clearGridFilters, clearSelection, clearSelectionOutside, selectionCounts } from "./grid.js";
import { notice } from "./services.js";
import { updateViewState, viewState } from "./store.js";
import { TEXT_UPDATED, openViewDialog, toggleViewsMenu } from "./views.js";
import { toolIcon } from "./icons.js";

const numbers = new Intl.NumberFormat("ru-RU");

function tool(action, label, iconName, grid, extra = html``) {
  return html`<button type="button" class="icon-button grid-tool" data-action="${action}" data-grid="${grid}" aria-label="${label}" title="${label}" ${extra}>${toolIcon(iconName)}</button>`;
}

/**
 * The toolbar of a journal. kind: "archive" (protocol journal) or "events".
 * `batchMenu` is the archive pages' own markup (html``), placed after the tools.
 */
export function toolbarHTML(kind, { module = kind, batchMenu = html``, hidden = true } = {}) {
  const state = viewState(module);
  const archive = kind === "archive";
  return html`<div id="${archive ? "archive-tools" : "events-tools"}" class="grid-toolbar" ${hidden ? html`hidden` : ""}>
  <div class="grid-toolbar__group" role="group" aria-label="Инструменты таблицы">
    ${tool(archive ? "refresh-archive" : "refresh-events", "Обновить данные", "refresh-cw", kind)}
    ${tool("reset-grid-filters", "Сбросить фильтры", "filter-x", kind)}
    ${tool("export-grid-excel", "Экспорт в Excel", "file-spreadsheet", kind, exportRunning() ? html`disabled aria-busy="true"` : html``)}
    ${archive ? tool("toggle-grid-mode", "Режим таблицы", "table-2", kind, html`aria-pressed="${state.tableMode === true ? "true" : "false"}"`) : ""}
    ${tool("save-grid-view", "Сохранить фильтры", "save", kind)}
    ${tool("manage-grid-views", "Мои фильтры", "sliders-horizontal", kind, html`aria-expanded="false"`)}
  </div>
  ${batchMenu}
  <input type="search" id="${archive ? "archive-search" : "events-search"}" class="mv-input grid-search" data-grid-search="${module}" aria-label="${archive ? "Поиск по протоколам" : "Поиск по журналу"}" placeholder="Быстрый поиск…" value="${state.search ?? ""}">
</div>`;
}

/** The status bar: "Найдено: N", and on the protocol journal the selection counts. */
export function statusBarHTML(kind, count = 0, { selected = 0, outside = 0 } = {}) {
  const archive = kind === "archive";
  return html`<div class="grid-status" data-grid-status="${kind}">
  <span>Найдено: <output id="${archive ? "archive-count" : "events-count"}">${numbers.format(count)}</output></span>
  ${archive
    ? html`<span>Выбрано: <output id="archive-selected-count">${numbers.format(selected)}</output></span>
  <span data-outside ${outside === 0 ? html`hidden` : ""}>Вне фильтра: <output id="archive-selected-outside">${numbers.format(outside)}</output></span>
  <button type="button" class="button button--ghost" data-action="clear-grid-selection" ${selected === 0 ? html`hidden` : ""}>Снять всё выделение</button>
  <button type="button" class="button button--ghost" data-action="clear-grid-outside" ${outside === 0 ? html`hidden` : ""}>Снять выделение вне фильтра</button>`
    : ""}
</div>`;
}

/** Updates the status bar of `root` in place. */
export function updateStatusBar(root, kind, count, grid) {
  const bar = root.querySelector(`[data-grid-status="${kind}"]`);
  if (!bar) return;
  const set = (id, n) => {
    const out = bar.querySelector(`#${id}`);
    if (out && out.textContent !== numbers.format(n)) out.textContent = numbers.format(n);
  };
  set(kind === "archive" ? "archive-count" : "events-count", count);
  if (kind !== "archive") return;
  const { selected, outside } = selectionCounts(grid);
  set("archive-selected-count", selected);
  set("archive-selected-outside", outside);
  bar.querySelector("[data-outside]").hidden = outside === 0;
  bar.querySelector('[data-action="clear-grid-selection"]').hidden = selected === 0;
  bar.querySelector('[data-action="clear-grid-outside"]').hidden = outside === 0;
}

/**
 * Handlers of the toolbar and status-bar actions. `page` gives:
 * grid(kind) -> the grid element, module(kind) -> its module, rerender(),
 * and optionally onResetFilters(kind) -> true when it closed a special list.
 */
export function gridActions(page) {
  const notify = (text, tone) => notice(text, tone);
  return {
    "reset-grid-filters": (_event, button) => {
      const kind = button.getAttribute("data-grid");
      const grid = page.grid(kind);
      if (grid) clearGridFilters(grid);
      const closed = page.onResetFilters?.(kind) === true;
      const module = page.module(kind);
      if ((viewState(module).search ?? "") !== "") {
        updateViewState(module, { search: "" });
        page.rerender();
      } else if (closed) page.rerender();
    },
    "toggle-grid-mode": (_event, button) => {
      const module = page.module("archive");
      const on = viewState(module).tableMode !== true;
      updateViewState(module, { tableMode: on });
      button.setAttribute("aria-pressed", on ? "true" : "false");
      page.rerender();
    },
    "save-grid-view": (_event, button) => {
      openViewDialog(button, page.module(button.getAttribute("data-grid")), (text) => notify(text));
    },
    "manage-grid-views": (_event, button) => {
      const kind = button.getAttribute("data-grid");
      const module = page.module(kind);
      toggleViewsMenu(
        button,
        module,
        () => {
          const grid = page.grid(kind);
          grid?.closest(".grid-region")?.replaceChildren();
          const search = document.getElementById(kind === "archive" ? "archive-search" : "events-search");
          if (search) search.value = viewState(module).search ?? "";
          const mode = document.querySelector('[data-action="toggle-grid-mode"]');
          mode?.setAttribute("aria-pressed", viewState(module).tableMode === true ? "true" : "false");
          page.rerender();
        },
        () => notify(TEXT_UPDATED),
      );
    },
    "export-grid-excel": async (_event, button) => {
      const grid = page.grid(button.getAttribute("data-grid"));
      if (!grid || button.disabled) return;
      await exportWithNotice(grid);
    },
    "clear-grid-selection": () => clearSelection(page.grid("archive")),
    "clear-grid-outside": () => clearSelectionOutside(page.grid("archive")),
  };
}

/** Handles typing in a quick search: stores it and re-renders. */
export function onGridSearchInput(event, rerender) {
  const input = event.target;
  const module = input?.getAttribute?.("data-grid-search");
  if (!module) return false;
  updateViewState(module, { search: input.value });
  rerender();
  return true;
}
