// The Pelorin binding script: defines window.pelorinBackend over the window
// shell's page runtime. Built as its own file, which the page imports at
// start-up, as the main window does with its binding.

import * as runtime from "../lib/runtime.js";
import { installPelorinBackend } from "./backend.js";

installPelorinBackend({
  call: (name, args) => runtime.call(name, ...args),
  openURL: (url) => runtime.openURL(url),
  onEvent: (name, handler) => runtime.onEvent(name, handler),
});
