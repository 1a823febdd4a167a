// The backup side of the settings: one editor per backup server (setup key
// with its address, connection check, folder, network-share access and the
// schedule time beside the background switch), the platform notes, the
// first-connection form of the backup edition and the import of the
// earlier Rendix installation's profiles.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { setText } from "../lib/dom.js";
import { errorText, failureText } from "../lib/connection.js";
import { EDITOR_FIELDS, backgroundHTML, profileKey, typedBackupSecrets } from "./background.js";
import { DEFAULT_TIME, SETUP_KEY_LIMIT, formatNumber, networkFolder, profileHost } from "./backup-rules.js";
import { setSettingsHooks } from "./settings-page.js";
import { addActions, addFormHandler, applySettings, callBackend, elements, renderPage, showNotice } from "./shell.js";
import { pageState, runningOperations } from "./state.js";

const NO_ADDRESS_YET = "Появится после ввода ключа";
// The service's answer to every key in a build without the decryption key:
// the typed key is not at fault, so the field is not marked.
const NO_BUILD_KEY = "в этой сборке не задан ключ расшифровки ключей установки Rendix";
const IMPORT_REFUSED = "Сохраните изменения настроек перед переносом.";
const BAD_FORMAT = "Приложение вернуло данные в неизвестном формате.";

let editorNumber = 0;
let keyReadNumber = 0;
const keyReads = new WeakMap();

function form() {
  return elements.workspace?.querySelector("#settings-form") ?? null;
}

function moduleOn() {
  const box = form()?.elements.namedItem("backupEnabled");
  return box instanceof HTMLInputElement ? box.checked : Boolean(pageState.settings?.backupEnabled);
}

function control(editor, name) {
  return editor.querySelector(`[name="${EDITOR_FIELDS[name]}"]`);
}

function savedServer(editor) {
  return editor.getAttribute("data-saved-server") ?? "";
}

function headingFor(id, server) {
  return profileHost(server) || (id ? "Сервер Molvex" : "Новый сервер");
}

// ---- Rendering -------------------------------------------------------------------

function platform() {
  const p = pageState.backupPlatform;
  return typeof p === "object" && p !== null ? p : {};
}

/** The notes on running without a user session, and the import button. */
export function platformNotesHTML() {
  const p = platform();
  if (p.supportsSMB !== true) return html``;
  let text = "";
  if (p.systemMode === true) text = "Расписание Windows выполняется от SYSTEM без входа пользователя.";
  else if (p.requiresInstallation === true) {
    const where = typeof p.installationPath === "string" && p.installationPath.trim() !== "" ? p.installationPath : "Program Files";
    text = `Для запуска без входа пользователя установите Rendix в ${where} и откройте его от имени администратора.`;
  } else if (p.requiresAdministrator === true) text = "Для настройки расписания без входа пользователя откройте Rendix от имени администратора.";
  return html`<div class="backup-platform" data-backup-platform>
  ${text ? html`<p class="section-note">${text}</p>` : ""}
  ${
    p.legacyImportAvailable === true
      ? html`<button type="button" class="button" data-action="import-legacy-backup">${iconHTML("download")}<span>Перенести настройки прежнего Rendix</span></button>`
      : ""
  }
</div>`;
}

function networkHTML(uid, profile, folder) {
  if (platform().supportsSMB !== true) return "";
  const stored = profile?.networkPasswordStored === true;
  return html`<fieldset class="fieldset" data-network-fields ${networkFolder(folder) ? "" : html`hidden`}>
    <legend>Доступ к сетевой папке</legend>
    <div class="field">
      <label for="${uid}-login"><span data-label-text>Имя пользователя SMB</span></label>
      <input type="text" id="${uid}-login" name="${EDITOR_FIELDS.login}" autocomplete="off" spellcheck="false" value="${profile?.networkLogin ?? ""}">
    </div>
    <div class="field">
      <label for="${uid}-password"><span data-label-text>Пароль SMB</span></label>
      <input type="password" id="${uid}-password" name="${EDITOR_FIELDS.password}" autocomplete="new-password" spellcheck="false">
      ${stored ? html`<p class="field-note">Пароль сохранён. Оставьте поле пустым, чтобы сохранить текущий пароль.</p>` : ""}
    </div>
    ${
      stored
        ? html`<label class="check"><input type="checkbox" name="${EDITOR_FIELDS.clearPassword}"><span class="check__text"><span data-label-text>Забыть сохранённый пароль</span></span></label>`
        : ""
    }
  </fieldset>`;
}

/** One profile editor; `profile` null for a new server. */
function editorHTML(profile, { first = false } = {}) {
  editorNumber += 1;
  const uid = `backup-editor-${editorNumber}`;
  const id = profile?.id ?? "";
  const server = profile?.serverUrl ?? "";
  const folder = profile?.outputDir ?? "";
  const required = first ? html`required pattern=".*\\S.*"` : "";
  const time = html`<div class="field">
      <label for="${uid}-time"><span data-label-text>Время фонового копирования</span></label>
      <input type="time" id="${uid}-time" name="${EDITOR_FIELDS.time}" required value="${profile?.scheduleTime || DEFAULT_TIME}" aria-describedby="${uid}-time-note">
      <p class="field-note" id="${uid}-time-note">${id ? "Ежедневно по времени компьютера." : "Время местное. Ежедневный запуск можно включить в настройках после добавления сервера."}</p>
    </div>`;
  return html`<section class="backup-editor" data-backup-editor data-profile-id="${id}" data-saved-server="${server}" data-detected-server="">
  ${
    first
      ? ""
      : html`<div class="card__head backup-editor__head">
    <h3 class="backup-editor__title">${iconHTML("server")}<span data-editor-heading>${headingFor(id, server)}</span></h3>
    <button type="button" class="button button--small" data-action="remove-backup-profile">${iconHTML("destroy")}<span>Удалить сервер</span></button>
  </div>`
  }
  <div class="field">
    <label for="${uid}-key"><span data-label-text>Ключ установки Rendix</span></label>
    <div class="field-row">
      <input type="password" id="${uid}-key" name="${EDITOR_FIELDS.key}" data-setup-key autocomplete="new-password" spellcheck="false" aria-describedby="${uid}-key-note" ${required}>
      <button type="button" class="button" data-action="paste-backup-key">${iconHTML("paste")}<span>Вставить</span></button>
    </div>
    <p class="field-note" id="${uid}-key-note">${
      profile?.keyStored ? "Ключ сохранён. Для замены вставьте новый ключ установки из Molvex." : "Скопируйте ключ из Molvex целиком. Адрес сервера определится автоматически."
    }</p>
    <p class="form-error" role="alert" data-key-error hidden></p>
  </div>
  <div class="field">
    <span class="field-label" id="${uid}-address-label">Адрес сервера Molvex</span>
    <div class="field-row">
      <output class="backup-editor__address" aria-labelledby="${uid}-address-label" data-editor-address>${server || NO_ADDRESS_YET}</output>
      <button type="button" class="button" data-action="check-backup-profile">${iconHTML("plug")}<span>Проверить подключение</span></button>
    </div>
    <p class="form-error" role="alert" data-check-error hidden></p>
  </div>
  <div class="field">
    <label for="${uid}-folder"><span data-label-text>Папка резервных копий</span></label>
    <div class="field-row">
      <input type="text" id="${uid}-folder" name="${EDITOR_FIELDS.folder}" autocomplete="off" spellcheck="false" value="${folder}" ${required}>
      <button type="button" class="button" data-action="choose-directory" aria-controls="${uid}-folder" aria-label="Выбрать папку резервных копий">${iconHTML("folder")}<span>Выбрать…</span></button>
    </div>
    <p class="field-note">Укажите отдельную папку для этого сервера.</p>
    <p class="form-error" role="alert" data-directory-error="${uid}-folder" hidden></p>
  </div>
  ${networkHTML(uid, profile, folder)}
  ${id ? backgroundHTML(profileKey(id), time) : time}
</section>`;
}

function renderBackupProfiles(profiles) {
  return html`<div class="backup-profiles" data-backup-profiles>${profiles.map((p) => editorHTML(p))}</div>`;
}

/** The first-connection form of the backup edition (no profile yet). */
export function firstConnectionHTML() {
  return html`<section class="card card--setup backup-first" data-first-backup>
  <h1 class="card__title">${iconHTML("backup")}Подключите первый сервер</h1>
  <p>Выберите, куда сохранять базу данных и файлы Molvex.</p>
  ${platformNotesHTML()}
  <form id="settings-form" class="settings-form" data-setup="true">
    <div data-backup-profiles>${editorHTML(null, { first: true })}</div>
    <p class="form-error" role="alert" data-form-error hidden></p>
    <div class="form-actions">
      <button type="submit" class="button button--primary">${iconHTML("add")}<span>Добавить сервер</span></button>
      <button type="button" class="button" data-action="later-first-backup">Позже</button>
    </div>
  </form>
</section>`;
}

// ---- Live state --------------------------------------------------------------------

// The network-share group shows only for a share folder and is usable only
// while shown and the module is on.
function updateNetwork(editor, on = moduleOn()) {
  const group = editor.querySelector("[data-network-fields]");
  if (!group) return;
  const shown = networkFolder(control(editor, "folder")?.value ?? "");
  group.hidden = !shown;
  for (const item of group.querySelectorAll("input")) item.disabled = !shown || !on;
}

function applyBackupState(section, on) {
  for (const editor of section.querySelectorAll("[data-backup-editor]")) updateNetwork(editor, on);
}

function markChanged() {
  form()?.setAttribute("data-changed", "true");
}

function showAddress(editor, text) {
  setText(editor.querySelector("[data-editor-address]"), text);
}

function showHeading(editor, server) {
  setText(editor.querySelector("[data-editor-heading]"), headingFor(editor.getAttribute("data-profile-id"), server));
}

/** Reads the server address out of the typed key; only the newest reading applies. */
async function readKey(editor) {
  const field = control(editor, "key");
  if (!field) return;
  keyReadNumber += 1;
  const number = keyReadNumber;
  keyReads.set(editor, number);
  const typed = field.value;
  setText(editor.querySelector("[data-key-error]"), "");
  setText(editor.querySelector("[data-check-error]"), "");
  field.removeAttribute("aria-invalid");
  editor.setAttribute("data-detected-server", "");
  const text = typed.trim();
  if (text === "") {
    showAddress(editor, savedServer(editor) || NO_ADDRESS_YET);
    showHeading(editor, savedServer(editor));
    return;
  }
  showAddress(editor, "Читаем адрес из ключа…");
  let server;
  let failure = null;
  try {
    server = await callBackend("readBackupSetupKey", text);
    if (typeof server !== "string" || server.trim() === "") throw new Error("В ключе не указан адрес сервера Molvex.");
  } catch (err) {
    failure = err;
  }
  if (!editor.isConnected || keyReads.get(editor) !== number || field.value !== typed) return;
  if (failure) {
    showAddress(editor, "Адрес не определён");
    if (errorText(failure) !== NO_BUILD_KEY) field.setAttribute("aria-invalid", "true");
    setText(editor.querySelector("[data-key-error]"), failureText("Не удалось прочитать ключ установки.", failure, typed, text, ...typedBackupSecrets()));
    return;
  }
  editor.setAttribute("data-detected-server", server);
  showAddress(editor, server);
  showHeading(editor, server);
}

function onInput(event) {
  const target = event.target;
  const editor = target instanceof Element ? target.closest("[data-backup-editor]") : null;
  if (!editor) return;
  if (target.name === EDITOR_FIELDS.key) readKey(editor);
  if (target.name === EDITOR_FIELDS.folder) updateNetwork(editor);
}

// ---- Editor actions ------------------------------------------------------------------

function saving() {
  return runningOperations.has("settings");
}

function addProfile(event, button) {
  if (button.disabled || saving()) return;
  const list = form()?.querySelector("[data-backup-profiles]");
  if (!list) return;
  list.insertAdjacentHTML("beforeend", String(editorHTML(null)));
  const editor = list.lastElementChild;
  const empty = form().querySelector("[data-backup-empty]");
  if (empty) empty.hidden = true;
  updateNetwork(editor);
  markChanged();
  control(editor, "key")?.focus();
}

function removeProfile(event, button) {
  if (button.disabled || saving()) return;
  const editor = button.closest("[data-backup-editor]");
  if (!editor) return;
  const next = editor.nextElementSibling?.matches("[data-backup-editor]") ? editor.nextElementSibling : null;
  const previous = editor.previousElementSibling?.matches("[data-backup-editor]") ? editor.previousElementSibling : null;
  const f = form();
  editor.remove();
  markChanged();
  const neighbour = next ?? previous;
  if (!neighbour) {
    const empty = f?.querySelector("[data-backup-empty]");
    if (empty) empty.hidden = false;
  }
  (neighbour?.querySelector('[data-action="remove-backup-profile"]') ?? f?.querySelector('[data-action="add-backup-profile"]'))?.focus();
}

async function pasteKey(event, button) {
  if (button.disabled || saving()) return;
  const editor = button.closest("[data-backup-editor]");
  const field = editor ? control(editor, "key") : null;
  if (!field) return;
  const before = field.value;
  const errorLine = editor.querySelector("[data-key-error]");
  button.disabled = true;
  let text;
  let failure = null;
  try {
    text = await callBackend("readClipboardText");
  } catch (err) {
    failure = err;
  } finally {
    button.disabled = !moduleOn() || saving();
  }
  if (!editor.isConnected || field.disabled || field.value !== before) return;
  if (failure) {
    setText(errorLine, failureText("Не удалось прочитать буфер обмена. Вставьте ключ в поле с клавиатуры.", failure, ...typedBackupSecrets()));
    return;
  }
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") {
    setText(errorLine, "В буфере обмена нет текста. Скопируйте ключ установки из Molvex.");
    return;
  }
  if (Array.from(trimmed).length > SETUP_KEY_LIMIT) {
    setText(errorLine, "Текст слишком длинный. Скопируйте только ключ установки Rendix.");
    return;
  }
  field.value = trimmed;
  field.dispatchEvent(new Event("input", { bubbles: true }));
  field.focus();
}

async function checkProfile(event, button) {
  if (button.disabled || saving()) return;
  const editor = button.closest("[data-backup-editor]");
  const field = editor ? control(editor, "key") : null;
  if (!field) return;
  const key = field.value.trim();
  const typed = field.value;
  const server = savedServer(editor);
  const errorLine = editor.querySelector("[data-check-error]");
  if (server === "" && key === "") {
    setText(editor.querySelector("[data-key-error]"), "Вставьте ключ установки Rendix.");
    field.focus();
    return;
  }
  setText(errorLine, "");
  button.disabled = true;
  try {
    await callBackend("checkBackupConnection", editor.getAttribute("data-profile-id") ?? "", key ? "" : server, key);
    if (editor.isConnected && savedServer(editor) === server && field.value.trim() === key) {
      const host = profileHost(editor.getAttribute("data-detected-server") || server);
      showNotice(host ? `Подключение к «${host}» подтверждено.` : "Подключение подтверждено.");
    }
  } catch (err) {
    if (editor.isConnected && savedServer(editor) === server && field.value.trim() === key) {
      setText(errorLine, failureText("Не удалось проверить подключение.", err, typed, key, ...typedBackupSecrets()));
    }
  } finally {
    button.disabled = !moduleOn() || saving();
  }
}

// ---- Import of the earlier installation ---------------------------------------------

let importing = false;
let dialogWired = false;

function formError(text) {
  setText(form()?.querySelector("[data-form-error]"), text);
}

// Unsaved changes: the settings form's flag, or in the first-connection
// form any field that differs from its initial value.
function unsaved() {
  const f = form();
  if (!f) return false;
  if (!f.hasAttribute("data-setup")) return f.getAttribute("data-changed") === "true";
  return Array.from(f.elements).some((c) => (c.type === "checkbox" ? c.checked !== c.defaultChecked : "defaultValue" in c && c.value !== c.defaultValue));
}

function dialog() {
  return document.getElementById("backup-legacy-dialog");
}

function importButton() {
  return elements.workspace?.querySelector('[data-action="import-legacy-backup"]') ?? null;
}

function scheduleSentence(preview) {
  if (preview.scheduleTransferred === true) return "Расписание перенесено.";
  if (preview.scheduleEnabled === true) {
    const at = typeof preview.scheduleTime === "string" && preview.scheduleTime !== "" ? preview.scheduleTime : DEFAULT_TIME;
    return `Прежнее задание на ${at} будет отключено после подготовки нового расписания.`;
  }
  return "Прежнее задание выключено. Новые задания останутся выключенными.";
}

function showDialog(preview) {
  const box = dialog();
  if (!box) return;
  wireDialog(box);
  const canAct = platform().systemMode === true;
  const rows = Array.isArray(preview.profiles) ? preview.profiles.filter((r) => typeof r === "object" && r !== null) : [];
  const available = preview.available === true;
  const revision = typeof preview.revision === "string" ? preview.revision : "";
  const canImport = canAct && available && revision !== "" && (preview.scheduleEnabled === true || rows.some((r) => r.alreadyExists !== true));
  box.setAttribute("aria-labelledby", "backup-legacy-title");
  box.setAttribute("data-revision", revision);
  box.innerHTML = String(html`<div class="dialog-form">
  <h2 class="dialog-title" id="backup-legacy-title">${iconHTML("download")}Перенос прежнего Rendix</h2>
  ${
    rows.length > 0
      ? html`<ul class="legacy-list">${rows.map(
          (r) =>
            html`<li><strong>${profileHost(r.serverUrl) || "Сервер Molvex"}</strong> <span class="legacy-list__folder">${r.outputDir ?? ""}</span>${
              r.alreadyExists === true ? html` <span class="legacy-list__mark">Уже добавлен</span>` : ""
            }</li>`,
        )}</ul>`
      : html`<p>Подключения для переноса отсутствуют.</p>`
  }
  ${available ? html`<p>${scheduleSentence(preview)}</p>` : ""}
  ${available && !canAct ? html`<p class="section-note">Для переноса откройте установленный Rendix от имени администратора.</p>` : ""}
  <p class="form-error" role="alert" data-dialog-error hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" data-legacy-close>${iconHTML("close")}<span>Закрыть</span></button>
    ${canImport ? html`<button type="button" class="button button--primary" data-legacy-import>${iconHTML("download")}<span>Перенести</span></button>` : ""}
  </div>
</div>`);
  box.showModal();
}

function wireDialog(box) {
  if (dialogWired) return;
  dialogWired = true;
  box.addEventListener("cancel", (event) => {
    if (importing) event.preventDefault();
  });
  box.addEventListener("close", () => importButton()?.focus());
  box.addEventListener("click", (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest("[data-legacy-close]") && !importing) box.close();
    else if (target?.closest("[data-legacy-import]") && !importing) runImport(box);
  });
}

async function runImport(box) {
  importing = true;
  for (const b of box.querySelectorAll("button")) b.disabled = true;
  setText(box.querySelector("[data-dialog-error]"), "");
  try {
    const answer = await callBackend("importLegacyBackup", box.getAttribute("data-revision") ?? "");
    const settings = await callBackend("getSettings");
    if (typeof settings !== "object" || settings === null || Array.isArray(settings)) throw new Error("Приложение не вернуло настройки.");
    let status = null;
    try {
      status = await callBackend("getBackupPlatformStatus");
    } catch {
      status = null;
    }
    pageState.backupPlatform = typeof status === "object" && status !== null ? status : null;
    applySettings(settings);
    pageState.backupStatus.clear();
    for (const key of [...pageState.background.keys()]) if (key.startsWith("backup:")) pageState.background.delete(key);
    importing = false;
    box.close();
    renderPage();
    const moved = answer?.scheduleTransferred === true ? " Расписание перенесено." : "";
    showNotice(`Перенесено подключений: ${formatNumber(answer?.imported)}.${moved}`);
  } catch (err) {
    importing = false;
    for (const b of box.querySelectorAll("button")) b.disabled = false;
    setText(box.querySelector("[data-dialog-error]"), failureText("Не удалось завершить перенос.", err, ...typedBackupSecrets()));
  }
}

async function openImport(event, button) {
  if (button.disabled || button.getAttribute("aria-disabled") === "true" || saving() || importing) return;
  if (unsaved()) {
    formError(IMPORT_REFUSED);
    return;
  }
  formError("");
  button.disabled = true;
  let preview;
  try {
    preview = await callBackend("previewLegacyBackup");
    if (typeof preview !== "object" || preview === null || Array.isArray(preview)) throw new Error(BAD_FORMAT);
  } catch (err) {
    formError(failureText("Не удалось прочитать настройки прежнего Rendix.", err, ...typedBackupSecrets()));
    return;
  } finally {
    button.disabled = !moduleOn();
  }
  if (unsaved()) {
    formError(IMPORT_REFUSED);
    return;
  }
  showDialog(preview);
}

export function installBackupSettings() {
  setSettingsHooks({ renderBackupProfiles, renderBackupNotes: platformNotesHTML, applyBackupState });
  addFormHandler("input", onInput);
  addActions({
    "add-backup-profile": addProfile,
    "remove-backup-profile": removeProfile,
    "paste-backup-key": pasteKey,
    "check-backup-profile": checkProfile,
    "import-legacy-backup": openImport,
  });
}
