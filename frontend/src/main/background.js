// The background switch ("Фоновый запуск") of the archive and of each backup
// profile: its status texts, the indicator in the page heads and the one
// button that checks, enables or disables the scheduled job.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { isAriaDisabled, setAriaDisabled, setStatus, setText } from "../lib/dom.js";
import { failureText } from "../lib/connection.js";
import { sameOrigin } from "./rules.js";
import { addActions, callBackend, callProfileBackend, elements, hasMember } from "./shell.js";
import { pageState, runningOperations } from "./state.js";
import { drawBackgroundIndicator } from "./sync-display.js";

export const UNSUPPORTED_TEXT = "Фоновое задание недоступно на этой платформе.";

const TEXTS = {
  archive: {
    on: "Синхронизация каждые 5 минут.",
    off: "Архив проверяет новые комплекты при запуске приложения и затем каждые 5 минут, пока окно открыто.",
    setup: "Сначала сохраните HTTPS-адрес и код доступа к архиву.",
  },
  backup: {
    off: "Резервное копирование можно запускать из приложения.",
    setup: "Сначала сохраните ключ установки, папку и расписание резервного копирования.",
  },
};

const INTENTS = {
  check: ["refresh", "Проверить состояние"],
  enable: ["clock", "Включить фоновое задание"],
  disable: ["clockOff", "Выключить фоновое задание"],
};

const BAD_ANSWER = "Приложение не вернуло состояние фонового задания.";

// The control names of a backup profile editor.
export const EDITOR_FIELDS = Object.freeze({
  key: "backupProfileAccessCode",
  folder: "backupProfileDirectory",
  login: "backupProfileNetworkLogin",
  password: "backupProfileNetworkPassword",
  clearPassword: "backupProfileClearNetworkPassword",
  time: "backupProfileTime",
});

/** Every secret typed into a backup editor now, as typed and trimmed, for masking failure texts. */
export function typedBackupSecrets() {
  const out = [];
  for (const name of [EDITOR_FIELDS.key, EDITOR_FIELDS.password]) {
    for (const input of elements.workspace?.querySelectorAll(`[data-backup-editor] [name="${name}"]`) ?? []) {
      if (input.value.trim() !== "") out.push(input.value, input.value.trim());
    }
  }
  return out;
}

export function profileKey(id) {
  return `backup:${id}`;
}

function entry(key) {
  let value = pageState.background.get(key);
  if (!value) {
    value = { value: null, error: "" };
    pageState.background.set(key, value);
  }
  return value;
}

function parseKey(key) {
  if (key === "archive") return { module: "archive", profileId: null };
  return { module: "backup", profileId: key.slice("backup:".length) };
}

function profileById(id) {
  const list = Array.isArray(pageState.settings?.backupProfiles) ? pageState.settings.backupProfiles : [];
  return list.find((p) => p?.id === id) ?? null;
}

function moduleOn(module) {
  return Boolean(module === "archive" ? pageState.settings?.archiveEnabled : pageState.settings?.backupEnabled);
}

/** The fieldset markup for a key; drawBackground fills it. `extra` goes first inside the group. */
export function backgroundHTML(key, extra = "") {
  const { module, profileId } = parseKey(key);
  const description = html`<p class="field-note" data-background-description></p>`;
  return html`<fieldset class="fieldset background" data-background="${key}">
  <legend>Фоновый запуск</legend>
  ${extra}
  <p class="status-line" role="status" data-background-status data-tone="neutral">Проверяем состояние задания.</p>
  ${module === "backup" ? description : ""}
  <button type="button" class="button" data-action="change-background" data-module="${module}" ${profileId === null ? "" : html`data-profile-id="${profileId}"`} data-intent="check" aria-disabled="true"><span data-intent-icon>${iconHTML("refresh")}</span><span data-intent-label>Проверить состояние</span></button>
  ${module === "archive" ? description : ""}
  <p class="form-error" role="alert" data-background-error hidden></p>
</fieldset>`;
}

// Whether the form still shows the saved configuration: only then may the
// switch turn a job on.
function archiveSaved() {
  const s = pageState.settings;
  if (!s?.archiveServer || !s.archiveKeyStored) return false;
  const form = elements.workspace?.querySelector("#settings-form");
  if (!form) return true;
  const server = form.elements.namedItem("archiveServer");
  const code = form.elements.namedItem("archiveAccessCode");
  const folder = form.elements.namedItem("archiveFolder");
  if (code && code.value.trim() !== "") return false;
  if (server && !sameOrigin(server.value, s.archiveServer)) return false;
  if (folder && folder.value.trim() !== String(s.archiveFolder ?? "").trim()) return false;
  return true;
}

function profileSaved(profile) {
  if (!profile?.serverUrl || !profile.outputDir || !profile.keyStored) return false;
  const editor = elements.workspace?.querySelector(`[data-backup-editor][data-profile-id="${CSS.escape(profile.id)}"]`);
  if (!editor) return true;
  const value = (name) => editor.querySelector(`[name="${EDITOR_FIELDS[name]}"]`);
  const key = value("key");
  if (key && key.value.trim() !== "") return false;
  const folder = value("folder");
  if (folder && folder.value.trim() !== String(profile.outputDir ?? "").trim()) return false;
  const time = value("time");
  if (time && (time.value.trim() || "03:00") !== String(profile.scheduleTime || "03:00")) return false;
  const login = value("login");
  if (login && login.value.trim() !== String(profile.networkLogin ?? "").trim()) return false;
  const password = value("password");
  if (password && password.value !== "") return false;
  const clear = value("clearPassword");
  if (clear?.checked) return false;
  return true;
}

/** What the switch of a key shows now. */
export function backgroundView(key) {
  const { module, profileId } = parseKey(key);
  const texts = TEXTS[module];
  const { value, error } = entry(key);
  const on = moduleOn(module);
  const profile = profileId === null ? null : profileById(profileId);
  let status;
  let description = "";
  if (!on) {
    status = "Сохраните подключение модуля для настройки задания.";
  } else if (value) {
    if (!value.supported) {
      status = UNSUPPORTED_TEXT;
      description = texts.off;
    } else if (value.enabled) {
      status = "Фоновое задание включено.";
      const when = module === "archive" ? texts.on : `Ежедневно в ${profile?.scheduleTime || "03:00"} по местному времени.`;
      const how =
        module === "backup" && pageState.backupPlatform?.systemMode === true
          ? "Работает без входа пользователя."
          : "Работает при закрытом окне, пока текущий пользователь вошёл в систему.";
      description = `${when} ${how}`;
    } else {
      status = "Фоновое задание выключено.";
      description = texts.off;
    }
  } else if (error) {
    status = "Состояние фонового задания неизвестно.";
  } else {
    status = "Проверяем состояние задания.";
  }
  const saved = module === "archive" ? archiveSaved() : profileSaved(profile);
  if (on && value?.supported && !value.enabled && !saved) description = description ? `${description} ${texts.setup}` : texts.setup;
  const intent = value === null ? "check" : value.enabled ? "disable" : "enable";
  const busy = runningOperations.has(`background:${key}`);
  const disabled = !on || busy || (value !== null && (!value.supported || (!value.enabled && !saved)));
  return { status, description, error, intent, disabled, enabled: value?.enabled === true, read: value !== null, supported: value?.supported === true, on };
}

/** Redraws every control of a key. */
export function drawBackground(key) {
  const view = backgroundView(key);
  const { module, profileId } = parseKey(key);
  const root = elements.workspace ?? document;
  for (const box of root.querySelectorAll(`[data-background="${CSS.escape(key)}"]`)) {
    const line = box.querySelector("[data-background-status]");
    if (module === "archive" && view.on && view.supported) setText(line, "");
    else setStatus(line, view.status, view.enabled ? "good" : "neutral");
    setText(box.querySelector("[data-background-description]"), view.description);
    setText(box.querySelector("[data-background-error]"), view.error);
    const button = box.querySelector('[data-action="change-background"]');
    if (button) {
      if (button.getAttribute("data-intent") !== view.intent) {
        button.setAttribute("data-intent", view.intent);
        const [name, label] = INTENTS[view.intent];
        button.querySelector("[data-intent-icon]").innerHTML = String(iconHTML(name));
        button.querySelector("[data-intent-label]").textContent = label;
      }
      setAriaDisabled(button, view.disabled);
    }
  }
  const tone = view.error ? "error" : view.enabled ? "good" : "neutral";
  const iconName = view.error ? "warning" : !view.read || view.enabled ? "clock" : "clockOff";
  if (module === "archive") {
    const text = [view.status, view.description, view.error].filter((t) => t).join(" ");
    drawBackgroundIndicator({ text, icon: iconName, tone }, root);
  } else {
    for (const line of root.querySelectorAll(`[data-background-summary][data-profile-id="${CSS.escape(profileId)}"]`)) {
      const text = [view.enabled ? view.description : view.status, view.error].filter((t) => t).join(" ");
      setStatus(line.querySelector("[data-summary-text]") ?? line, text, tone);
      line.setAttribute("data-tone", tone);
      const slot = line.querySelector("[data-summary-icon]");
      if (slot && slot.getAttribute("data-icon-name") !== iconName) {
        slot.setAttribute("data-icon-name", iconName);
        slot.innerHTML = String(iconHTML(iconName));
      }
    }
  }
}

function validAnswer(answer) {
  if (typeof answer !== "object" || answer === null || typeof answer.supported !== "boolean" || typeof answer.enabled !== "boolean") {
    throw new Error(BAD_ANSWER);
  }
  return { supported: answer.supported, enabled: answer.enabled };
}

// The primary profile "default" falls back on the module calls of a
// binding without the per-profile ones.
function query(key) {
  const { module, profileId } = parseKey(key);
  if (module === "archive") return callBackend("getBackground", "archive");
  if (profileId === "default" && !hasMember("getBackupProfileBackground")) return callBackend("getBackground", "backup");
  return callProfileBackend("getBackupProfileBackground", profileId, []);
}

function change(key, enabled) {
  const { module, profileId } = parseKey(key);
  if (module === "archive") return callBackend("setBackground", "archive", enabled);
  if (profileId === "default" && !hasMember("setBackupProfileBackground")) return callBackend("setBackground", "backup", enabled);
  return callProfileBackend("setBackupProfileBackground", profileId, [enabled]);
}

/** Reads a key's state (skipped while a query or change for it runs). */
export async function readBackground(key) {
  const marker = `background:${key}`;
  if (runningOperations.has(marker)) return;
  runningOperations.add(marker);
  const state = entry(key);
  drawBackground(key);
  try {
    state.value = validAnswer(await query(key));
    state.error = "";
  } catch (err) {
    state.value = null;
    state.error = failureText("Не удалось проверить фоновое задание.", err, ...typedBackupSecrets());
  } finally {
    runningOperations.delete(marker);
    drawBackground(key);
  }
}

async function clickBackground(event, button) {
  if (isAriaDisabled(button) || runningOperations.has("settings")) return;
  const module = button.getAttribute("data-module");
  const key = module === "archive" ? "archive" : profileKey(button.getAttribute("data-profile-id") ?? "");
  if (module !== "archive" && !profileById(parseKey(key).profileId)) return;
  const state = entry(key);
  if (state.value === null) {
    await readBackground(key);
    return;
  }
  const marker = `background:${key}`;
  if (runningOperations.has(marker)) return;
  const wanted = !state.value.enabled;
  runningOperations.add(marker);
  state.error = "";
  drawBackground(key);
  try {
    const answer = validAnswer(await change(key, wanted));
    state.value = answer;
    if (answer.enabled !== wanted) state.error = "Система вернула прежнее состояние фонового задания.";
  } catch (err) {
    state.error = failureText("Не удалось изменить фоновое задание.", err, ...typedBackupSecrets());
    try {
      state.value = validAnswer(await query(key));
    } catch (again) {
      state.value = null;
      state.error += ` ${failureText("Не удалось проверить состояние задания.", again, ...typedBackupSecrets())}`;
    }
  } finally {
    runningOperations.delete(marker);
    drawBackground(key);
  }
}

addActions({ "change-background": clickBackground });
