// Pure rules of the backup pages: the profile list, progress texts, sizes,
// times and the run outcomes. No DOM here, so node --test runs them directly.

import { isCount, stripHTTPS } from "./rules.js";

export const DEFAULT_TIME = "03:00";
export const NOT_YET = "Пока нет";
export const SETUP_KEY_LIMIT = 16384;

/**
 * The backup profiles of a settings record. A service that still answers
 * with the single-server members gets one "default" profile in their place.
 */
export function backupProfilesOf(settings) {
  if (Array.isArray(settings?.backupProfiles)) return settings.backupProfiles.filter((p) => typeof p === "object" && p !== null);
  if (settings && ["backupServer", "backupDestination", "backupKeyStored"].some((k) => Object.hasOwn(settings, k))) {
    return [
      {
        id: "default",
        serverUrl: String(settings.backupServer ?? ""),
        outputDir: String(settings.backupDestination ?? ""),
        keyStored: Boolean(settings.backupKeyStored),
        scheduleTime: DEFAULT_TIME,
      },
    ];
  }
  return [];
}

export function profileConfigured(profile) {
  return Boolean(profile?.serverUrl && profile.outputDir && profile.keyStored);
}

/** The title of a card: the host, or the given fallback. */
export function profileHost(server) {
  return stripHTTPS(String(server ?? "").trim()).replace(/\/+$/, "");
}

export const STAGE_TEXTS = {
  starting: "Запускаем резервное копирование",
  waitingLock: "Ждём завершения прежнего Rendix",
  network: "Подключаем сетевую папку",
  connecting: "Подключаемся к серверу Molvex",
  preparing: "Сервер подготавливает данные для копии",
  downloadingList: "Получаем список файлов",
  readingList: "Читаем список файлов",
  checkingNames: "Проверяем имена файлов и папок",
  checkingHashes: "Сверяем контрольные суммы SHA\u2011256",
  planning: "Составляем план загрузки",
  preparingPack: "Сервер готовит пакет файлов",
  downloadingPack: "Загружаем пакет файлов",
  installingPack: "Распаковываем и сохраняем файлы",
  confirmingPack: "Подтверждаем сохранение пакета",
  finishing: "Завершаем резервное копирование",
};

const countFormat = new Intl.NumberFormat("ru-RU");
const sizeFormat = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 2 });
const UNITS = ["байт", "КиБ", "МиБ", "ГиБ", "ТиБ", "ПиБ"];

function counter(value) {
  return isCount(value) ? value : 0;
}

export function formatNumber(value) {
  return countFormat.format(counter(value));
}

/** A byte count in binary units with up to two decimals, Russian style. */
export function formatBytes(value) {
  let size = counter(value);
  let unit = 0;
  while (size >= 1024 && unit < UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${sizeFormat.format(size)} ${UNITS[unit]}`;
}

// "a из b" when the second is at least the first, else "a" alone.
function pair(done, total, format) {
  return total >= done ? `${format(done)} из ${format(total)}` : format(done);
}

function percentOf(done, total) {
  if (total <= 0 || done > total) return null;
  return Math.floor((done * 100) / total);
}

const PACK_STAGES = ["preparingPack", "downloadingPack", "installingPack", "confirmingPack"];
const BYTE_STAGES = ["downloadingList", "downloadingPack", "installingPack"];

/**
 * What the progress section shows for a running status's "backupProgress":
 * the stage text, the measure, the percentage (null when unknown) and up to
 * three detail lines.
 */
export function progressTexts(progress) {
  const p = typeof progress === "object" && progress !== null ? progress : {};
  const stageName = typeof p.stage === "string" && Object.hasOwn(STAGE_TEXTS, p.stage) ? p.stage : "starting";
  const [files, folders, done, total, pack, packs, bytes, totalBytes] = ["files", "folders", "done", "total", "pack", "packs", "bytes", "totalBytes"].map((k) =>
    counter(p[k]),
  );
  let measure = "";
  let percent = null;
  const details = [];
  const listed = () => {
    if (files !== 0) details.push(`В списке: ${formatNumber(files)} файлов`);
  };
  const byteSize = () => (totalBytes > 0 ? pair(bytes, totalBytes, formatBytes) : formatBytes(bytes));
  switch (stageName) {
    case "readingList":
    case "checkingNames":
      details.push(`Файлов: ${formatNumber(files)}`, `Папок: ${formatNumber(folders)}`);
      break;
    case "checkingHashes":
      if (done !== 0 || total !== 0) measure = `Сверено файлов: ${pair(done, total, formatNumber)}`;
      percent = percentOf(done, total);
      if (bytes !== 0 || totalBytes !== 0) details.push(`Текущий файл: ${byteSize()}`);
      listed();
      break;
    case "planning":
      measure = total === 0 ? "Все файлы уже сохранены" : `К загрузке: ${formatNumber(total)} файлов`;
      if (packs !== 0) details.push(`Пакетов: ${formatNumber(packs)}`);
      break;
    case "finishing":
      measure = `Подтверждено файлов: ${pair(done, total, formatNumber)}`;
      listed();
      break;
    default:
      break;
  }
  if (PACK_STAGES.includes(stageName)) {
    if (pack !== 0) details.push(`Пакет ${pair(pack, packs, formatNumber)}`);
    if (done !== 0 || total !== 0) details.push(`Подтверждено файлов: ${pair(done, total, formatNumber)}`);
    listed();
  }
  if (BYTE_STAGES.includes(stageName)) {
    measure = `${stageName === "installingPack" ? "Распаковано" : "Загружено"} ${byteSize()}`;
    percent = percentOf(bytes, totalBytes);
  }
  return { stage: STAGE_TEXTS[stageName], measure, percent, details: details.slice(0, 3) };
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

/** "Прошло 01:02:05", the hours left out under one hour. */
export function elapsedText(seconds) {
  const total = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `Прошло ${h > 0 ? `${pad2(h)}:` : ""}${pad2(m)}:${pad2(s)}`;
}

function localDateTime(at) {
  return `${pad2(at.getDate())}.${pad2(at.getMonth() + 1)}.${at.getFullYear()} ${pad2(at.getHours())}:${pad2(at.getMinutes())}`;
}

/** A service time stamp as local day.month.year hours:minutes, else "Пока нет". */
export function formatStamp(value) {
  if (typeof value !== "string" || value.trim() === "") return NOT_YET;
  const at = new Date(value.trim());
  return Number.isNaN(at.getTime()) ? NOT_YET : localDateTime(at);
}

const DUMP_WORDS = {
  fresh: "Создана",
  reused: "Использована повторно",
  stale: "Использована прежняя",
  missing: "Отсутствует",
};

/** The "Копия БД" line of a dump record; empty hides the row. */
export function databaseLine(dump) {
  if (typeof dump !== "object" || dump === null) return "";
  const word = typeof dump.status === "string" && Object.hasOwn(DUMP_WORDS, dump.status) ? DUMP_WORDS[dump.status] : "";
  const created = Number.isFinite(dump.createdAt) && dump.createdAt > 0 ? localDateTime(new Date(dump.createdAt * 1000)) : "";
  if (dump.status === "reused" || dump.status === "stale") return created ? `${word}. Создана ${created}` : word;
  return [word, created].filter((t) => t !== "").join(" ");
}

/** Whether a run result is whole: "files" and "downloaded" are counts. */
export function validRunResult(result) {
  return typeof result === "object" && result !== null && isCount(result.files) && isCount(result.downloaded);
}

export function hasRemarks(result) {
  const dump = result?.databaseBackup;
  if (typeof dump !== "object" || dump === null) return true;
  return dump.status === "stale" || counter(result.unverifiedFiles) > 0 || counter(result.portableFiles) > 0;
}

/** The status the page caches for its own finished run. */
export function runOutcome(result) {
  return {
    state: hasRemarks(result) ? "warning" : "success",
    message: `Проверено файлов: ${formatNumber(result.files)}. Загружено: ${formatNumber(result.downloaded)}.`,
  };
}

/** The notice of a finished single run. */
export function runNotice(host, result) {
  const end = hasRemarks(result) ? "завершено с замечаниями" : "завершено";
  return `Копирование для «${host}» ${end}. Загружено ${formatNumber(result.downloaded)} из ${formatNumber(result.files)} файлов.`;
}

/** The notice of a group run from its counts and item lists. */
export function groupNotice({ success, remarks, errors, skipped }) {
  const parts = [`Успешно: ${formatNumber(success)}.`];
  if (remarks > 0) parts.push(`С замечаниями: ${formatNumber(remarks)}.`);
  if (errors.length > 0) parts.push(`Ошибки: ${errors.join(", ")}.`);
  if (skipped.length > 0) parts.push(`Пропущены: ${skipped.join(", ")}.`);
  return parts.join(" ");
}

/** Whether a folder names a network share (two slashes or backslashes first). */
export function networkFolder(folder) {
  return /^(\/\/|\\\\)/.test(String(folder ?? "").trim());
}
