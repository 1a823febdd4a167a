// The archive transfer controls inside the settings form's fieldset
// "Перенос архива": export of the whole archive to a ZIP, import from one
// through the dialog "archive-import-dialog", and when both may run.

import { html } from "../lib/html.js";
import { failureText } from "../lib/connection.js";
import { setAriaDisabled, setStatus, setText } from "../lib/dom.js";
import { iconHTML } from "../lib/icons.js";
import { busy, markBusy, onBusyChange, raiseRevisions } from "./archive-mutations.js";
import { loadList, refreshArchiveStatus } from "./poll.js";
import { isCount, sameOrigin } from "./rules.js";
import { addActions, callBackend, elements, showNotice } from "./shell.js";
import { pageState } from "./state.js";

const UNSAVED = "Сохраните настройки архива перед переносом.";
const SYNCING = "Дождитесь завершения синхронизации.";
const NO_SERVER = "Перед переносом укажите и сохраните HTTPS-адрес Molvex.";

// The last progress or outcome, drawn again when the settings page renders.
let shown = { status: "", tone: "good", path: "", error: "" };

export function renderTransfer() {
  const { status, tone, path, error } = shown;
  return html`<p class="field-note">Пакет ZIP включает протоколы, локальные подписи, журналы и отметки об уничтожении.</p>
<p class="field-note">На новом компьютере сохраните тот же HTTPS-адрес Molvex. Код доступа и фоновый запуск можно настроить после импорта.</p>
<div class="record-actions">
  <button type="button" class="button" data-action="export-archive-transfer">${iconHTML("download")}<span>Экспортировать архив</span></button>
  <button type="button" class="button" data-action="import-archive-transfer">${iconHTML("upload")}<span>Импортировать архив</span></button>
</div>
<p class="field-note" data-transfer-availability hidden></p>
<p class="status-line" role="status" data-transfer-status data-tone="${tone}" ${status ? "" : html`hidden`}>${status}</p>
<div class="transfer-path" data-transfer-path ${path ? "" : html`hidden`}><span>Файл пакета</span> <code data-transfer-path-text>${path}</code></div>
<p class="form-error" role="alert" data-transfer-error ${error ? "" : html`hidden`}>${error}</p>`;
}

function group() {
  return elements.workspace?.querySelector("[data-archive-transfer]") ?? null;
}

function formValue(f, name, fallback) {
  const control = f?.elements.namedItem(name);
  return control instanceof HTMLInputElement ? control.value : (fallback ?? "");
}

/** Why a transfer may not start now: {blocked, line}. */
export function transferState(f) {
  const saved = pageState.settings ?? {};
  const box = f?.elements.namedItem("archiveEnabled");
  const moduleOn = box instanceof HTMLInputElement ? box.checked : Boolean(saved.archiveEnabled);
  const unsaved =
    !saved.archiveEnabled ||
    formValue(f, "archiveFolder", saved.archiveFolder).trim() !== String(saved.archiveFolder ?? "").trim() ||
    !sameOrigin(formValue(f, "archiveServer", saved.archiveServer), saved.archiveServer ?? "");
  const syncing = busy("archiveSync") || pageState.archiveStatus?.state === "running";
  const noServer = String(saved.archiveServer ?? "").trim() === "";
  let line = "";
  if (unsaved) line = UNSAVED;
  else if (syncing) line = SYNCING;
  else if (noServer) line = NO_SERVER;
  const blocked = !moduleOn || unsaved || noServer || syncing || busy("settings", "archive-transfer", "archive-batch", "signature");
  return { blocked, line: moduleOn ? line : "" };
}

export function evaluateTransfer(f = elements.workspace?.querySelector("#settings-form")) {
  const box = group();
  if (!box || !f) return;
  const { blocked, line } = transferState(f);
  for (const button of box.querySelectorAll('[data-action$="-archive-transfer"]')) button.disabled = blocked;
  setText(box.querySelector("[data-transfer-availability]"), line);
  setAriaDisabled(f.querySelector("[data-save-settings]"), busy("archive-transfer"));
}

function shownGroup() {
  const box = group();
  return box && box.closest("[hidden]") === null ? box : null;
}

function showProgress(text) {
  shown = { status: text, tone: "warn", path: "", error: "" };
  const box = group();
  if (!box) return;
  setStatus(box.querySelector("[data-transfer-status]"), text, "warn");
  setText(box.querySelector("[data-transfer-error]"), "");
  box.querySelector("[data-transfer-path]").hidden = true;
}

function showOutcome({ status = "", path = "", error = "" }) {
  shown = { status, tone: "good", path, error };
  const box = shownGroup();
  if (!box) {
    if (error) showNotice(error, "error");
    else if (status) showNotice(path ? `${status} ${path}` : status);
    return;
  }
  setStatus(box.querySelector("[data-transfer-status]"), status, "good");
  setText(box.querySelector("[data-transfer-error]"), error);
  setText(box.querySelector("[data-transfer-path-text]"), path);
  box.querySelector("[data-transfer-path]").hidden = path === "";
}

/** The reply of a transfer: {path, records}, or null for a cancelled file dialog. */
function transferReply(reply) {
  if (typeof reply?.path !== "string") throw new Error("Приложение не вернуло путь к пакету архива.");
  if (reply.path === "") return null;
  if (!isCount(reply.records)) throw new Error("Приложение не вернуло число записей архива.");
  return reply;
}

async function runTransfer(kind) {
  markBusy("archive-transfer", true);
  showProgress(kind === "export" ? "Экспорт архива выполняется." : "Импорт архива выполняется.");
  try {
    const reply = transferReply(await callBackend(kind === "export" ? "exportArchiveTransfer" : "importArchiveTransfer"));
    if (reply === null) {
      showOutcome({});
      return;
    }
    if (kind === "export") {
      showOutcome({ status: `Пакет архива сохранён. Комплектов в пакете ${reply.records}.`, path: reply.path });
      return;
    }
    raiseRevisions();
    showOutcome({ status: `Архив импортирован. Восстановлено комплектов ${reply.records}.`, path: reply.path });
    const page = pageState.page;
    if (page === "archive" || page === "events") {
      await refreshArchiveStatus();
      if (pageState.page === page) await loadList(page, { visible: true });
    }
  } catch (err) {
    showOutcome({ error: failureText(kind === "export" ? "Не удалось экспортировать архив." : "Не удалось импортировать архив.", err) });
  } finally {
    markBusy("archive-transfer", false);
  }
}

function allowed(button) {
  return !button.disabled && !transferState(elements.workspace?.querySelector("#settings-form")).blocked;
}

function openImport(_event, button) {
  const d = document.getElementById("archive-import-dialog");
  if (!d || d.open || !allowed(button)) return;
  const s = pageState.settings ?? {};
  setText(document.getElementById("archive-import-server"), String(s.archiveServer ?? ""));
  const folder = s.archiveActiveFolder || s.archiveFolder || s.archiveDefaultFolder || "";
  const destination = document.getElementById("archive-import-destination");
  setText(destination, folder);
  document.getElementById("archive-import-destination-row").hidden = folder === "";
  d.returnValue = "";
  d.showModal();
}

export function installTransfer() {
  addActions({
    "export-archive-transfer": (_event, button) => {
      if (allowed(button)) runTransfer("export");
    },
    "import-archive-transfer": openImport,
  });
  const d = document.getElementById("archive-import-dialog");
  d?.addEventListener("close", () => {
    if (d.returnValue === "import" && !busy("archive-transfer")) runTransfer("import");
  });
  onBusyChange(() => {
    if (pageState.page === "settings") evaluateTransfer();
  });
}
