// The protocol journal page ("#archive"): the table of archived protocol
// revisions on the grid layer, its list filters, search, keyed selection
// and foot bar, and the batch menu. The record card and the batch
// operations plug in through setArchiveHooks.

import { html } from "../lib/html.js";
import { icon, iconHTML } from "../lib/icons.js";
import { setText } from "../lib/dom.js";
import { drawBackground, readBackground } from "./background.js";
import { archiveConfigured, archiveHeadHTML, emptyStateHTML } from "./archive-head.js";
import { LIST_FILTERS, archiveColumns, entryRow, extraFields, visibleRows, widenedProps } from "./archive-rules.js";
import { loadList, refreshArchiveStatus, updateAvailability } from "./poll.js";
import { policyWithDefaults } from "./rules.js";
import { elements } from "./shell.js";
import { pageState, runningOperations } from "./state.js";
import { drawSyncDisplay } from "./sync-display.js";

export const MODULE = "archive";
const TITLE = "Журнал протоколов";
const BUSY_MARKERS = ["signature", "retention", "destruction", "export", "archive-transfer", "archive-batch"];

export const BATCH_ITEMS = [
  ["sign", "Подписать выбранные"],
  ["retention", "Указать срок хранения"],
  ["issue", "Оформить выдачу"],
  ["destruction", "Оформить уничтожение"],
];

// Filled by the record card and the batch operations: openRecord(entry,
// opener) and batch[name](ids). Until then rows open nothing and the
// operation items stay disabled.
const hooks = { openRecord: null, batch: {} };

export function setArchiveHooks({ openRecord, batch } = {}) {
  if (openRecord !== undefined) hooks.openRecord = openRecord;
  if (batch) Object.assign(hooks.batch, batch);
}

let gridLayer = null;
let grid = null;
let shownCount = 0;
// The rows and columns of the loaded list, computed once per list.
let built = { records: undefined, rows: [], columns: [], policyKey: "" };

export function archiveGrid() {
  return grid;
}

function policy() {
  return policyWithDefaults(pageState.settings?.archivePolicy);
}

function iconMarkup(name) {
  return String(icon(name));
}

function builtList() {
  const p = policy();
  const policyKey = `${p.archiveProtocol !== false}/${p.archiveAct !== false}`;
  if (built.records !== pageState.records || built.policyKey !== policyKey) {
    const records = Array.isArray(pageState.records) ? pageState.records.filter((e) => e && typeof e === "object") : [];
    const extras = extraFields(records);
    built = { records: pageState.records, rows: records.map((e) => entryRow(e, extras)), columns: archiveColumns(extras, p, iconMarkup), policyKey };
  }
  return built;
}

function batchMenuHTML() {
  return html`<div class="batch-menu" data-batch-menu>
  <button type="button" class="button" data-action="toggle-archive-menu" aria-haspopup="menu" aria-expanded="false" aria-controls="archive-batch-menu">${iconHTML("check")}<span>Меню</span></button>
  <div class="batch-menu__list" id="archive-batch-menu" role="menu" aria-label="Меню" hidden>
    ${Object.entries(LIST_FILTERS).map(([name, f]) => html`<button type="button" role="menuitem" class="batch-menu__item" data-action="show-archive-list" data-list="${name}">${f.menu}</button>`)}
    <hr class="batch-menu__rule">
    ${BATCH_ITEMS.map(([name, label]) => html`<button type="button" role="menuitem" class="batch-menu__item" data-action="archive-batch" data-batch="${name}" aria-disabled="true">${label}</button>`)}
  </div>
</div>`;
}

function render() {
  const { toolbarHTML, statusBarHTML } = gridLayer;
  pageState.archiveList = Object.hasOwn(LIST_FILTERS, pageState.archiveList) ? pageState.archiveList : "";
  elements.workspace.innerHTML = String(html`${archiveHeadHTML(TITLE, "Сохранённые локально комплекты протоколов из Molvex.")}
<section class="card journal-card" aria-label="${TITLE}">
  ${toolbarHTML("archive", { module: MODULE, batchMenu: batchMenuHTML(), hidden: false })}
  <div class="list-filter" data-list-filter hidden><span data-list-filter-label></span><button type="button" class="button button--ghost" data-action="close-archive-list">${iconHTML("close")}<span>Закрыть список</span></button></div>
  <p class="form-error" role="alert" data-list-error="archive" hidden></p>
  <div class="list-message" data-list-message="archive"><p class="empty-state">Загружаем протоколы.</p></div>
  <section id="archive-results" class="list-outlet" aria-busy="false" aria-label="${TITLE}" hidden></section>
  ${statusBarHTML("archive", 0)}
</section>`);
  grid = null;
  drawSyncDisplay(elements.workspace);
  updateAvailability();
  drawBackground("archive");
  readBackground("archive");
  if (Array.isArray(pageState.records)) renderArchiveList();
  refreshArchiveStatus().then(() => {
    if (pageState.page === "archive") loadList("archive", { visible: true });
  });
}

/** Draws the table from the loaded list (also the poll's renderer). */
export function renderArchiveList() {
  const outlet = document.getElementById("archive-results");
  if (!outlet) return;
  if (pageState.records === null) {
    // Loading, or the load failed: then only its error line is shown.
    elements.workspace.querySelector('[data-list-message="archive"]').hidden = pageState.listFailed.archive;
    return;
  }
  const { rows, columns } = builtList();
  // Selected entries that no longer exist are dropped.
  const ids = new Set(rows.map((r) => r.id));
  pageState.selectedArchiveEntries = pageState.selectedArchiveEntries.filter((id) => ids.has(id));

  const message = elements.workspace.querySelector('[data-list-message="archive"]');
  const empty = rows.length === 0;
  if (empty) {
    message.innerHTML = String(
      emptyStateHTML(
        "Архив пока пуст",
        archiveConfigured() ? "Новые комплекты появятся после синхронизации с Molvex." : "Укажите адрес Molvex и код доступа в настройках архива.",
      ),
    );
  }
  message.hidden = !empty;
  outlet.hidden = empty;
  if (empty) {
    // A grid made in a hidden outlet would keep a zero viewport; the next
    // non-empty list builds a new one.
    outlet.replaceChildren();
    grid = null;
  }

  const filter = pageState.archiveList;
  const line = elements.workspace.querySelector("[data-list-filter]");
  line.hidden = filter === "";
  setText(line.querySelector("[data-list-filter-label]"), filter ? LIST_FILTERS[filter].label : "");

  if (empty) {
    shownCount = 0;
    gridLayer.updateStatusBar(elements.workspace, "archive", 0, null);
    updateArchiveAvailability();
    return;
  }
  const shown = visibleRows(rows, { filter, search: gridLayer.viewState(MODULE).search ?? "" });
  const open = typeof hooks.openRecord === "function" ? (row, { currentTarget }) => hooks.openRecord(row.record, currentTarget) : undefined;
  grid = gridLayer.renderGrid(outlet, TITLE, columns, shown, {
    module: MODULE,
    stretch: false,
    cellTooltips: true,
    onLayoutChange: renderArchiveList,
    onOpen: open,
    selectedIds: pageState.selectedArchiveEntries,
    onSelectionChange: (keys) => {
      pageState.selectedArchiveEntries = keys;
      footBar();
      updateArchiveAvailability();
    },
    onVisibleCountChange: (n) => {
      shownCount = n;
      footBar();
    },
    widen: { props: widenedProps(columns), fontSize: pageState.settings?.fontSize },
  });
  footBar();
  updateArchiveAvailability();
}

function footBar() {
  if (grid) gridLayer.updateStatusBar(elements.workspace, "archive", shownCount, grid);
}

/** The batch menu's operation items: enabled with a selection, a hook and nothing busy. */
export function updateArchiveAvailability() {
  const root = elements.workspace;
  if (!root || pageState.page !== "archive") return;
  const busy = BUSY_MARKERS.some((m) => runningOperations.has(m));
  const none = pageState.selectedArchiveEntries.length === 0;
  for (const item of root.querySelectorAll('[data-action="archive-batch"]')) {
    const ready = typeof hooks.batch[item.getAttribute("data-batch")] === "function";
    const off = !ready || none || busy;
    if (item.getAttribute("aria-disabled") !== String(off)) item.setAttribute("aria-disabled", String(off));
  }
}

function closeMenu() {
  const button = elements.workspace?.querySelector('[data-action="toggle-archive-menu"]');
  const list = elements.workspace?.querySelector("#archive-batch-menu");
  if (!button || !list) return;
  list.hidden = true;
  button.setAttribute("aria-expanded", "false");
}

function showList(name) {
  pageState.archiveList = name;
  renderArchiveList();
}

export const archiveActions = {
  "toggle-archive-menu": (_event, button) => {
    const list = elements.workspace.querySelector("#archive-batch-menu");
    const open = list.hidden;
    list.hidden = !open;
    button.setAttribute("aria-expanded", String(open));
    if (open) list.querySelector('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
  },
  "show-archive-list": (_event, item) => {
    closeMenu();
    showList(item.getAttribute("data-list"));
  },
  "close-archive-list": () => showList(""),
  "archive-batch": (_event, item) => {
    if (item.getAttribute("aria-disabled") === "true") return;
    closeMenu();
    hooks.batch[item.getAttribute("data-batch")]?.([...pageState.selectedArchiveEntries]);
  },
};

/** "Сбросить фильтры" also closes a list; true when it did. */
export function resetArchiveList() {
  if (pageState.archiveList === "") return false;
  pageState.archiveList = "";
  return true;
}

export function installArchivePage(layer, registerPage) {
  gridLayer = layer;
  registerPage("archive", render);
  document.addEventListener("click", (event) => {
    if (!(event.target instanceof Element) || event.target.closest("[data-batch-menu]")) return;
    closeMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeMenu();
  });
}
