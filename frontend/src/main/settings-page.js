// The settings page ("#settings") and the first-run module choice: the form,
// its live notes, the record the service expects, and the save.

import { html } from "../lib/html.js";
import { SERVER_PLACEHOLDER } from "../lib/config.js";
import { iconHTML } from "../lib/icons.js";
import { EDITOR_FIELDS, backgroundHTML, drawBackground, profileKey, readBackground, typedBackupSecrets } from "./background.js";
import { failureText } from "../lib/connection.js";
import { isAriaDisabled, setAriaDisabled, setText } from "../lib/dom.js";
import {
  FONT_SIZE_MAX,
  FONT_SIZE_MIN,
  clampFontSize,
  normalizeSignatureMethod,
  policyWithDefaults,
  rootFontSize,
  sameOrigin,
  stripHTTPS,
} from "./rules.js";
import { upgradeSelect, setSelectDisabled } from "./select.js";
import {
  addActions,
  addFormHandler,
  applySettings,
  callBackend,
  elements,
  hasMember,
  registerPage,
  renderPage,
  setFormDisabled,
  showNotice,
} from "./shell.js";
import { pageState, runningOperations } from "./state.js";

const SAVE_PREFIX = "Не удалось сохранить настройки.";
const CODE_KEPT = "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.";

// Hooks of the sections other page areas own: the archive transfer
// fieldset (archive pages) and the backup profile editors (backup pages).
const hooks = {
  renderTransfer: () => html``,
  evaluateTransfer: () => {},
  renderBackupProfiles: null,
  renderBackupNotes: () => html``,
  applyBackupState: () => {},
};

export function setSettingsHooks(next) {
  Object.assign(hooks, next);
}

function settings() {
  return pageState.settings ?? {};
}

function form() {
  return elements.workspace?.querySelector("#settings-form") ?? null;
}

function field(name, f = form()) {
  const item = f?.elements.namedItem(name);
  return item instanceof Element ? item : null;
}

// ---- Rendering -----------------------------------------------------------------

function checkbox(name, label, checked, { note = "", extra = "" } = {}) {
  return html`<label class="check">
  <input type="checkbox" name="${name}" ${checked ? html`checked` : ""} ${extra}>
  <span class="check__text"><span data-label-text>${label}</span>${note ? html`<small class="field-note">${note}</small>` : ""}</span>
</label>`;
}

function modulesCard(s) {
  return html`<section class="card">
  <h2 class="card__title">Модули</h2>
  <div class="check-list">
    ${checkbox("archiveEnabled", "Электронный архив", s.archiveEnabled)}
    ${checkbox("backupEnabled", "Резервное копирование", s.backupEnabled)}
  </div>
</section>`;
}

function fontCard(s) {
  const size = clampFontSize(s.fontSize);
  return html`<section class="card">
  <h2 class="card__title">${iconHTML("font")}Размер текста</h2>
  <div class="range-row">
    <label for="settings-font-size"><span data-label-text>Размер текста</span></label>
    <input type="range" id="settings-font-size" name="fontSize" min="${FONT_SIZE_MIN}" max="${FONT_SIZE_MAX}" step="1" value="${size}" aria-valuetext="${size} пикселей">
    <output for="settings-font-size" data-font-size-output>${size} пкс.</output>
  </div>
</section>`;
}

function activeFolder(s) {
  return s.archiveActiveFolder || s.archiveFolder || s.archiveDefaultFolder || "";
}

// Empty until the archive pages supply the transfer controls.
function transferFieldset() {
  const content = hooks.renderTransfer();
  return html`<fieldset class="fieldset" data-archive-transfer ${String(content) === "" ? html`hidden` : ""}>
    <legend>Перенос архива</legend>
    ${content}
  </fieldset>`;
}

function archiveSection(s) {
  const policy = policyWithDefaults(s.archivePolicy);
  const method = normalizeSignatureMethod(s.archiveSignatureMethod);
  const active = activeFolder(s);
  const combined = s.edition === "combined";
  const unit = (value, label) => html`<option value="${value}" ${policy.retentionUnit === value ? html`selected` : ""}>${label}</option>`;
  const methodOption = (value, label) => html`<option value="${value}" ${method === value ? html`selected` : ""}>${label}</option>`;
  return html`<section class="card settings-section" id="archive-settings" ${s.archiveEnabled ? "" : html`hidden`}>
  <h2 class="card__title">${iconHTML("archive")}Электронный архив</h2>
  <div class="field">
    <label for="settings-archive-server"><span data-label-text>HTTPS-адрес Molvex</span></label>
    <input type="text" id="settings-archive-server" name="archiveServer" inputmode="url" autocomplete="off" spellcheck="false" placeholder="${SERVER_PLACEHOLDER}" value="${stripHTTPS(s.archiveServer)}">
  </div>
  <div class="field">
    <label for="settings-archive-code"><span data-label-text>Код доступа к архиву</span></label>
    <input type="password" id="settings-archive-code" name="archiveAccessCode" autocomplete="new-password" spellcheck="false" aria-describedby="archive-access-note">
    <p class="field-note" id="archive-access-note"></p>
  </div>
  <div class="field">
    <label for="archive-folder"><span data-label-text>Папка электронного архива</span></label>
    <div class="field-row">
      <input type="text" id="archive-folder" name="archiveFolder" autocomplete="off" spellcheck="false" placeholder="Стандартная папка" value="${s.archiveFolder ?? ""}">
      <button type="button" class="button" data-action="choose-directory" aria-controls="archive-folder" aria-label="Выбрать папку электронного архива">${iconHTML("folder")}<span>Выбрать…</span></button>
    </div>
    <p class="field-note">Оставьте поле пустым для стандартной папки. Папку можно менять до приёма первого комплекта.${combined ? " Для резервных копий используется отдельная настройка." : ""}</p>
    <p class="form-error" role="alert" data-directory-error="archive-folder" hidden></p>
    ${
      active
        ? html`<div class="active-folder">
      <span class="active-folder__label">Действующая папка</span>
      <code class="active-folder__path">${active}</code>
      <button type="button" class="button button--small" data-action="open-archive-folder">${iconHTML("folder")}<span>Открыть папку</span></button>
    </div>`
        : ""
    }
  </div>
  <p class="section-note">Срок и состав применяются при приёме нового комплекта. Ранее принятые записи и заданные вручную сроки сохраняются.</p>
  <fieldset class="fieldset">
    <legend>Состав архива</legend>
    <div class="check-grid">
      ${checkbox("archiveProtocol", "Протоколы", policy.archiveProtocol, { extra: html`data-scans="archiveProtocolScans"` })}
      ${checkbox("archiveProtocolScans", "Хранить сканы", policy.archiveProtocolScans, { extra: html`aria-label="Хранить сканы протоколов"` })}
      ${checkbox("archiveAct", "Акты", policy.archiveAct, { extra: html`data-scans="archiveActScans"` })}
      ${checkbox("archiveActScans", "Хранить сканы", policy.archiveActScans, { extra: html`aria-label="Хранить сканы актов"` })}
    </div>
    <p class="field-note">Технические записи и вложения сохраняются всегда. Электронные документы сохраняются в выбранных категориях.</p>
  </fieldset>
  <fieldset class="fieldset">
    <legend>Задать срок хранения</legend>
    <div class="field-row field-row--retention">
      <div class="field">
        <label for="settings-retention-amount"><span data-label-text>Количество</span></label>
        <input type="text" id="settings-retention-amount" name="archiveRetentionAmount" inputmode="numeric" autocomplete="off" required pattern=".*\\S.*" value="${policy.retentionAmount}">
      </div>
      <div class="field">
        <label for="settings-retention-unit"><span data-label-text>Единица срока</span></label>
        <select id="settings-retention-unit" name="archiveRetentionUnit">${unit("days", "Дни")}${unit("months", "Месяцы")}${unit("years", "Годы")}</select>
      </div>
    </div>
    <label class="check" title="Срок отсчитывается с даты приёма в архив. При выключенном флажке используется дата утверждения протокола.">
      <input type="checkbox" name="archiveRetentionFromArchive" ${policy.retentionStart === "archived" ? html`checked` : ""}>
      <span class="check__text"><span data-label-text>С даты архивирования</span></span>
    </label>
  </fieldset>
  ${transferFieldset()}
  <fieldset class="fieldset">
    <legend>Усиление электронной подписи</legend>
    <div class="field">
      <label for="settings-signature-method"><span data-label-text>Способ усиления</span></label>
      <select id="settings-signature-method" name="archiveSignatureMethod">${methodOption("local", "Штатное ПО КриптоПро")}${methodOption("molvex", "КриптоСервер Molvex")}${methodOption("custom", "Свой КриптоСервер")}</select>
      <p class="field-note" data-network-note>КриптоСервер получает только отсоединённую подпись. Оригинал и закрытый ключ остаются на компьютере. Готовая подпись проверяется с оригиналом локально.</p>
    </div>
    <div class="field" data-method="local">
      <label for="settings-tsp-url"><span data-label-text>Адрес службы меток времени (TSP)</span></label>
      <input type="url" id="settings-tsp-url" name="archiveTspUrl" autocomplete="off" spellcheck="false" value="${s.archiveTspUrl ?? ""}">
      <p class="field-note">Введите HTTP- или HTTPS-адрес, который предоставил оператор службы. Адрес нужен для подписания сканов.</p>
    </div>
    <div class="field" data-method="custom">
      <label for="settings-crypto-server"><span data-label-text>Адрес своего КриптоСервера</span></label>
      <input type="url" id="settings-crypto-server" name="archiveCryptoServer" autocomplete="off" spellcheck="false" value="${s.archiveCryptoServer ?? ""}">
      <p class="field-note">Укажите полный URL обработчика <code>/MolvexEnhanceSGN.php</code>.</p>
    </div>
    <div class="field" data-method="custom">
      <label for="settings-crypto-code"><span data-label-text>Код доступа к своему КриптоСерверу</span></label>
      <input type="password" id="settings-crypto-code" name="archiveCryptoServerAccessCode" autocomplete="new-password" spellcheck="false" aria-describedby="archive-crypto-server-access-note">
      <p class="field-note" id="archive-crypto-server-access-note"></p>
    </div>
  </fieldset>
  ${backgroundHTML("archive")}
</section>`;
}

function backupSection(s) {
  const profiles = Array.isArray(s.backupProfiles) ? s.backupProfiles : [];
  const list =
    typeof hooks.renderBackupProfiles === "function"
      ? hooks.renderBackupProfiles(profiles)
      : html`${profiles.map(
          (p) => html`<div class="backup-profile" data-profile-id="${p.id}">
  <p class="backup-profile__server">${iconHTML("server")}<span>${stripHTTPS(p.serverUrl) || "Новый сервер"}</span></p>
  ${backgroundHTML(profileKey(p.id))}
</div>`,
        )}`;
  return html`<section class="card settings-section" id="backup-settings" ${s.backupEnabled ? "" : html`hidden`}>
  <div class="card__head">
    <h2 class="card__title">${iconHTML("backup")}Резервное копирование</h2>
    <button type="button" class="button" data-action="add-backup-profile">${iconHTML("add")}<span>Добавить сервер</span></button>
  </div>
  ${hooks.renderBackupNotes()}
  <p class="field-note" data-backup-empty ${profiles.length > 0 ? html`hidden` : ""}>Добавьте сервер Molvex для резервного копирования.</p>
  ${list}
</section>`;
}

function renderSettings() {
  const s = settings();
  const combined = s.edition === "combined";
  elements.workspace.innerHTML = String(html`<header class="page-head">
  <h1 class="page-head__title">Настройки</h1>
  <p class="page-head__text">${combined ? "Выберите модули и настройте их подключение к Molvex." : "Настройте подключение к Molvex."}</p>
</header>
<form id="settings-form" class="settings-form">
  ${combined ? modulesCard(s) : ""}
  ${fontCard(s)}
  ${s.edition !== "backup" ? archiveSection(s) : ""}
  ${s.edition !== "archive" ? backupSection(s) : ""}
  <footer class="form-foot">
    <p class="form-error" role="alert" data-form-error hidden></p>
    <button type="submit" class="button button--primary" data-save-settings>${iconHTML("save")}<span>Сохранить настройки</span></button>
  </footer>
</form>`);
  const f = form();
  if (s.edition !== "backup") {
    upgradeSelect(field("archiveSignatureMethod", f));
    upgradeSelect(field("archiveRetentionUnit", f));
  }
  applyFormState(f);
  if (s.edition !== "backup") {
    updateAccessNote(f);
    updateCryptoNote(f);
    drawBackground("archive");
    if (s.archiveEnabled) readBackground("archive");
  }
  for (const p of Array.isArray(s.backupProfiles) ? s.backupProfiles : []) {
    drawBackground(profileKey(p.id));
    if (s.backupEnabled) readBackground(profileKey(p.id));
  }
}

function renderSetup() {
  const s = settings();
  elements.workspace.innerHTML = String(html`<section class="card card--setup">
  <h1 class="card__title">Что будет хранить Molvex</h1>
  <p>Выберите один или оба модуля. Этот выбор можно изменить в настройках.</p>
  <form id="settings-form" class="settings-form" data-setup="true">
    <div class="check-list">
      ${checkbox("archiveEnabled", "Электронный архив", s.archiveEnabled, { note: "Получение комплектов из Molvex, журнал протоколов и история операций." })}
      ${checkbox("backupEnabled", "Резервное копирование", s.backupEnabled, { note: "Загрузка резервной копии Molvex в выбранную папку." })}
    </div>
    <p class="form-error" role="alert" data-form-error hidden></p>
    <button type="submit" class="button button--primary">${iconHTML("check")}<span>Продолжить</span></button>
  </form>
</section>`);
}

// ---- Live state of the form --------------------------------------------------

function moduleSwitch(f, name) {
  const box = field(name, f);
  return box ? box.checked : Boolean(settings()[name]);
}

function setSectionEnabled(section, on) {
  if (!section) return;
  section.hidden = !on;
  for (const control of section.querySelectorAll("input, textarea, button, select")) {
    if (control instanceof HTMLSelectElement && control.tomselect) setSelectDisabled(control, !on);
    else if (control.matches("input, textarea, select")) control.disabled = !on;
    else if (
      control.closest("[data-archive-transfer]") ||
      control.matches("[data-action='choose-directory'], [data-action='open-archive-folder'], [data-action='paste-backup-key'], [data-action$='-backup-profile'], [data-action='import-legacy-backup']")
    ) {
      control.disabled = !on;
    }
  }
  if (section.id === "backup-settings") hooks.applyBackupState(section, on);
}

function updateScans(f) {
  const on = moduleSwitch(f, "archiveEnabled");
  for (const category of f.querySelectorAll("input[data-scans]")) {
    const scans = field(category.getAttribute("data-scans"), f);
    if (scans) scans.disabled = !on || !category.checked || category.disabled;
  }
}

function updateMethod(f) {
  const select = field("archiveSignatureMethod", f);
  if (!select) return;
  const on = moduleSwitch(f, "archiveEnabled");
  const method = normalizeSignatureMethod(select.value);
  for (const box of f.querySelectorAll("[data-method]")) {
    const shown = box.getAttribute("data-method") === method;
    box.hidden = !shown;
    for (const control of box.querySelectorAll("input")) control.disabled = !shown || !on;
  }
  const note = f.querySelector("[data-network-note]");
  if (note) note.hidden = method === "local";
  updateCryptoNote(f);
}

function evaluateTransfer(f) {
  const save = f?.querySelector("[data-save-settings]");
  if (save) setAriaDisabled(save, runningOperations.has("archive-transfer"));
  hooks.evaluateTransfer(f);
}

/** Re-derives every disabled and hidden state from the form's values. */
function applyFormState(f) {
  if (!f || f.hasAttribute("data-setup")) return;
  const s = settings();
  if (s.edition !== "backup") {
    const on = moduleSwitch(f, "archiveEnabled");
    setSectionEnabled(f.querySelector("#archive-settings"), on);
    updateScans(f);
    updateMethod(f);
  }
  if (s.edition !== "archive") setSectionEnabled(f.querySelector("#backup-settings"), moduleSwitch(f, "backupEnabled"));
  evaluateTransfer(f);
}

function updateAccessNote(f) {
  const note = f.querySelector("#archive-access-note");
  if (!note) return;
  const s = settings();
  let text = "Код выдаёт администратор сервера Molvex.";
  if (s.archiveKeyStored) {
    text = sameOrigin(field("archiveServer", f)?.value ?? "", s.archiveServer ?? "") ? CODE_KEPT : "При смене адреса укажите код доступа для этого сервера.";
  }
  setText(note, text);
}

function updateCryptoNote(f) {
  const note = f.querySelector("#archive-crypto-server-access-note");
  if (!note) return;
  const s = settings();
  const typed = (field("archiveCryptoServer", f)?.value ?? "").trim();
  const stored = String(s.archiveCryptoServer ?? "").trim();
  let text = "Введите код доступа к КриптоСерверу.";
  if (typed !== "" && typed !== stored) text = "Для нового адреса укажите его код доступа.";
  else if (typed === stored && s.archiveCryptoServerKeyStored) text = CODE_KEPT;
  setText(note, text);
}

function redrawProfilesBackground() {
  for (const p of Array.isArray(settings().backupProfiles) ? settings().backupProfiles : []) drawBackground(profileKey(p.id));
}

function onInput(event) {
  const f = form();
  const target = event.target;
  if (!f || !f.contains(target)) return;
  f.setAttribute("data-changed", "true");
  if (target.name === "fontSize") {
    const size = clampFontSize(Number(target.value));
    document.documentElement.style.fontSize = rootFontSize(size);
    const output = f.querySelector("[data-font-size-output]");
    if (output) output.textContent = `${size} пкс.`;
    target.setAttribute("aria-valuetext", `${size} пикселей`);
  }
  if (target.closest("#archive-settings")) {
    updateAccessNote(f);
    drawBackground("archive");
  }
  if (target.name === "archiveCryptoServer") updateCryptoNote(f);
  if (target.name === "archiveServer" || target.name === "archiveFolder") evaluateTransfer(f);
  if (target.closest("[data-backup-editor]")) redrawProfilesBackground();
}

function onChange(event) {
  const f = form();
  const target = event.target;
  if (!f || !f.contains(target)) return;
  f.setAttribute("data-changed", "true");
  if (f.hasAttribute("data-setup")) return;
  if (target.hasAttribute("data-scans")) updateScans(f);
  if (target.name === "archiveSignatureMethod") updateMethod(f);
  if (target.name === "archiveEnabled") {
    setSectionEnabled(f.querySelector("#archive-settings"), target.checked);
    updateScans(f);
    updateMethod(f);
    evaluateTransfer(f);
    drawBackground("archive");
  }
  if (target.name === "backupEnabled") {
    setSectionEnabled(f.querySelector("#backup-settings"), target.checked);
    redrawProfilesBackground();
  }
}

// ---- Saving ------------------------------------------------------------------------

class StopSave extends Error {
  constructor(message, focus) {
    super(message);
    this.focus = focus;
  }
}

function editorValue(editor, name) {
  const control = editor.querySelector(`[name="${name}"]`);
  if (!control) return "";
  return control.type === "checkbox" ? control.checked : control.value.trim();
}

function collectProfiles(f, backupOn) {
  const stored = Array.isArray(settings().backupProfiles) ? settings().backupProfiles : [];
  const list = f.querySelector("[data-backup-profiles]");
  const typedKeys = [];
  if (!backupOn || !list) {
    return { rows: stored.map(({ id, serverUrl, outputDir, scheduleTime }) => ({ id, serverUrl, outputDir, scheduleTime })), checks: [], secrets: typedKeys };
  }
  const rows = [];
  const checks = [];
  for (const editor of list.querySelectorAll("[data-backup-editor]")) {
    const id = editor.getAttribute("data-profile-id") ?? "";
    const key = String(editorValue(editor, EDITOR_FIELDS.key));
    const serverUrl = key ? "" : (editor.getAttribute("data-saved-server") ?? "");
    const outputDir = String(editorValue(editor, EDITOR_FIELDS.folder));
    const scheduleTime = String(editorValue(editor, EDITOR_FIELDS.time));
    if (!id && !serverUrl && !outputDir && !key) continue;
    if (!id && !key) {
      throw new StopSave("Вставьте ключ установки Rendix для нового подключения.", editor.querySelector(`[name="${EDITOR_FIELDS.key}"]`));
    }
    const row = { id, serverUrl, outputDir, scheduleTime };
    if (key) {
      row.accessCode = key;
      typedKeys.push(key);
      // The service takes the server from the key; the host only words the failure.
      checks.push({ id, key, host: editor.getAttribute("data-detected-server") || editor.getAttribute("data-saved-server") || "" });
    }
    const network = editor.querySelector("[data-network-fields]");
    if (network && !network.hidden) {
      row.networkLogin = String(editorValue(editor, EDITOR_FIELDS.login));
      const password = editor.querySelector(`[name="${EDITOR_FIELDS.password}"]`)?.value ?? "";
      row.networkPassword = password;
      if (password) typedKeys.push(password);
      row.clearNetworkPassword = Boolean(editorValue(editor, EDITOR_FIELDS.clearPassword));
    }
    rows.push(row);
  }
  return { rows, checks, secrets: typedKeys };
}

function buildRecord(f) {
  const s = settings();
  const archiveOn = moduleSwitch(f, "archiveEnabled");
  const backupOn = moduleSwitch(f, "backupEnabled");
  if (!archiveOn && !backupOn) throw new StopSave("Выберите хотя бы один модуль.", field("archiveEnabled", f));
  const archiveCode = (field("archiveAccessCode", f)?.value ?? "").trim();
  const cryptoCode = (field("archiveCryptoServerAccessCode", f)?.value ?? "").trim();
  const profiles = s.edition !== "archive" ? collectProfiles(f, backupOn) : { rows: [], checks: [], secrets: [] };
  const methodSelect = field("archiveSignatureMethod", f);
  const method = normalizeSignatureMethod(archiveOn && methodSelect ? methodSelect.value : s.archiveSignatureMethod);

  let policy = policyWithDefaults(s.archivePolicy);
  const amountField = field("archiveRetentionAmount", f);
  if (archiveOn && amountField) {
    const text = amountField.value.trim();
    const amount = /^\d+$/.test(text) ? Number(text) : NaN;
    if (!Number.isSafeInteger(amount) || amount < 1) throw new StopSave("Укажите целое число для срока хранения.", amountField);
    policy = {
      archiveProtocol: Boolean(field("archiveProtocol", f)?.checked),
      archiveAct: Boolean(field("archiveAct", f)?.checked),
      archiveProtocolScans: Boolean(field("archiveProtocolScans", f)?.checked),
      archiveActScans: Boolean(field("archiveActScans", f)?.checked),
      retentionAmount: amount,
      retentionUnit: field("archiveRetentionUnit", f)?.value ?? policy.retentionUnit,
      retentionStart: field("archiveRetentionFromArchive", f)?.checked ? "archived" : "approved",
    };
  }

  const slider = field("fontSize", f);
  const record = {
    fontSize: clampFontSize(slider ? Number(slider.value) : s.fontSize),
    archiveEnabled: archiveOn,
    backupEnabled: backupOn,
  };
  if (s.edition !== "backup") {
    const formValue = (name, fallback) => {
      const control = field(name, f);
      return archiveOn && control ? control.value.trim() : (fallback ?? "");
    };
    record.archiveServer = formValue("archiveServer", s.archiveServer);
    record.archiveFolder = formValue("archiveFolder", s.archiveFolder);
    record.archivePolicy = policy;
    record.archiveSignatureMethod = method;
    record.archiveTspUrl = archiveOn && method === "local" && field("archiveTspUrl", f) ? field("archiveTspUrl", f).value.trim() : (s.archiveTspUrl ?? "");
    record.archiveCryptoServer =
      archiveOn && method === "custom" && field("archiveCryptoServer", f) ? field("archiveCryptoServer", f).value.trim() : (s.archiveCryptoServer ?? "");
    if (archiveCode && archiveOn) record.archiveAccessCode = archiveCode;
    if (cryptoCode && archiveOn && method === "custom") record.archiveCryptoServerAccessCode = cryptoCode;
  }
  if (s.edition !== "archive") record.backupProfiles = profiles.rows;
  return { record, backupOn, checks: profiles.checks, secrets: [archiveCode, cryptoCode, ...profiles.secrets] };
}

function showFormError(f, text) {
  setText(f?.querySelector("[data-form-error]"), text);
}

async function checkConnections(checks) {
  for (const { id, key, host: server } of checks) {
    try {
      await callBackend("checkBackupConnection", id, "", key);
    } catch (err) {
      const host = stripHTTPS(server);
      const head = host ? `Подключение к «${host}» не подтверждено.` : "Подключение по ключу установки не подтверждено.";
      throw new Error(failureText(head, err, key));
    }
  }
}

async function save(event) {
  const f = event.target;
  if (!(f instanceof HTMLFormElement) || f.id !== "settings-form") return;
  event.preventDefault();
  if (runningOperations.has("settings") || runningOperations.has("archive-transfer")) return;
  const setup = f.getAttribute("data-setup") === "true";
  let built;
  try {
    built = buildRecord(f);
  } catch (err) {
    if (!(err instanceof StopSave)) throw err;
    showFormError(f, err.message);
    err.focus?.focus();
    return;
  }
  const { record, backupOn, checks, secrets } = built;
  setFormDisabled(f, true);
  runningOperations.add("settings");
  showFormError(f, "");
  let saved = false;
  try {
    if (backupOn && hasMember("checkBackupConnection")) await checkConnections(checks);
    const answer = await callBackend("saveSettings", record);
    if (typeof answer !== "object" || answer === null || Array.isArray(answer)) throw new Error("Приложение не подтвердило сохранение настроек.");
    const previous = pageState.settings;
    const next = { ...answer };
    if (next.archiveDefaultFolder === undefined && previous?.archiveDefaultFolder !== undefined) next.archiveDefaultFolder = previous.archiveDefaultFolder;
    applySettings(next);
    pageState.backupStatus.clear();
    const ids = new Set((Array.isArray(next.backupProfiles) ? next.backupProfiles : []).map((p) => profileKey(p?.id)));
    for (const key of [...pageState.background.keys()]) if (key.startsWith("backup:") && !ids.has(key)) pageState.background.delete(key);
    saved = true;
    renderPage();
    if (setup) {
      elements.workspace.focus();
    } else {
      const later = typeof answer.backgroundNotice === "string" ? answer.backgroundNotice.trim() : "";
      showNotice(later ? `Настройки сохранены. ${later}` : "Настройки сохранены.");
      elements.workspace.querySelector("[data-save-settings]")?.focus();
    }
  } catch (err) {
    showFormError(f, failureText(SAVE_PREFIX, err, ...secrets));
  } finally {
    runningOperations.delete("settings");
    const current = saved ? form() : f;
    if (current?.isConnected) {
      setFormDisabled(current, false);
      applyFormState(current);
    }
  }
}

// ---- Folder choice and opening ----------------------------------------------------

async function chooseDirectory(event, button) {
  if (button.disabled || isAriaDisabled(button) || runningOperations.has("choose-directory")) return;
  const inputId = button.getAttribute("aria-controls");
  const errorLine = elements.workspace.querySelector(`[data-directory-error="${CSS.escape(inputId ?? "")}"]`);
  runningOperations.add("choose-directory");
  setAriaDisabled(button, true);
  setText(errorLine, "");
  try {
    const path = await callBackend("chooseDirectory");
    const input = document.getElementById(inputId ?? "");
    if (path === "" || path === null || path === undefined || !input || input.disabled) return;
    if (typeof path !== "string") throw new Error("Система не вернула путь к выбранной папке.");
    input.value = path;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  } catch (err) {
    setText(errorLine, failureText("Не удалось выбрать папку.", err, ...typedBackupSecrets()));
  } finally {
    setAriaDisabled(button, false);
    runningOperations.delete("choose-directory");
  }
}

async function openArchiveFolder(event, button) {
  if (button.disabled || isAriaDisabled(button) || runningOperations.has("open-archive-folder")) return;
  runningOperations.add("open-archive-folder");
  const errorLine = elements.workspace.querySelector('[data-directory-error="archive-folder"]');
  try {
    await callBackend("openArchiveFolder");
  } catch (err) {
    setText(errorLine, failureText("Не удалось открыть папку архива.", err));
  } finally {
    runningOperations.delete("open-archive-folder");
  }
}

export function installSettingsPage() {
  registerPage("settings", renderSettings);
  registerPage("setup", renderSetup);
  addActions({ "choose-directory": chooseDirectory, "open-archive-folder": openArchiveFolder });
  addFormHandler("submit", save);
  addFormHandler("input", onInput);
  addFormHandler("change", onChange);
}
