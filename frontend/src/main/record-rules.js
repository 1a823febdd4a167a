// Rules of the record card and the batch operations: document and method
// texts, issuable kinds, destruction availability, thumbprints, the network
// retry of a check, suggestions, and the shape checks of the signing plan
// and its results. No DOM here, so node --test runs it directly.

import { formatDate, isCount, isoDate, localToday } from "./rules.js";

export const SIGNATURE_FORMAT = "cades-x-long-type-1";

export const DOCUMENT_KINDS = {
  scan: "Скан бумажного документа",
  electronic: "Электронный документ",
  attachment: "Вложение",
  signature: "Файл электронной подписи",
};

/** The shown kind of a document. */
export function documentKindText(kind) {
  const text = String(kind ?? "");
  if (text === "") return "Тип не указан";
  return Object.hasOwn(DOCUMENT_KINDS, text) ? DOCUMENT_KINDS[text] : text;
}

export const METHOD_LABELS = { local: "Штатное ПО КриптоПро", molvex: "КриптоСервер Molvex", custom: "Свой КриптоСервер" };
export const REMOTE_NOTE =
  "КриптоСервер получает только отсоединённую подпись. Оригинал и закрытый ключ остаются на компьютере. Готовая подпись проверяется с оригиналом локально.";

export function signatureMethod(value) {
  return Object.hasOwn(METHOD_LABELS, value) ? value : "molvex";
}

/** The method text of the signing form. */
export function methodText(value) {
  const method = signatureMethod(value);
  if (method === "local") return "КриптоПро проверяет цепочку сертификата и получает метку времени по сети. Скан остаётся на этом компьютере.";
  return `Выбран способ усиления «${METHOD_LABELS[method]}». ${REMOTE_NOTE}`;
}

export const ISSUE_KINDS = [
  ["technicalRecord", "Техническая запись"],
  ["protocol", "Протокол"],
  ["act", "Акт"],
];

export function documentsOf(entry) {
  return Array.isArray(entry?.documents) ? entry.documents.filter((d) => d && typeof d === "object") : [];
}

const DOCUMENT_LIKE = new Set(["scan", "electronic", ""]);

/** The issuable kinds an entry has: a Set of "technicalRecord", "protocol", "act". */
export function entryKinds(entry) {
  if (!Array.isArray(entry?.documents)) return new Set(ISSUE_KINDS.map(([k]) => k));
  const out = new Set();
  for (const d of documentsOf(entry)) {
    const path = String(d.path ?? "").toLowerCase();
    const kind = String(d.kind ?? "");
    if (path === "protocol.zip" && (kind === "attachment" || kind === "")) out.add("protocol");
    if (!DOCUMENT_LIKE.has(kind)) continue;
    if (path === "signed/protocol.pdf") out.add("protocol");
    if (path.includes("/")) continue;
    const dot = path.lastIndexOf(".");
    const stem = dot > 0 ? path.slice(0, dot) : path;
    if (stem === "techrecord") out.add("technicalRecord");
    else if (stem === "protocol") out.add("protocol");
    else if (stem === "akt" || stem === "aktn") out.add("act");
  }
  return out;
}

/** A date typed as YYYY-MM-DD or D.M.YYYY, as "YYYY-MM-DD"; null when it is no real date. */
export function parseDay(text) {
  const value = String(text ?? "").trim();
  if (!/^\d{4}-\d{1,2}-\d{1,2}$/.test(value) && !/^\d{1,2}\.\d{1,2}\.\d{4}$/.test(value)) return null;
  return isoDate(value);
}

/** A date as DD.MM.YYYY for a form field ("" when none). */
export function dayField(value) {
  const day = isoDate(value);
  return day === null ? "" : formatDate(day);
}

/**
 * Whether an entry may be destroyed now: {available, text}. `busy` is the
 * set of running operation markers.
 */
export function destructionAvailability(entry, busy, today = localToday()) {
  const until = isoDate(entry?.retention?.until);
  if (until === null) return { available: false, text: "Для уничтожения задайте срок хранения." };
  if (until >= today) return { available: false, text: `Срок хранения действует по ${formatDate(until)} включительно.` };
  if (busy.has("export")) return { available: false, text: "Оформление выдачи выполняется." };
  if (busy.has("signature")) return { available: false, text: "Операция с электронной подписью выполняется." };
  return { available: true, text: "Срок хранения истёк. Доступно уничтожение по акту." };
}

/** A thumbprint without blanks, colons and hyphens, in upper case; "" unless 40 hex digits. */
export function normalizeThumbprint(value) {
  const text = String(value ?? "")
    .trim()
    .replace(/[\s:-]/g, "")
    .toUpperCase();
  return /^[0-9A-F]{40}$/.test(text) ? text : "";
}

/** Whether the entry already holds a local signature of this scan by this certificate. */
export function alreadySigned(entry, scanPath, thumbprint, format) {
  return documentsOf(entry).some(
    (d) =>
      d.kind === "signature" &&
      d.local === true &&
      d.signs === scanPath &&
      normalizeThumbprint(d.thumbprint) === thumbprint &&
      (!format || d.format === format),
  );
}

const TRUST_TEXT = /0x20000133|не подтвердил цепочку доверия/i;

/** Whether a check with network access may be retried after this reply. */
export function retryAllowed(reply) {
  if (reply?.state === "integrity_only") return true;
  if (reply?.state === "error" && reply.chainError === true) return true;
  if (reply && Object.hasOwn(reply, "chainError")) return false;
  return TRUST_TEXT.test(String(reply?.message ?? ""));
}

/** Whether a failure text of a check allows the retry. */
export function retryAllowedText(text) {
  return TRUST_TEXT.test(String(text ?? ""));
}

/** The values of a suggestion list that contain the typed text. */
export function matchSuggestions(list, typed) {
  const key = (value) => String(value ?? "").trim().toLocaleLowerCase("ru").replace(/ё/g, "е");
  const wanted = key(typed);
  return (Array.isArray(list) ? list : []).filter((v) => typeof v === "string" && v.trim() !== "" && key(v).includes(wanted));
}

/** How an entry is named in lists. */
export function entryName(entry, protocolId = "") {
  const id = protocolId ? `, ID ${protocolId}` : "";
  return `${entry?.number ?? ""} (версия ${entry?.version ?? ""}${id})`;
}

/** The confirmation text of a batch destruction. */
export function destructionConfirmation(entries) {
  return entries.length === 1 ? String(entries[0]?.number ?? "") : `УНИЧТОЖИТЬ ${entries.length}`;
}

const PLAN_STATUSES = new Set(["ready", "alreadySigned"]);

/** Whether a plan reply answers the request for these entry IDs. */
export function validPlan(plan, ids) {
  if (typeof plan !== "object" || plan === null) return false;
  if (typeof plan.token !== "string" || !Array.isArray(plan.entries) || !isCount(plan.toSign) || !isCount(plan.alreadySigned)) return false;
  const wanted = new Set(ids);
  const seen = new Set();
  let ready = 0;
  let signed = 0;
  for (const entry of plan.entries) {
    if (typeof entry !== "object" || entry === null || !wanted.has(entry.id) || seen.has(entry.id)) return false;
    seen.add(entry.id);
    if (!Array.isArray(entry.scans)) return false;
    for (const scan of entry.scans) {
      if (typeof scan !== "object" || scan === null || typeof scan.path !== "string" || scan.path === "" || !PLAN_STATUSES.has(scan.status)) return false;
      if (scan.status === "ready") ready++;
      else signed++;
    }
  }
  if (ready !== plan.toSign || signed !== plan.alreadySigned) return false;
  return !(plan.toSign > 0 && plan.token === "");
}

/** Whether a batch signing reply has its results and counts. */
export function validSigningResult(result) {
  if (typeof result !== "object" || result === null || !Array.isArray(result.results)) return false;
  return ["signed", "alreadySigned", "failed", "canceled"].every((k) => isCount(result[k]));
}

export const ROW_STATUS = { signed: "Подписан", alreadySigned: "Уже подписан", failed: "Ошибка", canceled: "Отменён" };

/** A signature card that a reply may add to the journal's copy of an entry. */
export function signatureCardFor(card, scanPath, format = SIGNATURE_FORMAT) {
  return (
    typeof card === "object" &&
    card !== null &&
    card.kind === "signature" &&
    card.signs === scanPath &&
    typeof card.path === "string" &&
    card.path !== "" &&
    (!format || card.format === format)
  );
}

/** The entry with the signature card added (a card of the same path is replaced). */
export function withDocument(entry, card) {
  const documents = documentsOf(entry);
  const index = documents.findIndex((d) => d.path === card.path);
  const next = { ...entry };
  if (index >= 0) {
    next.documents = documents.map((d, i) => (i === index ? card : d));
  } else {
    next.documents = [...documents, card];
    next.fileCount = (Number.isSafeInteger(entry?.fileCount) ? entry.fileCount : 0) + 1;
  }
  return next;
}

/** The kind of an event reply, lower case with "-" as "_". */
export function eventKind(reply) {
  return String(reply?.kind ?? "")
    .toLowerCase()
    .replace(/-/g, "_");
}
