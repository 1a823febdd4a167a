// How protocol field values read: the protocol status table, the display
// tables of coded fields and the month form of "mtn". The journal's columns
// and the record card show field values through these. No DOM here.

const STATUS_TEXTS = new Map([
  [-10, "Заявка снята"],
  [-5, "Еще не создан"],
  [0, "Новый"],
  [1, "Черновик"],
  [3, "Черновик"],
  [6, "В работе"],
  [9, "На утверждении"],
  [15, "Утвержден"],
  [20, "Отправлен"],
  [21, "Опубликован"],
  [90, "Отозван"],
]);

// Texts that sort as a code although they are not one of the table's.
const STATUS_TEXT_CODES = new Map([
  ["выпущен", 15],
  ["аннулирован", 90],
]);

export const NO_VALUE = "Нет сведений";

function trimmed(value) {
  return value === null || value === undefined ? "" : String(value).trim();
}

function wholeNumber(text) {
  return /^[+-]?\d+$/.test(text) ? Number(text) : null;
}

/** The status field's text. */
export function statusText(value) {
  const text = trimmed(value);
  if (text === "") return NO_VALUE;
  const code = wholeNumber(text);
  if (code === null || !Number.isSafeInteger(code)) return text;
  if (STATUS_TEXTS.has(code)) return STATUS_TEXTS.get(code);
  if (code >= 1 && code <= 14) return "В работе";
  if (code >= 15 && code <= 89) return "Выпущен";
  return `Неизвестный статус (код ${code})`;
}

/** The code the status sorts by: its number, a known text's code, else null. */
export function statusCode(value) {
  const text = trimmed(value);
  if (text === "") return null;
  const code = wholeNumber(text);
  if (code !== null && Number.isSafeInteger(code)) return code;
  const lower = text.toLocaleLowerCase("ru");
  if (STATUS_TEXT_CODES.has(lower)) return STATUS_TEXT_CODES.get(lower);
  for (const [known, name] of STATUS_TEXTS) if (name.toLocaleLowerCase("ru") === lower) return known;
  return null;
}

const YES_NO = { 0: "Нет", 1: "Есть" };

const FIELD_TABLES = {
  ltp: {
    0: "-- не указано --",
    12: "Пассажирский",
    13: "Грузопассажирский",
    14: "Грузовой",
    15: "Больничный",
    16: "Малый грузовой",
    17: "Эскалатор тоннельный",
    18: "Эскалатор поэтажный",
    20: "Грузовой (внешнее управление)",
    22: "Инвалидный подъемник",
    26: "Тротуарный",
  },
  maindrive: { 0: "Не указано", 1: "Электрический", 2: "Гидравлический" },
  door: { 0: "Не указан", 1: "Автоматический", 2: "Ручной" },
  grounding: { 0: "Не указан", 1: "TNC (4 провода)", 2: "TNS (5 проводов)", 3: "TNC-S (смешанный)" },
  freq: { 0: "Не указан", 1: "Отсутствует", 2: "Есть" },
  mr: { 0: "Не указано", "--": "Не указано", 1: "Без МП", 2: "Верхнее", 3: "Нижнее", 4: "Нижнее боковое" },
  has_act: { 0: "Нет", 1: "Есть", 2: "Частично" },
  has_actn: YES_NO,
  has_prot: YES_NO,
  w_print: { 0: "Не печатался", 1: "Распечатан" },
};

// Flags stored as booleans by some laboratory servers.
const FLAG_FIELDS = new Set(["has_act", "has_actn", "has_prot", "w_print"]);
const FLAG_WORDS = { t: "1", true: "1", f: "0", false: "0" };

export const MONTHS = [
  "Январь",
  "Февраль",
  "Март",
  "Апрель",
  "Май",
  "Июнь",
  "Июль",
  "Август",
  "Сентябрь",
  "Октябрь",
  "Ноябрь",
  "Декабрь",
];

// Month names as written in dates and titles: nominative, genitive and the
// usual short forms, lower case.
const MONTH_WORDS = [
  ["январь", "января", "янв"],
  ["февраль", "февраля", "фев"],
  ["март", "марта", "мар"],
  ["апрель", "апреля", "апр"],
  ["май", "мая"],
  ["июнь", "июня", "июн"],
  ["июль", "июля", "июл"],
  ["август", "августа", "авг"],
  ["сентябрь", "сентября", "сен", "сент"],
  ["октябрь", "октября", "окт"],
  ["ноябрь", "ноября", "ноя"],
  ["декабрь", "декабря", "дек"],
];

function monthText(month, year) {
  if (!Number.isInteger(month) || month < 1 || month > 12 || !Number.isInteger(year) || year < 1000 || year > 9999) return null;
  return `${MONTHS[month - 1]} ${year}`;
}

/**
 * The month form of "mtn": "Март 2026" from 2026-3, 3.2026, 3/2026, a date
 * (2026-03-15, 15.03.2026) or a month name and year; null when it is none.
 */
export function monthForm(value) {
  const text = trimmed(value);
  let m = /^(\d{4})-(\d{1,2})(?:-(\d{1,2}))?(?:[T ].*)?$/.exec(text);
  if (m) return monthText(+m[2], +m[1]);
  m = /^(\d{1,2})[./](\d{4})$/.exec(text);
  if (m) return monthText(+m[1], +m[2]);
  m = /^\d{1,2}\.(\d{1,2})\.(\d{4})$/.exec(text);
  if (m) return monthText(+m[1], +m[2]);
  m = /^([\p{L}]+)\.?\s+(\d{4})(?:\s*г\.?)?$/u.exec(text);
  if (m) {
    const word = m[1].toLocaleLowerCase("ru");
    const index = MONTH_WORDS.findIndex((forms) => forms.includes(word));
    if (index >= 0) return monthText(index + 1, +m[2]);
  }
  return null;
}

/** A protocol field's value as shown: through its table, else unchanged. */
export function fieldText(key, value) {
  const text = trimmed(value);
  if (key === "status") return statusText(text);
  if (key === "mtn") return monthForm(text) ?? text;
  const table = Object.hasOwn(FIELD_TABLES, key) ? FIELD_TABLES[key] : null;
  if (!table) return text;
  let code = text;
  if (FLAG_FIELDS.has(key)) {
    const lower = text.toLowerCase();
    if (Object.hasOwn(FLAG_WORDS, lower)) code = FLAG_WORDS[lower];
  }
  if (/^[+-]?\d+$/.test(code)) code = String(Number(code));
  return Object.hasOwn(table, code) ? table[code] : text;
}
