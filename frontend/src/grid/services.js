// What the grid layer needs from the page around it: the notice bar and the
// service binding. The main window passes the shell's own functions; the
// defaults reach window.storageBackend directly.

import { backendCaller } from "../lib/connection.js";

const services = {
  notice: () => {},
  call: backendCaller("storageBackend").call,
};

/** setGridServices({notice(text, tone), call(member, ...args)}) */
export function setGridServices(overrides) {
  Object.assign(services, overrides);
}

export function notice(text, tone) {
  services.notice(text, tone);
}

export function callService(member, ...args) {
  return services.call(member, ...args);
}
