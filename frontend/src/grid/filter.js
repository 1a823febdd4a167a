// The advanced filter: its expression tree, the conditions, journal-date
// matching, and the Russian captions of the filter interface.
//
// Tree nodes: {type: "group", op: "and" | "or", children}, {type: "not",
// child}, {type: "condition", field, kind, value} where kind is a filter
// name below and, for "selection", value is the list of chosen texts ("" is
// the blank entry). The root group carries `version` (FILTER_VERSION).

export const FILTER_VERSION = 1;

export const CAPTIONS = Object.freeze({
  title: "Фильтр по полю",
  save: "Применить",
  reset: "Сбросить",
  ok: "Закрыть",
  cancel: "Отмена",
  add: "Добавить условие",
  placeholder: "Введите значение…",
  and: "и",
  or: "или",
  filterCondition: "Условие фильтра",
  removeFilter: "Убрать условие",
  reorderFilter: "Переместить условие",
  filterButton: "Фильтр по полю {column}",
  popupHeaderTitle: "Фильтр",
  popupHeaderActive: "Фильтр активен",
  popupHeaderClose: "Закрыть фильтр",
  filterHeaderSearch: "Поиск…",
  filterHeaderAnyValue: "Любое значение",
  selectionAll: "Все",
  selectionTitle: "Выбрать значения",
  selectionSearchPlaceholder: "Поиск…",
  selectionApply: "Применить",
  selectionCancel: "Отмена",
  selectionSelectAll: "Выбрать все",
  selectionSelectAllSearchResults: "Выбрать найденные",
  selectionBlanks: "Пустые",
  selectionEmpty: "Пусто",
  selectionSearchAria: "Поиск по значениям",
  selectionSelectAllAria: "Выбрать все значения",
});

export const FILTER_NAMES = Object.freeze({
  none: "Без фильтра",
  empty: "Пусто",
  notEmpty: "Не пусто",
  eq: "Равно",
  notEq: "Не равно",
  begins: "Начинается с",
  contains: "Содержит",
  notContains: "Не содержит",
  eqN: "Равно",
  neqN: "Не равно",
  gt: "Больше",
  gte: "Не меньше",
  lt: "Меньше",
  lte: "Не больше",
});

export const TEXT_KINDS = ["none", "empty", "notEmpty", "eq", "notEq", "begins", "contains", "notContains"];
export const NUMBER_KINDS = ["eqN", "neqN", "gt", "gte", "lt", "lte"];

// ---- Dates -----------------------------------------------------------------

function pad(n) {
  return String(n).padStart(2, "0");
}

function validYMD(y, m, d) {
  if (m < 1 || m > 12 || d < 1) return null;
  const days = new Date(Date.UTC(y, m, 0)).getUTCDate();
  if (d > days) return null;
  return `${String(y).padStart(4, "0")}-${pad(m)}-${pad(d)}`;
}

/** A date text as "yyyy-mm-dd", or null when it is no (possible) date. */
export function normalizeDate(value) {
  const text = String(value ?? "").trim();
  let m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (m) return validYMD(+m[1], +m[2], +m[3]);
  m = /^(\d{1,2})\.(\d{1,2})\.(\d{4})$/.exec(text);
  if (m) return validYMD(+m[3], +m[2], +m[1]);
  // An ISO date-time: its date in local time.
  m = /^(\d{4})-(\d{2})-(\d{2})[T ]\d{2}:\d{2}/.exec(text);
  if (m && validYMD(+m[1], +m[2], +m[3])) {
    const at = new Date(text);
    if (!Number.isNaN(at.getTime())) return validYMD(at.getFullYear(), at.getMonth() + 1, at.getDate());
  }
  return null;
}

function dottedDate(ymd) {
  const [y, m, d] = ymd.split("-");
  return `${d}.${m}.${y}`;
}

function lower(value) {
  return String(value ?? "").toLocaleLowerCase("ru");
}

const textTests = {
  eq: (cell, typed) => cell === typed,
  begins: (cell, typed) => cell.startsWith(typed),
  contains: (cell, typed) => cell.includes(typed),
};

/**
 * One of "eq", "begins", "contains" on a journal date column: dates compare
 * normalised; failing that, the raw text, the cell's normalised date or its
 * date as day.month.year may match the typed text.
 */
export function dateMatches(kind, cellValue, typedValue) {
  const test = textTests[kind];
  const cellDate = normalizeDate(cellValue);
  const typedDate = normalizeDate(typedValue);
  if (cellDate && typedDate && test(cellDate, typedDate)) return true;
  const cell = lower(cellValue);
  const typed = lower(typedValue);
  if (test(cell, typed)) return true;
  if (cellDate && (test(cellDate, typed) || test(dottedDate(cellDate), typed))) return true;
  return false;
}

// ---- Evaluation --------------------------------------------------------------

function isBlank(v) {
  return v === null || v === undefined || String(v).trim() === "";
}

/**
 * Compiles a condition into a test of one row. `columns` maps a prop to
 * {def, text(row), matchTexts(row)}; conditions on unknown fields match.
 */
function compileCondition(node, columns) {
  const col = columns.get(node.field);
  if (!col) return () => true;
  const kind = node.kind ?? "none";
  const text = col.text;
  if (kind === "none") return () => true;
  if (kind === "empty") return (row) => isBlank(text(row));
  if (kind === "notEmpty") return (row) => !isBlank(text(row));
  if (kind === "selection") {
    const chosen = new Set((Array.isArray(node.value) ? node.value : []).map((v) => String(v)));
    return (row) => chosen.has(isBlank(text(row)) ? "" : text(row));
  }
  if (NUMBER_KINDS.includes(kind)) {
    const n = Number(String(node.value ?? "").replace(",", "."));
    if (!Number.isFinite(n) || String(node.value ?? "").trim() === "") return () => true;
    const op = { eqN: (a) => a === n, neqN: (a) => a !== n, gt: (a) => a > n, gte: (a) => a >= n, lt: (a) => a < n, lte: (a) => a <= n }[kind];
    return (row) => {
      const a = Number(String(text(row)).replace(",", "."));
      return !isBlank(text(row)) && Number.isFinite(a) && op(a);
    };
  }
  const base = kind === "notEq" ? "eq" : kind === "notContains" ? "contains" : kind;
  if (!textTests[base]) return () => true;
  const typed = lower(node.value);
  if (typed === "") return () => true;
  const negate = kind === "notEq" || kind === "notContains";
  let positive;
  if (col.def.journalDate) {
    positive = (row) => dateMatches(base, text(row), node.value);
  } else {
    const test = textTests[base];
    const extra = col.matchTexts;
    positive = extra
      ? (row) => test(lower(text(row)), typed) || extra(row).some((t) => test(lower(t), typed))
      : (row) => test(lower(text(row)), typed);
  }
  return negate ? (row) => !positive(row) : positive;
}

export function compileTree(node, columns) {
  if (!node || typeof node !== "object") return null;
  if (node.type === "condition") return compileCondition(node, columns);
  if (node.type === "not") {
    const child = compileTree(node.child, columns);
    return child ? (row) => !child(row) : null;
  }
  if (node.type === "group") {
    const parts = (Array.isArray(node.children) ? node.children : []).map((c) => compileTree(c, columns)).filter(Boolean);
    if (parts.length === 0) return null;
    if (parts.length === 1) return parts[0];
    return node.op === "or" ? (row) => parts.some((p) => p(row)) : (row) => parts.every((p) => p(row));
  }
  return null;
}

/** The rows that pass the tree, in their order. */
export function filterRows(rows, tree, columns) {
  const test = compileTree(tree, columns);
  return test ? rows.filter(test) : rows;
}

// ---- Tree editing --------------------------------------------------------------

export function emptyTree() {
  return { type: "group", op: "and", version: FILTER_VERSION, children: [] };
}

/** Fields that carry a condition anywhere in the tree. */
export function activeFields(node, out = new Set()) {
  if (!node || typeof node !== "object") return out;
  if (node.type === "condition" && node.kind && node.kind !== "none") out.add(node.field);
  if (node.type === "not") activeFields(node.child, out);
  if (node.type === "group") for (const c of node.children ?? []) activeFields(c, out);
  return out;
}

/** The tree without conditions on `keep(field) === false`; empty groups go. */
export function pruneTree(node, keep) {
  if (!node || typeof node !== "object") return null;
  if (node.type === "condition") return keep(node.field) ? node : null;
  if (node.type === "not") {
    const child = pruneTree(node.child, keep);
    return child ? { ...node, child } : null;
  }
  if (node.type === "group") {
    const children = (node.children ?? []).map((c) => pruneTree(c, keep)).filter(Boolean);
    return children.length > 0 || node.version ? { ...node, children } : null;
  }
  return null;
}

/** Replaces a column's part of the root group by `node` (or removes it). */
export function setColumnFilter(tree, field, node) {
  const root = tree && tree.type === "group" ? tree : emptyTree();
  const children = (root.children ?? []).filter((c) => !(c.field === field || (c.type === "condition" && c.field === field)));
  if (node) children.push({ ...node, field });
  return { ...root, version: FILTER_VERSION, children };
}

export function hasConditions(tree) {
  return activeFields(tree).size > 0;
}
