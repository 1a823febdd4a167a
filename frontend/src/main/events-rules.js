// The archive journals' rules: event categories and operation texts, the
// views with their grid modules and columns, and the rows. No DOM here.

import { formatCount, formatDate, formatDateTime } from "./rules.js";

export const VIEWS = [
  { filter: "all", button: "Все", module: "events:general", label: "Таблица архивных событий" },
  { filter: "receipt", button: "Приём", module: "events:general", label: "Таблица архивных событий" },
  { filter: "issue", button: "Выдача", module: "events:issue", label: "Журнал выдачи" },
  { filter: "destruction", button: "Уничтожение", module: "events:destruction", label: "Журнал уничтожения" },
  { filter: "sync", button: "Синхронизация", module: "events:sync", label: "Таблица проблем синхронизации" },
];

export function viewOf(filter) {
  return VIEWS.find((v) => v.filter === filter) ?? VIEWS[0];
}

const CATEGORIES = {
  receipt: ["import", "receipt", "receive", "received", "archive_import", "приём", "прием"],
  issue: ["export", "issue", "issued", "archive_export", "выдача", "issue_pending", "issue_prepared", "issue_delivered", "issue_cancelled"],
  destruction: ["destroy", "destroyed", "destroy_pending", "destruction", "archive_destroy", "уничтожение"],
};

function kindKey(kind) {
  return String(kind ?? "")
    .toLocaleLowerCase("ru")
    .replaceAll("-", "_");
}

/** "receipt", "issue", "destruction" or "" for an event kind. */
export function eventCategory(kind) {
  const key = kindKey(kind);
  for (const [category, kinds] of Object.entries(CATEGORIES)) if (kinds.includes(key)) return category;
  return "";
}

const OPERATIONS = {
  export: "Сохранена копия",
  archive_export: "Сохранена копия",
  issue_pending: "Результат сохранения требует проверки",
  issue_prepared: "Сохранена копия",
  issue_delivered: "Передача подтверждена",
  issue_cancelled: "Выдача отменена",
  destroy_pending: "Уничтожение прервано",
  destroyed: "Комплект уничтожен",
};

/** The operation text of an event kind. */
export function operationText(kind) {
  const key = kindKey(kind);
  if (Object.hasOwn(OPERATIONS, key)) return OPERATIONS[key];
  const category = eventCategory(kind);
  if (category) return viewOf(category).button;
  return String(kind ?? "");
}

const ISSUED_KINDS = [
  ["technicalRecord", "Техническая запись"],
  ["protocol", "Протокол"],
  ["act", "Акт"],
];

/** The detail, with the issued document kinds after " · " when the event lists them. */
export function eventDetail(event) {
  const detail = String(event?.detail ?? "");
  const kinds = Array.isArray(event?.issueDocuments) ? event.issueDocuments : [];
  const names = ISSUED_KINDS.filter(([kind]) => kinds.includes(kind)).map(([, name]) => name);
  return names.length === 0 ? detail : `${detail} · ${names.join(", ")}`;
}

const OPERATION_ICONS = { receipt: "download", issue: "issue", destruction: "destroy" };

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

/** The rows of a journal view, newest first. */
export function eventRows(events, filter) {
  const list = (Array.isArray(events) ? events : []).filter((e) => e && typeof e === "object");
  const rows = list
    .filter((e) => filter === "all" || eventCategory(e.kind) === filter)
    .map((e, i) => ({
      id: `event-${i}`,
      event: e,
      at: formatDateTime(e.at),
      atKey: text(e.at),
      operation: operationText(e.kind),
      category: eventCategory(e.kind),
      detail: eventDetail(e),
      recipient: text(e.recipient),
      basis: text(e.basis),
      actor: text(e.actor),
      fileName: text(e.fileName),
      issueId: text(e.issueId),
      entryId: text(e.entryId),
      closeBasis: text(e.closeBasis),
      actNumber: text(e.actNumber),
      actDate: text(e.actDate).trim() === "" ? "" : formatDate(e.actDate),
      retainUntil: text(e.retainUntil).trim() === "" ? "" : formatDate(e.retainUntil),
    }));
  const time = (row) => {
    const t = Date.parse(row.atKey);
    return Number.isNaN(t) ? -Infinity : t;
  };
  return rows.sort((a, b) => time(b) - time(a));
}

/** The rows of the sync view: one per problem of the archive status. */
export function problemRows(problems) {
  return (Array.isArray(problems) ? problems : [])
    .filter((p) => p && typeof p === "object")
    .map((p, i) => ({
      id: `problem-${i}`,
      number: text(p.number),
      version: Number.isSafeInteger(p.version) ? formatCount(p.version) : text(p.version),
      message: text(p.message),
      registerId: text(p.id),
    }));
}

function operationTemplate(iconMarkup) {
  return (h, { model }) => {
    const name = OPERATION_ICONS[model?.category] ?? "info";
    return h("span", { class: "event-operation" }, [h("span", { class: "event-operation__icon", "aria-hidden": "true", innerHTML: iconMarkup(name) }), h("span", null, model?.operation ?? "")]);
  };
}

const byAt = (_prop, a, b) => (a?.atKey === b?.atKey ? 0 : a?.atKey < b?.atKey ? -1 : 1);

/**
 * The columns widened above the text size 14: all but the free texts, which
 * are wide already, so that times, dates and short headers stay whole.
 */
export function widenedEventProps(columns) {
  return columns.map((c) => c.prop).filter((p) => p !== "detail" && p !== "message");
}

/** The columns of a view; `iconMarkup(name)` gives an icon's trusted SVG markup. */
export function eventColumns(filter, iconMarkup) {
  const at = { prop: "at", name: "Время", size: 150, journalDate: true, cellCompare: byAt };
  const operation = { prop: "operation", name: "Операция", size: 220, filter: "selection", eventOperation: true, cellTemplate: operationTemplate(iconMarkup) };
  const detail = { prop: "detail", name: "Сведения", size: 360 };
  const basis = { prop: "basis", name: "Основание", size: 180 };
  const actor = { prop: "actor", name: "Оператор", size: 160 };
  const entry = { prop: "entryId", name: "ID комплекта", size: 200 };
  switch (filter) {
    case "issue":
      return [
        at,
        operation,
        { prop: "recipient", name: "Получатель", size: 180 },
        basis,
        actor,
        { prop: "fileName", name: "Файл", size: 200 },
        { prop: "issueId", name: "ID выдачи", size: 200 },
        entry,
        { prop: "closeBasis", name: "Причина отмены", size: 180 },
        detail,
      ];
    case "destruction":
      return [
        at,
        operation,
        { prop: "actNumber", name: "Номер акта", size: 140 },
        { prop: "actDate", name: "Дата акта", size: 130, journalDate: true },
        { prop: "retainUntil", name: "Хранить по", size: 140, journalDate: true },
        basis,
        actor,
        entry,
        detail,
      ];
    case "sync":
      return [
        { prop: "number", name: "Протокол", size: 180 },
        { prop: "version", name: "Версия", size: 110 },
        { prop: "message", name: "Проблема", size: 420 },
        { prop: "registerId", name: "ID комплекта", size: 160 },
      ];
    default:
      return [at, operation, detail];
  }
}

/** Rows whose displayed texts hold the search (trimmed, Russian lower case). */
export function searchRows(rows, columns, search) {
  const needle = String(search ?? "")
    .trim()
    .toLocaleLowerCase("ru");
  if (needle === "") return rows;
  const props = columns.map((c) => c.prop);
  return rows.filter((row) => props.some((p) => String(row[p] ?? "").toLocaleLowerCase("ru").includes(needle)));
}
