// The journal of the Pelorin page: the rows of the live or the imported
// journal, search and the problems filter, the row menu with copying, and
// the journal file actions. Rows are built from html`` templates, so every
// text of an entry goes in escaped.

import { html, raw } from "../lib/html.js";
import { icon, iconHTML } from "../lib/icons.js";
import { setStatus, setText } from "../lib/dom.js";
import {
  commandInfo,
  detailText,
  entryTime,
  isProblem,
  molvexID,
  normalizeSearch,
  matchesSearch,
  operationTitle,
  outcome,
  positiveID,
  recordFields,
  recordText,
  searchWords,
  sendFailure,
  staffIssueLines,
  subjectText,
} from "./rules.js";

export const COPY_NOTE_MS = 2400;
const MENU_MARGIN = 6;

const DOTS =
  '<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false"><circle cx="5" cy="12" r="1.8" fill="currentColor"/><circle cx="12" cy="12" r="1.8" fill="currentColor"/><circle cx="19" cy="12" r="1.8" fill="currentColor"/></svg>';

// Our own fixed steps; the only markup of a row that is not escaped text.
const FIX_STEPS = raw(
  "<ol class=\"fsa-fix__steps\">" +
    "<li><strong>ФГИС.</strong> В сведениях о трудоустройстве проверьте «Выполняемые функции». Если роли нет, добавьте её.</li>" +
    "<li><strong>Molvex.</strong> Откройте «Лаборатория → Синхронизация → Настройки → Сотрудники». Нажмите <strong>«Связать по СНИЛС»</strong>.</li>" +
    "<li>Повторите отправку протокола.</li>" +
    "</ol>",
);

function timeCell(entry) {
  const at = entryTime(entry.updatedAt);
  if (!at) return "";
  return html`<time class="fsa-when" datetime="${entry.updatedAt}"><span class="fsa-when__time">${at.time}</span><span class="fsa-when__date">${at.date}</span></time>`;
}

function operationCell(entry) {
  const info = commandInfo(entry.command);
  const id = molvexID(entry);
  const fgis = positiveID(entry.externalId);
  const subject = subjectText(entry);
  return html`<div class="fsa-op">${iconHTML(info.icon)}<div class="fsa-op__body">
<div class="fsa-op__head"><span class="fsa-op__title">${operationTitle(entry)}</span>${
    id > 0 ? html`<span class="fsa-op__meta">ID ${id}</span>` : ""
  }${fgis > 0 ? html`<span class="fsa-op__meta">ФГИС ${fgis}</span>` : ""}</div>${
    subject !== "" ? html`<div class="fsa-op__subject">${subject}</div>` : ""
  }</div></div>`;
}

function failureBlock(failure) {
  return html`<div class="fsa-failure" data-kind="${failure.kind}">
<p class="fsa-failure__head"><strong>${failure.heading}</strong>${failure.status !== "" ? html`<span class="fsa-failure__code">HTTP ${failure.status}</span>` : ""}</p>${
    failure.reason !== "" ? html`<p class="fsa-failure__reason">${failure.reason}</p>` : ""
  }${failure.advice !== "" ? html`<p class="fsa-failure__advice">${failure.advice}</p>` : ""}</div>`;
}

function staffBlock(lines) {
  return html`<div class="fsa-staff">${lines.people.map(
    (p) => html`<p class="fsa-staff__line"><strong>${p.name}</strong> · Нет связи с ролью ${p.roles}</p>`,
  )}<details class="fsa-fix"><summary>Как исправить</summary>${lines.needs.map(
    (line) => html`<p class="fsa-fix__need">${line}</p>`,
  )}${FIX_STEPS}</details></div>`;
}

function resultCell(entry) {
  const result = outcome(entry);
  const failure = sendFailure(entry);
  const staff = failure ? null : staffIssueLines(entry);
  const label = result.bold && !failure ? html`<strong class="fsa-result__label">${result.label}</strong>` : html`<span class="fsa-result__label">${result.label}</span>`;
  let detail;
  if (failure) detail = failureBlock(failure);
  else if (staff) detail = staffBlock(staff);
  else detail = html`<p class="fsa-journal-reason">${detailText(entry)}</p>`;
  return html`<div class="fsa-result"><span class="fsa-symbol" role="img" aria-label="${result.label}" title="${result.label}">${icon(result.icon)}</span>
<div class="fsa-result__body">${label}${detail}</div>
<button type="button" class="fsa-row-actions" aria-label="Действия с записью" title="Действия с записью" aria-haspopup="menu" aria-expanded="false">${raw(DOTS)}</button></div>`;
}

function buildRow(entry) {
  const template = document.createElement("template");
  template.innerHTML = String(html`<tr class="fsa-row" data-tone="${outcome(entry).tone}">
<td class="fsa-cell fsa-cell--time">${timeCell(entry)}</td>
<td class="fsa-cell fsa-cell--operation">${operationCell(entry)}</td>
<td class="fsa-cell fsa-cell--result">${resultCell(entry)}</td></tr>`);
  return template.content.firstElementChild;
}

function entryKey(entry, index) {
  return typeof entry?.id === "string" && entry.id !== "" ? `id:${entry.id}` : `at:${index}`;
}

/**
 * The journal part of the page. `ctx`: call(member, ...args), showError(text),
 * clearError(), refreshState() (waits for a running read, then reads at
 * once), visible() (the journal section is shown), openViewer(entry,
 * fromArchive).
 */
export function createJournal(ctx) {
  const card = document.getElementById("fsa-journal");
  const el = {
    card,
    search: document.getElementById("fsa-search"),
    problems: document.getElementById("fsa-problems"),
    problemCount: card.querySelector("[data-fsa-problem-count]"),
    tools: card.querySelector(".fsa-tools"),
    fileActions: card.querySelector(".fsa-file-actions"),
    exportButton: card.querySelector("[data-fsa-export-journal]"),
    importButton: card.querySelector("[data-fsa-import-journal]"),
    clearButton: card.querySelector("[data-fsa-clear-journal]"),
    archiveHead: card.querySelector(".fsa-archive-head"),
    archiveName: card.querySelector("[data-fsa-archive-name]"),
    closeArchive: card.querySelector("[data-fsa-close-archive]"),
    journalError: document.getElementById("fsa-journal-error"),
    records: card.querySelector(".fsa-records"),
    fileNote: card.querySelector(".fsa-file-note"),
    copyNote: card.querySelector(".fsa-copy-note"),
    table: card.querySelector(".fsa-table"),
    body: card.querySelector(".fsa-table tbody"),
    empty: card.querySelector(".fsa-empty"),
    clearDialog: document.getElementById("fsa-clear-confirm"),
    menu: document.querySelector(".fsa-menu"),
  };

  el.exportButton.innerHTML = String(iconHTML("download"));
  el.importButton.innerHTML = String(iconHTML("upload"));
  el.clearButton.innerHTML = String(iconHTML("destroy"));
  el.closeArchive.innerHTML = String(html`${iconHTML("back")}<span>К текущему журналу</span>`);
  card.querySelector("[data-fsa-search-icon]").innerHTML = String(icon("search"));
  const [copyItem, exchangeItem] = el.menu.querySelectorAll("[role=menuitem]");
  copyItem.innerHTML = String(html`${iconHTML("copy")}<span>Скопировать запись</span>`);
  exchangeItem.innerHTML = String(html`${iconHTML("network")}<span>Обмен с ФГИС</span>`);

  let live = [];
  let archive = null; // {name, journal}
  let saved = null; // {search, problems} of the live journal while an archive is open
  let busy = false;
  let clearID = "";
  let shownAsVisible = true;
  const rows = new Map(); // key -> {json, tr, entry, haystack, problem}
  let menu = null; // {row, button}
  let copyTimer = null;
  let copyRun = 0;

  const shownEntries = () => (archive ? archive.journal : live);

  function problemsPressed() {
    return el.problems.getAttribute("aria-pressed") === "true";
  }

  function setProblems(pressed) {
    el.problems.setAttribute("aria-pressed", pressed ? "true" : "false");
  }

  function drawRows() {
    const entries = shownEntries();
    const next = new Map();
    let at = 0;
    entries.forEach((entry, index) => {
      if (!entry || typeof entry !== "object") return;
      const key = entryKey(entry, index);
      if (next.has(key)) return;
      const json = JSON.stringify(entry);
      let row = rows.get(key);
      if (!row || row.json !== json) {
        const tr = buildRow(entry);
        const haystack = normalizeSearch(
          `${tr.textContent} ${recordFields(entry)
            .map(([label, value]) => `${label} ${value}`)
            .join(" ")}`,
        );
        row = { json, tr, entry, haystack, problem: isProblem(entry) };
        row.tr.__fsaRow = row;
      } else {
        row.entry = entry;
      }
      next.set(key, row);
      const current = el.body.children[at];
      if (current !== row.tr) el.body.insertBefore(row.tr, current ?? null);
      at += 1;
    });
    while (el.body.children.length > at) el.body.lastElementChild.remove();
    rows.clear();
    for (const [key, row] of next) rows.set(key, row);
    if (menu && (!menu.row.tr.isConnected || menu.index !== indexOf(menu.row.tr))) closeMenu(false);
    applyFilter();
  }

  function indexOf(tr) {
    return Array.prototype.indexOf.call(el.body.children, tr);
  }

  function applyFilter() {
    const words = searchWords(el.search.value);
    const onlyProblems = problemsPressed();
    let visible = 0;
    let problems = 0;
    for (const row of rows.values()) {
      if (row.problem) problems += 1;
      const show = matchesSearch(row.haystack, words) && (!onlyProblems || row.problem);
      if (row.tr.hidden === show) row.tr.hidden = !show;
      if (show) visible += 1;
    }
    setText(el.problemCount, String(problems));
    el.problemCount.hidden = false;
    el.table.hidden = visible === 0;
    if (visible > 0) {
      el.empty.hidden = true;
      el.empty.innerHTML = "";
      return;
    }
    let box;
    if (rows.size > 0) {
      box = html`${iconHTML("info")}<p class="fsa-empty__title">Нет подходящих записей</p><p class="fsa-empty__text">Измените запрос или снимите фильтр.</p>`;
    } else if (archive) {
      box = html`${iconHTML("history")}<p class="fsa-empty__title">В архиве нет записей</p>`;
    } else {
      box = html`${iconHTML("history")}<p class="fsa-empty__title">В журнале пока нет записей</p><p class="fsa-empty__text">Здесь появятся результаты операций, запущенных в Molvex.</p>`;
    }
    const markup = String(box);
    if (el.empty.innerHTML !== markup) el.empty.innerHTML = markup;
    el.empty.hidden = false;
  }

  // ---- Row menu and copying ------------------------------------------------

  function menuItems() {
    return Array.from(el.menu.querySelectorAll("[role=menuitem]"));
  }

  function openMenu(row, button, point) {
    closeMenu(false);
    menu = { row, button, index: indexOf(row.tr) };
    button.setAttribute("aria-expanded", "true");
    el.menu.hidden = false;
    el.menu.style.left = "0px";
    el.menu.style.top = "0px";
    const box = el.menu.getBoundingClientRect();
    let x;
    let y;
    if (point) {
      x = point.x;
      y = point.y;
    } else {
      const b = button.getBoundingClientRect();
      x = b.right - box.width;
      y = b.bottom + 2;
    }
    x = Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - box.width - MENU_MARGIN));
    y = Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - box.height - MENU_MARGIN));
    el.menu.style.left = `${Math.round(x)}px`;
    el.menu.style.top = `${Math.round(y)}px`;
    menuItems()[0].focus();
  }

  function closeMenu(returnFocus) {
    if (!menu) return;
    const { button } = menu;
    menu = null;
    button.setAttribute("aria-expanded", "false");
    el.menu.hidden = true;
    if (returnFocus && button.isConnected) button.focus();
  }

  function showCopyNote(textValue, tone) {
    const run = ++copyRun;
    clearTimeout(copyTimer);
    setStatus(el.copyNote, textValue, tone);
    copyTimer = setTimeout(() => {
      if (run === copyRun) setText(el.copyNote, "");
    }, COPY_NOTE_MS);
  }

  async function copyRecord(entry) {
    try {
      await ctx.call("copy", recordText(entry));
      showCopyNote("Запись скопирована", "good");
    } catch {
      showCopyNote("Не удалось скопировать запись", "alert");
    }
  }

  el.menu.addEventListener("click", (event) => {
    const item = event.target instanceof Element ? event.target.closest("[data-fsa-menu]") : null;
    if (!item || !menu) return;
    const { entry } = menu.row;
    const fromArchive = archive !== null;
    closeMenu(item.dataset.fsaMenu === "copy");
    if (item.dataset.fsaMenu === "copy") copyRecord(entry);
    else ctx.openViewer(entry, fromArchive);
  });

  el.menu.addEventListener("keydown", (event) => {
    if (!menu) return;
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    let next = -1;
    if (event.key === "Escape") {
      event.preventDefault();
      closeMenu(true);
      return;
    }
    if (event.key === "ArrowDown") next = (at + 1) % items.length;
    else if (event.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = items.length - 1;
    else if (event.key === "Tab") {
      closeMenu(false);
      return;
    }
    if (next >= 0) {
      event.preventDefault();
      items[next].focus();
    }
  });

  document.addEventListener(
    "pointerdown",
    (event) => {
      if (menu && !el.menu.contains(event.target) && !menu.button.contains(event.target)) closeMenu(false);
    },
    true,
  );
  document.addEventListener("focusin", (event) => {
    if (menu && !el.menu.contains(event.target)) closeMenu(false);
  });
  window.addEventListener("resize", () => closeMenu(false));

  // A right click that starts inside selected text of the row keeps the
  // browser's own menu, so the selection can be copied.
  let pressInSelection = false;
  el.body.addEventListener("pointerdown", (event) => {
    const selection = window.getSelection();
    const tr = event.target instanceof Element ? event.target.closest("tr") : null;
    pressInSelection = Boolean(
      tr && selection && !selection.isCollapsed && selection.rangeCount > 0 && tr.contains(selection.anchorNode) && selection.containsNode(event.target, true),
    );
  });
  el.body.addEventListener("contextmenu", (event) => {
    const tr = event.target instanceof Element ? event.target.closest("tr") : null;
    const row = tr?.__fsaRow;
    if (!row) return;
    if (pressInSelection) {
      pressInSelection = false;
      return;
    }
    event.preventDefault();
    openMenu(row, tr.querySelector(".fsa-row-actions"), { x: event.clientX, y: event.clientY });
  });
  el.body.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest(".fsa-row-actions") : null;
    const row = button?.closest("tr")?.__fsaRow;
    if (!row) return;
    if (menu && menu.button === button) {
      closeMenu(true);
      return;
    }
    openMenu(row, button, null);
  });

  // ---- Search and filter ---------------------------------------------------

  el.search.addEventListener("input", () => applyFilter());
  el.problems.addEventListener("click", () => {
    setProblems(!problemsPressed());
    applyFilter();
  });

  // ---- File actions --------------------------------------------------------

  function fileButtons() {
    return [el.exportButton, el.importButton, el.clearButton, el.closeArchive];
  }

  function drawArchiveState() {
    el.archiveHead.hidden = archive === null;
    el.fileActions.hidden = archive !== null;
    setText(el.archiveName, archive ? archive.name : "");
    el.archiveName.hidden = archive === null;
    el.archiveName.title = archive ? archive.name : "";
  }

  async function fileAction(run, focusTarget) {
    if (busy) return;
    busy = true;
    for (const b of fileButtons()) b.disabled = true;
    setStatus(el.fileNote, "", "");
    el.fileNote.removeAttribute("data-tone");
    try {
      await run();
    } catch (err) {
      setStatus(el.fileNote, String(err?.message ?? err), "alert");
    } finally {
      busy = false;
      for (const b of fileButtons()) b.disabled = false;
      const target = typeof focusTarget === "function" ? focusTarget() : focusTarget;
      if (target && ctx.visible() && target.isConnected && !target.closest("[hidden]")) target.focus();
    }
  }

  el.exportButton.addEventListener("click", () => {
    if (archive) return;
    fileAction(async () => {
      const name = await ctx.call("exportJournal");
      if (typeof name === "string" && name !== "") setStatus(el.fileNote, `Журнал экспортирован в «${name}».`, "good");
    }, el.exportButton);
  });

  el.importButton.addEventListener("click", () => {
    if (archive) return;
    let opened = false;
    fileAction(
      async () => {
        const view = await ctx.call("importJournal");
        if (!view || typeof view !== "object") return;
        saved = { search: el.search.value, problems: problemsPressed() };
        archive = {
          name: typeof view.name === "string" ? view.name : "",
          journal: Array.isArray(view.journal) ? view.journal : [],
        };
        opened = true;
        el.search.value = "";
        setProblems(false);
        closeMenu(false);
        drawArchiveState();
        drawRows();
      },
      () => (opened ? el.search : el.importButton),
    );
  });

  el.closeArchive.addEventListener("click", () => {
    if (!archive) return;
    fileAction(async () => {
      await ctx.call("closeArchive");
      archive = null;
      el.search.value = saved?.search ?? "";
      setProblems(saved?.problems ?? false);
      saved = null;
      closeMenu(false);
      drawArchiveState();
      drawRows();
    }, el.importButton);
  });

  el.clearButton.addEventListener("click", () => {
    if (archive || busy || el.clearDialog.open) return;
    const newest = live.find((entry) => entry && typeof entry === "object");
    clearID = typeof newest?.id === "string" ? newest.id : "";
    el.clearDialog.returnValue = "";
    el.clearDialog.showModal();
  });

  el.clearDialog.addEventListener("close", () => {
    if (el.clearDialog.returnValue !== "clear") return;
    const id = clearID;
    fileAction(async () => {
      try {
        await ctx.call("clearJournal", id);
        setStatus(el.fileNote, "Журнал очищен.", "good");
      } finally {
        await ctx.refreshState().catch(() => {});
      }
    }, el.clearButton);
  });

  drawArchiveState();

  return {
    /** New live journal from a state read. */
    update(journal, journalError) {
      live = Array.isArray(journal) ? journal : [];
      setText(el.journalError, typeof journalError === "string" ? journalError : "");
      if (!shownAsVisible) el.journalError.hidden = true;
      if (!archive) drawRows();
    },
    /** The journal section shown or left. */
    setVisible(visible) {
      shownAsVisible = visible;
      el.tools.hidden = !visible;
      el.records.hidden = !visible;
      el.archiveHead.hidden = !visible || archive === null;
      el.journalError.hidden = !visible || el.journalError.textContent === "";
      if (!visible) {
        closeMenu(false);
        if (el.clearDialog.open) el.clearDialog.close("cancel");
      }
    },
    closeMenu: () => closeMenu(false),
    archiveOpen: () => archive !== null,
    isVisible: () => shownAsVisible,
  };
}
