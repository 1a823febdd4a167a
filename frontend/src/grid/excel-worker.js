// The worker that writes a journal workbook, so the page keeps drawing and
// answering while a large one is written and compressed. It is a script
// of the page's own files (the policy's script-src 'self' admits it, where
// a worker made from a blob is refused). The page sends
//   {type: "start", columns, sheet, widths}, {type: "rows", rows}…, {type: "end"}
// and gets {bytes} (an ArrayBuffer, transferred) or {error: text}.

import writeXlsxFile from "write-excel-file/browser";
import { sheetData } from "./sheet.js";

let columns = null;
let sheet = "";
let widths = [];
let rows = [];

async function write() {
  const blob = await writeXlsxFile(sheetData(columns, rows), { sheet, columns: widths }).toBlob();
  rows = [];
  return blob.arrayBuffer();
}

self.onmessage = (event) => {
  const message = event.data ?? {};
  if (message.type === "start") {
    ({ columns, sheet, widths } = message);
    rows = [];
  } else if (message.type === "rows") {
    for (const row of message.rows) rows.push(row);
  } else if (message.type === "end") {
    write().then(
      (bytes) => self.postMessage({ bytes }, [bytes]),
      (err) => self.postMessage({ error: String(err?.message ?? err ?? "") }),
    );
  }
};
