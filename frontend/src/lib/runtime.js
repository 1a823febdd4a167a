// The page runtime: the one module that knows how a page reaches the
// program. In the window it talks to the shell's script message handler; in
// the page tests to the loopback test host, whose token the test hands over
// as `window.__molvexTestHost = {token}` before the page loads. Both carry
// the same envelope: {name, args} out, {ok} or {error} back.

const HANDLER = "molvex";
const CALL_PATH = "/_molvex/call";
const EVENTS_PATH = "/_molvex/events";
const TOKEN_HEADER = "X-Molvex-Token";

// Names of the shell's own facilities; they never reach a service.
const OPEN_URL = "molvex:shell.openURL";
const CLIPBOARD_TEXT = "molvex:shell.clipboardText";
const CHOOSE_FOLDER = "molvex:shell.chooseFolder";

// The texts of connection.js, repeated: this module imports nothing, so its
// source also runs as written inside a test page.
export const UNAVAILABLE_TEXT = "Связь с локальным приложением недоступна.";
const BAD_REPLY_TEXT = "Приложение вернуло непонятный ответ.";

/** No transport to the program: neither the window nor the test host. */
export class RuntimeUnavailableError extends Error {
  constructor() {
    super(UNAVAILABLE_TEXT);
    this.name = "RuntimeUnavailableError";
  }
}

function windowHandler() {
  return globalThis.webkit?.messageHandlers?.[HANDLER] ?? null;
}

function testHostToken() {
  const token = globalThis.__molvexTestHost?.token;
  return typeof token === "string" && token !== "" ? token : null;
}

/** "window", "testhost" or "none". */
export function transport() {
  if (windowHandler()) return "window";
  if (testHostToken()) return "testhost";
  return "none";
}

function decode(text) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(BAD_REPLY_TEXT);
  }
  if (reply !== null && typeof reply === "object" && !Array.isArray(reply)) {
    if (Object.hasOwn(reply, "error")) throw new Error(String(reply.error));
    if (Object.hasOwn(reply, "ok")) return reply.ok;
  }
  throw new Error(BAD_REPLY_TEXT);
}

async function send(name, args) {
  const body = JSON.stringify({ name, args });
  const handler = windowHandler();
  if (handler) return decode(await handler.postMessage(body));
  const token = testHostToken();
  if (token) {
    let response;
    try {
      response = await fetch(CALL_PATH, {
        method: "POST",
        headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
        // Chromium uploads a Blob several times faster than a long string.
        body: new Blob([body], { type: "application/json" }),
      });
    } catch {
      throw new RuntimeUnavailableError();
    }
    return decode(await response.text());
  }
  throw new RuntimeUnavailableError();
}

/**
 * Calls a bound method by its qualified name, e.g.
 * call("molvex/storage/internal/storage.App.GetStatus", "archive").
 * Resolves to the JSON result; a failure rejects with an Error whose message
 * is the program's text unchanged.
 */
export function call(name, ...args) {
  return send(String(name), args);
}

/** Opens an http, https, mailto or tel link in the system's program for it. */
export async function openURL(url) {
  await send(OPEN_URL, [String(url)]);
}

/** The clipboard's text ("" when it holds none). */
export async function clipboardText() {
  const text = await send(CLIPBOARD_TEXT, []);
  return typeof text === "string" ? text : "";
}

/** The native folder dialog: the chosen folder, or "" when cancelled. */
export async function chooseFolder() {
  const folder = await send(CHOOSE_FOLDER, []);
  return typeof folder === "string" ? folder : "";
}

let eventStream = null;

// The test host delivers window events as a stream of "data: <name>" lines;
// each becomes the same DOM event the window's shell dispatches.
function startEventStream(token) {
  if (eventStream) return;
  eventStream = (async () => {
    try {
      const response = await fetch(EVENTS_PATH, { headers: { [TOKEN_HEADER]: token } });
      if (!response.ok || !response.body) return;
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffered = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffered += value;
        let end;
        while ((end = buffered.indexOf("\n\n")) >= 0) {
          const block = buffered.slice(0, end);
          buffered = buffered.slice(end + 2);
          for (const line of block.split("\n")) {
            if (line.startsWith("data: ")) window.dispatchEvent(new CustomEvent(line.slice(6)));
          }
        }
      }
    } catch {
      // The host went away; the page simply gets no more events.
    }
  })();
}

/**
 * Calls handler (without data) whenever the program sends the window event
 * `name` ("app:about"). Returns a function that stops listening.
 */
export function onEvent(name, handler) {
  const listener = () => handler();
  window.addEventListener(name, listener);
  const token = transport() === "testhost" ? testHostToken() : null;
  if (token) startEventStream(token);
  return () => window.removeEventListener(name, listener);
}
