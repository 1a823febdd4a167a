// The Pelorin page's timers under Playwright's clock: the state read once a
// second with one request in flight, and a failed start that starts no
// timer. A browser of its own: the clock belongs to the browser context.

import assert from "node:assert/strict";
import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { baseAnswers, openPelorin, row, startPageServer, started, stateWith } from "./pelorin-host.mjs";

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

describe("pelorin page timers", () => {
  let server;
  let browser;

  before(async () => {
    server = await startPageServer();
  });

  // Each test gets a browser of its own: a paused clock stays with the context.
  beforeEach(async () => {
    browser = await launchBrowser();
  });

  afterEach(async () => {
    await browser?.close();
    browser = null;
  });

  after(async () => {
    if (server) {
      const end = await server.stop();
      if (server.real) assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
  });

  async function open(answers, options = {}) {
    const opened = await openPelorin(browser, server, { answers, ...options });
    const problems = watchProblems(opened.page);
    await started(opened.page);
    return { ...opened, problems };
  }

  test("polling keeps one GetState in flight while an answer takes 3 s", async () => {
    const held = deferred();
    const arrived = deferred();
    const events = [];
    const state = stateWith({ journal: [row()] });
    const { page, problems } = await open(
      baseAnswers(state, {
        GetState: async (_, n) => {
          events.push(`start ${n}`);
          if (n === 2) {
            arrived.resolve();
            await held.promise;
          }
          events.push(`end ${n}`);
          return state;
        },
      }),
      {
        before: async (p) => {
          await p.clock.install();
          // Requests the page starts and has not seen answered, counted
          // where they begin: no race with the route handler.
          await p.addInitScript(() => {
            const stats = { inflight: 0, max: 0 };
            window.__fsaFetch = stats;
            const plain = window.fetch.bind(window);
            window.fetch = async (input, init) => {
              if (!String(input).includes("/_molvex/call")) return plain(input, init);
              // GetState only: the update panel polls beside it.
              const body = init?.body instanceof Blob ? await init.body.text() : String(init?.body ?? "");
              if (!body.includes("GetState")) return plain(input, init);
              stats.inflight += 1;
              stats.max = Math.max(stats.max, stats.inflight);
              return plain(input, init).finally(() => {
                stats.inflight -= 1;
              });
            };
          });
        },
      },
    );
    await page.locator(".fsa-row").waitFor();
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.clock.runFor(1000);
    await arrived.promise;
    // Three seconds of ticks while the second read is held: they join it.
    await page.clock.runFor(3000);
    const during = await page.evaluate(() => ({ ...window.__fsaFetch }));
    assert.deepEqual(during, { inflight: 1, max: 1 });
    assert.deepEqual(events, ["start 1", "end 1", "start 2"]);

    held.resolve();
    await page.waitForFunction(() => window.__fsaFetch.inflight === 0);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => window.__fsaFetch.inflight === 0);
    assert.deepEqual(events.slice(0, 5), ["start 1", "end 1", "start 2", "end 2", "start 3"]);
    assert.equal((await page.evaluate(() => ({ ...window.__fsaFetch }))).max, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a failed start shows the agent as unavailable and starts nothing", async () => {
    const cases = [
      { name: "binding script missing", answers: baseAnswers(), abortBinding: true, error: "Встроенный интерфейс не смог подключиться к приложению." },
      { name: "CloseArchive fails", answers: baseAnswers(stateWith(), { CloseArchive: () => { throw new Error("служба не отвечает"); } }), error: "служба не отвечает" },
      { name: "GetState fails", answers: baseAnswers(stateWith(), { GetState: () => { throw new Error("нет состояния"); } }), error: "нет состояния" },
    ];
    await browser.context.clock.install();
    for (const c of cases) {
      const { page, calls } = await openPelorin(browser, server, {
        answers: c.answers,
        before: async (p) => {
          if (c.abortBinding) await p.route(/\/assets\/pelorin-backend\.js$/, (route) => route.abort());
        },
      });
      await started(page);
      assert.equal(await page.locator("#fsa-connections").textContent(), "Агент недоступен", c.name);
      assert.equal(await page.locator("#fsa-error").textContent(), c.error, c.name);
      const made = calls.length;
      await page.clock.runFor(5000);
      await page.evaluate(() => 0);
      assert.equal(calls.length, made, `${c.name}: no call after the failed start`);
      assert.equal(await page.locator("[data-fsa-section]").count(), 0, c.name);
      await page.close();
    }
  });

});
