// Excel export of a grid: names from the title, the workbook built from the
// export columns and rows (write-excel-file, loaded on first use), and the
// hand-over of its bytes to the service, which asks where to save it.

export const MAX_WORKBOOK_BYTES = 33554432;
export const EXPORT_PREFIX = "Не удалось выгрузить таблицу.";
export const TEXT_GRID_GONE = "Журнал недоступен для выгрузки.";
export const TEXT_NO_COLUMNS = "Включите хотя бы один столбец для выгрузки.";
export const TEXT_TOO_BIG = "Файл Excel больше 32 МиБ. Ограничьте выборку с помощью фильтров.";
export const TEXT_NOT_READY = "Не удалось подготовить выгрузку Excel.";

const HEADER_STYLE = Object.freeze({
  fontWeight: "bold",
  align: "center",
  alignVertical: "center",
  backgroundColor: "#E8EEF9",
  borderColor: "#B0BEC5",
  borderStyle: "thin",
});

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

/**
 * A cell of the workbook. Texts are always string cells: one starting with
 * "=", "+", "-" or "@" stays the same text and never becomes a formula.
 */
export function excelCell(value) {
  if (typeof value === "boolean") return { type: Boolean, value };
  if (typeof value === "number") return Number.isFinite(value) ? { type: Number, value } : null;
  if (typeof value === "string") return value === "" ? null : { type: String, value };
  return null;
}

/**
 * The sheet: header rows (groups spanning their columns when any column has
 * a group), then the data rows. `columns` are [{name, groupName, size}],
 * `rows` lists of values in the same order.
 */
export function sheetData(columns, rows) {
  const data = [];
  if (columns.some((c) => c.groupName)) {
    const top = [];
    for (let i = 0; i < columns.length; ) {
      const group = columns[i].groupName;
      let span = 1;
      while (group && i + span < columns.length && columns[i + span].groupName === group) span++;
      top.push({ ...HEADER_STYLE, type: String, value: group || "", ...(span > 1 ? { columnSpan: span } : {}) });
      for (let k = 1; k < span; k++) top.push(null);
      i += span;
    }
    data.push(top);
  }
  data.push(columns.map((c) => ({ ...HEADER_STYLE, type: String, value: String(c.name ?? "") })));
  for (const row of rows) data.push(row.map(excelCell));
  return data;
}

/** Column widths in characters from pixel widths. */
export function sheetColumns(columns) {
  return columns.map((c) => ({ width: Math.max(8, Math.min(80, Math.round((Number(c.size) || 120) / 7))) }));
}

let writerPromise = null;

function loadWriter() {
  writerPromise ??= import("write-excel-file/browser").then(
    (m) => m.default,
    (err) => {
      // A later export tries the chunk again.
      writerPromise = null;
      throw err;
    },
  );
  return writerPromise;
}

export async function workbookBytes(columns, rows, title) {
  const write = await loadWriter();
  const blob = await write(sheetData(columns, rows), { sheet: sheetName(title), columns: sheetColumns(columns) }).toBlob();
  return new Uint8Array(await blob.arrayBuffer());
}

/** Standard base64 with padding, built in chunks (large arrays overflow the argument list). */
export function base64(bytes) {
  let out = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    out += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  }
  return btoa(out);
}

/**
 * Writes the workbook and hands it to `save(fileName, base64)`; resolves to
 * the service's answer (true saved, false cancelled). A workbook that
 * cannot be written, or is above the limit, is refused before the save
 * dialog opens.
 */
export async function exportWorkbook({ columns, rows, title, save, now = new Date(), build = workbookBytes }) {
  if (columns.length === 0) throw new Error(TEXT_NO_COLUMNS);
  let bytes;
  try {
    bytes = await build(columns, rows, title);
  } catch (err) {
    throw new Error(TEXT_NOT_READY, { cause: err });
  }
  if (bytes.length > MAX_WORKBOOK_BYTES) throw new Error(TEXT_TOO_BIG);
  return (await save(fileName(title, now), base64(bytes))) === true;
}
