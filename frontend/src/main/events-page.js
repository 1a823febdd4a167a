// The archive journals page ("#events"): the journal in its views (all,
// receipt, issue, destruction) and the sync problems of the last archive
// status, each view on its own grid module with its own saved search.

import { html } from "../lib/html.js";
import { icon } from "../lib/icons.js";
import { drawBackground, readBackground } from "./background.js";
import { archiveHeadHTML, emptyStateHTML } from "./archive-head.js";
import { VIEWS, eventColumns, eventRows, problemRows, searchRows, viewOf, widenedEventProps } from "./events-rules.js";
import { loadList, refreshArchiveStatus, updateAvailability } from "./poll.js";
import { elements } from "./shell.js";
import { pageState } from "./state.js";
import { drawSyncDisplay } from "./sync-display.js";

const TITLE = "Журналы архива";
const LOADING = "Загружаем историю.";

let gridLayer = null;
let grid = null;
let shownProblems = undefined;
let columnsFor = { filter: "", columns: [] };

export function eventsGrid() {
  return grid;
}

export function eventsModule() {
  return viewOf(pageState.eventFilter).module;
}

function iconMarkup(name) {
  return String(icon(name));
}

function columns(filter) {
  if (columnsFor.filter !== filter) columnsFor = { filter, columns: eventColumns(filter, iconMarkup) };
  return columnsFor.columns;
}

function filterButtonsHTML() {
  return html`<div class="segmented" role="group" aria-label="Виды архивных событий">
  ${VIEWS.map((v) => html`<button type="button" class="segmented__item" data-action="show-events-view" data-filter="${v.filter}" aria-pressed="${v.filter === pageState.eventFilter ? "true" : "false"}">${v.button}</button>`)}
</div>`;
}

function toolbar() {
  return gridLayer.toolbarHTML("events", { module: eventsModule(), hidden: false });
}

function render() {
  pageState.eventFilter = VIEWS.some((v) => v.filter === pageState.eventFilter) ? pageState.eventFilter : "all";
  elements.workspace.innerHTML = String(html`${archiveHeadHTML(TITLE, "Приём комплектов, выдача копий, уничтожение и состояние синхронизации.")}
<section class="card journal-card" aria-label="${TITLE}">
  ${filterButtonsHTML()}
  <div data-events-tools>${toolbar()}</div>
  <p class="form-error" role="alert" data-list-error="events" hidden></p>
  <div class="list-message" data-list-message="events"><p class="empty-state">${LOADING}</p></div>
  <section id="events-results" class="list-outlet" aria-busy="false" aria-label="${TITLE}" hidden></section>
  ${gridLayer.statusBarHTML("events", 0)}
</section>`);
  grid = null;
  shownProblems = undefined;
  drawSyncDisplay(elements.workspace);
  updateAvailability();
  drawBackground("archive");
  readBackground("archive");
  if (pageState.eventFilter === "sync" || Array.isArray(pageState.events)) renderEventsList();
  refreshArchiveStatus().then(() => {
    if (pageState.page === "events") loadList("events", { visible: true });
  });
}

function showMessage(title, line) {
  const message = elements.workspace.querySelector('[data-list-message="events"]');
  const outlet = document.getElementById("events-results");
  if (title === null) {
    message.hidden = true;
    outlet.hidden = false;
    return;
  }
  message.innerHTML = String(line === null ? html`<p class="empty-state">${title}</p>` : emptyStateHTML(title, line));
  message.hidden = false;
  outlet.hidden = true;
  // A grid left in the hidden outlet would keep a zero viewport.
  outlet.replaceChildren();
  grid = null;
}

/** Draws the current view (also the poll's renderer). */
export function renderEventsList() {
  const outlet = document.getElementById("events-results");
  if (!outlet) return;
  const filter = pageState.eventFilter;
  const view = viewOf(filter);
  let rows;
  if (filter === "sync") {
    shownProblems = pageState.syncProblems;
    if (pageState.syncProblems === null) {
      showMessage(pageState.syncProblemsError || "Проверяем состояние синхронизации.", null);
      setCount(0);
      return;
    }
    rows = problemRows(pageState.syncProblems);
    if (rows.length === 0) {
      showMessage("Проблем по комплектам нет", "Здесь появятся сведения о комплектах, требующих внимания.");
      setCount(0);
      return;
    }
  } else {
    if (pageState.events === null) {
      // Loading, or the load failed: then only its error line is shown.
      showMessage(LOADING, null);
      elements.workspace.querySelector('[data-list-message="events"]').hidden = pageState.listFailed.events;
      setCount(0);
      return;
    }
    rows = eventRows(pageState.events, filter);
    if (rows.length === 0) {
      if (filter === "all") showMessage("Записей пока нет", "Здесь появятся зарегистрированные архивные операции.");
      else showMessage("Записей пока нет", "Для выбранного вида операций записей пока нет.");
      setCount(0);
      return;
    }
  }
  showMessage(null);
  const cols = columns(filter);
  const shown = searchRows(rows, cols, gridLayer.viewState(view.module).search ?? "");
  grid = gridLayer.renderGrid(outlet, view.label, cols, shown, {
    module: view.module,
    stretch: false,
    cellTooltips: true,
    onLayoutChange: renderEventsList,
    onVisibleCountChange: setCount,
    widen: { props: widenedEventProps(cols), fontSize: pageState.settings?.fontSize },
  });
}

function setCount(n) {
  gridLayer.updateStatusBar(elements.workspace, "events", n, grid);
}

/** The sync view follows the problems of every new archive status. */
export function archiveStatusChanged() {
  if (pageState.page !== "events" || pageState.eventFilter !== "sync") return;
  if (shownProblems !== pageState.syncProblems || pageState.syncProblems === null) renderEventsList();
}

export const eventsActions = {
  "show-events-view": (_event, button) => {
    const filter = button.getAttribute("data-filter");
    if (filter === pageState.eventFilter) return;
    pageState.eventFilter = filter;
    for (const b of elements.workspace.querySelectorAll('[data-action="show-events-view"]')) {
      b.setAttribute("aria-pressed", String(b.getAttribute("data-filter") === filter));
    }
    // The toolbar carries the view's module and its saved search.
    elements.workspace.querySelector("[data-events-tools]").innerHTML = String(toolbar());
    document.getElementById("events-results")?.replaceChildren();
    grid = null;
    renderEventsList();
  },
};

export function installEventsPage(layer, registerPage) {
  gridLayer = layer;
  registerPage("events", render);
}
