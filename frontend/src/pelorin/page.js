// The Pelorin window page: start-up, the state read once a second, the
// sections, the connection panel, running jobs and the About dialog. The
// journal, the exchange viewer and the settings view have modules of their
// own; all of them reach the service only through window.pelorinBackend.

import { BAD_ANSWER, BINDING_FAILED, TimeoutError, backendCaller, errorText, withTimeout } from "../lib/connection.js";
import { html } from "../lib/html.js";
import { createAboutDialog } from "../lib/about.js";
import { PELORIN_VERSION } from "../lib/config.js";
import { icon, iconHTML } from "../lib/icons.js";
import { bindPelorinThemeButton } from "../lib/theme.js";
import { setText } from "../lib/dom.js";
import { PELORIN_MARK } from "./brand.js";
import { createJournal } from "./journal.js";
import { commandInfo, compatibilityText } from "./rules.js";
import { createSettings } from "./settings.js";
import { createUpdatePanel } from "./update-slot.js";
import { createViewer } from "./viewer.js";

export const POLL_MS = 1000;
export const BINDING_SCRIPT = "/assets/pelorin-backend.js";

const SECTIONS = {
  journal: { label: "Журнал", icon: "history" },
  settings: { label: "Настройки", icon: "settings" },
};

const el = {};
let about = null;
let compatibility = null;
let updatePanel = null;
let journal = null;
let viewer = null;
let settings = null;
let ready = false;
let section = null;
let last = null; // the last state read
let lastJSON = { jobs: null, journal: null, connection: null };
let inFlight = null;
let pollError = false;
// The error line holds a failed start of the bridge; it goes once the bridge runs.
let startError = false;
let failed = false;

const pelorin = backendCaller("pelorinBackend");
const backend = pelorin.object;
const callBackend = pelorin.call;

export function showError(text) {
  startError = false;
  setText(el.error, text ?? "");
}

export function clearError() {
  pollError = false;
  showError("");
}

// ---- Connection panel --------------------------------------------------------

function serverHost(server) {
  try {
    return new URL(server).host || server;
  } catch {
    return server;
  }
}

function text(value) {
  return typeof value === "string" ? value : "";
}

function connectionBlock(c) {
  const name = text(c?.name).trim();
  const number = text(c?.number);
  const server = text(c?.server);
  const version = text(c?.serverVersion);
  const minimum = text(c?.minimumSyncVersion);
  const serverPart = [serverHost(server), version].filter((s) => s !== "").join(" ");
  return html`<div class="fsa-conn__block" data-tone="good">${iconHTML("verify")}<div class="fsa-conn__text">
<h3 class="fsa-conn__title" title="${name}">${name === "" ? "Лаборатория" : name}</h3>
<p class="fsa-conn__line"><span class="fsa-conn__fgis">ФГИС подключена</span>${
    number !== "" ? html`<span class="fsa-conn__number" title="${number}">${number}</span>` : ""
  }${serverPart !== "" ? html`<span class="fsa-conn__server" title="${`${server} ${version}`.trim()}">${serverPart}</span>` : ""}</p>${
    minimum !== "" ? html`<p class="fsa-conn__minimum">Требуется Molvex Pelorin ${minimum} или новее</p>` : ""
  }</div></div>`;
}

function problemLines(problems) {
  return problems.map((p) => html`<p class="fsa-conn__problem">${p}</p>`);
}

export function connectionMarkup(state) {
  const bridge = state?.bridge && typeof state.bridge === "object" ? state.bridge : {};
  const problems = [];
  for (const value of [state?.error, bridge.authorizationError]) {
    const t = text(value).trim();
    if (t !== "" && !problems.includes(t)) problems.push(t);
  }
  const connections = Array.isArray(bridge.connections) ? bridge.connections.filter((c) => c && typeof c === "object") : [];
  const blocks = [];
  if (connections.length > 0) {
    blocks.push(...connections.map(connectionBlock));
    if (bridge.authorizing === true || problems.length > 0) {
      blocks.push(
        html`<div class="fsa-conn__block fsa-conn__block--extra"><div class="fsa-conn__text">${
          bridge.authorizing === true ? html`<p class="fsa-conn__note">Проверяем сервер Molvex и сессию ФГИС</p>` : ""
        }${problemLines(problems)}</div></div>`,
      );
    }
  } else {
    let heading;
    let note = "";
    let retry = false;
    if (bridge.running !== true) {
      heading = "Локальный агент недоступен";
      note =
        state?.proxyBlocked === true
          ? "Проверьте параметры прокси в настройках и сохраните изменения."
          : "Если порт 1980 занят старым Pelorin, закройте его и повторите запуск.";
      retry = true;
    } else if (bridge.authorizing === true) {
      heading = "Проверяем сервер Molvex и сессию ФГИС";
      note = "Браузер подключён. Дождитесь завершения проверки.";
    } else if (text(bridge.authorizationError).trim() !== "") {
      heading = "Подключение не подтверждено";
    } else if (Number.isSafeInteger(bridge.browsers) && bridge.browsers > 0) {
      heading = "Ожидаем входа во ФГИС";
      note = "Войдите в кабинет ФГИС и вернитесь во вкладку Molvex.";
    } else {
      heading = "Подключение через Molvex";
      note = "В разделе «ФГИС ФСА» нажмите «Подключиться к локальному агенту» и войдите в кабинет ФГИС.";
    }
    blocks.push(
      html`<div class="fsa-conn__block"><div class="fsa-conn__text"><h3 class="fsa-conn__title">${heading}</h3>${problemLines(problems)}${
        note !== "" ? html`<p class="fsa-conn__note">${note}</p>` : ""
      }${
        retry ? html`<button type="button" class="button button--small" data-fsa-retry>${iconHTML("refresh")}<span>Повторить запуск</span></button>` : ""
      }</div></div>`,
    );
  }
  return html`<span class="fsa-conn__icon" data-tone="${problems.length > 0 ? "alert" : "good"}">${icon(problems.length > 0 ? "warning" : "plug")}</span><div class="fsa-conn__blocks">${blocks}</div>`;
}

function drawConnection(state) {
  el.connections.innerHTML = String(connectionMarkup(state));
  setText(compatibility, compatibilityText(state?.bridge));
}

// ---- Activity ----------------------------------------------------------------

function drawActivity(jobs) {
  const list = Array.isArray(jobs) ? jobs.filter((j) => j && typeof j === "object") : [];
  el.activity.hidden = list.length === 0;
  el.activity.innerHTML = String(
    html`${list.map((job) => {
      const info = commandInfo(job.command);
      const progress = Number.isFinite(job.progress) ? Math.min(100, Math.max(0, job.progress)) : null;
      return html`<article class="fsa-job">${iconHTML(info.icon)}<div class="fsa-job__body">
<h3 class="fsa-job__title">${info.title}</h3>${text(job.text) !== "" ? html`<p class="fsa-job__text">${job.text}</p>` : ""}${
        text(job.lab) !== "" ? html`<p class="fsa-job__lab">${job.lab}</p>` : ""
      }
<progress class="fsa-job__progress" aria-label="Ход операции" max="100"${progress === null ? "" : html` value="${progress}"`}></progress></div></article>`;
    })}`,
  );
}

// ---- State -------------------------------------------------------------------

function applyState(state) {
  if (!state || typeof state !== "object" || Array.isArray(state)) throw new Error(BAD_ANSWER);
  if (failed) return;
  last = state;
  if (startError && state.bridge?.running === true) clearError();
  const jobsJSON = JSON.stringify(state.jobs ?? null);
  const journalJSON = JSON.stringify([state.journal ?? null, state.journalError ?? null]);
  const connectionJSON = JSON.stringify([state.bridge ?? null, state.error ?? null, state.proxyBlocked ?? null]);
  if (jobsJSON !== lastJSON.jobs) drawActivity(state.jobs);
  if (journalJSON !== lastJSON.journal || section === null) journal.update(state.journal, state.journalError);
  if (connectionJSON !== lastJSON.connection || section === null) drawConnection(state);
  lastJSON = { jobs: jobsJSON, journal: journalJSON, connection: connectionJSON };
}

/** Reads and draws the state; a read requested meanwhile joins the running one. */
export function readState() {
  if (inFlight) return inFlight;
  if (!backend()) return Promise.reject(new Error(BINDING_FAILED));
  inFlight = (async () => {
    try {
      applyState(await callBackend("state"));
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

/** Waits for a running read, then reads at once. */
async function refreshState() {
  if (inFlight) await inFlight.catch(() => {});
  return readState();
}

async function poll() {
  try {
    await readState();
    if (pollError) clearError();
  } catch (err) {
    pollError = true;
    showError(errorText(err));
  }
}

// ---- Sections ----------------------------------------------------------------

function navButton(name) {
  const { label, icon: iconName } = SECTIONS[name];
  return html`<button type="button" class="nav-link" data-fsa-section="${name}" aria-label="${label}" title="${label}"${
    section === name ? html` aria-current="page"` : ""
  }>${iconHTML(iconName)}<span class="nav-link__label">${label}</span></button>`;
}

function showSection(name) {
  if (name === section || !Object.hasOwn(SECTIONS, name)) return;
  section = name;
  showError("");
  pollError = false;
  el.navigation.innerHTML = String(navButton("journal"));
  el.settingsNavigation.innerHTML = String(navButton("settings"));
  const inJournal = name === "journal";
  journal.setVisible(inJournal);
  const label = inJournal ? "Журнал операций" : "Состояние подключения";
  el.journal.setAttribute("aria-label", label);
  setText(el.journalTitle, label);
  viewer.close();
  el.view.hidden = inJournal;
  if (inJournal) settings.clear();
  else settings.render();
  el.workspace.scrollTop = 0;
  window.scrollTo(0, 0);
}

// ---- About -------------------------------------------------------------------

function openAbout(opener) {
  about.show(opener ?? document.activeElement);
}

// ---- Start-up ----------------------------------------------------------------

async function loadBinding() {
  if (backend()) return;
  try {
    await withTimeout(import(BINDING_SCRIPT));
  } catch (err) {
    if (err instanceof TimeoutError) throw err;
    throw new Error(BINDING_FAILED);
  }
  if (!backend()) throw new Error(BINDING_FAILED);
}

function failStart(err) {
  failed = true;
  el.connections.textContent = "Агент недоступен";
  showError(errorText(err) || BINDING_FAILED);
}

async function handleClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !ready) return;
  const sectionButton = target.closest("[data-fsa-section]");
  try {
    if (sectionButton) {
      showSection(sectionButton.getAttribute("data-fsa-section"));
    } else if (target.closest("[data-fsa-check]")) {
      await settings.check();
    } else if (target.closest("[data-fsa-retry]")) {
      try {
        await callBackend("retry");
        clearError();
      } catch (err) {
        showError(errorText(err));
        startError = true;
      } finally {
        await refreshState().catch((err) => showError(errorText(err)));
      }
    }
  } catch (err) {
    showError(errorText(err));
  }
}

export async function startPage() {
  Object.assign(el, {
    workspace: document.getElementById("fsa-workspace"),
    title: document.querySelector("[data-fsa-title]"),
    navigation: document.getElementById("fsa-navigation"),
    settingsNavigation: document.getElementById("fsa-settings-navigation"),
    aboutButton: document.querySelector("[data-fsa-about]"),
    themeButton: document.querySelector("[data-fsa-theme]"),
    error: document.getElementById("fsa-error"),
    updateNotice: document.getElementById("fsa-update-notice"),
    journal: document.getElementById("fsa-journal"),
    journalTitle: document.querySelector("[data-fsa-journal-title]"),
    connections: document.getElementById("fsa-connections"),
    activity: document.getElementById("fsa-activity"),
    view: document.getElementById("fsa-view"),
  });
  // The window's title is the document's; the page heading repeats it.
  el.title.textContent = document.title;
  document.querySelector("[data-fsa-brand-mark]").innerHTML = PELORIN_MARK;

  // 1. About, its compatibility line, the update panel, the two buttons.
  about = createAboutDialog({
    version: PELORIN_VERSION,
    mark: PELORIN_MARK,
    workspace: el.workspace,
    getOpener: () => (backend() ? (url) => callBackend("open", url) : null),
  });
  about.configure("pelorin", "Molvex Pelorin");
  compatibility = document.createElement("p");
  compatibility.className = "fsa-about-compatibility";
  compatibility.hidden = true;
  about.element.querySelector("#app-about-description").after(compatibility);
  updatePanel = createUpdatePanel({
    about: about.element,
    notice: el.updateNotice,
    aboutButton: el.aboutButton,
    openAbout: () => openAbout(el.aboutButton),
    backend,
  });
  el.aboutButton.innerHTML = String(html`${iconHTML("about")}<span class="tooltip">О программе</span>`);
  bindPelorinThemeButton(el.themeButton);
  el.aboutButton.addEventListener("click", () => {
    if (ready) openAbout(el.aboutButton);
  });
  document.addEventListener("app:about", () => openAbout(document.activeElement));

  const ctx = {
    call: callBackend,
    state: () => last,
    showError,
    clearError,
    refreshState,
    visible: () => section === "journal",
    openViewer: (entry, fromArchive) => viewer.open(entry, fromArchive),
    updatePanel,
  };
  journal = createJournal(ctx);
  viewer = createViewer(ctx);
  settings = createSettings(ctx);
  document.addEventListener("click", handleClick);

  try {
    // 2. The binding, 3. no imported journal from an earlier load, 4. the state.
    await loadBinding();
    await withTimeout(callBackend("closeArchive"));
    await withTimeout(readState());
  } catch (err) {
    failStart(err);
    return;
  }
  ready = true;
  showSection("journal");
  if (new URLSearchParams(window.location.search).get("about") === "1") openAbout(null);
  setInterval(poll, POLL_MS);
  // The update state is first read two frames after the journal is drawn,
  // or a second after it when no frame comes (a hidden window gets none):
  // an updated version confirms its launch at that read.
  let updatesStarted = false;
  const startUpdates = () => {
    if (updatesStarted) return;
    updatesStarted = true;
    const refresh = () => Promise.resolve(updatePanel.refresh()).catch(() => {});
    refresh();
    setInterval(refresh, POLL_MS);
  };
  requestAnimationFrame(() => requestAnimationFrame(startUpdates));
  setTimeout(startUpdates, POLL_MS);
}
