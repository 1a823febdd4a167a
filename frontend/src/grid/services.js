// What the grid layer needs from the page around it: the notice bar and the
// service binding. The main window passes the shell's own functions; the
// defaults reach window.storageBackend directly.

const UNAVAILABLE = "Связь с локальным приложением недоступна.";

const services = {
  notice: () => {},
  call(member, ...args) {
    const backend = window.storageBackend;
    if (typeof backend?.[member] !== "function") return Promise.reject(new Error(UNAVAILABLE));
    try {
      return Promise.resolve(backend[member](...args));
    } catch (err) {
      return Promise.reject(err);
    }
  },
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

/** A failure as the notice shows it: the prefix, a blank and the cause. */
export function failureText(prefix, err) {
  const cause = String(err?.message ?? err ?? "").trim();
  return cause ? `${prefix} ${cause}` : prefix;
}
