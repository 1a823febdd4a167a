// The record card of an archive entry (dialog "record-dialog"): metadata,
// retention and destruction, documents with their checks and the signing
// of a scan, protocol fields and the issue of a copy.

import { html } from "../lib/html.js";
import { onAction } from "../lib/actions.js";
import { failureText } from "../lib/connection.js";
import { setStatus, setText } from "../lib/dom.js";
import { iconHTML } from "../lib/icons.js";
import { fieldText } from "./archive-fields.js";
import {
  busy,
  dropJournalEntries,
  markBusy,
  onBusyChange,
  raiseRevisions,
  redrawJournal,
  reloadEventsIfShown,
  updateJournalEntry,
} from "./archive-mutations.js";
import { chooserHTML, mountChooser } from "./certificate-chooser.js";
import {
  ISSUE_KINDS,
  SIGNATURE_FORMAT,
  alreadySigned,
  dayField,
  destructionAvailability,
  documentKindText,
  documentsOf,
  entryKinds,
  eventKind,
  methodText,
  parseDay,
  retryAllowed,
  retryAllowedText,
  signatureCardFor,
  withDocument,
} from "./record-rules.js";
import { formatDate, formatDateTime, isoDate, localToday, statusTone } from "./rules.js";
import { callBackend, showNotice } from "./shell.js";
import { pageState } from "./state.js";
import { installSuggestions } from "./suggestions.js";

let card = null;
let serial = 0;

function dialog() {
  return document.getElementById("record-dialog");
}

function root() {
  return dialog()?.querySelector("[data-record-card]") ?? null;
}

function q(selector) {
  return root()?.querySelector(selector) ?? null;
}

/** Whether the card opened as `token` is still the open one. */
function current(token) {
  return card !== null && card.token === token && dialog()?.open === true;
}

function entry() {
  return card?.entry ?? null;
}

function hasSigningDocuments(e) {
  return documentsOf(e).some((d) => d.kind === "scan" || d.kind === "signature");
}

// ---- Layout -------------------------------------------------------------------

function metaHTML(e) {
  return html`<dl class="dialog-values record-meta">
  <div><dt>Версия</dt><dd>${e.version ?? ""}</dd></div>
  <div><dt>Принят в архив</dt><dd>${formatDateTime(e.importedAt)}</dd></div>
  <div><dt>Файлов</dt><dd data-record-file-count>${e.fileCount ?? ""}</dd></div>
</dl>`;
}

function fieldsHTML(e) {
  const fields = Array.isArray(e.protocolFields) ? e.protocolFields.filter((f) => f && typeof f === "object" && typeof f.key === "string") : [];
  if (fields.length === 0) return html`<p class="field-note">Значения полей журнала отсутствуют в комплекте.</p>`;
  const groups = new Map();
  for (const f of fields) {
    const group = String(f.group ?? "").trim() || "Общие сведения";
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(f);
  }
  return html`${[...groups].map(
    ([group, list]) => html`<div class="record-fields__group">
  <h4 class="record-fields__title">${group}</h4>
  <dl class="record-fields">${list.map((f) => {
    const label = String(f.label ?? "").trim();
    const value = String(f.value ?? "").trim();
    return html`<div><dt ${label ? "" : html`title="${f.key}"`}>${label || f.key}</dt><dd>${value === "" ? "Пусто" : fieldText(f.key, value)}</dd></div>`;
  })}</dl>
</div>`,
  )}`;
}

function retentionFormHTML() {
  return html`<form class="record-form" data-record-form="retention" novalidate hidden>
  <div class="field">
    <label for="record-until"><span data-label-text>Хранить по дату включительно</span></label>
    <input type="text" id="record-until" name="until" placeholder="ДД.ММ.ГГГГ" autocomplete="off">
  </div>
  <div class="field">
    <label for="record-retention-basis"><span data-label-text>Основание срока хранения</span></label>
    <input type="text" id="record-retention-basis" name="basis" autocomplete="off" data-suggest="retentionBasis">
  </div>
  <p class="form-error" role="alert" data-dialog-error hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" data-action="record-cancel-form">Отмена</button>
    <button type="submit" class="button button--primary">${iconHTML("save")}<span>Сохранить срок</span></button>
  </div>
</form>`;
}

function destructionFormHTML(e) {
  return html`<form class="record-form" data-record-form="destruction" novalidate hidden>
  <p class="alert" data-tone="warn">Уничтожение затронет локальный комплект и локальные подписи. Серверный файл и ранее выданные копии сохранятся. Повторная загрузка этой версии будет заблокирована.</p>
  <div class="field">
    <label for="record-act-number"><span data-label-text>Номер акта</span></label>
    <input type="text" id="record-act-number" name="actNumber" autocomplete="off">
  </div>
  <div class="field">
    <label for="record-act-date"><span data-label-text>Дата акта</span></label>
    <input type="text" id="record-act-date" name="actDate" placeholder="ДД.ММ.ГГГГ" autocomplete="off">
  </div>
  <div class="field">
    <label for="record-destruction-basis"><span data-label-text>Основание уничтожения</span></label>
    <input type="text" id="record-destruction-basis" name="basis" autocomplete="off" data-suggest="destructionBasis">
  </div>
  <div class="field">
    <label for="record-confirm-number"><span data-label-text>Введите номер протокола ${e.number ?? ""}</span></label>
    <input type="text" id="record-confirm-number" name="confirmNumber" autocomplete="off" spellcheck="false">
  </div>
  <p class="form-error" role="alert" data-dialog-error hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" data-action="record-cancel-form">Отмена</button>
    <button type="submit" class="button button--danger">${iconHTML("destroy")}<span>Уничтожить локальный комплект</span></button>
  </div>
</form>`;
}

/** The composition boxes of an issue; `counts` maps a kind to [entries having it, entries]. */
export function compositionHTML(counts, several) {
  return html`<fieldset class="fieldset record-composition">
  <legend>Состав выдачи</legend>
  <label class="check"><input type="checkbox" name="whole" checked><span class="check__text"><span data-label-text>Весь комплект</span></span></label>
  ${ISSUE_KINDS.map(([kind, label]) => {
    const [have, all] = counts[kind];
    const none = have === 0;
    const note = none ? "Файл отсутствует" : have < all ? `${have} из ${all} комплектов` : "";
    return html`<label class="check"><input type="checkbox" name="documents" value="${kind}" ${none ? html`disabled data-keep-disabled` : html`checked`}><span class="check__text"><span data-label-text>${label}</span>${note ? html`<small class="field-note">${note}</small>` : ""}</span></label>`;
  })}
  <p class="field-note">Весь комплект включает вложения. Подписи выдаются вместе с выбранными документами.${several ? " Для каждого комплекта сохраняются имеющиеся документы выбранных типов." : ""}</p>
</fieldset>`;
}

function issueFormHTML(e) {
  const kinds = entryKinds(e);
  const counts = Object.fromEntries(ISSUE_KINDS.map(([k]) => [k, [kinds.has(k) ? 1 : 0, 1]]));
  return html`<form class="record-form" data-record-form="issue" novalidate hidden>
  <div class="field">
    <label for="record-recipient"><span data-label-text>Получатель</span></label>
    <input type="text" id="record-recipient" name="recipient" autocomplete="off" data-suggest="issueRecipient">
  </div>
  <div class="field">
    <label for="record-issue-basis"><span data-label-text>Основание выдачи</span></label>
    <input type="text" id="record-issue-basis" name="basis" autocomplete="off" data-suggest="issueBasis">
  </div>
  ${compositionHTML(counts, false)}
  <p class="form-error" role="alert" data-dialog-error hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" data-action="record-cancel-form">Отмена</button>
    <button type="submit" class="button button--primary">${iconHTML("download")}<span>Сохранить копию ZIP</span></button>
  </div>
</form>`;
}

function signFormHTML() {
  return html`<form class="record-form record-form--sign" data-record-form="sign" novalidate>
  ${chooserHTML()}
  <p class="field-note">Формат подписи CAdES-X Long Type 1. ${methodText(pageState.settings?.archiveSignatureMethod)}</p>
  <p class="form-error" role="alert" data-dialog-error hidden></p>
  <div class="dialog-actions">
    <button type="button" class="button" data-action="record-cancel-sign">Отмена</button>
    <button type="submit" class="button button--primary" data-sign-submit>${iconHTML("sign")}<span>Подписать</span></button>
  </div>
</form>`;
}

function cardHTML(e) {
  return html`<div class="record-card" data-record-card>
  <header class="record-card__head">
    <div>
      <h2 class="dialog-title" id="record-title">${iconHTML("archive")}<span>Протокол ${e.number ?? ""}</span></h2>
      <p class="record-card__subtitle">${e.title ?? ""}</p>
    </div>
    <button type="button" class="icon-button" data-action="close-record" aria-label="Закрыть карточку" title="Закрыть карточку">${iconHTML("close")}</button>
  </header>
  ${metaHTML(e)}
  <section class="record-section" aria-labelledby="record-retention-title">
    <h3 class="record-section__title" id="record-retention-title">Хранение и уничтожение</h3>
    <dl class="dialog-values" data-retention-values></dl>
    <div class="record-actions">
      <button type="button" class="button" data-action="record-retention-form" data-retention-button></button>
      <button type="button" class="button" data-action="record-destruction-form" data-destruction-button>${iconHTML("destroy")}<span>Оформить уничтожение</span></button>
    </div>
    <p class="status-line" data-retention-status></p>
    ${retentionFormHTML()}
    ${destructionFormHTML(e)}
  </section>
  <section class="record-section" aria-labelledby="record-documents-title">
    <h3 class="record-section__title" id="record-documents-title">Документы</h3>
    <div data-documents></div>
  </section>
  <section class="record-section" aria-labelledby="record-fields-title">
    <h3 class="record-section__title" id="record-fields-title">Поля протокола</h3>
    ${fieldsHTML(e)}
  </section>
  ${issueFormHTML(e)}
  <footer class="dialog-actions">
    <button type="button" class="button button--primary" data-action="record-issue-form" data-issue-button>${iconHTML("issue")}<span>Оформить выдачу</span></button>
  </footer>
</div>`;
}

// ---- Retention section -------------------------------------------------------------

function drawRetention() {
  const e = entry();
  const values = q("[data-retention-values]");
  if (!e || !values) return;
  const r = e.retention && typeof e.retention === "object" ? e.retention : null;
  const until = r && String(r.until ?? "").trim() !== "" ? formatDate(r.until) : "";
  values.innerHTML = String(html`<div><dt>Хранить по</dt><dd>${until || "Срок не задан"}</dd></div>
${
  r
    ? html`<div><dt>Основание</dt><dd>${r.basis ?? ""}</dd></div><div><dt>Кто указал</dt><dd>${r.actor ?? ""}</dd></div><div><dt>Когда</dt><dd>${formatDateTime(r.updatedAt)}</dd></div>`
    : ""
}`);
  const retentionButton = q("[data-retention-button]");
  retentionButton.innerHTML = String(html`${iconHTML("calendar")}<span>${r ? "Изменить срок" : "Задать срок"}</span>`);
  const working = busy("retention", "destruction");
  const availability = destructionAvailability(e, busyMarks());
  retentionButton.disabled = working;
  q("[data-destruction-button]").disabled = working || !availability.available;
  setStatus(q("[data-retention-status]"), availability.text, availability.available ? "good" : "neutral");
  const issuing = busy("export", "destruction");
  q("[data-issue-button]").disabled = issuing;
  for (const control of q('[data-record-form="issue"]').querySelectorAll("input, button[type=submit]")) {
    if (control.type === "text") control.readOnly = issuing;
    else if (!control.hasAttribute("data-keep-disabled")) control.disabled = issuing;
  }
}

function busyMarks() {
  return new Set(["export", "signature", "retention", "destruction"].filter((n) => busy(n)));
}

function formOf(name) {
  return q(`[data-record-form="${name}"]`);
}

function showForm(name) {
  for (const other of ["retention", "destruction", "issue"]) {
    const f = formOf(other);
    if (f) f.hidden = other !== name;
  }
  const f = formOf(name);
  if (!f) return;
  setText(f.querySelector("[data-dialog-error]"), "");
  const e = entry();
  const today = formatDate(localToday());
  if (name === "retention") {
    f.elements.until.value = dayField(e.retention?.until);
    f.elements.basis.value = e.retention?.basis ?? "";
  } else if (name === "destruction") {
    f.elements.actDate.value = today;
  }
  f.querySelector("input:not([disabled])")?.focus();
}

function formError(f, text, focus) {
  setText(f.querySelector("[data-dialog-error]"), text);
  focus?.focus();
}

/** Shows the outcome in the form when the card is still open, else in the notice bar. */
function report(token, f, text, tone = "error") {
  if (current(token) && f.isConnected && !f.hidden) setText(f.querySelector("[data-dialog-error]"), text);
  else showNotice(text, tone);
}

async function saveRetention(f) {
  const e = entry();
  const until = parseDay(f.elements.until.value);
  const basis = f.elements.basis.value.trim();
  if (until === null) return formError(f, "Введите корректную дату окончания хранения в формате ДД.ММ.ГГГГ.", f.elements.until);
  if (basis === "") return formError(f, "Укажите основание срока хранения.", f.elements.basis);
  if (busy("retention", "destruction")) return;
  const token = card.token;
  formError(f, "");
  markBusy("retention", true);
  try {
    const reply = await callBackend("setArchiveRetention", e.id, { until, basis });
    if (typeof reply !== "object" || reply === null || isoDate(reply.until) === null) throw new Error("Приложение не подтвердило срок хранения.");
    raiseRevisions();
    const change = (x) => ({ ...x, retention: reply });
    updateJournalEntry(e.id, change);
    if (current(token)) {
      card.entry = change(card.entry);
      pageState.openRecord = card.entry;
      f.hidden = true;
    }
    redrawJournal();
  } catch (err) {
    report(token, f, failureText("Не удалось сохранить срок хранения.", err));
  } finally {
    markBusy("retention", false);
  }
}

async function destroyEntry(f) {
  const e = entry();
  const availability = destructionAvailability(e, busyMarks());
  if (!availability.available) return formError(f, availability.text);
  const actNumber = f.elements.actNumber.value.trim();
  const basis = f.elements.basis.value.trim();
  if (actNumber === "" || basis === "") return formError(f, "Укажите номер акта и основание уничтожения.", actNumber === "" ? f.elements.actNumber : f.elements.basis);
  const actDate = parseDay(f.elements.actDate.value);
  if (actDate === null) return formError(f, "Введите корректную дату акта в формате ДД.ММ.ГГГГ.", f.elements.actDate);
  if (actDate > localToday()) return formError(f, "Дата акта должна быть не позднее сегодняшнего дня.", f.elements.actDate);
  if (actDate <= isoDate(e.retention?.until)) return formError(f, "Дата акта должна быть позже срока хранения комплекта.", f.elements.actDate);
  const confirmNumber = f.elements.confirmNumber.value.trim();
  if (confirmNumber !== String(e.number ?? "")) return formError(f, "Введите точный номер протокола для подтверждения.", f.elements.confirmNumber);
  if (busy("retention", "destruction", "signature", "export")) return;
  const token = card.token;
  formError(f, "");
  markBusy("destruction", true);
  try {
    const reply = await callBackend("destroyArchive", e.id, { actNumber, actDate, basis, confirmNumber });
    if (eventKind(reply) !== "destroyed") throw new Error("Приложение не подтвердило уничтожение комплекта.");
    raiseRevisions();
    dropJournalEntries([e.id]);
    if (current(token)) dialog().close();
    redrawJournal();
    reloadEventsIfShown();
    showNotice(`Локальный комплект уничтожен по акту ${actNumber}.`);
  } catch (err) {
    report(token, f, failureText("Не удалось уничтожить комплект.", err));
  } finally {
    markBusy("destruction", false);
  }
}

async function issueCopy(f) {
  const e = entry();
  const recipient = f.elements.recipient.value.trim();
  const basis = f.elements.basis.value.trim();
  if (recipient === "" || basis === "") return formError(f, "Укажите получателя и основание выдачи.", recipient === "" ? f.elements.recipient : f.elements.basis);
  const request = { recipient, basis };
  if (!f.elements.whole.checked) {
    const documents = Array.from(f.querySelectorAll('input[name="documents"]')).filter((b) => b.checked && !b.disabled).map((b) => b.value);
    if (documents.length === 0) return formError(f, "Выберите хотя бы один документ для выдачи.");
    request.documents = documents;
  }
  if (busy("export", "destruction")) return;
  const token = card.token;
  formError(f, "");
  markBusy("export", true);
  try {
    const reply = await callBackend("exportArchive", e.id, request);
    if (typeof reply?.path !== "string") throw new Error("Приложение не вернуло результат сохранения.");
    if (reply.path === "") {
      report(token, f, "Сохранение копии отменено.", "warn");
      return;
    }
    if (typeof reply.issueId !== "string" || reply.issueId === "") throw new Error("Приложение не подтвердило регистрацию выдачи.");
    raiseRevisions();
    if (current(token)) dialog().close();
    showNotice(`Копия сохранена: ${reply.path}. Выдача зарегистрирована.`);
    reloadEventsIfShown();
  } catch (err) {
    report(token, f, failureText("Не удалось оформить выдачу.", err));
  } finally {
    markBusy("export", false);
  }
}

// ---- Documents -----------------------------------------------------------------------

function toolsAvailable() {
  return pageState.signatureStatus?.available === true;
}

function canSign() {
  return toolsAvailable() && pageState.signatureStatus.canSign !== false;
}

function signaturesOf(e, path) {
  return documentsOf(e)
    .filter((d) => d.kind === "signature" && d.signs === path)
    .map((d) => d.path);
}

function documentHTML(e, d, i) {
  const kind = String(d.kind ?? "");
  const signers = signaturesOf(e, d.path);
  const line = (text) => html`<li>${text}</li>`;
  return html`<li class="record-document" data-doc-index="${i}">
  <p class="record-document__path">${iconHTML(kind === "signature" ? "sign" : kind === "scan" ? "scan" : "file")}<span>${d.path ?? ""}</span></p>
  <ul class="record-document__facts">
    ${line(documentKindText(kind))}
    ${kind === "signature" && d.format === SIGNATURE_FORMAT ? line("CAdES-X Long Type 1") : ""}
    ${kind === "signature" && d.local === true ? line("Добавлена в локальном архиве") : ""}
    ${kind === "signature" ? line(d.signs ? `Оригинал: ${d.signs}` : "Связь не указана") : ""}
    ${signers.length > 0 ? line(`Файлы подписи: ${signers.join(", ")}`) : ""}
    ${d.sha256 ? html`<li>SHA-256 <code>${d.sha256}</code></li>` : ""}
    ${d.signedBy ? line(`Подписал: ${d.signedBy}`) : ""}
    ${d.signedAt ? line(`Время подписи: ${formatDateTime(d.signedAt)}`) : ""}
    ${d.thumbprint ? html`<li>Отпечаток сертификата <code>${d.thumbprint}</code></li>` : ""}
  </ul>
  ${
    kind === "signature" && d.signs
      ? html`<div class="record-actions">
    <button type="button" class="button button--small" data-action="record-verify" data-doc="${i}">${iconHTML("verify")}<span>Проверить подпись</span></button>
    <button type="button" class="button button--small" data-action="record-verify-online" data-doc="${i}" hidden>${iconHTML("globe")}<span>Повторить проверку с сетью</span></button>
  </div>
  <p class="status-line" data-check-result hidden></p>`
      : ""
  }
  ${kind === "scan" ? html`<div class="record-actions"><button type="button" class="button button--small" data-action="record-sign" data-doc="${i}">${iconHTML("sign")}<span>Подписать скан</span></button></div><div data-sign-slot></div>` : ""}
</li>`;
}

function drawDocuments(message = "") {
  const e = entry();
  const box = q("[data-documents]");
  if (!e || !box) return;
  closeSignForm();
  if (!Array.isArray(e.documents)) {
    box.innerHTML = String(html`<p class="field-note">Список документов отсутствует в сведениях о комплекте.</p>`);
    return;
  }
  const documents = documentsOf(e);
  const hasScan = documents.some((d) => d.kind === "scan");
  box.innerHTML = String(html`<p class="field-note">При приёме сверены контрольные суммы SHA-256.</p>
${e.actPresent === false ? html`<p class="field-note">Акт пока отсутствует.</p>` : ""}
${hasSigningDocuments(e) ? html`<p class="status-line" data-tools-line></p>` : ""}
${hasScan ? html`<p class="alert" data-tone="warn" data-signing-warning hidden><span data-signing-warning-text></span> <a href="#settings">Открыть настройки архива</a></p>` : ""}
<p class="status-line" role="status" tabindex="-1" data-documents-status hidden></p>
<ul class="record-documents">${documents.map((d, i) => documentHTML(e, d, i))}</ul>`);
  updateDocuments();
  if (message) {
    // The signing form is gone with its focus; the outcome line takes both.
    const line = q("[data-documents-status]");
    setStatus(line, message, "good");
    line.focus();
  }
}

function updateDocuments() {
  const e = entry();
  if (!e || !root()) return;
  const status = pageState.signatureStatus;
  const tools = q("[data-tools-line]");
  if (tools) {
    let text = "Проверяем доступность средств электронной подписи.";
    let tone = "neutral";
    if (status) {
      const own = String(status.message ?? "").trim();
      if (status.available) text = own || `${String(status.name ?? "").trim() || "Средство электронной подписи"} доступно.`;
      else text = own || "Средство электронной подписи недоступно.";
      tone = status.available ? "good" : "warn";
    }
    setStatus(tools, text, tone);
  }
  const warning = q("[data-signing-warning]");
  if (warning) {
    const show = status?.available === true && status.canSign === false;
    warning.hidden = !show;
    setText(warning.querySelector("[data-signing-warning-text]"), show ? String(status.signingMessage ?? "").trim() || "Проверьте настройки способа усиления электронной подписи." : " ");
  }
  const off = busy("signature", "destruction") || !toolsAvailable();
  const documents = documentsOf(e);
  for (const item of root().querySelectorAll("[data-doc-index]")) {
    const d = documents[Number(item.getAttribute("data-doc-index"))];
    if (!d) continue;
    const check = pageState.signatureChecks.get(d.path);
    for (const button of item.querySelectorAll('[data-action="record-verify"], [data-action="record-verify-online"]')) button.disabled = off;
    const online = item.querySelector('[data-action="record-verify-online"]');
    if (online) online.hidden = !check?.retry;
    const line = item.querySelector("[data-check-result]");
    if (line) setStatus(line, check?.text ?? "", check?.tone ?? "neutral");
    const sign = item.querySelector('[data-action="record-sign"]');
    if (sign) sign.disabled = off || !canSign();
  }
  updateSignForm();
}

async function loadTools(token) {
  pageState.signatureStatus = null;
  updateDocuments();
  let status;
  try {
    status = await callBackend("getSignatureStatus");
    if (typeof status?.available !== "boolean") throw new Error("Приложение не вернуло состояние средства подписи.");
  } catch (err) {
    status = { available: false, message: failureText("Не удалось проверить доступность средства подписи.", err) };
  }
  if (!current(token)) return;
  pageState.signatureStatus = status;
  updateDocuments();
}

async function verify(index, online) {
  const e = entry();
  const d = documentsOf(e)[index];
  if (!d || busy("signature", "destruction") || !toolsAvailable()) return;
  const token = card.token;
  const checks = pageState.signatureChecks;
  checks.set(d.path, { tone: "neutral", text: online ? "Проверяем подпись с разрешённым доступом к сети." : "Проверяем подпись.", retry: false });
  markBusy("signature", true);
  let result;
  try {
    const reply = await callBackend("verifyArchiveSignature", e.id, d.signs, d.path, online);
    if (typeof reply?.state !== "string") throw new Error("Приложение не вернуло результат проверки.");
    const provider = String(reply.provider ?? "").trim();
    const suffix = provider ? ` Средство проверки: ${provider}.` : "";
    if (reply.state === "integrity_only") {
      result = { tone: "warn", text: "Целостность проверена. Доверие к сертификату не подтверждено." + suffix, retry: true };
    } else {
      const state = reply.state;
      const tone = state === "valid" || state === "verified" ? "good" : state === "invalid" ? "error" : statusTone(state);
      const text = (String(reply.message ?? "").trim() || `Результат проверки: ${state}.`) + suffix;
      result = { tone, text, retry: retryAllowed(reply) };
    }
  } catch (err) {
    const text = failureText("Не удалось проверить подпись.", err);
    result = { tone: "error", text, retry: retryAllowedText(text) };
  }
  if (current(token)) checks.set(d.path, result);
  markBusy("signature", false);
}

// ---- Signing a scan ---------------------------------------------------------------------

function closeSignForm() {
  if (!card) return;
  card.chooser?.destroy();
  card.chooser = null;
  card.signingPath = "";
  for (const form of root()?.querySelectorAll('[data-record-form="sign"]') ?? []) form.remove();
}

function openSignForm(index) {
  const d = documentsOf(entry())[index];
  if (!d || !canSign() || busy("signature", "destruction")) return;
  closeSignForm();
  const slot = q(`[data-doc-index="${index}"] [data-sign-slot]`);
  slot.innerHTML = String(signFormHTML());
  card.signingPath = d.path;
  card.signingIndex = index;
  card.chooser = mountChooser(slot, { onChange: updateSignForm });
  updateSignForm();
}

function updateSignForm() {
  const f = q('[data-record-form="sign"]');
  if (!f || !card?.chooser) return;
  const off = busy("signature", "destruction") || !canSign();
  card.chooser.setDisabled(off);
  f.querySelector("[data-sign-submit]").disabled = off || card.chooser.loading();
}

async function signScan(f) {
  const e = entry();
  const path = card.signingPath;
  const chooser = card.chooser;
  if (!path || !chooser || chooser.loading() || busy("signature", "destruction") || !canSign()) return;
  const choice = chooser.thumbprint();
  if (choice.error) return formError(f, choice.error, choice.focus);
  const thumbprint = choice.value;
  const format = String(pageState.signatureStatus?.format ?? "");
  const journalCopy = Array.isArray(pageState.records) ? pageState.records.find((x) => x?.id === e.id) : null;
  if (alreadySigned(e, path, thumbprint, format) || alreadySigned(journalCopy, path, thumbprint, format)) {
    return formError(f, "Этот скан уже подписан выбранным сертификатом.");
  }
  const token = card.token;
  formError(f, "");
  markBusy("signature", true);
  try {
    const reply = await callBackend("signArchiveScan", e.id, path, { thumbprint });
    if (!signatureCardFor(reply, path, "")) throw new Error("Приложение не вернуло файл подписи.");
    if (format && reply.format !== format) throw new Error("Приложение не подтвердило формат подписи.");
    raiseRevisions();
    updateJournalEntry(e.id, (x) => withDocument(x, reply));
    redrawJournal();
    if (current(token)) {
      card.entry = withDocument(card.entry, reply);
      pageState.openRecord = card.entry;
      setText(q("[data-record-file-count]"), String(card.entry.fileCount ?? ""));
      drawDocuments("Локальная подпись сохранена.");
    } else {
      showNotice("Локальная подпись сохранена.");
    }
  } catch (err) {
    report(token, f, failureText("Не удалось подписать скан.", err));
  } finally {
    markBusy("signature", false);
  }
}

// ---- Opening and closing ---------------------------------------------------------------------

/** Opens the card of an entry; `opener` gets the focus back on closing. */
export function openRecord(record, opener) {
  const d = dialog();
  if (!d || !record || typeof record !== "object") return;
  if (d.open) d.close();
  card = { token: ++serial, entry: record, opener: opener ?? document.activeElement, chooser: null, signingPath: "" };
  pageState.openRecord = record;
  pageState.recordOpener = card.opener;
  pageState.signatureStatus = null;
  pageState.signatureChecks = new Map();
  d.setAttribute("aria-labelledby", "record-title");
  d.innerHTML = String(cardHTML(record));
  drawRetention();
  drawDocuments();
  d.showModal();
  // The dialog element is reused and keeps the scroll of the card shown
  // before it, which its certificate list may have scrolled.
  d.scrollTop = 0;
  q("[data-action='close-record']")?.focus({ preventScroll: true });
  if (hasSigningDocuments(record)) loadTools(card.token);
}

function onClose() {
  if (!card) return;
  const opener = card.opener;
  card.chooser?.destroy();
  card = null;
  pageState.openRecord = null;
  pageState.recordOpener = null;
  pageState.signatureStatus = null;
  pageState.signatureChecks = new Map();
  dialog().replaceChildren();
  if (opener instanceof HTMLElement && opener.isConnected) opener.focus();
}

const actions = {
  "close-record": () => dialog().close(),
  "record-retention-form": () => showForm("retention"),
  "record-destruction-form": () => showForm("destruction"),
  "record-issue-form": () => showForm("issue"),
  "record-cancel-form": (_event, button) => {
    const f = button.closest("form");
    if (f) f.hidden = true;
  },
  "record-verify": (_event, button) => verify(Number(button.getAttribute("data-doc")), false),
  "record-verify-online": (_event, button) => verify(Number(button.getAttribute("data-doc")), true),
  "record-sign": (_event, button) => openSignForm(Number(button.getAttribute("data-doc"))),
  "record-cancel-sign": () => closeSignForm(),
};

function onSubmit(event) {
  const f = event.target;
  if (!(f instanceof HTMLFormElement) || !card) return;
  event.preventDefault();
  const name = f.getAttribute("data-record-form");
  if (name === "retention") saveRetention(f);
  else if (name === "destruction") destroyEntry(f);
  else if (name === "issue") issueCopy(f);
  else if (name === "sign") signScan(f);
}

/** "Весь комплект" checks every enabled kind; unchecking a kind unchecks it. */
export function compositionChange(event) {
  const box = event.target;
  if (!(box instanceof HTMLInputElement) || box.type !== "checkbox") return;
  const f = box.form;
  if (!f?.elements.whole) return;
  if (box.name === "whole" && box.checked) {
    for (const kind of f.querySelectorAll('input[name="documents"]')) if (!kind.disabled) kind.checked = true;
  } else if (box.name === "documents" && !box.checked) {
    f.elements.whole.checked = false;
  }
}

export function installRecordCard() {
  const d = dialog();
  if (!d) return;
  onAction(d, "click", actions);
  d.addEventListener("submit", onSubmit);
  d.addEventListener("change", compositionChange);
  d.addEventListener("close", onClose);
  installSuggestions(d);
  onBusyChange(() => {
    if (!card || !d.open) return;
    drawRetention();
    updateDocuments();
  });
}
