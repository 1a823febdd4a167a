// The main window's frame: start-up, settings applied to the frame, routing
// by hash and edition, the notice bar, service calls, form validation
// messages and About requests. Module pages plug in through registerPage,
// addActions and addFormHandlers.

import { html } from "../lib/html.js";
import { onAction } from "../lib/actions.js";
import { createAboutDialog, BRAND_MARK_DARK, BRAND_MARK_LIGHT } from "../lib/about.js";
import { MAIN_VERSION } from "../lib/config.js";
import { icon, iconHTML } from "../lib/icons.js";
import { startMainTheme } from "../lib/theme.js";
import { BACKEND_UNAVAILABLE, BINDING_FAILED, TimeoutError, backendCaller, failureText, withTimeout } from "../lib/connection.js";
import { setText } from "../lib/dom.js";
import { EDITIONS, clampFontSize, normalizeEdition, rootFontSize } from "./rules.js";
import { destroySelects, selectControl, setSelectDisabled } from "./select.js";
import { dropFormSuggestions, pageState, runningOperations } from "./state.js";

export const RELOAD_KEY = "molvex-storage.startup-reload";
export const BINDING_SCRIPT = "/assets/storage-backend.js";

const TEXT_NO_SETTINGS = "Приложение не вернуло настройки.";
const STARTUP_PREFIX = "Не удалось загрузить настройки.";

export const PAGES = {
  archive: { label: "Журнал протоколов", icon: "archive" },
  events: { label: "Журналы архива", icon: "events" },
  backup: { label: "Резервное копирование", icon: "backup" },
  settings: { label: "Настройки", icon: "settings" },
};

const el = {};
const renderers = {};
const actionHandlers = {};
const formHandlers = { submit: [], input: [], change: [] };
let about = null;
let aboutRequested = false;
let settingsKnown = false;
let pollScheduler = () => {};
let theme = null;

export const elements = el;

/** Installs the renderer of a page ("archive", "events", "backup", "settings", "setup"). */
export function registerPage(name, render) {
  renderers[name] = render;
}

/** Adds delegated click handlers by data-action name. */
export function addActions(handlers) {
  Object.assign(actionHandlers, handlers);
}

/** Adds a workspace listener for "submit", "input" or "change". */
export function addFormHandler(type, handler) {
  formHandlers[type].push(handler);
}

export function setPollScheduler(fn) {
  pollScheduler = fn;
}

/** Re-arms the status poll; "visibility" also polls at once when visible. */
export function schedulePoll(reason) {
  pollScheduler(reason);
}

// ---- Service calls -------------------------------------------------------

const storage = backendCaller("storageBackend");
const backend = storage.object;

export const hasMember = storage.has;

/** Calls a member of storageBackend; a missing one fails without a call. */
export const callBackend = storage.call;

/** A profile's member: the profile's id, then the member's own arguments. */
export function callProfileBackend(member, profile, args) {
  const id = typeof profile === "string" ? profile : profile?.id;
  return callBackend(member, id, ...args);
}

// ---- Notice bar, forms ---------------------------------------------------

export function showNotice(text, tone = "normal") {
  const notice = el.notice;
  if (!notice) return;
  notice.setAttribute("data-tone", tone);
  setText(el.noticeText, text ?? "");
  notice.hidden = !text;
}

/** Disables or enables every control of a form; hidden sections stay disabled. */
export function setFormDisabled(form, disabled) {
  if (!form) return;
  for (const control of form.elements) {
    if (control instanceof HTMLFieldSetElement) continue;
    const off = disabled || control.closest("[hidden]") !== null || control.hasAttribute("data-keep-disabled");
    if (control instanceof HTMLSelectElement && control.tomselect) setSelectDisabled(control, off);
    else control.disabled = off;
  }
}

// ---- Start-up ------------------------------------------------------------

function sessionGet(key) {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return undefined;
  }
}

function sessionSet(key, value) {
  try {
    window.sessionStorage.setItem(key, value);
    return window.sessionStorage.getItem(key) === value;
  } catch {
    return false;
  }
}

function sessionRemove(key) {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    // Nothing to forget.
  }
}

function showLoading() {
  el.workspace.setAttribute("aria-busy", "true");
  el.workspace.innerHTML = String(html`<section class="card card--center">
  <h1 class="card__title">Загрузка приложения</h1>
  <p>Открываем настройки приложения.</p>
</section>`);
}

function showUnavailable(text, action) {
  el.workspace.setAttribute("aria-busy", "false");
  el.workspace.removeAttribute("data-page");
  el.workspace.innerHTML = String(html`<section class="card card--center">
  <h1 class="card__title">Приложение недоступно</h1>
  <p class="alert" role="alert" data-tone="error">${text}</p>
  <button type="button" class="button button--primary" data-action="${action}">${iconHTML("refresh")}<span>Попробовать снова</span></button>
</section>`);
}

async function loadBinding() {
  try {
    await withTimeout(import(BINDING_SCRIPT));
  } catch {
    return false;
  }
  return backend() !== null;
}

async function readSettings() {
  if (!hasMember("getSettings")) throw new Error(BACKEND_UNAVAILABLE);
  let record;
  try {
    record = await withTimeout(callBackend("getSettings"));
  } catch (err) {
    // One retry; a second time-out reports that no answer came.
    if (!(err instanceof TimeoutError)) throw err;
    record = await withTimeout(callBackend("getSettings"));
  }
  if (typeof record !== "object" || record === null || Array.isArray(record)) throw new Error(TEXT_NO_SETTINGS);
  return record;
}

let startupRun = 0;

export async function startup() {
  const run = ++startupRun;
  showLoading();
  let bindingMissing = false;
  let record;
  try {
    if (backend() === null) {
      if (!(await loadBinding())) {
        bindingMissing = true;
        throw new Error(BINDING_FAILED);
      }
      sessionRemove(RELOAD_KEY);
    }
    record = await readSettings();
  } catch (err) {
    if (run !== startupRun) return;
    if (bindingMissing && sessionGet(RELOAD_KEY) === null && sessionSet(RELOAD_KEY, "1")) {
      window.location.reload();
      return;
    }
    showUnavailable(failureText(STARTUP_PREFIX, err), bindingMissing ? "reload-startup" : "retry");
    return;
  }
  if (run !== startupRun) return;
  applySettings(record);
  if (pageState.settings.edition !== "archive" && hasMember("getBackupPlatformStatus")) {
    try {
      const platform = await withTimeout(callBackend("getBackupPlatformStatus"));
      pageState.backupPlatform = typeof platform === "object" && platform !== null ? platform : null;
    } catch {
      pageState.backupPlatform = null;
    }
  }
  settingsKnown = true;
  renderPage();
  const params = new URLSearchParams(window.location.search);
  if (aboutRequested || params.get("about") === "1") {
    aboutRequested = false;
    if (params.has("about")) {
      params.delete("about");
      const query = params.toString();
      const url = window.location.pathname + (query ? `?${query}` : "") + window.location.hash;
      window.history.replaceState(window.history.state, "", url);
    }
    openAbout(null);
  }
}

// ---- Settings applied to the frame -----------------------------------------

export function applySettings(record) {
  dropFormSuggestions();
  const previous = pageState.settings;
  const edition = normalizeEdition(record.edition ?? previous?.edition);
  const settings = { ...record, edition };
  if (edition === "archive") {
    settings.archiveEnabled = true;
    settings.backupEnabled = false;
  } else if (edition === "backup") {
    settings.archiveEnabled = false;
    settings.backupEnabled = true;
  }
  pageState.settings = settings;

  const profiles = new Map((Array.isArray(settings.backupProfiles) ? settings.backupProfiles : []).map((p) => [p?.id, p]));
  for (const [id, options] of pageState.backupRunOptions) {
    const now = profiles.get(id);
    const configured = now && now.serverUrl && now.outputDir && now.keyStored;
    if (!configured || now.serverUrl !== options.serverUrl || now.outputDir !== options.outputDir) {
      pageState.backupRunOptions.delete(id);
    }
  }

  const name = EDITIONS[edition].name;
  const title = `Molvex ${name}`;
  document.title = title;
  el.layout.setAttribute("data-edition", edition);
  el.aboutButton.hidden = !(about?.configure(edition, title) ?? false);
  el.brand.title = title;
  for (const mark of el.brand.querySelectorAll("[data-brand-mark]")) mark.setAttribute("aria-label", title);
  setText(el.brand.querySelector("[data-brand-edition]"), name);
  el.nav.setAttribute("aria-label", EDITIONS[edition].navigation);
}

export function applyFontSize(size) {
  document.documentElement.style.fontSize = rootFontSize(clampFontSize(size));
}

// ---- Routing ---------------------------------------------------------------

export function allowedPages(settings = pageState.settings) {
  const pages = [];
  if (settings?.archiveEnabled) pages.push("archive", "events");
  if (settings?.backupEnabled) pages.push("backup");
  pages.push("settings");
  return pages;
}

function replaceHash(hash) {
  const url = window.location.pathname + window.location.search + hash;
  window.history.replaceState(window.history.state, "", url);
}

function navLink(page, current) {
  const { label, icon: name } = PAGES[page];
  return html`<a class="nav-link" href="#${page}" aria-label="${label}" title="${label}" ${page === current ? html`aria-current="page"` : ""}>${iconHTML(name)}<span class="nav-link__label">${label}</span></a>`;
}

/** Moves the notice bar back behind the layout when a page moved it. */
function restoreNotice() {
  if (el.workspace.contains(el.notice)) {
    showNotice("");
    el.layout.after(el.notice);
  }
}

export function renderPage(focus = false) {
  const settings = pageState.settings;
  if (!settings) return;
  restoreNotice();
  destroySelects(el.workspace);
  applyFontSize(settings.fontSize);
  el.workspace.setAttribute("aria-busy", "false");

  if (!settings.archiveEnabled && !settings.backupEnabled) {
    el.workspace.setAttribute("data-page", "setup");
    if (window.location.hash !== "" && window.location.hash !== "#workspace") replaceHash("");
    el.navigation.innerHTML = "";
    el.settingsNavigation.innerHTML = "";
    pageState.page = "";
    renderers.setup?.();
  } else {
    const pages = allowedPages(settings);
    const wanted = window.location.hash.replace(/^#/, "");
    const page = pages.includes(wanted) ? wanted : pages[0];
    el.workspace.setAttribute("data-page", page);
    if (wanted !== page) replaceHash(`#${page}`);
    pageState.page = page;
    el.navigation.innerHTML = String(html`${pages.filter((p) => p !== "settings").map((p) => navLink(p, page))}`);
    el.settingsNavigation.innerHTML = String(navLink("settings", page));
    renderers[page]?.();
  }

  el.sidebar.hidden = false;
  const setupKey = el.workspace.querySelector("[data-first-backup] [data-setup-key]");
  if (setupKey) setupKey.focus();
  else if (focus) el.workspace.focus();
  schedulePoll();
}

function onHashChange() {
  if (!settingsKnown) return;
  const record = document.getElementById("record-dialog");
  if (record?.open) record.close();
  const importDialog = document.getElementById("archive-import-dialog");
  if (importDialog?.open) importDialog.close("cancel");
  const bulk = document.getElementById("bulk-signature-dialog");
  if (bulk?.open && !pageState.bulkSignature?.signing) bulk.close();
  const batch = document.getElementById("archive-batch-dialog");
  if (batch?.open && !pageState.archiveBatch?.running) batch.close();
  renderPage(true);
}

// ---- About -----------------------------------------------------------------

function openAbout(opener) {
  if (el.aboutButton.hidden) return;
  about?.show(opener ?? document.activeElement);
}

function requestAbout(opener) {
  if (!settingsKnown) {
    aboutRequested = true;
    return;
  }
  openAbout(opener);
}

// ---- Form validation messages ------------------------------------------------

const REQUIRED_BY_NAME = {
  recipient: "Укажите получателя выдачи.",
  until: "Укажите дату окончания хранения.",
  actDate: "Укажите дату акта.",
  certificate: "Выберите сертификат.",
};

const ERROR_SLOTS = "[data-form-error], [data-dialog-error], [data-batch-error]";

function labelText(control) {
  const label = control.labels?.[0];
  if (!label) return "";
  const own = label.querySelector("[data-label-text]");
  return (own ?? label).textContent.replace(/\s+/g, " ").trim();
}

/** The message shown for an invalid control. */
export function validationMessage(control) {
  const v = control.validity;
  const blank = control.required && typeof control.value === "string" && control.value.trim() === "" && control.type !== "checkbox";
  if (v.customError) return control.validationMessage;
  if (v.valueMissing || (blank && v.patternMismatch)) {
    if (Object.hasOwn(REQUIRED_BY_NAME, control.name)) return REQUIRED_BY_NAME[control.name];
    const label = labelText(control);
    return label ? `Заполните поле «${label}».` : "Заполните обязательное поле.";
  }
  if (v.typeMismatch && control.type === "url") return "Введите корректный адрес.";
  if (v.badInput && control.type === "number") return "Введите число.";
  if (v.badInput && control.type === "time") return "Введите корректное время.";
  if (v.rangeOverflow) return `Укажите значение не больше ${control.max}.`;
  if (v.rangeUnderflow) return `Укажите значение не меньше ${control.min}.`;
  if (v.stepMismatch && control.type === "number" && control.step === "1") return "Введите целое число.";
  if (v.tooLong) return `Сократите текст до ${control.maxLength} символов.`;
  if (v.tooShort) return `Введите не менее ${control.minLength} символов.`;
  return "Проверьте значение поля.";
}

function installValidation() {
  const shown = new WeakMap();
  document.addEventListener(
    "invalid",
    (event) => {
      const control = event.target;
      const form = control?.form;
      const slot = form?.querySelector(ERROR_SLOTS);
      if (!slot) return;
      event.preventDefault();
      const first = Array.from(form.elements).find((c) => c.willValidate && !c.validity.valid);
      if (first !== control) return;
      const message = validationMessage(control);
      setText(slot, message);
      shown.set(control, { slot, message });
      const target = control instanceof HTMLSelectElement ? selectControl(control) : control;
      target?.focus();
    },
    true,
  );
  const clear = (event) => {
    const entry = shown.get(event.target);
    if (!entry) return;
    shown.delete(event.target);
    if (entry.slot.textContent === entry.message) setText(entry.slot, "");
  };
  document.addEventListener("input", clear, true);
  document.addEventListener("change", clear, true);
}

// ---- Wiring ----------------------------------------------------------------

function fillStaticIcons() {
  for (const slot of document.querySelectorAll("[data-icon]")) slot.innerHTML = String(icon(slot.getAttribute("data-icon")));
  for (const mark of document.querySelectorAll("[data-brand-mark]")) {
    mark.innerHTML = mark.getAttribute("data-brand-mark") === "dark" ? BRAND_MARK_DARK : BRAND_MARK_LIGHT;
  }
}

/** Finds the static document's elements and starts the page. */
export function startShell() {
  Object.assign(el, {
    layout: document.getElementById("layout"),
    sidebar: document.getElementById("sidebar"),
    brand: document.querySelector("#sidebar .brand"),
    nav: document.querySelector("#sidebar nav"),
    navigation: document.getElementById("navigation"),
    settingsNavigation: document.getElementById("settings-navigation"),
    aboutButton: document.getElementById("app-about-button"),
    workspace: document.getElementById("workspace"),
    notice: document.getElementById("notice"),
    noticeText: document.getElementById("notice-text"),
    closeNotice: document.getElementById("close-notice"),
  });
  fillStaticIcons();
  theme = startMainTheme();
  about = createAboutDialog({
    version: MAIN_VERSION,
    workspace: el.workspace,
    getOpener: () => (hasMember("openExternal") ? (url) => callBackend("openExternal", url) : null),
  });
  installValidation();

  el.closeNotice.addEventListener("click", () => showNotice(""));
  el.aboutButton.addEventListener("click", () => requestAbout(el.aboutButton));
  document.addEventListener("app:about", () => requestAbout(document.activeElement));
  window.addEventListener("hashchange", onHashChange);
  document.addEventListener("visibilitychange", () => schedulePoll("visibility"));

  addActions({
    retry: () => startup(),
    "reload-startup": () => window.location.reload(),
  });
  onAction(el.workspace, "click", actionHandlers);
  for (const type of ["submit", "input", "change"]) {
    el.workspace.addEventListener(type, (event) => {
      for (const handler of formHandlers[type]) handler(event);
    });
  }
  return startup();
}

export function currentTheme() {
  return theme?.current() ?? "light";
}

export { runningOperations, pageState };
