// The backup pages, whose contents come later: the profile cards' heads with
// the status and background summary polling drives, and an empty outlet.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { drawBackground, readBackground } from "./background.js";
import { setStatus } from "../lib/dom.js";
import { failureText } from "../lib/connection.js";
import { statusTone, stripHTTPS } from "./rules.js";
import { elements, registerPage } from "./shell.js";
import { setPollHooks } from "./poll.js";
import { pageState } from "./state.js";

const EMPTY_TEXT = "Раздел появится в следующей версии приложения.";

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
  registerPage("backup", renderBackupPage);
  setPollHooks({ refreshBackupCard });
}
