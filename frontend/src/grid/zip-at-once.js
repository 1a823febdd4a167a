// fflate as write-excel-file sees it in the bundle (zip-plugin.mjs): `zip`
// compresses at once in the calling thread, which is the export's worker
// (excel-worker.js). fflate's own `zip` hands parts of 160,000 bytes or
// more to a further worker made from a blob, which the page's
// content-security policy forbids, and its callback then never runs.

import { zipSync } from "fflate";

export * from "fflate";

/** fflate's `zip(data, [opts], cb)`, done at once; `cb` runs in a later task as fflate's does. */
export function zip(data, opts, cb) {
  if (typeof opts === "function") [cb, opts] = [opts, {}];
  let out = null;
  let error = null;
  try {
    out = zipSync(data, opts ?? {});
  } catch (err) {
    error = err;
  }
  setTimeout(() => cb(error, out), 0);
  return () => {};
}
