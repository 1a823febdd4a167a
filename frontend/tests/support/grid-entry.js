// Test page around the grid layer: a protocol-journal-like page with the
// toolbar, the status bar and one grid over window.__gridRows (or a small
// fixture), wired as the journal pages wire it. window.gridTest drives it.

import "../../src/styles/main.css";
import { onAction } from "../../src/lib/actions.js";
import {
  exportGrid,
  gridActions,
  installTooltip,
  onGridSearchInput,
  renderGrid,
  setGridServices,
  statusBarHTML,
  toolbarHTML,
  updateStatusBar,
  viewState,
} from "../../src/grid/index.js";
import { instanceOf } from "../../src/grid/instances.js";

export const FIXTURE_COLUMNS = [
  { prop: "number", name: "Номер", size: 120 },
  { prop: "protocolDate", name: "Дата протокола", size: 130, journalDate: true },
  { prop: "status", name: "Статус", size: 120 },
  { prop: "customer", name: "Заказчик", size: 180 },
  {
    name: "Протокол",
    children: [
      { prop: "protocol:lab", name: "Лаборатория", size: 150 },
      { prop: "protocol:note", name: "Примечание", size: 160, defaultVisible: false },
    ],
  },
  { prop: "fileCount", name: "Файлов", size: 90 },
];

export const FIXTURE_ROWS = [
  { id: "r1", number: "П-001", protocolDate: "01.03.2026", status: "Подписан", customer: "Альфа", "protocol:lab": "Север", "protocol:note": "", fileCount: 2 },
  { id: "r2", number: "П-002", protocolDate: "02.03.2026", status: "Черновик", customer: "Бета", "protocol:lab": "Юг", "protocol:note": "срочно", fileCount: 1 },
  { id: "r3", number: "П-003", protocolDate: "2026-03-03", status: "Подписан", customer: "=1+1", "protocol:lab": "Север", "protocol:note": "", fileCount: 3 },
  { id: "r4", number: "П-004", protocolDate: "04.03.2026", status: "Выдан", customer: "Гамма", "protocol:lab": "Запад", "protocol:note": "", fileCount: 0 },
  { id: "r5", number: "П-003", version: 2, protocolDate: "05.03.2026", status: "Подписан", customer: "Дельта", "protocol:lab": "Юг", "protocol:note": "", fileCount: 5 },
  { id: "r6", number: "<img src=x onerror=alert(1)>", protocolDate: "06.03.2026", status: "Черновик", customer: "+7 900", "protocol:lab": "Север", "protocol:note": "", fileCount: 1 },
  { id: "r7", number: "П-007", protocolDate: "07.03.2026", status: "Выдан", customer: "@home", "protocol:lab": "Запад", "protocol:note": "", fileCount: 4 },
  { id: "r8", number: "П-008", protocolDate: "08.03.2026", status: "Подписан", customer: "-5", "protocol:lab": "Север", "protocol:note": "", fileCount: 2 },
];

const MODULE = "archive";
const workspace = document.getElementById("workspace");
const host = document.getElementById("host");
const log = { notices: [], opened: [], selections: [], counts: [] };
let count = 0;
let grid = null;

setGridServices({
  notice: (text, tone = "normal") => {
    log.notices.push({ text, tone });
    const bar = document.getElementById("notice");
    bar.hidden = !text;
    bar.setAttribute("data-tone", tone);
    document.getElementById("notice-text").textContent = text;
  },
});

function rows() {
  const all = window.__gridRows ?? FIXTURE_ROWS;
  const search = String(viewState(MODULE).search ?? "").toLocaleLowerCase("ru");
  if (!search) return all;
  return all.filter((r) => Object.values(r).some((v) => String(v).toLocaleLowerCase("ru").includes(search)));
}

function render() {
  if (!host.querySelector("#archive-tools")) {
    host.innerHTML = String(toolbarHTML("archive", { hidden: false })) + `<div id="archive-results"></div>` + String(statusBarHTML("archive"));
  }
  grid = renderGrid(document.getElementById("archive-results"), "Журнал протоколов", window.__gridColumns ?? FIXTURE_COLUMNS, rows(), {
    module: MODULE,
    onLayoutChange: render,
    onOpen: (row) => log.opened.push(row.id),
    onSelectionChange: (keys) => {
      log.selections.push(keys);
      updateStatusBar(host, "archive", count, grid);
    },
    onVisibleCountChange: (n) => {
      count = n;
      log.counts.push(n);
      updateStatusBar(host, "archive", n, grid);
    },
  });
  updateStatusBar(host, "archive", count, grid);
}

const actions = gridActions({
  grid: () => grid,
  module: () => MODULE,
  rerender: render,
});
onAction(workspace, "click", actions);
workspace.addEventListener("input", (event) => onGridSearchInput(event, render));
installTooltip(workspace);

await import("/assets/storage-backend.js");
render();

window.gridTest = {
  log,
  render,
  grid: () => grid,
  exportGrid: (options) => exportGrid(grid, options),
  async visible() {
    const source = await grid.getVisibleSource();
    return source.filter((r) => !Object.hasOwn(r, "__rvgr-name")).map((r) => r.id);
  },
  async visibleWithGroups() {
    const source = await grid.getVisibleSource();
    return source.map((r) => (Object.hasOwn(r, "__rvgr-name") ? `group:${r["__rvgr-name"]}` : r.id));
  },
  /** Renders `rows` into a new grid; resolves to the ms until rows are painted. */
  async remount(rows) {
    host.replaceChildren();
    window.__gridRows = rows;
    const start = performance.now();
    render();
    const g = grid;
    await customElements.whenDefined("revo-grid");
    while (!g.querySelector(".rgRow .rgCell")) await new Promise(requestAnimationFrame);
    return performance.now() - start;
  },
  /** Filters the customer column by a text; resolves to the ms until painted. */
  async filterTiming(text) {
    const inst = instanceOf(grid);
    const start = performance.now();
    inst.setColumnFilter("customer", text ? { type: "condition", field: "customer", kind: "contains", value: text } : null);
    await new Promise(requestAnimationFrame);
    await new Promise(requestAnimationFrame);
    return performance.now() - start;
  },
  ready: true,
};
