// The protocol journal's rules: document states of the file columns, the
// table's columns and rows, the list filters and the search. No DOM here
// (cell templates get the grid's element factory), so node --test runs it.

import { fieldText, monthForm, statusCode, statusText } from "./archive-fields.js";
import { formatDate, formatDateTime, formatRetentionDate, isoDate, localToday } from "./rules.js";

export const DOCUMENT_STATES = {
  electronic: { label: "Электронный", icon: "file" },
  scan: { label: "Скан", icon: "scan" },
  signed: { label: "Скан с ЭЦП", icon: "sign" },
  missing: { label: "Файл отсутствует", icon: "ban" },
  unknown: { label: "Нет сведений", icon: "info" },
};
const STATE_ORDER = ["electronic", "scan", "signed"];

// Widths hold two state labels whole ("Электронный, Скан"; the protocol's
// own column also "Электронный, Скан с ЭЦП").
export const FILE_COLUMNS = [
  { column: "technicalRecord", prop: "technicalRecordDocument", name: "Тех.зап.", size: 206 },
  { column: "protocol", prop: "protocolDocument", name: "Протокол", size: 250 },
  { column: "act", prop: "actDocument", name: "Акт", size: 206 },
];

/** The file column a document path belongs to, or null. */
export function documentColumn(path) {
  const p = String(path ?? "").toLowerCase();
  if (p === "signed/protocol.pdf" || /^protocol(\.[^/]+)?$/.test(p)) return "protocol";
  if (/^techrecord(\.[^/]+)?$/.test(p)) return "technicalRecord";
  if (/^aktn?(\.[^/]+)?$/.test(p)) return "act";
  return null;
}

function documentsOf(entry) {
  return Array.isArray(entry?.documents) ? entry.documents.filter((d) => d && typeof d === "object") : [];
}

/** Paths that some signature document signs. */
function signedPaths(documents) {
  const out = new Set();
  for (const d of documents) if (d.kind === "signature" && typeof d.signs === "string") out.add(d.signs);
  return out;
}

function stateOf(document, signed) {
  if (document.kind === "scan") return signed.has(document.path) ? "signed" : "scan";
  if (document.kind === "electronic") return "electronic";
  return null;
}

/**
 * The three file cells of an entry: column -> {states, label, tooltip}.
 * `states` lists the shown states in their fixed order.
 */
export function documentCells(entry) {
  const documents = documentsOf(entry);
  const out = {};
  if (documents.length === 0) {
    for (const { column } of FILE_COLUMNS) out[column] = { states: ["unknown"], label: DOCUMENT_STATES.unknown.label, tooltip: "" };
    return out;
  }
  const signed = signedPaths(documents);
  const found = { technicalRecord: [], protocol: [], act: [] };
  for (const d of documents) {
    const column = documentColumn(d.path);
    const state = column === null ? null : stateOf(d, signed);
    if (state) found[column].push({ path: String(d.path), state });
  }
  if (found.protocol.length === 0) {
    const attachment = documents.find((d) => d.path === "Protocol.zip" && (d.kind === "attachment" || !d.kind));
    if (attachment) found.protocol.push({ path: attachment.path, state: "electronic" });
  }
  for (const { column } of FILE_COLUMNS) {
    const list = found[column];
    if (list.length === 0) {
      out[column] = { states: ["missing"], label: DOCUMENT_STATES.missing.label, tooltip: "" };
      continue;
    }
    const states = STATE_ORDER.filter((s) => list.some((d) => d.state === s));
    out[column] = {
      states,
      label: states.map((s) => DOCUMENT_STATES[s].label).join(", "),
      tooltip: list.map((d) => `${d.path} (${DOCUMENT_STATES[d.state].label})`).join("\n"),
    };
  }
  return out;
}

/** Whether some scan of the entry is signed by no signature document. */
export function needsSigning(entry) {
  const documents = documentsOf(entry);
  const signed = signedPaths(documents);
  return documents.some((d) => d.kind === "scan" && !signed.has(d.path));
}

export function retentionUntil(entry) {
  const until = entry?.retention?.until;
  return typeof until === "string" ? until : "";
}

/** Whether the retention date is a valid date earlier than today's local date. */
export function dueForDestruction(entry, today = localToday()) {
  const date = isoDate(retentionUntil(entry));
  return date !== null && date < today;
}

export const LIST_FILTERS = {
  signing: { label: "На подписание", menu: "Показать список на подписание", test: (entry) => needsSigning(entry) },
  destruction: { label: "На уничтожение", menu: "Показать список на уничтожение", test: (entry, today) => dueForDestruction(entry, today) },
};

function fieldsOf(entry) {
  return Array.isArray(entry?.protocolFields) ? entry.protocolFields.filter((f) => f && typeof f === "object" && typeof f.key === "string") : [];
}

/** The first value of a protocol field ("" when absent). */
export function fieldValue(entry, key) {
  const field = fieldsOf(entry).find((f) => f.key === key);
  return field ? String(field.value ?? "") : "";
}

/** The entry's protocol id: its source id, else a positive whole "id" field; "" otherwise. */
export function protocolId(entry) {
  if (Number.isSafeInteger(entry?.sourceId) && entry.sourceId > 0) return String(entry.sourceId);
  const id = fieldValue(entry, "id").trim();
  return /^\d+$/.test(id) && Number(id) > 0 ? String(Number(id)) : "";
}

const OWN_KEYS = new Set(["id", "prnum", "pdate", "status", "rcid", "address", "title", "in_archive"]);
const OWN_LABELS = new Set(["название", "название протокола", "убран в архив"]);
const DEFAULT_GROUP = "Общие сведения";
export const FIELD_PREFIX = "protocol:";

/** Extra field columns of a list: [{key, label, group}] in first-seen order. */
export function extraFields(entries) {
  const seen = new Set();
  const out = [];
  for (const entry of entries ?? []) {
    for (const f of fieldsOf(entry)) {
      if (seen.has(f.key)) continue;
      seen.add(f.key);
      const label = String(f.label ?? "").trim();
      if (OWN_KEYS.has(f.key) || OWN_LABELS.has(label.toLocaleLowerCase("ru"))) continue;
      out.push({ key: f.key, label: label || f.key, group: String(f.group ?? "").trim() || DEFAULT_GROUP });
    }
  }
  return out;
}

function dateSortKey(value) {
  return isoDate(value) ?? "";
}

/** One row of the table for an entry. */
export function entryRow(entry, extras) {
  const cells = documentCells(entry);
  const until = retentionUntil(entry);
  const row = {
    id: entry.id,
    record: entry,
    protocolId: protocolId(entry),
    "protocol:id": protocolId(entry),
    number: String(entry.number ?? ""),
    version: Number.isSafeInteger(entry.version) ? entry.version : "",
    protocolDate: fieldValue(entry, "pdate").trim() === "" ? "" : formatDate(fieldValue(entry, "pdate")),
    protocolDateKey: dateSortKey(fieldValue(entry, "pdate")),
    status: fieldValue(entry, "status").trim() === "" ? "" : statusText(fieldValue(entry, "status")),
    statusCode: statusCode(fieldValue(entry, "status")),
    client: fieldValue(entry, "rcid"),
    address: fieldValue(entry, "address"),
    retention: until.trim() === "" ? "Не задан" : formatRetentionDate(until),
    retentionKey: dateSortKey(until),
    importedAt: formatDateTime(entry.importedAt),
    importedKey: String(entry.importedAt ?? ""),
    fileCount: Number.isSafeInteger(entry.fileCount) ? entry.fileCount : "",
    documents: cells,
  };
  for (const { column, prop } of FILE_COLUMNS) row[prop] = cells[column].label;
  for (const { key } of extras) {
    const raw = fieldValue(entry, key);
    row[FIELD_PREFIX + key] = fieldText(key, raw);
  }
  row.searchText = searchText(entry, row, extras);
  return row;
}

function lower(text) {
  return String(text ?? "").toLocaleLowerCase("ru");
}

// Everything the quick search looks in, lower case, one value a line.
function searchText(entry, row, extras) {
  const parts = [entry.title, row["protocol:id"], row.number, row.version, row.protocolDate, row.status, row.client, row.address, row.retention, row.importedAt, row.fileCount];
  for (const { prop } of FILE_COLUMNS) parts.push(row[prop]);
  for (const { key } of extras) parts.push(row[FIELD_PREFIX + key]);
  for (const f of fieldsOf(entry)) {
    if (f.key === "id" || f.key === "in_archive") continue;
    parts.push(f.value, fieldText(f.key, f.value));
    if (f.key === "mtn") parts.push(monthForm(f.value));
  }
  // Dates written either way: as shown and as YYYY-MM-DD.
  parts.push(isoDate(fieldValue(entry, "pdate")), isoDate(entry.importedAt));
  return parts
    .filter((p) => p !== null && p !== undefined && p !== "")
    .map(lower)
    .join("\n");
}

/** The rows that pass the list filter and the search. */
export function visibleRows(rows, { filter = "", search = "", today = localToday() } = {}) {
  const needle = lower(String(search ?? "").trim());
  const test = Object.hasOwn(LIST_FILTERS, filter) ? LIST_FILTERS[filter].test : null;
  return rows.filter((row) => (!test || test(row.record, today)) && (needle === "" || row.searchText.includes(needle)));
}

/** The cell template of a file column: the states' icons, the label, the tooltip. */
function documentTemplate(column, iconMarkup) {
  return (h, { model }) => {
    const cell = model?.documents?.[column];
    if (!cell) return "";
    const icons = cell.states.map((s) => h("span", { class: "doc-state__icon", "data-state": s, "aria-hidden": "true", innerHTML: iconMarkup(DOCUMENT_STATES[s].icon) }));
    const props = { class: "doc-state", "data-states": cell.states.join(" ") };
    if (cell.tooltip) props["data-grid-tooltip"] = cell.tooltip;
    return h("span", props, [...icons, h("span", { class: "doc-state__label" }, cell.label)]);
  };
}

const byKey = (key) => (_prop, a, b) => {
  const x = a?.[key];
  const y = b?.[key];
  if (x === y) return 0;
  if (x === null || x === undefined || x === "") return -1;
  if (y === null || y === undefined || y === "") return 1;
  return x < y ? -1 : 1;
};

/**
 * The columns widened above the text size 14: the fixed leading columns,
 * status, version, retention, import date, file count and the protocol
 * fields, so their headers and state labels stay whole; the applicant and
 * the address are wide enough as they are.
 */
export function widenedProps(columns) {
  const out = [];
  const walk = (list) => {
    for (const c of list) {
      if (Array.isArray(c.children)) walk(c.children);
      else if (c.prop !== "client" && c.prop !== "address") out.push(c.prop);
    }
  };
  walk(columns);
  return out;
}

/**
 * The table's columns for a list. `policy` is the archiving rules (a
 * missing column when protocols or acts are not kept); `iconMarkup(name)`
 * gives an icon's trusted SVG markup.
 */
export function archiveColumns(extras, policy, iconMarkup) {
  const files = FILE_COLUMNS.filter(({ column }) => (column !== "protocol" || policy.archiveProtocol !== false) && (column !== "act" || policy.archiveAct !== false)).map(
    ({ column, prop, name, size }) => ({
      prop,
      name,
      size,
      documentState: true,
      stateText: (row) => row[prop],
      cellTemplate: documentTemplate(column, iconMarkup),
    }),
  );
  const groups = [];
  for (const f of extras) {
    let group = groups.find((g) => g.name === f.group);
    if (!group) {
      group = { name: f.group, defaultVisible: false, children: [] };
      groups.push(group);
    }
    group.children.push({ prop: FIELD_PREFIX + f.key, name: f.label, size: 160 });
  }
  return [
    { prop: "protocol:id", name: "ID", size: 80, cellCompare: (_p, a, b) => (Number(a?.protocolId) || 0) - (Number(b?.protocolId) || 0) },
    { prop: "number", name: "Номер протокола", size: 184 },
    { prop: "protocolDate", name: "Дата протокола", size: 170, journalDate: true, cellCompare: byKey("protocolDateKey") },
    { name: "Файлы", children: files },
    { prop: "status", name: "Статус", size: 140, protocolStatus: true, defaultVisible: false, cellCompare: byKey("statusCode") },
    { prop: "client", name: "Заявитель", size: 200 },
    { prop: "address", name: "Адрес", size: 220 },
    { prop: "version", name: "Версия", size: 110, defaultVisible: false },
    { prop: "retention", name: "Хранить по", size: 140, cellCompare: byKey("retentionKey") },
    { prop: "importedAt", name: "Принят в архив", size: 166, journalDate: true, cellCompare: byKey("importedKey") },
    { prop: "fileCount", name: "Файлов", size: 110 },
    ...groups,
  ];
}
