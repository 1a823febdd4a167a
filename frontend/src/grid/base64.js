// Standard base64 with padding, for the workbook's way to the service. The
// export's worker converts the whole workbook (excel-worker.js): a journal
// of 100,000 rows is megabytes, which the page's thread must not spend a
// frame on.

/** Standard base64 with padding, built in chunks (large arrays overflow the argument list). */
export function base64(bytes) {
  let out = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) {
    out += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  }
  return btoa(out);
}
