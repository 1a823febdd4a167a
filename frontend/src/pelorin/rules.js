// Pure rules of the Pelorin page: titles, outcomes, journal texts, record
// fields, search and exchange labels. No DOM here, so node --test runs
// them directly.

export const DESKTOP_PREFIX = "molvex/storage/internal/pelorin.Desktop.";

export const COMMANDS = {
  compatibility: { title: "Проверка совместимости", icon: "verify", item: "" },
  sendProt: { title: "Отправка протоколов", icon: "sign", item: "Отправка протокола" },
  publicPro: { title: "Публикация черновиков", icon: "send", item: "Публикация протокола" },
  removeProt: { title: "Удаление черновиков", icon: "destroy", item: "Удаление черновика" },
  getDrafts: { title: "Получение черновиков", icon: "file", item: "" },
  sendOtherData: { title: "Передача поверок и отсутствий", icon: "calendar", item: "" },
  updateAddress: { title: "Сверка адресов с ФИАС", icon: "globe", item: "" },
  getStaff: { title: "Получение списка сотрудников", icon: "person", item: "" },
  getEquipments: { title: "Получение списка СИ", icon: "database", item: "" },
  importEquipments: { title: "Получение списка СИ для импорта", icon: "database", item: "" },
  importSI: { title: "Импорт СИ", icon: "download", item: "" },
};

function text(value) {
  return typeof value === "string" ? value : "";
}

/** {title, icon, item} of a command; unknown ones show their own name. */
export function commandInfo(command) {
  const name = text(command);
  if (Object.hasOwn(COMMANDS, name)) return COMMANDS[name];
  return { title: name.trim() === "" ? "Обмен данными" : name, icon: "events", item: "" };
}

export function positiveID(value) {
  return Number.isSafeInteger(value) && value > 0 ? value : 0;
}

/** The Molvex id a row shows: the instrument's for "importSI", else the protocol's. */
export function molvexID(entry) {
  return positiveID(entry?.command === "importSI" ? entry?.equipmentId : entry?.protocolId);
}

/** The heading of an entry's operation: the item title when it names one item. */
export function operationTitle(entry) {
  const info = commandInfo(entry?.command);
  const namesItem = molvexID(entry) > 0 || positiveID(entry?.externalId) > 0 || text(entry?.protocolNumber).trim() !== "";
  return info.item !== "" && namesItem ? info.item : info.title;
}

/** The protocol number with its sign, or for "importSI" the instrument name. */
export function subjectText(entry) {
  if (entry?.command === "importSI") return text(entry?.equipmentName).trim();
  const number = text(entry?.protocolNumber).trim();
  if (number === "") return "";
  return number.startsWith("№") ? number : `№\u00a0${number}`;
}

const OUTCOMES = {
  notStarted: (entry) => ({
    tone: "wait",
    icon: "ban",
    label: entry?.command === "sendProt" ? "Не отправлен" : "Не начато",
    bold: true,
  }),
  uncertain: { tone: "wait", icon: "warning", label: "Результат не подтверждён", bold: true },
  legacyAck: { tone: "wait", icon: "warning", label: "Нет квитанции Molvex", bold: true },
  success: { tone: "good", icon: "check", label: "Выполнено", bold: false },
  warning: { tone: "wait", icon: "warning", label: "Предупреждение", bold: false },
  running: { tone: "pending", icon: "clock", label: "В работе", bold: false },
  error: { tone: "alert", icon: "close", label: "Ошибка", bold: false },
};

/** {tone, icon, label, bold} of an entry, first matching condition. */
export function outcome(entry) {
  if (entry?.notStarted === true || entry?.level === "blocked") return OUTCOMES.notStarted(entry);
  if (entry?.uncertain === true) return OUTCOMES.uncertain;
  if (entry?.legacyAck === true) return OUTCOMES.legacyAck;
  if (entry?.level === "success") return OUTCOMES.success;
  if (entry?.level === "warning") return OUTCOMES.warning;
  if (entry?.level === "running") return OUTCOMES.running;
  return OUTCOMES.error;
}

export function isProblem(entry) {
  const tone = outcome(entry).tone;
  return tone === "alert" || tone === "wait";
}

export const CUT_LIMIT = 155;
const CUT_KEEP = 152;

/** Texts over 155 code points: the first 152, trailing blanks dropped, and "…". */
export function shorten(value) {
  const chars = Array.from(text(value));
  if (chars.length <= CUT_LIMIT) return chars.join("");
  return `${chars.slice(0, CUT_KEEP).join("").replace(/\s+$/u, "")}…`;
}

const SEND_FAILURE =
  /^ФГИС (отклонила создание черновика|не подтвердила создание черновика|не подтвердила загрузку скана)(?: \(HTTP (\d{3})\))?(?:\.(?: ([\s\S]*))?)?$/u;
const RETRY_NOTE = /\.?\s*Повторный запуск начнётся со сверки\.?$/u;

const SEND_FAILURE_KINDS = {
  "отклонила создание черновика": { kind: "rejected", heading: "ФГИС отклонила создание черновика" },
  "не подтвердила создание черновика": { kind: "draft", heading: "Черновик мог сохраниться во ФГИС" },
  "не подтвердила загрузку скана": { kind: "scan", heading: "ФГИС не подтвердила загрузку скана" },
};

/** The readable form of an FGIS reason. */
export function readableReason(value) {
  let reason = text(value).trim();
  if (reason === "сервер вернул некорректный JSON" || reason === "сервер вернул некорректный JSON.") {
    return "Не удалось прочитать ответ ФГИС.";
  }
  reason = reason.replace(/^validation failed(?=[:.\s]|$)/iu, "Данные не прошли проверку");
  reason = reason.replace(/\(поле (?:requisites\.)?protocolDate(?=[,)])/gu, "(поле «Дата протокола»");
  reason = reason.replace(/\(поле (?:requisites\.)?protocolNumber(?=[,)])/gu, "(поле «Номер протокола»");
  return shorten(reason);
}

/**
 * The send-failure block of a started "sendProt" entry, or null:
 * {kind, heading, status, reason, advice}; reason and advice may be "".
 */
export function sendFailure(entry) {
  if (entry?.command !== "sendProt" || entry?.notStarted === true || entry?.level === "blocked") return null;
  const match = SEND_FAILURE.exec(text(entry?.text).trim());
  if (!match) return null;
  const { kind, heading } = SEND_FAILURE_KINDS[match[1]];
  const status = match[2] ?? "";
  const rest = (match[3] ?? "").trim().replace(RETRY_NOTE, "").trim();
  let reason = rest === "" ? "" : readableReason(rest);
  if (reason === "" && kind !== "draft") reason = "В ответе не удалось определить причину.";
  let advice = "";
  if (kind === "draft") advice = "Проверьте список черновиков во ФГИС. Повторное создание заблокировано до сверки.";
  else if (status === "401") advice = "Войдите во ФГИС повторно через Molvex.";
  else if (status === "403") advice = "Проверьте права на эту операцию во ФГИС.";
  else if (kind === "scan") advice = "Создание черновика не запрашивалось.";
  return { kind, heading, status, reason, advice };
}

/** "«Руководитель» или «Заместитель руководителя»". */
export function rolesText(role) {
  return text(role)
    .split(" или ")
    .map((part) => `«${part}»`)
    .join(" или ");
}

export function staffName(name) {
  const value = text(name).trim();
  return value === "" || value === "--" ? "Имя сотрудника не указано" : value;
}

/** The staff issues of an entry: {people: [{name, roles}], needs: ["Для …"]}, or null. */
export function staffIssueLines(entry) {
  const list = Array.isArray(entry?.staffIssues) ? entry.staffIssues.filter((i) => i && typeof i === "object") : [];
  if (list.length === 0) return null;
  const people = list.map((issue) => ({ name: staffName(issue.name), roles: rolesText(issue.role) }));
  const needs = [];
  const seen = new Set();
  for (const issue of list) {
    const key = JSON.stringify([text(issue.role), text(issue.action)]);
    if (seen.has(key)) continue;
    seen.add(key);
    needs.push(`Для ${text(issue.action)} нужна роль ${rolesText(issue.role)}.`);
  }
  return { people, needs };
}

const SUMMARY_TEXT = /^(?:Задание завершено\. )?Есть результаты, требующие проверки\.?$/u;
const UNSYNCED = /^Не все СИ синхронизованы:\s*(\d+(?:\s*,\s*\d+)*)\s*\.?$/u;
const LINKED = /^Черновик подтверждён во ФГИС и связан с протоколом в Molvex\.?$/u;

/** The paragraph an entry without staff issues shows. */
export function detailText(entry) {
  const value = text(entry?.text).trim();
  const result = outcome(entry);
  if (value === "") return result.label;
  const info = commandInfo(entry?.command);
  if (info.item !== "" && positiveID(entry?.protocolId) === 0 && positiveID(entry?.externalId) === 0 && SUMMARY_TEXT.test(value)) {
    return "Сводная запись прежнего журнала. Детализация по протоколам отсутствует.";
  }
  const unsynced = UNSYNCED.exec(value);
  if (unsynced) {
    const ids = unsynced[1].split(",").map((id) => id.trim()).join(", ");
    return `Не найдена связь с ФГИС для СИ (ID в Molvex ${ids})`;
  }
  if (LINKED.test(value)) return "Черновик ФГИС связан с протоколом в Molvex";
  if (entry?.level === "success") return value === "Задание завершено" ? result.label : value;
  return shorten(value);
}

const STAMP = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(?:[Zz]|[+-]\d{2}:\d{2})$/u;

/**
 * {time: "14:07:09", date: "05.03.2026"} as the row's own clock wrote it
 * (journal rows carry local time with its offset), or null.
 */
export function entryTime(updatedAt) {
  const value = text(updatedAt);
  const m = STAMP.exec(value);
  if (!m || Number.isNaN(new Date(value).getTime())) return null;
  return { time: `${m[4]}:${m[5]}:${m[6]}`, date: `${m[3]}.${m[2]}.${m[1]}` };
}

function plainPath(path) {
  return text(path).replace(/[?#].*$/u, "");
}

/** The step of the entry's last FGIS request ("Загрузка скана", …), or "". */
export function requestStage(technical) {
  const method = text(technical?.method).toUpperCase();
  const path = plainPath(technical?.path);
  if (path === "/api/v1/storage/common/files") return "Загрузка скана";
  if (path === "/api/v1/rpi/common/protocols" && method === "POST") return "Создание черновика";
  if (path.endsWith("/send") && method === "POST") return "Публикация";
  if (method === "DELETE") return "Удаление черновика";
  return "";
}

/** The record's fields, in order, empty ones left out: [[label, value]]. */
export function recordFields(entry) {
  const fields = [];
  const add = (label, value) => {
    const v = value === undefined || value === null ? "" : String(value).trim();
    if (v !== "") fields.push([label, v]);
  };
  const at = entryTime(entry?.updatedAt);
  add("Время", at ? `${at.date} ${at.time}` : "");
  add("Операция", operationTitle(entry));
  add("Протокол", text(entry?.protocolNumber));
  add("СИ", text(entry?.equipmentName));
  add("ID Molvex", molvexID(entry) || "");
  add("ID ФГИС", positiveID(entry?.externalId) || "");
  add("Результат", outcome(entry).label);
  const technical = entry?.technical && typeof entry.technical === "object" ? entry.technical : null;
  add("Этап запроса", requestStage(technical));
  add("Последний запрос к ФГИС", [text(technical?.method), text(technical?.path)].filter((s) => s !== "").join(" "));
  add("Код HTTP", positiveID(technical?.status) || "");
  add("Тип ответа", text(technical?.contentType));
  add("ID запроса", text(technical?.requestId));
  add("ID трассировки", text(technical?.traceId));
  add("Сообщение журнала", text(entry?.text));
  return fields;
}

/** The clipboard text of a record: "label: value" lines. */
export function recordText(entry) {
  return recordFields(entry)
    .map(([label, value]) => `${label}: ${value}`)
    .join("\n");
}

/** Russian lower case, "ё" as "е", blanks collapsed and trimmed. */
export function normalizeSearch(value) {
  return text(value).toLocaleLowerCase("ru").replace(/ё/gu, "е").replace(/\s+/gu, " ").trim();
}

export function searchWords(value) {
  const normal = normalizeSearch(value);
  return normal === "" ? [] : normal.split(" ");
}

export function matchesSearch(haystack, words) {
  return words.every((word) => haystack.includes(word));
}

/** The compatibility line of the About dialog, or "". */
export function compatibilityText(bridge) {
  const parts = [text(bridge?.minimumServer9).trim(), text(bridge?.minimumServer10).trim()]
    .filter((v) => v !== "")
    .map((v) => `от ${v}`);
  if (parts.length === 0) return "";
  return `Требуется Molvex Server ${parts.join(" или ")} в соответствующей линейке.`;
}

/** The label of one exchange in the viewer's selector. */
export function exchangeLabel(exchange) {
  const method = text(exchange?.method).toUpperCase();
  const path = plainPath(exchange?.path);
  if (path.endsWith("/storage/common/files")) return "Загрузка файла";
  if (path.endsWith("/protocols") && method === "POST") return "Создание черновика";
  if (path.endsWith("/send") && method === "POST") return "Публикация";
  if (method === "DELETE" && path.includes("/protocols/")) return "Удаление черновика";
  const both = [text(exchange?.method), text(exchange?.path)].filter((s) => s !== "").join(" ");
  return both === "" ? "Обмен с ФГИС" : both;
}

export function statusTone(status) {
  if (status >= 400) return "alert";
  if (status < 300) return "good";
  return "wait";
}

/**
 * Omission markers summed up and removed: {skipped, list}.
 */
export function splitOmitted(exchanges) {
  let skipped = 0;
  const list = [];
  for (const exchange of Array.isArray(exchanges) ? exchanges : []) {
    if (!exchange || typeof exchange !== "object") continue;
    if (Number.isSafeInteger(exchange.omitted) && exchange.omitted !== 0) skipped += exchange.omitted;
    else list.push(exchange);
  }
  return { skipped, list };
}

export const HIGHLIGHT_LIMIT = 1500;
const LINE_KEY = /^([ \t]*)("(?:[^"\\\n]|\\.)*")(?=[ \t]*:)/gmu;

/**
 * The pieces of a response body for highlighting: [{key: boolean, text}],
 * or null when the body is not JSON-like or has more than 1,500 keys at
 * line starts. The pieces are plain text; the page makes text nodes of them.
 */
export function highlightPieces(body) {
  const value = text(body);
  const head = value.trimStart();
  if (!head.startsWith("[") && !head.startsWith("{")) return null;
  const matches = [...value.matchAll(LINE_KEY)];
  if (matches.length === 0 || matches.length > HIGHLIGHT_LIMIT) return null;
  const pieces = [];
  let at = 0;
  for (const m of matches) {
    const start = m.index + m[1].length;
    if (start > at) pieces.push({ key: false, text: value.slice(at, start) });
    pieces.push({ key: true, text: m[2] });
    at = start + m[2].length;
  }
  if (at < value.length) pieces.push({ key: false, text: value.slice(at) });
  return pieces;
}

/** The settings record the page sends to SaveSettings and CheckProxy. */
export function settingsRecord(form) {
  const enabled = form.proxyEnabled === true;
  const auth = form.proxyAuth === true;
  return {
    proxyEnabled: enabled,
    proxyProtocol: ["http", "https", "socks5"].includes(form.proxyProtocol) ? form.proxyProtocol : "http",
    proxyHost: text(form.proxyHost),
    proxyPort: text(form.proxyPort),
    caFile: text(form.caFile),
    proxyAuth: auth,
    proxyUsername: text(form.proxyUsername).trim(),
    proxyPassword: enabled && auth ? text(form.proxyPassword) : "",
    allowedOrigins: text(form.origins).split(/\r?\n/u),
  };
}

/** Whether the stored proxy password can serve the form's proxy identity. */
export function passwordReusable(stored, form) {
  if (!stored || stored.proxyPasswordSaved !== true || stored.proxyAuth !== true) return false;
  const port = (v) => {
    const s = text(v).trim();
    return /^\d+$/u.test(s) ? Number(s) : NaN;
  };
  return (
    (text(stored.proxyProtocol) || "http") === (text(form.proxyProtocol) || "http") &&
    text(stored.proxyHost).trim().toLowerCase() === text(form.proxyHost).trim().toLowerCase() &&
    port(stored.proxyPort) === port(form.proxyPort) &&
    text(stored.proxyUsername).trim() === text(form.proxyUsername).trim()
  );
}

/** The password field's note. */
export function passwordNote(reusable, protocol) {
  let note = reusable
    ? "Чтобы сменить пароль, введите новый и сохраните настройки."
    : "Приложение сохранит пароль в системном хранилище.";
  const name = text(protocol) || "http";
  if (name !== "https") note += ` ${name.toUpperCase()} передаёт пароль прокси без шифрования.`;
  return note;
}
