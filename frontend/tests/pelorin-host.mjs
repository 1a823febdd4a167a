// Helpers of the Pelorin page tests. The page talks to the program through
// the page runtime's test host transport (POST /_molvex/call with a token);
// a test answers chosen methods itself by routing that path in the browser
// and lets the rest through to the page test host, when there is one.
//
// Without MOLVEX_PAGE_TEST_HOST the built tree is served by the static
// server of support/browser.mjs and every call must be answered by the
// test (an unanswered one fails with the text below).

import { startServer } from "./support/browser.mjs";
import { HOST, startHost } from "./support/page-host.mjs";

export { HOST };
export const DESKTOP = "molvex/storage/internal/pelorin.Desktop.";
export const UNANSWERED = "нет ответа в тесте";

/** The page test host in its Pelorin edition over a private profile. */
export function startPelorinHost(env = {}) {
  return startHost("pelorin", { env: { MOLVEX_PELORIN_LOCAL_ADDRESS: "127.0.0.1:0", ...env } });
}

/** Whether the host binds the real Desktop (the stand-in has no CloseArchive). */
export async function bindsDesktop(host) {
  const reply = await host.call(`${DESKTOP}CloseArchive`);
  return !(typeof reply?.error === "string" && reply.error.startsWith("неизвестный метод"));
}

/** The host when there is one, else the static server with a made-up token. */
export async function startPageServer() {
  if (HOST) {
    const host = await startPelorinHost();
    return { ...host, real: true };
  }
  const server = await startServer();
  return { origin: server.origin, token: "page-test", real: false, stop: () => server.close() };
}

/**
 * Opens /pelorin.html (or `sitePath`). `answers` maps a method's short name
 * to a value, or to a function (args, n) -> value | Promise (n counts that
 * method's calls from 1); a thrown Error becomes the call's error text.
 * Other calls go to the host (or fail with UNANSWERED). `calls` lists
 * {name, args} in the order the page made them.
 */
export async function openPelorin(browser, server, { answers = {}, sitePath = "/pelorin.html", before } = {}) {
  const page = await browser.context.newPage();
  const calls = [];
  const counts = new Map();
  await page.addInitScript((token) => {
    window.__molvexTestHost = { token };
  }, server.token);
  if (before) await before(page);
  // Window events come from the host; without one the stream is empty.
  if (!server.real) {
    await page.route(`${server.origin}/_molvex/events`, (route) => route.fulfill({ contentType: "text/event-stream", body: "" }));
  }
  await page.route(`${server.origin}/_molvex/call`, async (route) => {
    let request;
    try {
      request = JSON.parse(route.request().postData() ?? "");
    } catch {
      return route.continue();
    }
    const name = String(request?.name ?? "");
    const args = Array.isArray(request?.args) ? request.args : [];
    calls.push({ name, args });
    const short = name.startsWith(DESKTOP) ? name.slice(DESKTOP.length) : name;
    if (!Object.hasOwn(answers, short)) {
      if (server.real) return route.continue();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ error: `${UNANSWERED}: ${short}` }) });
    }
    const n = (counts.get(short) ?? 0) + 1;
    counts.set(short, n);
    let body;
    try {
      const answer = answers[short];
      const value = typeof answer === "function" ? await answer(args, n) : answer;
      body = { ok: value === undefined ? null : value };
    } catch (err) {
      body = { error: String(err?.message ?? err) };
    }
    try {
      await route.fulfill({ contentType: "application/json", body: JSON.stringify(body) });
    } catch {
      // The page went away while the answer was held.
    }
  });
  await page.goto(server.origin + sitePath);
  return { page, calls };
}

/** A state as GetState returns it, with the given parts replaced. */
export function stateWith(parts = {}) {
  return {
    bridge: {
      minimumServer9: "9.0.1033",
      minimumServer10: "10.0.0033",
      running: true,
      address: "127.0.0.1:1980",
      browsers: 0,
      activeJobs: 0,
      authorizing: false,
      connections: [],
      ...(parts.bridge ?? {}),
    },
    settings: { proxyAuth: false, proxyEnabled: false, proxyProtocol: "http", proxyHost: "", proxyPort: "", caFile: "", allowedOrigins: null, ...(parts.settings ?? {}) },
    jobs: parts.jobs ?? [],
    journal: parts.journal ?? [],
    restartRequired: parts.restartRequired ?? false,
    ...(parts.error ? { error: parts.error } : {}),
    ...(parts.journalError ? { journalError: parts.journalError } : {}),
    ...(parts.proxyBlocked ? { proxyBlocked: true } : {}),
  };
}

/** Answers of a started page: no archive to close, the given state. */
export function baseAnswers(state = stateWith(), extra = {}) {
  return { CloseArchive: null, GetState: () => state, GetUpdates: null, ...extra };
}

/** An update state as GetUpdates returns it. */
export function updateState(parts = {}) {
  return { systemPackage: false, check: true, phase: "idle", message: "", version: "", notes: "", ...parts };
}

/**
 * A scripted double of the four update calls for `answers`: each call is
 * logged as {name, args, at}; `hold(name)` keeps that method's calls
 * waiting until `release(name)`; `on(name, fn)` answers with fn(args, n)
 * (a thrown Error rejects); otherwise the current state is the answer.
 */
export function updatesDouble(initial = updateState()) {
  const calls = [];
  const holds = new Map();
  const scripts = new Map();
  let current = initial;
  const answer = (name) => async (args, n) => {
    calls.push({ name, args, at: Date.now() });
    const hold = holds.get(name);
    if (hold) await hold.promise;
    const script = scripts.get(name);
    if (script) return script(args, n);
    return current;
  };
  return {
    answers: {
      GetUpdates: answer("GetUpdates"),
      CheckUpdates: answer("CheckUpdates"),
      InstallUpdate: answer("InstallUpdate"),
      SetUpdates: answer("SetUpdates"),
    },
    calls,
    named: (name) => calls.filter((c) => c.name === name),
    set(next) {
      current = next;
    },
    on(name, fn) {
      if (fn) scripts.set(name, fn);
      else scripts.delete(name);
    },
    hold(name) {
      let resolve;
      const promise = new Promise((r) => {
        resolve = r;
      });
      holds.set(name, { promise, resolve });
    },
    release(name) {
      holds.get(name)?.resolve();
      holds.delete(name);
    },
  };
}

let rowSerial = 0;

/** One journal row. */
export function row(parts = {}) {
  rowSerial += 1;
  return {
    fgisRequested: false,
    id: `ROW${String(rowSerial).padStart(23, "0")}`,
    command: "sendProt",
    server: "https://lab.example.org",
    lab: "Лаборатория",
    text: "Протокол отправлен",
    level: "success",
    progress: null,
    updatedAt: "2026-03-05T14:07:09+03:00",
    ...parts,
  };
}

/** Resolves when the page shows its first state (or its start failed). */
export async function started(page) {
  await page.waitForFunction(() => document.getElementById("fsa-connections")?.textContent !== "Запуск агента");
}
