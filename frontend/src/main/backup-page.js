// The backup page ("#backup"): one card per profile with its state, the
// live progress of a run, single and group runs, and, in the backup edition
// without profiles, the first-connection form.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { isAriaDisabled, setAriaDisabled, setStatus, setText } from "../lib/dom.js";
import { errorText, failureText } from "../lib/connection.js";
import { drawBackground, profileKey, readBackground } from "./background.js";
import {
  backupProfilesOf,
  databaseLine,
  elapsedText,
  formatStamp,
  groupNotice,
  hasRemarks,
  profileConfigured,
  profileHost,
  progressTexts,
  runNotice,
  runOutcome,
  validRunResult,
} from "./backup-rules.js";
import { EDITOR_FIELDS } from "./background.js";
import { firstConnectionHTML } from "./backup-settings.js";
import { statusTone } from "./rules.js";
import { addActions, addFormHandler, callBackend, callProfileBackend, elements, hasMember, registerPage, renderPage, schedulePoll, showNotice } from "./shell.js";
import { setPollHooks } from "./poll.js";
import { pageState } from "./state.js";

const UNKNOWN_STATUS = "Состояние модуля пока неизвестно.";
const GROUP_CHANGED = "Подключение изменилось после запуска группы.";
const OPTIONS = ["forceFreshDump", "fullVerification"];

// "Позже" on the first-connection form holds until the page is loaded again.
let firstFormPostponed = false;
let groupRunning = false;
// Per profile: the number of the newest status request and its promise.
const requestNumbers = new Map();
const pendingRequests = new Map();

function profiles() {
  return backupProfilesOf(pageState.settings);
}

function profileById(id) {
  return profiles().find((p) => p.id === id) ?? null;
}

function isRunning(id) {
  return pageState.backupRuns.has(id) || pageState.backupStatus.get(id)?.state === "running";
}

function isRunnable(profile) {
  return profileConfigured(profile) && !isRunning(profile.id);
}

function cardOf(id) {
  return elements.workspace?.querySelector(`[data-backup-card][data-profile-id="${CSS.escape(String(id))}"]`) ?? null;
}

function remembered(profile) {
  const entry = pageState.backupRunOptions.get(profile.id);
  if (!entry || entry.serverUrl !== profile.serverUrl || entry.outputDir !== profile.outputDir) return {};
  return { ...entry.options };
}

// ---- Service calls with the primary profile's fallbacks ----------------------

function statusCall(id) {
  if (id === "default" && !hasMember("getBackupProfileStatus")) return callBackend("getStatus", "backup");
  return callProfileBackend("getBackupProfileStatus", id, []);
}

function runCall(id, request) {
  if (id === "default" && !hasMember("runBackupProfile")) return callBackend("runBackup", request);
  return callProfileBackend("runBackupProfile", id, [request]);
}

// ---- Rendering -------------------------------------------------------------------

function runForm(profile) {
  const options = remembered(profile);
  const option = (name, label) =>
    html`<label class="check"><input type="checkbox" data-run-option="${name}" ${options[name] ? html`checked` : ""}><span class="check__text">${label}</span></label>`;
  return html`<div class="backup-card__run" data-run-form>
    <div class="check-list">${option("forceFreshDump", "Создать свежую копию БД")}${option("fullVerification", "Загрузить все файлы заново")}</div>
    <button type="button" class="button button--primary" data-action="run-backup-profile" data-profile-id="${profile.id}">${iconHTML("play")}<span>Запустить</span></button>
  </div>`;
}

function cardHTML(profile, index) {
  const host = profileHost(profile.serverUrl);
  const titleId = `backup-card-title-${index}`;
  return html`<section class="card backup-card" data-backup-card data-profile-id="${profile.id}" aria-labelledby="${titleId}">
  <h2 class="card__title" id="${titleId}">${iconHTML("server")}<span>${host || "Сервер Molvex"}</span></h2>
  <section class="sync-progress backup-progress" data-backup-progress hidden>
    <p class="sync-progress__stage" data-progress-stage></p>
    <div class="sync-progress__row">
      <div class="meter" role="meter" aria-label="Ход резервного копирования" aria-valuemin="0" aria-valuemax="100" data-progress-meter><span class="meter__bar"></span></div>
      <span class="sync-progress__percent" data-progress-percent></span>
    </div>
    <p class="sync-progress__count" data-progress-measure hidden></p>
    <p class="sync-progress__detail" data-progress-detail hidden></p>
    <p class="sync-progress__detail" data-progress-detail hidden></p>
    <p class="sync-progress__detail" data-progress-detail hidden></p>
    <p class="sync-progress__elapsed" data-progress-elapsed></p>
  </section>
  <dl class="dialog-values backup-facts">
    <div><dt>${iconHTML("folder")}Папка копии</dt><dd>${profile.outputDir || "Укажите в настройках"}</dd></div>
    <div><dt>${iconHTML("history")}Последняя попытка</dt><dd data-last-attempt>Пока нет</dd></div>
    <div><dt>${iconHTML("successDate")}Последняя успешная копия</dt><dd data-last-success>Пока нет</dd></div>
    <div data-database-row hidden><dt>${iconHTML("database")}Копия БД</dt><dd data-database></dd></div>
  </dl>
  <p class="status" role="status" data-module-status="backup:${profile.id}" data-tone="neutral">Проверяем состояние модуля.</p>
  <p class="status-line" data-background-summary data-profile-id="${profile.id}" data-tone="neutral"><span data-summary-icon></span><span data-summary-text>Проверяем состояние задания.</span></p>
  <p class="form-error" role="alert" data-run-error hidden></p>
  ${
    profileConfigured(profile)
      ? runForm(profile)
      : html`<p><a class="button" href="#settings" data-action="configure-backup-profile" data-profile-id="${profile.id}">${iconHTML("settings")}<span>Настроить подключение</span></a></p>`
  }
</section>`;
}

function emptyHTML() {
  if (pageState.settings?.edition === "backup") {
    return html`<section class="card card--center" data-backup-empty-card>
  <p class="card__title">Нет подключённых серверов.</p>
  <button type="button" class="button button--primary" data-action="reopen-first-backup">${iconHTML("add")}<span>Добавить сервер</span></button>
</section>`;
  }
  return html`<p class="empty-state">Добавьте сервер Molvex в настройках резервного копирования.</p>`;
}

function renderBackupPage() {
  const list = profiles();
  if (pageState.settings?.edition === "backup" && list.length === 0 && !firstFormPostponed) {
    elements.workspace.innerHTML = String(firstConnectionHTML());
    return;
  }
  elements.workspace.innerHTML = String(html`<header class="page-head">
  <div class="page-head__row">
    <div>
      <h1 class="page-head__title">Резервное копирование</h1>
      <p class="page-head__text">Копии базы данных и файлов Molvex.</p>
    </div>
    <div class="page-head__actions">
      ${list.length > 1 ? html`<button type="button" class="button button--primary" data-action="run-all-backups">${iconHTML("play")}<span>Запустить все</span></button>` : ""}
      <a class="button" href="#settings">${iconHTML("settings")}<span>Параметры копирования</span></a>
    </div>
  </div>
</header>
<div class="backup-cards" data-backup-cards>${list.length > 0 ? list.map((p, i) => cardHTML(p, i)) : emptyHTML()}</div>`);
  for (const profile of list) {
    drawCard(profile.id);
    requestStatus(profile.id, true);
    drawBackground(profileKey(profile.id));
    readBackground(profileKey(profile.id));
  }
  updateButtons();
}

// ---- Drawing a status ------------------------------------------------------------

function elapsedSeconds(id) {
  const status = pageState.backupStatus.get(id);
  let start = NaN;
  if (status?.state === "running" && typeof status.updatedAt === "string") start = Date.parse(status.updatedAt);
  if (Number.isNaN(start)) start = pageState.backupRuns.get(id) ?? Date.now();
  return (Date.now() - start) / 1000;
}

function drawProgress(card, id) {
  const status = pageState.backupStatus.get(id);
  const view = progressTexts(status?.state === "running" ? status.backupProgress : null);
  const section = card.querySelector("[data-backup-progress]");
  setText(section.querySelector("[data-progress-stage]"), view.stage);
  setText(section.querySelector("[data-progress-measure]"), view.measure);
  setText(section.querySelector("[data-progress-percent]"), view.percent === null ? "" : `${view.percent} %`);
  const lines = section.querySelectorAll("[data-progress-detail]");
  lines.forEach((line, i) => setText(line, view.details[i] ?? ""));
  const meter = section.querySelector("[data-progress-meter]");
  meter.style.setProperty("--archive-progress-width", `${view.percent ?? 35}%`);
  meter.setAttribute("aria-valuetext", view.measure || view.stage);
  if (view.percent === null) meter.removeAttribute("aria-valuenow");
  else meter.setAttribute("aria-valuenow", String(view.percent));
  setText(section.querySelector("[data-progress-elapsed]"), elapsedText(elapsedSeconds(id)));
}

function drawCard(id) {
  const card = cardOf(id);
  if (!card) return;
  const status = pageState.backupStatus.get(id) ?? null;
  setText(card.querySelector("[data-last-attempt]"), formatStamp(status?.updatedAt));
  setText(card.querySelector("[data-last-success]"), formatStamp(status?.lastSuccessAt));
  const dump = databaseLine(status?.databaseBackup);
  setText(card.querySelector("[data-database]"), dump);
  card.querySelector("[data-database-row]").hidden = dump === "";
  const line = card.querySelector("[data-module-status]");
  const progress = card.querySelector("[data-backup-progress]");
  if (isRunning(id)) {
    setStatus(line, "", statusTone("running"));
    progress.hidden = false;
    drawProgress(card, id);
  } else {
    progress.hidden = true;
    if (status) setStatus(line, String(status.message ?? "").trim() || UNKNOWN_STATUS, statusTone(status.state));
  }
}

function updateButtons() {
  const root = elements.workspace;
  if (!root) return;
  const list = profiles();
  for (const button of root.querySelectorAll('[data-action="run-all-backups"]')) setAriaDisabled(button, groupRunning || !list.some(isRunnable));
  for (const profile of list) {
    const card = cardOf(profile.id);
    if (!card) continue;
    const off = groupRunning || isRunning(profile.id);
    for (const box of card.querySelectorAll("[data-run-option]")) box.disabled = off;
    setAriaDisabled(card.querySelector('[data-action="run-backup-profile"]'), off);
  }
}

// ---- Status requests -----------------------------------------------------------

function emptyStatus(status) {
  return typeof status !== "object" || status === null || Array.isArray(status) || Object.keys(status).length === 0;
}

/**
 * Requests a profile's status. One request per card at a time: an
 * unforced one joins the request in flight, a forced one replaces it.
 */
function requestStatus(id, force) {
  const card = cardOf(id);
  if (!card) return Promise.resolve();
  if (!force && pendingRequests.has(id)) return pendingRequests.get(id);
  const number = (requestNumbers.get(id) ?? 0) + 1;
  requestNumbers.set(id, number);
  const stale = () => !card.isConnected || requestNumbers.get(id) !== number;
  const request = (async () => {
    try {
      let status = await statusCall(id);
      if (stale()) return;
      // The page's own run keeps its running view until the run answers.
      if (pageState.backupRuns.has(id) && status?.state !== "running") return;
      const cached = pageState.backupStatus.get(id);
      if (emptyStatus(status)) status = { message: UNKNOWN_STATUS };
      else if (status.state === "running" && status.backupProgress === undefined && cached?.state === "running" && status.updatedAt === cached.updatedAt) {
        status = { ...status, backupProgress: cached.backupProgress };
      }
      const wasRunning = isRunning(id);
      pageState.backupStatus.set(id, status);
      drawCard(id);
      updateButtons();
      if (wasRunning !== isRunning(id)) schedulePoll();
    } catch (err) {
      if (stale() || isRunning(id)) return;
      setStatus(card.querySelector("[data-module-status]"), failureText("Не удалось проверить состояние модуля.", err), "error");
    } finally {
      if (requestNumbers.get(id) === number) pendingRequests.delete(id);
    }
  })();
  pendingRequests.set(id, request);
  return request;
}

/** The polling loop's refresh: elapsed times, then one status request per card. */
function refreshBackupCards() {
  if (pageState.page !== "backup") return Promise.resolve();
  const requests = [];
  for (const profile of profiles()) {
    const card = cardOf(profile.id);
    if (!card) continue;
    if (isRunning(profile.id)) drawProgress(card, profile.id);
    requests.push(requestStatus(profile.id, false));
  }
  return Promise.all(requests);
}

// ---- Runs ------------------------------------------------------------------------

function placeNotice(anchor, text, tone) {
  if (anchor?.isConnected) anchor.before(elements.notice);
  showNotice(text, tone);
}

/**
 * Runs one profile and applies the outcome to its card. Resolves to
 * {result} or {error}; never rejects.
 */
async function runProfile(profile, request, { group }) {
  const id = profile.id;
  const server = profile.serverUrl;
  const folder = profile.outputDir;
  if (!group) showNotice("");
  setText(cardOf(id)?.querySelector("[data-run-error]"), "");
  pageState.backupRuns.set(id, Date.now());
  drawCard(id);
  updateButtons();
  schedulePoll();
  let outcome;
  const call = runCall(id, request);
  requestStatus(id, true);
  try {
    const result = await call;
    if (!validRunResult(result)) throw new Error("Приложение не вернуло результат копирования.");
    outcome = { result };
  } catch (err) {
    outcome = { error: err };
  }
  pageState.backupRuns.delete(id);
  const now = profileById(id);
  const same = now !== null && now.serverUrl === server && now.outputDir === folder;
  if (same && outcome.result) {
    pageState.backupRunOptions.delete(id);
    const cached = pageState.backupStatus.get(id);
    pageState.backupStatus.set(id, { ...runOutcome(outcome.result), updatedAt: cached?.updatedAt, lastSuccessAt: cached?.lastSuccessAt });
    for (const box of cardOf(id)?.querySelectorAll("[data-run-option]") ?? []) box.checked = false;
  } else if (pageState.backupStatus.get(id)?.state === "running") {
    // The running record ended with the run; the service's next record replaces it.
    pageState.backupStatus.delete(id);
    setStatus(cardOf(id)?.querySelector("[data-module-status]"), "Проверяем состояние модуля.", "neutral");
  }
  drawCard(id);
  requestStatus(id, true);
  updateButtons();
  schedulePoll();
  const card = cardOf(id);
  if (outcome.result) {
    if (!group) placeNotice(card?.querySelector("[data-run-form]"), runNotice(profileHost(server), outcome.result), hasRemarks(outcome.result) ? "warn" : "normal");
  } else {
    const text = failureText("Не удалось завершить копирование.", outcome.error);
    if (card) setText(card.querySelector("[data-run-error]"), text);
    else if (!group) showNotice(text, "error");
  }
  return outcome;
}

function runOne(event, button) {
  if (isAriaDisabled(button) || groupRunning) return;
  const profile = profileById(button.getAttribute("data-profile-id") ?? "");
  if (!profile || !isRunnable(profile)) return;
  runProfile(profile, remembered(profile), { group: false });
}

async function runAll(event, button) {
  if (isAriaDisabled(button) || groupRunning) return;
  const snapshot = profiles().map((p) => ({ id: p.id, server: p.serverUrl, folder: p.outputDir, runnable: isRunnable(p), options: remembered(p) }));
  groupRunning = true;
  showNotice("");
  updateButtons();
  const counts = { success: 0, remarks: 0, errors: [], skipped: [] };
  try {
    for (const item of snapshot) {
      const label = profileHost(item.server) || "Сервер без адреса";
      const now = profileById(item.id);
      if (!now) {
        counts.skipped.push(`${label} (подключение удалено)`);
        continue;
      }
      if (now.serverUrl !== item.server || now.outputDir !== item.folder) {
        counts.skipped.push(`${label} (настройки изменены)`);
        continue;
      }
      if (!item.runnable || !isRunnable(now)) {
        counts.skipped.push(label);
        continue;
      }
      const outcome = await runProfile(now, { expectedServerUrl: item.server, expectedOutputDir: item.folder, ...item.options }, { group: true });
      if (outcome.result) {
        if (hasRemarks(outcome.result)) counts.remarks += 1;
        else counts.success += 1;
      } else if (errorText(outcome.error) === GROUP_CHANGED) {
        counts.skipped.push(`${label} (настройки изменены)`);
      } else {
        counts.errors.push(`${label} ${errorText(outcome.error)}`);
      }
    }
  } finally {
    groupRunning = false;
    updateButtons();
  }
  const cards = elements.workspace.querySelector("[data-backup-cards]");
  placeNotice(pageState.page === "backup" ? cards : null, groupNotice(counts), counts.errors.length > 0 ? "error" : "normal");
}

function optionChanged(event) {
  const box = event.target;
  if (!(box instanceof HTMLInputElement) || !box.hasAttribute("data-run-option")) return;
  const card = box.closest("[data-backup-card]");
  const profile = profileById(card?.getAttribute("data-profile-id") ?? "");
  if (!profile) return;
  const options = {};
  for (const item of card.querySelectorAll("[data-run-option]")) if (item.checked && OPTIONS.includes(item.getAttribute("data-run-option"))) options[item.getAttribute("data-run-option")] = true;
  if (Object.keys(options).length === 0) pageState.backupRunOptions.delete(profile.id);
  else pageState.backupRunOptions.set(profile.id, { serverUrl: profile.serverUrl, outputDir: profile.outputDir, options });
}

// "Настроить подключение": the settings view with the field to fill next.
function configure(event, link) {
  if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
  const profile = profileById(link.getAttribute("data-profile-id") ?? "");
  if (!profile) return;
  event.preventDefault();
  const field = profile.keyStored && profile.serverUrl ? EDITOR_FIELDS.folder : EDITOR_FIELDS.key;
  const focus = () => {
    const editor = elements.workspace.querySelector(`[data-backup-editor][data-profile-id="${CSS.escape(profile.id)}"]`);
    editor?.querySelector(`[name="${field}"]`)?.focus();
  };
  if (window.location.hash === "#settings") {
    focus();
    return;
  }
  window.addEventListener("hashchange", focus, { once: true });
  window.location.hash = "settings";
}

export function installBackupPage() {
  registerPage("backup", renderBackupPage);
  setPollHooks({ refreshBackupCards });
  addActions({
    "run-backup-profile": runOne,
    "run-all-backups": runAll,
    "configure-backup-profile": configure,
    "later-first-backup": () => {
      firstFormPostponed = true;
      renderPage(true);
    },
    "reopen-first-backup": () => {
      firstFormPostponed = false;
      renderPage();
    },
  });
  addFormHandler("change", optionChanged);
}
