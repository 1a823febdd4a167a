// The update elements of the Pelorin page: the panel in the About dialog,
// the notice in the workspace and the "Обновления" card of the settings
// view. They show the updater's state (polled once a second by the page)
// and run one action at a time; every text from the service is inserted as
// text.

import { errorText } from "../lib/connection.js";
import { iconElement } from "../lib/icons.js";
import { setText } from "../lib/dom.js";

export const POLL_ERROR = "Не удалось получить состояние обновления.";

export const PHASE_TEXTS = {
  idle: "Проверьте, доступна ли новая версия.",
  checking: "Проверяем обновления…",
  current: "Установлена последняя версия.",
  available: "Готово к установке.",
  downloading: "Скачиваем обновление…",
  waiting: "Установка начнётся после завершения текущих операций.",
  installing: "Устанавливаем обновление…",
  restarting: "Устанавливаем обновление и перезапускаем приложение…",
  error: "Не удалось обновить приложение.",
  failed: "Не удалось установить обновление.",
  disabled: "В этой сборке обновления недоступны.",
};

const BUSY = new Set(["checking", "downloading", "waiting", "installing", "restarting"]);
const WITH_VERSION = new Set(["available", "downloading", "waiting", "installing", "restarting", "failed"]);

function text(value) {
  return typeof value === "string" ? value : "";
}

function element(tag, attrs = {}, content = "") {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "hidden") node.hidden = Boolean(value);
    else node.setAttribute(name, value);
  }
  if (content) node.textContent = content;
  return node;
}

function button(label, { primary = false, iconName = null, attrs = {} } = {}) {
  const node = element("button", { type: "button", class: primary ? "button button--primary" : "button", ...attrs });
  if (iconName) node.append(iconElement(iconName));
  node.append(element("span", {}, label));
  return node;
}

/**
 * `about` is the About dialog element (the panel goes before its features
 * list), `notice` the update notice element, `aboutButton` the About
 * button, `openAbout()` opens the dialog, `backend()` the service object.
 */
export function createUpdatePanel({ about, notice, aboutButton, openAbout, backend }) {
  // ---- elements
  const panel = element("section", { class: "fsa-update-panel", "data-update-panel": "", "aria-labelledby": "fsa-update-title" });
  const heading = element("h3", { id: "fsa-update-title" }, "Обновления");
  const status = element("p", { class: "fsa-update-panel__status", role: "status", "data-update-status": "" });
  const checkButton = button("Проверить обновления", { iconName: "refresh", attrs: { "data-update-check": "" } });
  const installButton = button("Обновить", { primary: true, attrs: { "data-update-install": "", hidden: "" } });
  installButton.hidden = true;
  const actions = element("div", { class: "fsa-update-panel__actions", "data-update-actions": "" });
  actions.append(checkButton, installButton);
  const notes = element("p", { class: "fsa-update-panel__notes", "data-update-notes": "", hidden: true });
  const error = element("p", { class: "form-error", role: "alert", "data-update-error": "", hidden: true });
  const confirm = element("div", { class: "fsa-update-confirm", "data-update-confirm": "", hidden: true });
  const confirmTitle = element("h4", { "data-update-confirm-title": "" });
  const cancelButton = button("Отмена", { attrs: { "data-update-cancel": "" } });
  const acceptButton = button("Скачать и установить", { primary: true, attrs: { "data-update-accept": "" } });
  const confirmActions = element("div", { class: "fsa-update-panel__actions" });
  confirmActions.append(cancelButton, acceptButton);
  confirm.append(
    confirmTitle,
    element("p", {}, "Программа скачает обновление, дождётся завершения текущих операций, установит новую версию и перезапустится."),
    element("p", {}, "После перезапуска может понадобиться заново подключиться в Molvex."),
    confirmActions,
  );
  panel.append(heading, status, actions, notes, error, confirm);
  const features = about?.querySelector("#app-about-features");
  if (features) features.before(panel);

  const noticeText = element("p", { class: "fsa-update-notice__text", "data-update-notice-text": "" });
  const viewButton = button("Посмотреть", { primary: true, attrs: { "data-update-view": "" } });
  const laterButton = button("Позже", { attrs: { "data-update-later": "" } });
  const noticeActions = element("div", { class: "fsa-update-notice__actions" });
  noticeActions.append(viewButton, laterButton);
  if (notice) {
    notice.classList.add("card");
    notice.replaceChildren(noticeText, noticeActions);
    notice.hidden = true;
  }

  // ---- page-side state
  let state = null;
  let action = null; // "check" | "install" | "settings"
  let sequence = 0;
  let confirming = "";
  let putOff = "";
  let closedFailure = null;
  let actionError = "";
  let settingsError = "";
  let pollError = "";
  let pendingSwitch = null;
  let polling = false;
  let card = null; // {box, error} while the settings card is on screen

  const call = (member, ...args) => {
    const service = backend();
    if (!service || typeof service[member] !== "function") return Promise.reject(new Error(POLL_ERROR));
    return Promise.resolve(service[member](...args));
  };

  function shownPhase() {
    const phase = state ? text(state.phase) || "idle" : "idle";
    if (action === "check") return "checking";
    if (action === "install" && !BUSY.has(phase)) return "downloading";
    return phase;
  }

  function offered(phase) {
    return phase === "available" && text(state?.version) !== "";
  }

  function failureText() {
    return text(state?.message) || PHASE_TEXTS.failed;
  }

  function draw() {
    const phase = shownPhase();
    const version = text(state?.version);
    // 1. A confirmation lives only while its offer does.
    if (confirming && !(phase === "available" && version === confirming)) confirming = "";
    // 2. The status line.
    const own = state && phase === (text(state.phase) || "idle") && text(state.message) !== "";
    let line = own ? text(state.message) : PHASE_TEXTS[phase] ?? PHASE_TEXTS.idle;
    const withVersion = version !== "" && WITH_VERSION.has(phase);
    if (withVersion) line = `${line} Версия ${version}.`;
    setText(status, line);
    // 3. The check button.
    checkButton.disabled = !state || phase === "disabled" || action !== null || BUSY.has(phase);
    if (phase === "checking") checkButton.setAttribute("aria-busy", "true");
    else checkButton.removeAttribute("aria-busy");
    // 4. "Обновить" and the confirmation block.
    installButton.hidden = !offered(phase);
    installButton.disabled = action !== null;
    actions.hidden = confirming !== "";
    confirm.hidden = confirming === "";
    if (confirming) confirmTitle.textContent = `Установить версию ${confirming}?`;
    // 5. The notes.
    setText(notes, withVersion ? text(state?.notes) : "");
    // 6. The error.
    setText(error, actionError || pollError);
    // 7. The notice.
    if (phase !== "failed") closedFailure = null;
    drawNotice(phase, version);
    // 8. The settings card.
    if (card) {
      card.box.checked = pendingSwitch ?? (state ? state.check === true : true);
      card.box.disabled = !state || phase === "disabled" || action !== null;
      setText(card.error, settingsError);
    }
  }

  function drawNotice(phase, version) {
    if (!notice) return;
    let show = false;
    if (action === null && phase === "failed") {
      const failure = failureText();
      if (failure !== closedFailure) {
        show = true;
        noticeText.textContent = failure;
        notice.setAttribute("data-tone", "error");
        laterButton.querySelector("span").textContent = "Закрыть";
      }
    } else if (action === null && offered(phase) && version !== putOff) {
      show = true;
      noticeText.textContent = `Доступно обновление ${version}`;
      notice.setAttribute("data-tone", "info");
      laterButton.querySelector("span").textContent = "Позже";
    }
    if (notice.hidden === show) notice.hidden = !show;
  }

  // ---- polling and actions

  async function refresh() {
    if (polling) return;
    polling = true;
    const started = sequence;
    try {
      const next = await call("getUpdates");
      if (started === sequence) {
        state = next && typeof next === "object" ? next : null;
        pollError = "";
      }
    } catch {
      if (started === sequence) pollError = POLL_ERROR;
    } finally {
      polling = false;
      draw();
    }
  }

  async function run(kind, request, onDone = () => {}) {
    if (action !== null) return;
    action = kind;
    sequence += 1;
    actionError = "";
    settingsError = "";
    draw();
    try {
      const next = await request();
      if (next && typeof next === "object") state = next;
      pollError = "";
    } catch (err) {
      if (kind === "settings") settingsError = errorText(err);
      else actionError = errorText(err);
    } finally {
      sequence += 1;
      action = null;
      pendingSwitch = null;
      onDone();
      draw();
    }
  }

  checkButton.addEventListener("click", () => run("check", () => call("checkUpdates")));

  installButton.addEventListener("click", () => {
    if (action !== null || !offered(shownPhase())) return;
    confirming = text(state.version);
    draw();
    cancelButton.focus();
    confirm.scrollIntoView?.({ block: "nearest" });
  });

  cancelButton.addEventListener("click", () => {
    confirming = "";
    draw();
    installButton.focus();
  });

  acceptButton.addEventListener("click", () => {
    const version = confirming;
    if (!version || action !== null || shownPhase() !== "available" || text(state?.version) !== version) return;
    confirming = "";
    run("install", () => call("installUpdate", version));
  });

  about?.addEventListener("close", () => {
    if (!confirming) return;
    confirming = "";
    draw();
  });

  viewButton.addEventListener("click", () => openAbout());

  laterButton.addEventListener("click", () => {
    if (shownPhase() === "failed") closedFailure = failureText();
    else putOff = text(state?.version);
    draw();
    aboutButton?.focus();
  });

  function bindSettings(view) {
    card = null;
    if (!view) return;
    const section = element("section", { class: "card fsa-settings__card", "aria-labelledby": "fsa-updates-title", "data-update-card": "" });
    const title = element("h3", { id: "fsa-updates-title", class: "card__title" });
    title.append(iconElement("refresh"), "Обновления");
    const label = element("label", { class: "check" });
    const box = element("input", { type: "checkbox", "data-update-auto": "" });
    box.checked = true;
    label.append(box, element("span", { class: "check__text" }, "Автоматически проверять обновления"));
    const line = element("p", { class: "form-error", role: "alert", "data-update-settings-error": "", hidden: true });
    section.append(title, label, line);
    const form = view.querySelector("form");
    if (form) form.after(section);
    else view.append(section);
    card = { box, error: line };
    box.addEventListener("change", () => {
      if (action !== null) {
        draw();
        return;
      }
      const value = box.checked;
      pendingSwitch = value;
      run("settings", () => call("setUpdates", value));
    });
    draw();
  }

  draw();
  return { element: panel, refresh, bindSettings };
}
