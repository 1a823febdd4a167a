// The binding script: defines window.storageBackend over the window
// shell's page runtime. Built as its own file, which the page imports at
// start-up only when no binding object exists yet; page tests serve a
// scripted one at the same path.

import * as runtime from "../lib/runtime.js";
import { installStorageBackend } from "./backend.js";

installStorageBackend({
  call: (name, args) => runtime.call(name, ...args),
  openURL: (url) => runtime.openURL(url),
  clipboardText: () => runtime.clipboardText(),
  // The shell's dialog already is the folder dialog the page asks for
  // (title, folders only, folder creation allowed).
  chooseFolder: () => runtime.chooseFolder(),
  onEvent: (name, handler) => runtime.onEvent(name, handler),
});
