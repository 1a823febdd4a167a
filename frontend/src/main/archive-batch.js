// Operations on the selected journal entries: the bulk signing dialog
// ("bulk-signature-dialog"), which signs a confirmed plan of scans, and the
// batch form ("archive-batch-dialog") for retention, issue and destruction,
// which calls the single-entry operation once per entry.

import { html } from "../lib/html.js";
import { onAction } from "../lib/actions.js";
import { failureText } from "../lib/connection.js";
import { setStatus, setText } from "../lib/dom.js";
import { iconHTML } from "../lib/icons.js";
import { protocolId } from "./archive-rules.js";
import { busy, dropJournalEntries, markBusy, onBusyChange, raiseRevisions, redrawJournal, reloadShownList, updateJournalEntry } from "./archive-mutations.js";
import { chooserHTML, mountChooser } from "./certificate-chooser.js";
import { compositionChange, compositionHTML } from "./record-card.js";
import {
  ISSUE_KINDS,
  METHOD_LABELS,
  REMOTE_NOTE,
  ROW_STATUS,
  SIGNATURE_FORMAT,
  destructionAvailability,
  destructionConfirmation,
  dayField,
  entryKinds,
  entryName,
  eventKind,
  parseDay,
  signatureCardFor,
  signatureMethod,
  validPlan,
  validSigningResult,
  withDocument,
} from "./record-rules.js";
import { isoDate, localToday } from "./rules.js";
import { callBackend } from "./shell.js";
import { pageState } from "./state.js";
import { installSuggestions } from "./suggestions.js";

const ARCHIVE_BUSY = ["signature", "retention", "destruction", "export", "archive-transfer", "archive-batch", "archiveSync"];

function bulkDialog() {
  return document.getElementById("bulk-signature-dialog");
}

function batchDialog() {
  return document.getElementById("archive-batch-dialog");
}

// The batch menu's items hide once chosen; focus goes back to its button.
function opener() {
  const active = document.activeElement;
  return active?.closest?.("[data-batch-menu]") ? (active.closest("[data-batch-menu]").querySelector('[data-action="toggle-archive-menu"]') ?? active) : active;
}

function named(entry) {
  return entryName(entry, protocolId(entry));
}

// ---- Bulk signing -------------------------------------------------------------------

function bulkHTML(n) {
  const method = signatureMethod(pageState.settings?.archiveSignatureMethod);
  return html`<div class="bulk-signing" data-bulk>
  <h2 class="dialog-title" id="bulk-title">${iconHTML("sign")}<span>Массовое подписание сканов</span></h2>
  <p>Выбрано комплектов ${n}. Формат подписи CAdES-X Long Type 1.</p>
  ${method !== "local" ? html`<p class="field-note">Способ усиления «${METHOD_LABELS[method]}». ${REMOTE_NOTE}</p>` : ""}
  <p class="status-line" data-bulk-summary>Проверяем доступность средств электронной подписи.</p>
  <form data-bulk-choose novalidate hidden>${chooserHTML()}</form>
  <p class="form-error" role="alert" data-bulk-error hidden></p>
  <div data-bulk-plan hidden></div>
  <div data-bulk-results hidden></div>
  <div class="dialog-actions">
    <button type="button" class="button" data-action="bulk-close" data-bulk-close>Отмена</button>
    <button type="button" class="button" data-action="bulk-back" data-bulk-back hidden>${iconHTML("back")}<span>Назад</span></button>
    <button type="button" class="button" data-action="bulk-plan" data-bulk-plan-button>${iconHTML("check")}<span>Проверить список</span></button>
    <button type="button" class="button button--primary" data-action="bulk-sign" data-bulk-sign disabled>${iconHTML("sign")}<span data-bulk-sign-label>Подписать сканы</span></button>
  </div>
</div>`;
}

function bq(selector) {
  return bulkDialog()?.querySelector(selector) ?? null;
}

function drawBulk() {
  const s = pageState.bulkSignature;
  if (!s || !bulkDialog()?.open) return;
  const { phase } = s;
  const chooserReady = s.chooser && !s.chooser.loading();
  const close = bq("[data-bulk-close]");
  close.disabled = phase === "signing";
  setText(close, phase === "done" ? "Закрыть" : "Отмена");
  const back = bq("[data-bulk-back]");
  back.hidden = phase !== "planned";
  back.disabled = phase !== "planned";
  const plan = bq("[data-bulk-plan-button]");
  plan.hidden = phase === "planned" || phase === "signing" || phase === "done";
  plan.disabled = phase !== "choose" || !s.possible || !chooserReady;
  const sign = bq("[data-bulk-sign]");
  sign.hidden = phase === "done";
  const toSign = s.plan?.toSign ?? 0;
  setText(bq("[data-bulk-sign-label]"), phase === "planned" || phase === "signing" ? `Подписать сканы (${toSign})` : "Подписать сканы");
  sign.disabled = phase !== "planned" || toSign === 0 || busy("signature", "destruction");
  bq("[data-bulk-choose]").hidden = !(s.possible && (phase === "choose" || phase === "preparing"));
  s.chooser?.setDisabled(phase !== "choose");
}

function summary(text, tone = "neutral") {
  setStatus(bq("[data-bulk-summary]"), text, tone);
}

function bulkError(text) {
  setText(bq("[data-bulk-error]"), text);
}

async function openBulk(ids) {
  const d = bulkDialog();
  if (!d || d.open || ids.length === 0 || busy(...ARCHIVE_BUSY)) return;
  const s = { ids: [...ids], phase: "loading", possible: false, plan: null, opener: opener(), signing: false, chooser: null };
  pageState.bulkSignature = s;
  d.setAttribute("aria-labelledby", "bulk-title");
  d.innerHTML = String(bulkHTML(s.ids.length));
  d.showModal();
  drawBulk();
  let status;
  try {
    status = await callBackend("getSignatureStatus");
    if (typeof status?.available !== "boolean") throw new Error("Приложение не вернуло состояние средства подписи.");
  } catch (err) {
    status = null;
    if (pageState.bulkSignature === s) summary(failureText("Не удалось проверить доступность средства подписи.", err), "error");
  }
  if (pageState.bulkSignature !== s) return;
  s.phase = "choose";
  s.possible = status?.available === true && status.canSign !== false;
  if (status && !s.possible) {
    summary(String(status.signingMessage ?? "").trim() || String(status.message ?? "").trim() || "Средство электронной подписи недоступно.", "warn");
  } else if (s.possible) {
    summary("");
    s.chooser = mountChooser(bq("[data-bulk-choose]"), { onChange: drawBulk });
  }
  drawBulk();
}

async function makePlan() {
  const s = pageState.bulkSignature;
  if (!s || s.phase !== "choose" || !s.possible || !s.chooser || s.chooser.loading()) return;
  const choice = s.chooser.thumbprint();
  if (choice.error) {
    bulkError(choice.error);
    choice.focus?.focus();
    return;
  }
  bulkError("");
  s.thumbprint = choice.value;
  s.phase = "preparing";
  summary("Проверяем выбранные комплекты и ранее сохранённые подписи.");
  drawBulk();
  try {
    const plan = await callBackend("planArchiveScanSigning", s.ids, { thumbprint: s.thumbprint });
    if (pageState.bulkSignature !== s) return;
    if (!validPlan(plan, s.ids)) throw new Error("Приложение не вернуло список для подтверждения.");
    s.plan = plan;
    s.phase = "planned";
    drawPlan();
    summary(`Будет подписано ${plan.toSign}. Уже подписано этим сертификатом ${plan.alreadySigned}.`);
  } catch (err) {
    if (pageState.bulkSignature !== s) return;
    s.phase = "choose";
    const text = err?.message === "Приложение не вернуло список для подтверждения." ? err.message : failureText("Не удалось подготовить список сканов.", err);
    summary("");
    bulkError(text);
  }
  drawBulk();
}

function drawPlan() {
  const s = pageState.bulkSignature;
  const box = bq("[data-bulk-plan]");
  const withScans = s.plan.entries.filter((e) => e.scans.length > 0);
  box.innerHTML = String(html`<dl class="dialog-values"><div><dt>Отпечаток сертификата</dt><dd><code>${s.thumbprint}</code></dd></div></dl>
<details class="fold">
  <summary>Список сканов</summary>
  ${
    withScans.length === 0
      ? html`<p class="field-note">В выбранных комплектах нет сканов.</p>`
      : html`<ul class="fold__list">${withScans.map(
          (e) => html`<li><span>Протокол ${e.number ?? ""}, версия ${e.version ?? ""}</span><ul>${e.scans.map((scan) => html`<li>${scan.path}${scan.status === "alreadySigned" ? " (уже подписан)" : ""}</li>`)}</ul></li>`,
        )}</ul>`
  }
</details>`);
  box.hidden = false;
}

async function signPlan() {
  const s = pageState.bulkSignature;
  if (!s || s.phase !== "planned" || !(s.plan?.toSign > 0) || busy("signature", "destruction")) return;
  s.phase = "signing";
  s.signing = true;
  summary(`Подписываем сканы. В списке ${s.plan.toSign}.`);
  markBusy("signature", true);
  drawBulk();
  try {
    const result = await callBackend("signArchiveScans", s.plan.token);
    if (!validSigningResult(result)) throw new Error("Приложение не вернуло результаты подписания.");
    drawResults(result);
    summary(`Подписано ${result.signed}. Уже подписано ${result.alreadySigned}. Ошибок ${result.failed}. Отменено ${result.canceled}.`, result.failed > 0 ? "warn" : "good");
    for (const row of result.results) {
      if (signatureCardFor(row?.signature, row?.path, SIGNATURE_FORMAT)) updateJournalEntry(row.entryId, (e) => withDocument(e, row.signature));
    }
  } catch (err) {
    bq("[data-bulk-plan]").hidden = true;
    summary("");
    bulkError(failureText("Не удалось завершить массовое подписание.", err));
  } finally {
    s.phase = "done";
    s.signing = false;
    markBusy("signature", false);
    raiseRevisions();
    redrawJournal();
    reloadShownList();
    drawBulk();
  }
}

function drawResults(result) {
  const rows = result.results.filter((r) => r && typeof r === "object");
  const open = result.failed > 0 || result.canceled > 0;
  const box = bq("[data-bulk-results]");
  box.innerHTML = String(html`<details class="fold" ${open ? html`open` : ""}>
  <summary>Результаты по документам</summary>
  <ul class="fold__list">${rows.map((r) => {
    const status = Object.hasOwn(ROW_STATUS, r.status) ? ROW_STATUS[r.status] : String(r.status ?? "");
    const message = String(r.message ?? "").trim();
    return html`<li data-tone="${r.status === "failed" ? "error" : r.status === "canceled" ? "warn" : "good"}"><span>${r.number ?? ""} · ${r.path ?? ""}</span> <span>${status}${message ? `. ${message}` : ""}</span></li>`;
  })}</ul>
</details>`);
  box.hidden = false;
}

function closeBulk() {
  const s = pageState.bulkSignature;
  if (s?.signing) return;
  bulkDialog()?.close();
}

function onBulkClose() {
  const s = pageState.bulkSignature;
  if (!s) return;
  s.chooser?.destroy();
  pageState.bulkSignature = null;
  bulkDialog().replaceChildren();
  if (s.opener instanceof HTMLElement && s.opener.isConnected) s.opener.focus();
}

// ---- Batch form ---------------------------------------------------------------------------

const MODES = {
  retention: { title: "Указать срок хранения", submit: "Сохранить срок", success: "Срок обновлён", prefix: "Не удалось сохранить срок." },
  issue: { title: "Оформить выдачу", submit: "Сохранить копии", success: "Копий сохранено", prefix: "Не удалось оформить выдачу." },
  destruction: { title: "Оформить уничтожение", submit: "Уничтожить локальные комплекты", success: "Комплекты уничтожены", prefix: "Не удалось уничтожить комплект." },
};

function field(id, label, { name, max, suggest = "", value = "", placeholder = "" }) {
  return html`<div class="field">
  <label for="${id}"><span data-label-text>${label}</span></label>
  <input type="text" id="${id}" name="${name}" autocomplete="off" ${max ? html`maxlength="${max}"` : ""} ${suggest ? html`data-suggest="${suggest}"` : ""} ${placeholder ? html`placeholder="${placeholder}"` : ""} value="${value}">
</div>`;
}

function fieldsHTML(b) {
  const one = b.entries.length === 1 ? b.entries[0] : null;
  if (b.mode === "retention") {
    return html`${field("batch-until", "Хранить по дату включительно", { name: "until", placeholder: "ДД.ММ.ГГГГ", value: one ? dayField(one.retention?.until) : "" })}
${field("batch-basis", "Основание срока хранения", { name: "basis", max: 500, suggest: "retentionBasis", value: one ? (one.retention?.basis ?? "") : "" })}`;
  }
  if (b.mode === "issue") {
    const counts = Object.fromEntries(ISSUE_KINDS.map(([k]) => [k, [b.entries.filter((e) => entryKinds(e).has(k)).length, b.entries.length]]));
    return html`${field("batch-recipient", "Получатель", { name: "recipient", max: 200, suggest: "issueRecipient" })}
${field("batch-basis", "Основание выдачи", { name: "basis", max: 500, suggest: "issueBasis" })}
${compositionHTML(counts, b.entries.length > 1)}`;
  }
  return html`${field("batch-act-number", "Номер акта", { name: "actNumber", max: 200 })}
${field("batch-act-date", "Дата акта", { name: "actDate", placeholder: "ДД.ММ.ГГГГ", value: dayField(localToday()) })}
${field("batch-basis", "Основание уничтожения", { name: "basis", max: 500, suggest: "destructionBasis" })}
${field("batch-confirm", `Для подтверждения введите «${b.confirmation}»`, { name: "confirmation" })}
<p class="alert" data-tone="warn">Операция уничтожит локальные комплекты и локальные подписи. Повторный приём этих версий будет заблокирован.</p>`;
}

function batchHTML(b) {
  const mode = MODES[b.mode];
  const submit = b.mode === "issue" && b.entries.length === 1 ? "Сохранить копию" : mode.submit;
  return html`<form class="batch-form" data-batch-form novalidate>
  <h2 class="dialog-title" id="batch-title">${iconHTML(b.mode === "retention" ? "calendar" : b.mode === "issue" ? "issue" : "destroy")}<span>${mode.title}</span></h2>
  <details class="fold" ${b.mode === "destruction" ? html`open` : ""}>
    <summary>Выбрано комплектов: ${b.entries.length}</summary>
    <ul class="fold__list">${b.entries.map((e) => html`<li>${named(e)}</li>`)}</ul>
  </details>
  ${
    b.blocked.length > 0
      ? html`<div class="alert" data-tone="error" data-batch-blocked>
    <ul class="fold__list">${b.blocked.map(({ entry, reason }) => html`<li>${named(entry)}: ${reason}</li>`)}</ul>
    <p>Снимите отметки с этих комплектов и откройте форму снова.</p>
  </div>`
      : ""
  }
  <div data-batch-fields>${fieldsHTML(b)}</div>
  <p class="status-line" data-batch-progress hidden></p>
  <p class="form-error" role="alert" data-batch-error hidden></p>
  <ul class="fold__list" data-batch-results hidden></ul>
  <div class="dialog-actions">
    <button type="button" class="button" data-action="batch-close" data-batch-close>Отмена</button>
    <button type="button" class="button" data-action="batch-stop" data-batch-stop hidden>Остановить после текущего</button>
    <button type="submit" class="button ${b.mode === "destruction" ? "button--danger" : "button--primary"}" data-batch-submit ${b.blocked.length > 0 ? html`disabled` : ""}>${submit}</button>
  </div>
</form>`;
}

function fq(selector) {
  return batchDialog()?.querySelector(selector) ?? null;
}

function selectedEntries(ids) {
  const wanted = new Set(ids);
  const records = Array.isArray(pageState.records) ? pageState.records : [];
  const list = records.filter((e) => e && wanted.has(e.id));
  // Journal order: the newest import first; the list's own order breaks ties.
  return list
    .map((e, i) => [e, i])
    .sort(([a, i], [b, j]) => {
      const x = String(a.importedAt ?? "");
      const y = String(b.importedAt ?? "");
      return x === y ? i - j : x < y ? 1 : -1;
    })
    .map(([e]) => e);
}

function openBatch(mode, ids) {
  const d = batchDialog();
  if (!d || d.open || busy(...ARCHIVE_BUSY)) return;
  const entries = selectedEntries(ids);
  if (entries.length === 0) return;
  const blocked = [];
  if (mode === "destruction") {
    for (const entry of entries) {
      const a = destructionAvailability(entry, new Set());
      if (!a.available) blocked.push({ entry, reason: a.text });
    }
  }
  const b = {
    mode,
    entries,
    opener: opener(),
    blocked,
    running: false,
    done: false,
    stop: false,
    confirmation: destructionConfirmation(entries),
  };
  pageState.archiveBatch = b;
  d.setAttribute("aria-labelledby", "batch-title");
  d.innerHTML = String(batchHTML(b));
  d.showModal();
  d.querySelector("[data-batch-fields] input")?.focus();
}

function batchError(text, focus) {
  setText(fq("[data-batch-error]"), text);
  focus?.focus();
}

/** The checked request of the form, or null after showing what is wrong. */
function readForm(b, f) {
  const value = (name) => String(f.elements[name]?.value ?? "").trim();
  const basis = value("basis");
  if (basis === "") return batchError("Укажите основание.", f.elements.basis), null;
  if (b.mode === "retention") {
    const until = parseDay(value("until"));
    if (until === null) return batchError("Введите корректную дату окончания хранения в формате ДД.ММ.ГГГГ.", f.elements.until), null;
    return { until, basis };
  }
  if (b.mode === "issue") {
    const recipient = value("recipient");
    if (recipient === "") return batchError("Укажите получателя выдачи.", f.elements.recipient), null;
    const request = { recipient, basis };
    if (!f.elements.whole.checked) {
      const documents = Array.from(f.querySelectorAll('input[name="documents"]')).filter((x) => x.checked && !x.disabled).map((x) => x.value);
      if (documents.length === 0) return batchError("Выберите хотя бы один документ для выдачи."), null;
      request.documents = documents;
    }
    return request;
  }
  const actNumber = value("actNumber");
  if (actNumber === "") return batchError("Укажите номер акта.", f.elements.actNumber), null;
  const actDate = parseDay(value("actDate"));
  if (actDate === null) return batchError("Введите корректную дату акта в формате ДД.ММ.ГГГГ.", f.elements.actDate), null;
  if (actDate > localToday()) return batchError("Дата акта должна быть не позднее сегодняшнего дня.", f.elements.actDate), null;
  // The only human confirmation of the batch: compared exactly as typed.
  if (f.elements.confirmation.value !== b.confirmation) return batchError("Введите точный текст подтверждения.", f.elements.confirmation), null;
  for (const entry of b.entries) {
    const until = isoDate(entry.retention?.until);
    if (until === null || until >= actDate) return batchError("Дата акта должна быть позже срока хранения каждого выбранного комплекта.", f.elements.actDate), null;
  }
  return { actNumber, actDate, basis };
}

function setRunning(b, on) {
  b.running = on;
  const f = fq("[data-batch-form]");
  for (const input of f.querySelectorAll("[data-batch-fields] input")) {
    if (input.type === "text") input.readOnly = on;
    else if (!input.hasAttribute("data-keep-disabled")) input.disabled = on;
  }
  fq("[data-batch-close]").disabled = on;
  fq("[data-batch-submit]").disabled = on;
  const stop = fq("[data-batch-stop]");
  stop.hidden = !on || b.entries.length < 2;
  stop.disabled = false;
  setText(stop, "Остановить после текущего");
}

async function runBatch(f) {
  const b = pageState.archiveBatch;
  if (!b || b.running || b.done || b.blocked.length > 0 || busy(...ARCHIVE_BUSY)) return;
  const request = readForm(b, f);
  if (!request) return;
  batchError("");
  const mode = MODES[b.mode];
  setRunning(b, true);
  markBusy("archive-batch", true);
  const progress = fq("[data-batch-progress]");
  let folder = "";
  let file = "";
  let done = 0;
  const failures = [];
  let processed = 0;
  let ended = false;
  try {
    if (b.mode === "issue" && b.entries.length > 1) {
      const path = await callBackend("chooseDirectory");
      if (path === "" || path === null || path === undefined) {
        batchError("Выбор папки отменён.");
        return;
      }
      if (typeof path !== "string") throw new Error("Система не вернула путь к выбранной папке.");
      folder = path;
    }
    const n = b.entries.length;
    for (const entry of b.entries) {
      if (b.stop) break;
      setStatus(progress, `Обрабатываем комплект ${processed + 1} из ${n}.`, "neutral");
      processed++;
      try {
        if (b.mode === "retention") {
          const reply = await callBackend("setArchiveRetention", entry.id, { until: request.until, basis: request.basis });
          if (typeof reply !== "object" || reply === null || isoDate(reply.until) !== request.until) throw new Error("Приложение не подтвердило срок хранения.");
          updateJournalEntry(entry.id, (e) => ({ ...e, retention: reply }));
        } else if (b.mode === "destruction") {
          const reply = await callBackend("destroyArchive", entry.id, { ...request, confirmNumber: String(entry.number ?? "") });
          if (eventKind(reply) !== "destroyed") throw new Error("Приложение не подтвердило уничтожение комплекта.");
          dropJournalEntries([entry.id]);
        } else {
          const reply = folder ? await callBackend("exportArchiveToDirectory", entry.id, folder, request) : await callBackend("exportArchive", entry.id, request);
          if (!folder && reply?.path === "") {
            processed--;
            batchError("Сохранение копии отменено.");
            return;
          }
          if (typeof reply?.path !== "string" || reply.path === "" || typeof reply.issueId !== "string" || reply.issueId === "") {
            throw new Error("Приложение не подтвердило регистрацию выдачи.");
          }
          if (!folder) file = reply.path;
        }
        done++;
      } catch (err) {
        failures.push({ entry, text: failureText(mode.prefix, err) });
        if (b.mode === "destruction") break;
      }
    }
    ended = true;
  } catch (err) {
    batchError(failureText(mode.prefix, err));
  } finally {
    markBusy("archive-batch", false);
    if (ended || done > 0 || failures.length > 0) finishBatch(b, { done, failures, rest: b.entries.length - processed, folder, file });
    else setRunning(b, false);
  }
}

function finishBatch(b, { done, failures, rest, folder, file }) {
  b.running = false;
  b.done = true;
  const mode = MODES[b.mode];
  fq("[data-batch-fields]").hidden = true;
  fq("[data-batch-submit]").hidden = true;
  fq("[data-batch-stop]").hidden = true;
  const close = fq("[data-batch-close]");
  close.disabled = false;
  setText(close, "Закрыть");
  let line = `${mode.success}: ${done}. Ошибок: ${failures.length}. Не обработано: ${rest}.`;
  if (folder) line += ` Папка: ${folder}.`;
  else if (file) line += ` Файл: ${file}.`;
  setStatus(fq("[data-batch-progress]"), line, failures.length > 0 ? "warn" : "good");
  const list = fq("[data-batch-results]");
  list.innerHTML = String(html`${failures.map(({ entry, text }) => html`<li data-tone="error">${named(entry)}: ${text}</li>`)}`);
  list.hidden = failures.length === 0;
  raiseRevisions();
  redrawJournal();
  close.focus();
}

function closeBatch() {
  const b = pageState.archiveBatch;
  if (b?.running) return;
  batchDialog()?.close();
}

function onBatchClose() {
  const b = pageState.archiveBatch;
  if (!b) return;
  pageState.archiveBatch = null;
  batchDialog().replaceChildren();
  if (b.opener instanceof HTMLElement && b.opener.isConnected) b.opener.focus();
  if (b.done) reloadShownList();
}

function stopBatch(_event, button) {
  const b = pageState.archiveBatch;
  if (!b?.running) return;
  b.stop = true;
  setText(button, "Завершаем текущую операцию…");
  button.disabled = true;
}

export const batchHooks = {
  sign: (ids) => openBulk(ids),
  retention: (ids) => openBatch("retention", ids),
  issue: (ids) => openBatch("issue", ids),
  destruction: (ids) => openBatch("destruction", ids),
};

export function installBatch() {
  const bulk = bulkDialog();
  if (bulk) {
    onAction(bulk, "click", { "bulk-close": closeBulk, "bulk-back": back, "bulk-plan": makePlan, "bulk-sign": signPlan });
    bulk.addEventListener("submit", (event) => {
      event.preventDefault();
      makePlan();
    });
    bulk.addEventListener("cancel", (event) => {
      if (pageState.bulkSignature?.signing) event.preventDefault();
    });
    bulk.addEventListener("close", onBulkClose);
  }
  const batch = batchDialog();
  if (batch) {
    onAction(batch, "click", { "batch-close": closeBatch, "batch-stop": stopBatch });
    batch.addEventListener("submit", (event) => {
      event.preventDefault();
      runBatch(event.target);
    });
    batch.addEventListener("change", compositionChange);
    batch.addEventListener("cancel", (event) => {
      if (pageState.archiveBatch?.running) event.preventDefault();
    });
    batch.addEventListener("close", onBatchClose);
    installSuggestions(batch);
  }
  onBusyChange(drawBulk);
}

function back() {
  const s = pageState.bulkSignature;
  if (!s || s.phase !== "planned") return;
  s.plan = null;
  s.phase = "choose";
  bq("[data-bulk-plan]").hidden = true;
  bq("[data-bulk-plan]").replaceChildren();
  summary("");
  drawBulk();
}
