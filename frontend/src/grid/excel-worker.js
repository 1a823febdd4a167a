// The worker that writes a journal workbook, so the page keeps drawing and
// answering while a large one is written, compressed and turned into the
// base64 text the service takes. It is a script of the page's own files
// (the policy's script-src 'self' admits it, where a worker made from a
// blob is refused). The page sends
//   {type: "start", columns, sheet, widths, maxBytes}, {type: "rows", rows}…, {type: "end"}
// and gets {size, base64} (no text above maxBytes) or {error: text}.

import writeXlsxFile from "write-excel-file/browser";
import { base64 } from "./base64.js";
import { sheetData } from "./sheet.js";

let columns = null;
let sheet = "";
let widths = [];
let maxBytes = 0;
let rows = [];

async function write() {
  const blob = await writeXlsxFile(sheetData(columns, rows), { sheet, columns: widths }).toBlob();
  rows = [];
  const bytes = new Uint8Array(await blob.arrayBuffer());
  return { size: bytes.length, base64: bytes.length > maxBytes ? "" : base64(bytes) };
}

self.onmessage = (event) => {
  const message = event.data ?? {};
  if (message.type === "start") {
    ({ columns, sheet, widths, maxBytes } = message);
    rows = [];
  } else if (message.type === "rows") {
    for (const row of message.rows) rows.push(row);
  } else if (message.type === "end") {
    write().then(
      (book) => self.postMessage(book),
      (err) => self.postMessage({ error: String(err?.message ?? err ?? "") }),
    );
  }
};
