// The module pages whose contents come later (protocol journal, archive
// journals, backup cards): their heads with the status, the sync display
// and the actions polling drives, and an empty outlet for the list.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { drawBackground, readBackground } from "./background.js";
import { setStatus } from "../lib/dom.js";
import { failureText } from "../lib/connection.js";
import { statusTone, stripHTTPS } from "./rules.js";
import { elements, registerPage } from "./shell.js";
import { loadList, refreshArchiveStatus, setPollHooks, updateAvailability } from "./poll.js";
import { pageState } from "./state.js";
import { drawSyncDisplay, syncDisplayHTML } from "./sync-display.js";

const EMPTY_TEXT = "Раздел появится в следующей версии приложения.";

function archiveHead(title, refreshAction, withSync) {
  return html`<header class="page-head page-head--archive">
  <div class="page-head__row">
    <h1 class="page-head__title">${title}</h1>
    <div class="page-head__actions">
      ${withSync ? html`<button type="button" class="button button--primary" data-action="sync-archive" aria-disabled="true">${iconHTML("sync")}<span>Синхронизировать</span></button>` : ""}
      <button type="button" class="button" data-action="${refreshAction}">${iconHTML("refresh")}<span>Обновить</span></button>
    </div>
  </div>
  <p class="status" role="status" data-module-status="archive" data-tone="neutral">Проверяем состояние модуля.</p>
  ${syncDisplayHTML()}
</header>`;
}

function renderArchivePage(kind) {
  const title = kind === "archive" ? "Журнал протоколов" : "Журналы архива";
  const outlet = kind === "archive" ? "archive-results" : "events-results";
  elements.workspace.innerHTML = String(html`${archiveHead(title, kind === "archive" ? "refresh-archive" : "refresh-events", kind === "archive")}
<p class="form-error" role="alert" data-list-error="${kind}" hidden></p>
<section id="${outlet}" class="list-outlet" aria-busy="false" aria-label="${title}">
  <p class="empty-state">${EMPTY_TEXT}</p>
</section>`);
  drawSyncDisplay(elements.workspace);
  updateAvailability();
  drawBackground("archive");
  readBackground("archive");
  refreshArchiveStatus().then(() => {
    if (pageState.page === kind && pageState.archiveViewRevision[kind] < pageState.archiveRevision) loadList(kind, { visible: false });
  });
}

function renderBackupPage() {
  const profiles = Array.isArray(pageState.settings?.backupProfiles) ? pageState.settings.backupProfiles : [];
  elements.workspace.innerHTML = String(html`<header class="page-head">
  <h1 class="page-head__title">Резервное копирование</h1>
</header>
${profiles.map(
  (p) => html`<section class="card backup-card" data-profile-id="${p.id}">
  <h2 class="card__title">${iconHTML("server")}${stripHTTPS(p.serverUrl) || "Новый сервер"}</h2>
  <p class="status" role="status" data-module-status="backup:${p.id}" data-tone="neutral">Проверяем состояние модуля.</p>
  <p class="status-line" data-background-summary data-profile-id="${p.id}" data-tone="neutral"><span data-summary-icon></span><span data-summary-text></span></p>
</section>`,
)}
<section class="list-outlet"><p class="empty-state">${EMPTY_TEXT}</p></section>`);
  for (const p of profiles) {
    drawBackground(`backup:${p.id}`);
    readBackground(`backup:${p.id}`);
  }
}

function refreshBackupCard(id, status, error) {
  const element = elements.workspace.querySelector(`[data-module-status="backup:${CSS.escape(String(id))}"]`);
  if (!element) return;
  if (error) setStatus(element, failureText("Не удалось проверить состояние модуля.", error), "error");
  else if (status) setStatus(element, String(status.message ?? "").trim() || "Состояние модуля пока неизвестно.", statusTone(status.state));
}

export function installPlaceholders() {
  registerPage("archive", () => renderArchivePage("archive"));
  registerPage("events", () => renderArchivePage("events"));
  registerPage("backup", renderBackupPage);
  setPollHooks({ refreshBackupCard, renderList: () => {} });
}
