// The head both archive pages share: title and line, the link to the
// archive settings while the archive is not configured, the sync button,
// the module status, the sync indicators and the progress panel.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { pageState } from "./state.js";
import { syncDisplayHTML } from "./sync-display.js";

/** A saved archive server and a stored access code. */
export function archiveConfigured() {
  const s = pageState.settings;
  return Boolean(s?.archiveServer && s?.archiveKeyStored);
}

export function archiveHeadHTML(title, line) {
  return html`<header class="page-head page-head--archive">
  <div class="page-head__row">
    <div>
      <h1 class="page-head__title">${title}</h1>
      <p class="page-head__text">${line}</p>
    </div>
    <div class="page-head__actions">
      ${archiveConfigured() ? "" : html`<a class="button" href="#settings">${iconHTML("settings")}<span>Настроить архив</span></a>`}
      <button type="button" class="button button--primary" data-action="sync-archive" aria-disabled="true">${iconHTML("sync")}<span>Синхронизировать</span></button>
    </div>
  </div>
  <p class="status" role="status" data-module-status="archive" data-tone="neutral">Проверяем состояние модуля.</p>
  ${syncDisplayHTML()}
</header>`;
}

/** The empty-state block: a title and its line. */
export function emptyStateHTML(title, line) {
  return html`<div class="empty-state"><p class="empty-state__title">${title}</p><p class="empty-state__text">${line}</p></div>`;
}
