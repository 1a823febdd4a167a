// How a page reaches its binding object (window.storageBackend,
// window.pelorinBackend) and words what went wrong: the connection texts,
// the start-up time limit and the failure text with typed secrets masked.
// No DOM here, so node --test runs it directly.

export const BACKEND_UNAVAILABLE = "Связь с локальным приложением недоступна.";
export const BINDING_FAILED = "Встроенный интерфейс не смог подключиться к приложению.";
export const NO_ANSWER = "Ответ от приложения не получен. Попробуйте ещё раз.";
export const BAD_ANSWER = "Приложение вернуло непонятный ответ.";

export const STARTUP_TIMEOUT_MS = 5000;
export const MASK = "••••";

/** Text of an error value: a string as is, else its message; never throws. */
export function errorText(error) {
  if (typeof error === "string") return error.trim();
  return String(error?.message ?? error ?? "").trim();
}

/**
 * The error's text with every typed secret replaced by the mask, longest
 * first so a secret inside a longer one cannot leave a tail.
 */
export function maskedText(error, ...secrets) {
  let text = errorText(error);
  const list = secrets
    .filter((s) => typeof s === "string" && s !== "")
    .sort((a, b) => b.length - a.length);
  for (const secret of list) text = text.split(secret).join(MASK);
  return text;
}

/** prefix + " " + the masked error text, or the prefix alone when that is empty. */
export function failureText(prefix, error, ...secrets) {
  const text = maskedText(error, ...secrets);
  return text === "" ? prefix : `${prefix} ${text}`;
}

/**
 * The caller of one binding object, looked up on window by name at every
 * call (the page may install it after start).
 */
export function backendCaller(name) {
  const object = () => {
    const b = globalThis.window?.[name];
    return typeof b === "object" && b !== null ? b : null;
  };
  const has = (member) => typeof object()?.[member] === "function";
  /** Calls a member; a missing object or member fails without a call. */
  const call = (member, ...args) => {
    const b = object();
    if (!b || typeof b[member] !== "function") return Promise.reject(new Error(BACKEND_UNAVAILABLE));
    try {
      return Promise.resolve(b[member](...args));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  return { object, has, call };
}

export class TimeoutError extends Error {
  constructor() {
    super(NO_ANSWER);
    this.name = "TimeoutError";
  }
}

/**
 * The promise, or a TimeoutError after the start-up limit; a promise that
 * can be cancelled is cancelled then.
 */
export function withTimeout(promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => {
      if (typeof promise?.cancel === "function") {
        try {
          promise.cancel();
        } catch {
          // Cancellation is best effort.
        }
      }
      reject(new TimeoutError());
    }, STARTUP_TIMEOUT_MS);
  });
  return Promise.race([Promise.resolve(promise), timeout]).finally(() => clearTimeout(timer));
}
