// pelorinBackend: the members through which the Pelorin page reaches the
// window service Desktop and the window shell. Each member passes only the
// page's arguments, in order; the shell adds the call context itself.

import { copyText } from "../lib/clipboard.js";
import { DESKTOP_PREFIX } from "./rules.js";

// Member -> bound method and the number of arguments the page passes.
const DESKTOP_METHODS = {
  state: ["GetState", 0],
  exchanges: ["GetExchanges", 1],
  exportJournal: ["ExportJournal", 0],
  importJournal: ["ImportJournal", 0],
  archiveExchanges: ["GetArchiveExchanges", 1],
  closeArchive: ["CloseArchive", 0],
  clearJournal: ["ClearJournal", 1],
  save: ["SaveSettings", 1],
  checkProxy: ["CheckProxy", 1],
  retry: ["RetryListener", 0],
  getUpdates: ["GetUpdates", 0],
  checkUpdates: ["CheckUpdates", 0],
  installUpdate: ["InstallUpdate", 1],
  setUpdates: ["SetUpdates", 1],
};

// JSON has no undefined: a missing argument travels as null.
function take(args, count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(args[i] === undefined ? null : args[i]);
  return out;
}

/**
 * `runtime`: call(name, args), openURL(url), onEvent(name, fn); `copy`
 * writes the clipboard (the browser's clipboard interface by default).
 */
export function createPelorinBackend(runtime, copy = copyText) {
  const backend = {};
  for (const [member, [method, count]] of Object.entries(DESKTOP_METHODS)) {
    backend[member] = (...args) => runtime.call(DESKTOP_PREFIX + method, take(args, count));
  }
  backend.open = (url) => runtime.openURL(String(url));
  backend.copy = (value) => copy(String(value ?? ""));
  runtime.onEvent("app:about", () => document.dispatchEvent(new Event("app:about")));
  return Object.freeze(backend);
}

/** Defines window.pelorinBackend unless the page already has one. */
export function installPelorinBackend(runtime, copy) {
  if (typeof window.pelorinBackend !== "object" || window.pelorinBackend === null) {
    window.pelorinBackend = createPelorinBackend(runtime, copy);
  }
  return window.pelorinBackend;
}
