// Pure rules of the main window: texts, tones, numbers and addresses.
// No DOM here, so node --test runs them directly.

import { DEFAULT_SERVER_DOMAIN } from "../lib/config.js";

const TONES = {
  error: "error",
  failed: "error",
  failure: "error",
  warning: "warn",
  offline: "warn",
  waiting: "warn",
  pending: "warn",
  busy: "warn",
  running: "warn",
  partial: "warn",
  unconfigured: "warn",
  ok: "good",
  ready: "good",
  success: "good",
  completed: "good",
};

export function statusTone(state) {
  const key = String(state ?? "").toLowerCase();
  return Object.hasOwn(TONES, key) ? TONES[key] : "neutral";
}

export function isCount(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

const numberFormat = new Intl.NumberFormat("ru-RU");

export function formatCount(value) {
  return isCount(value) ? numberFormat.format(value) : NO_DATA;
}

export const NO_DATA = "Нет сведений";

function pad2(n) {
  return String(n).padStart(2, "0");
}

function realDate(y, m, d) {
  if (m < 1 || m > 12 || d < 1) return false;
  return d <= new Date(Date.UTC(y, m, 0)).getUTCDate();
}

// A date-only value: [year, month, day] from YYYY-MM-DD or D.M.YYYY.
function dateParts(text) {
  let m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(text);
  if (m && realDate(+m[1], +m[2], +m[3])) return [+m[1], +m[2], +m[3]];
  m = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(text);
  if (m && realDate(+m[3], +m[2], +m[1])) return [+m[3], +m[2], +m[1]];
  return null;
}

function timeStamp(text) {
  if (!/^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(text)) return null;
  const at = new Date(text);
  return Number.isNaN(at.getTime()) ? null : at;
}

function blank(value) {
  return value === null || value === undefined || String(value).trim() === "";
}

/** A date as DD.MM.YYYY (a time stamp by its local date); other text unchanged. */
export function formatDate(value) {
  if (blank(value)) return NO_DATA;
  const text = String(value).trim();
  const parts = dateParts(text);
  if (parts) return `${pad2(parts[2])}.${pad2(parts[1])}.${parts[0]}`;
  const at = timeStamp(text);
  if (at) return `${pad2(at.getDate())}.${pad2(at.getMonth() + 1)}.${at.getFullYear()}`;
  return text;
}

/** A time stamp as local DD.MM.YYYY HH:MM; a date alone as formatDate. */
export function formatDateTime(value) {
  if (blank(value)) return NO_DATA;
  const text = String(value).trim();
  const at = timeStamp(text);
  if (!at) return formatDate(text);
  return `${pad2(at.getDate())}.${pad2(at.getMonth() + 1)}.${at.getFullYear()} ${pad2(at.getHours())}:${pad2(at.getMinutes())}`;
}

const retentionFormat = new Intl.DateTimeFormat("ru-RU", { dateStyle: "short", timeZone: "UTC" });

/** A retention date (the last day of keeping) in the Russian short form, in UTC. */
export function formatRetentionDate(value) {
  if (blank(value)) return NO_DATA;
  const text = String(value).trim();
  const parts = dateParts(text);
  const at = parts ? new Date(Date.UTC(parts[0], parts[1] - 1, parts[2])) : timeStamp(text);
  return at ? retentionFormat.format(at) : text;
}

/** The date as "YYYY-MM-DD" (a time stamp by its local date), or null. */
export function isoDate(value) {
  if (blank(value)) return null;
  const text = String(value).trim();
  const parts = dateParts(text);
  if (parts) return `${parts[0]}-${pad2(parts[1])}-${pad2(parts[2])}`;
  const at = timeStamp(text);
  return at ? `${at.getFullYear()}-${pad2(at.getMonth() + 1)}-${pad2(at.getDate())}` : null;
}

/** Today's local date as "YYYY-MM-DD". */
export function localToday(now = new Date()) {
  return `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

export const FONT_SIZE_MIN = 10;
export const FONT_SIZE_MAX = 18;
export const FONT_SIZE_DEFAULT = 14;

export function clampFontSize(value) {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  return Number.isInteger(n) && n >= FONT_SIZE_MIN && n <= FONT_SIZE_MAX ? n : FONT_SIZE_DEFAULT;
}

/** Root font size for a text size: 14 gives "87.5%". */
export function rootFontSize(size) {
  return `${(clampFontSize(size) / 16) * 100}%`;
}

export const EDITIONS = {
  archive: { name: "Архив", navigation: "Разделы архива" },
  backup: { name: "Резервное копирование", navigation: "Разделы резервного копирования" },
  combined: { name: "Хранилище", navigation: "Разделы хранилища" },
};

export function normalizeEdition(value) {
  return value === "archive" || value === "backup" ? value : "combined";
}

export const SIGNATURE_METHODS = ["local", "molvex", "custom"];

export function normalizeSignatureMethod(value) {
  return SIGNATURE_METHODS.includes(value) ? value : "molvex";
}

export const DEFAULT_POLICY = Object.freeze({
  archiveProtocol: true,
  archiveAct: true,
  archiveProtocolScans: true,
  archiveActScans: true,
  retentionAmount: 3,
  retentionUnit: "years",
  retentionStart: "approved",
});

/** The stored policy over the defaults (a missing member takes its default). */
export function policyWithDefaults(policy) {
  const out = { ...DEFAULT_POLICY };
  if (policy && typeof policy === "object") {
    for (const key of Object.keys(DEFAULT_POLICY)) {
      if (policy[key] !== undefined && policy[key] !== null) out[key] = policy[key];
    }
  }
  return out;
}

/** A server address without a leading "https://" in any case. */
export function stripHTTPS(value) {
  return String(value ?? "").replace(/^https:\/\//i, "");
}

/**
 * The comparison key of a typed server address, "" when it is not one.
 * Written by hand rather than with URL(): the browser's parser drops a
 * typed ":443", and the service (which compares the text) would then
 * discard the stored code without the page saying so. The key always uses
 * "https", as the service's own normaliser does, so "http://lab" counts as
 * the stored "https://lab…" exactly when the service would keep the code.
 */
export function originKey(value) {
  let text = String(value ?? "").trim();
  if (text === "") return "";
  if (text.startsWith("//")) text = "https:" + text;
  else if (!text.includes("://")) text = "https://" + text;
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)/.exec(text);
  if (!match) return "";
  const scheme = match[1].toLowerCase();
  if (scheme !== "http" && scheme !== "https") return "";
  const authority = match[2];
  if (authority.includes("@")) return "";
  let host;
  let port = "";
  if (authority.startsWith("[")) {
    const end = authority.indexOf("]");
    if (end < 0) return "";
    host = authority.slice(0, end + 1);
    const rest = authority.slice(end + 1);
    if (rest !== "") {
      if (!rest.startsWith(":")) return "";
      port = rest;
    }
  } else {
    const colon = authority.indexOf(":");
    host = colon < 0 ? authority : authority.slice(0, colon);
    port = colon < 0 ? "" : authority.slice(colon);
  }
  host = host.toLowerCase();
  if (host === "") return "";
  if (host !== "localhost" && !host.includes(".") && !host.includes(":")) {
    host += "." + DEFAULT_SERVER_DOMAIN;
  }
  return `https://${host}${port}`;
}

export function sameOrigin(a, b) {
  return originKey(a) === originKey(b);
}

// Sync status message of the service: "Проверено: N. Принято новых
// комплектов: N." and optionally " Требуют внимания: N.".
const GROUPED = "(\\d[\\d \\u00a0\\u202f]*)";
const SUMMARY_MESSAGE = new RegExp(
  `Проверено:\\s*${GROUPED}\\s*\\.\\s*Принято новых комплектов:\\s*${GROUPED}\\s*\\.(?:\\s*Требуют внимания:\\s*${GROUPED}\\s*\\.)?`,
);

function groupedNumber(text) {
  const n = Number(text.replace(/[ \u00a0\u202f]/g, ""));
  return isCount(n) ? n : null;
}

/** {seen, imported, failed} from a status, or null when none is known. */
export function syncSummary(status) {
  const s = status?.summary;
  if (s && isCount(s.seen) && isCount(s.imported) && isCount(s.failed)) {
    return { seen: s.seen, imported: s.imported, failed: s.failed };
  }
  const match = SUMMARY_MESSAGE.exec(String(status?.message ?? ""));
  if (!match) return null;
  const seen = groupedNumber(match[1]);
  const imported = groupedNumber(match[2]);
  const failed = match[3] === undefined ? 0 : groupedNumber(match[3]);
  if (seen === null || imported === null || failed === null) return null;
  return { seen, imported, failed };
}

export const STAGE_TEXTS = {
  preparing: "Подключаемся к Molvex и проверяем локальный архив.",
  listing: "Получаем список комплектов из Molvex.",
  processing: "Проверяем и принимаем комплекты.",
  downloading: "Загружаем комплект из Molvex.",
  acknowledging: "Подтверждаем приём в Molvex.",
  finishing: "Сохраняем результат синхронизации.",
};

/**
 * What the progress panel shows for a status: stage, count text, the
 * second line (or ""), percent (or null).
 */
export function progressView(status) {
  const progress = status?.state === "running" && status.progress && typeof status.progress === "object" ? status.progress : null;
  const p = progress ?? {};
  const processed = isCount(p.processed) ? p.processed : 0;
  const pageRemaining = isCount(p.pageRemaining) ? p.pageRemaining : null;
  let total = isCount(p.total) ? p.total : null;
  if (total !== null && total < processed + (pageRemaining ?? 0)) total = null;
  let percent = null;
  if (total !== null) percent = total === 0 ? 100 : Math.floor((processed / total) * 100);
  const stage = Object.hasOwn(STAGE_TEXTS, p.phase) ? STAGE_TEXTS[p.phase] : STAGE_TEXTS.preparing;
  let count = "Обработано " + (total !== null ? `${formatCount(processed)} из ${formatCount(total)}` : formatCount(processed)) + ". ";
  if (total !== null) count += `Осталось ${formatCount(total - processed)}`;
  else if (pageRemaining !== null) count += `На текущей странице осталось ${formatCount(pageRemaining)}`;
  else count += "Общее количество уточняется";
  count += ".";
  const detail = progress
    ? `Принято ${formatCount(isCount(p.imported) ? p.imported : 0)}. Пропущено ${formatCount(isCount(p.skipped) ? p.skipped : 0)}. Требуют внимания ${formatCount(isCount(p.failed) ? p.failed : 0)}.`
    : "";
  return { stage, count, detail, percent };
}
