// The page runtime against the real page test host and the real bound
// services, in Chromium under the pages' own security policy. The host
// program comes from MOLVEX_PAGE_TEST_HOST (ctest sets it); without it the
// tests fail.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { launchBrowser, srcDir, watchProblems } from "./support/browser.mjs";

const HOST = process.env.MOLVEX_PAGE_TEST_HOST;
const APP = "molvex/storage/internal/storage.App.";
const DESKTOP = "molvex/storage/internal/pelorin.Desktop.";
const EXPORTER = "molvex/storage/internal/storage.JournalExporter.Save";

// Starts the host for one edition; resolves to {origin, token, stop()}.
async function startHost(edition) {
  if (!HOST) throw new Error("MOLVEX_PAGE_TEST_HOST is not set: run the page tests through ctest of a test build");
  const profile = await mkdtemp(path.join(os.tmpdir(), "molvex-runtime-"));
  const child = spawn(HOST, [edition, profile], { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("error", reject);
    exited.then(({ code }) => reject(new Error(`test host ended with ${code} before listening`)));
  });
  const { origin, token } = JSON.parse(first);
  return {
    origin,
    token,
    control: (route, body) =>
      fetch(`${origin}/_molvex/control/${route}`, {
        method: body === undefined ? "GET" : "POST",
        headers: { "X-Molvex-Token": token, "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      }).then((r) => r.json()),
    stop: async () => {
      child.kill("SIGTERM");
      const end = await exited;
      await rm(profile, { recursive: true, force: true });
      return end;
    },
  };
}

// The runtime module's source run inside the page (an inline module would
// be refused by the policy, which the page's own fetches still obey).
let runtimeSource;
function inPage(page, body, arg) {
  const code = runtimeSource.replace(/^export /gm, "");
  return page.evaluate(`(async (arg) => { ${code}\n${body} })(${JSON.stringify(arg ?? null)})`);
}

describe("page runtime through the test host", () => {
  let archive;
  let pelorin;
  let browser;

  before(async () => {
    runtimeSource = await readFile(path.join(srcDir, "lib/runtime.js"), "utf8");
    [archive, pelorin] = await Promise.all([startHost("archive"), startHost("pelorin")]);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const host of [archive, pelorin]) {
      if (!host) continue;
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
  });

  async function openPage(host, sitePath = "/pelorin.html") {
    const page = await browser.context.newPage();
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.goto(host.origin + sitePath);
    return page;
  }

  test("a bound method answers, and a failing one rejects with its Russian text", async () => {
    const page = await openPage(archive);
    const got = await inPage(
      page,
      `
      const out = { transport: transport() };
      out.status = await call(arg + "GetStatus", "archive");
      for (const [key, name, args] of [["failed", arg + "GetStatus", ["nope"]], ["unknown", arg + "Missing", []]]) {
        try {
          await call(name, ...args);
          out[key] = "resolved";
        } catch (err) {
          out[key] = { isError: err instanceof Error, message: err.message };
        }
      }
      return out;`,
      APP,
    );
    assert.deepEqual(got, {
      transport: "testhost",
      status: { state: "idle", message: "Укажите адрес и ключ подключения архива" },
      failed: { isError: true, message: "неизвестный модуль" },
      unknown: { isError: true, message: `неизвестный метод "${APP}Missing"` },
    });
    await page.close();
  });

  test("each edition binds its own services", async () => {
    const page = await openPage(pelorin);
    const got = await inPage(
      page,
      `
      const updates = await call(arg.desktop + "GetUpdates");
      let app;
      try { await call(arg.app + "GetStatus", "archive"); } catch (err) { app = err.message; }
      return { updates, app };`,
      { desktop: DESKTOP, app: APP },
    );
    // The first request of a start without a saved setting checks. The
    // page's own poll may have asked first, and the test build's feed on
    // this computer refuses at once: the check is under way or has failed.
    const { phase, message, ...rest } = got.updates;
    const failed = phase === "error" && message.startsWith("Не удалось загрузить описание обновления Pelorin по HTTPS");
    assert.ok(failed || (phase === "checking" && message === "Проверяем наличие обновлений…"), `${phase}: ${message}`);
    assert.deepEqual({ ...got, updates: rest }, {
      updates: { systemPackage: false, check: true, version: "", notes: "" },
      app: `неизвестный метод "${APP}GetStatus"`,
    });
    await page.close();
  });

  // The host's 48 MiB limit is checked in its own tests; Chromium uploads a
  // body that large slowly, so the page sends a few megabytes.
  test("a multi-megabyte call passes the transport", async () => {
    const page = await openPage(archive);
    const message = await inPage(
      page,
      `
      const base64 = "A".repeat(4 * 1024 * 1024);
      try { await call(arg, "Журнал_2026-12-15.xlsx", base64); return "resolved"; }
      catch (err) { return err.message; }`,
      EXPORTER,
    );
    // The exporter decodes the whole argument before it finds no workbook.
    assert.equal(message, "не удалось прочитать книгу Excel");
    await page.close();
  });

  test("clipboard, folder dialog, links and window events", async () => {
    await archive.control("clipboard", { text: "ключ 12345" });
    await archive.control("dialogs", { answers: ["/srv/archive", ""] });
    const page = await openPage(archive);
    const problems = watchProblems(page);
    const got = await inPage(
      page,
      `
      const out = {};
      out.clipboard = await clipboardText();
      out.folders = [await chooseFolder(), await chooseFolder()];
      await openURL("https://example.org/help");
      try { await openURL("javascript:alert(1)"); } catch (err) { out.refused = err.message; }
      window.aboutCount = 0;
      window.stopAbout = onEvent("app:about", () => { window.aboutCount += 1; });
      return out;`,
    );
    assert.deepEqual(got, {
      clipboard: "ключ 12345",
      folders: ["/srv/archive", ""],
      refused: "можно открыть только ссылки http, https, mailto и tel",
    });
    assert.deepEqual(await archive.control("opened"), {
      urls: ["https://example.org/help"],
      dialogs: ["Выбор папки", "Выбор папки"],
    });

    // The stream may not be open yet: send until the page has it.
    for (let i = 0; i < 100 && (await page.evaluate(() => window.aboutCount)) === 0; i++) {
      await archive.control("event", { name: "app:about" });
      await page.waitForTimeout(50);
    }
    assert.ok((await page.evaluate(() => window.aboutCount)) >= 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("without a transport every call rejects plainly", async () => {
    const page = await browser.context.newPage();
    await page.goto(archive.origin + "/pelorin.html");
    const got = await inPage(
      page,
      `
      try { await call(arg + "GetStatus", "archive"); return "resolved"; }
      catch (err) { return { transport: transport(), name: err.name, message: err.message }; }`,
      APP,
    );
    assert.deepEqual(got, {
      transport: "none",
      name: "RuntimeUnavailableError",
      message: "Связь с локальным приложением недоступна.",
    });
    await page.close();
  });

  test("the host refuses calls without the token", async () => {
    const res = await fetch(`${archive.origin}/_molvex/call`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: `${APP}GetStatus`, args: ["archive"] }),
    });
    assert.equal(res.status, 403);
  });
});
