// Excel export of a grid: names from the title, the workbook built from the
// export columns and rows (write-excel-file, in a worker, which also turns
// it into base64 text), and the hand-over of that text to the service,
// which asks where to save it.

import { sheetColumns } from "./sheet.js";

export { excelCell, sheetColumns, sheetData } from "./sheet.js";

export const MAX_WORKBOOK_BYTES = 33554432;
export const EXPORT_PREFIX = "Не удалось выгрузить таблицу.";
export const TEXT_GRID_GONE = "Журнал недоступен для выгрузки.";
export const TEXT_NO_COLUMNS = "Включите хотя бы один столбец для выгрузки.";
export const TEXT_TOO_BIG = "Файл Excel больше 32 МиБ. Ограничьте выборку с помощью фильтров.";
export const TEXT_NOT_READY = "Не удалось подготовить выгрузку Excel.";

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/gu;

function take(text, count) {
  return Array.from(text).slice(0, count).join("");
}

export function sheetName(title) {
  const name = take(
    String(title ?? "")
      .replace(CONTROL, " ")
      .replace(/[[\]:*?/\\]/g, " ")
      .replace(/\s+/g, " ")
      .trim(),
    31,
  ).trim();
  return name || "Журнал";
}

function localDate(now) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export function fileName(title, now = new Date()) {
  const stem = take(
    String(title ?? "")
      .replace(CONTROL, "")
      .replace(/[\\/:*?"<>|]/g, "")
      .trim()
      .replace(/\s+/g, "_"),
    92,
  );
  return `${stem || "Журнал"}_${localDate(now)}.xlsx`;
}

// The workbook is written by a worker script of the page's own files
// (built from excel-worker.js), never in the page's thread: a journal of
// 100,000 rows takes seconds to write and compress.
const WORKER_URL = "/assets/excel-worker.js";

// Rows go to the worker in slices, with a task for the page between them,
// so that neither copying them nor building them holds up a frame.
export const SLICE_ROWS = 2000;

/** Resolves in a later task, after the page has drawn and taken input. */
export function nextTask() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// What a cell can hold on its way to the worker (excelCell drops the rest).
function plainValue(value) {
  const type = typeof value;
  return type === "string" || type === "number" || type === "boolean" ? value : null;
}

/**
 * The workbook written by the worker from the columns and rows: {size} in
 * bytes and its `base64` text, which is empty for a workbook above the
 * limit (it is refused anyway).
 */
export async function writeWorkbook(columns, rows, title) {
  const worker = new Worker(WORKER_URL, { name: "excel" });
  let failed = false;
  const done = new Promise((resolve, reject) => {
    const fail = (err) => {
      failed = true;
      reject(err);
    };
    worker.onmessage = ({ data }) => {
      if (Number.isSafeInteger(data?.size) && typeof data?.base64 === "string") resolve({ size: data.size, base64: data.base64 });
      else fail(new Error(String(data?.error ?? "")));
    };
    worker.onerror = (event) => fail(new Error(event?.message || "the workbook writer did not start"));
    worker.onmessageerror = () => fail(new Error("the workbook writer's answer could not be read"));
  });
  done.catch(() => {});
  try {
    worker.postMessage({
      type: "start",
      columns: columns.map((c) => ({ name: String(c.name ?? ""), groupName: String(c.groupName ?? "") })),
      sheet: sheetName(title),
      widths: sheetColumns(columns),
      maxBytes: MAX_WORKBOOK_BYTES,
    });
    for (let i = 0; i < rows.length && !failed; i += SLICE_ROWS) {
      worker.postMessage({ type: "rows", rows: rows.slice(i, i + SLICE_ROWS).map((row) => row.map(plainValue)) });
      await nextTask();
    }
    worker.postMessage({ type: "end" });
    return await done;
  } finally {
    worker.terminate();
  }
}

/**
 * Writes the workbook and hands it to `save(fileName, base64)`; resolves to
 * the service's answer (true saved, false cancelled). A workbook that
 * cannot be written, or is above the limit, is refused before the save
 * dialog opens.
 */
export async function exportWorkbook({ columns, rows, title, save, now = new Date(), build = writeWorkbook }) {
  if (columns.length === 0) throw new Error(TEXT_NO_COLUMNS);
  let book;
  try {
    book = await build(columns, rows, title);
  } catch (err) {
    throw new Error(TEXT_NOT_READY, { cause: err });
  }
  if (book.size > MAX_WORKBOOK_BYTES) throw new Error(TEXT_TOO_BIG);
  return (await save(fileName(title, now), book.base64)) === true;
}
