// The Pelorin page against the real Desktop service of the page test host
// (MOLVEX_PAGE_TEST_HOST, set by ctest), in a private data folder, with
// nothing routed: the state the service reports, saving the settings, and
// the journal file actions through the host's scripted dialogs. Skipped
// without the host, and while the host binds only a stand-in Desktop.

import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startServer, watchProblems } from "./support/browser.mjs";
import { DESKTOP, bindsDesktop, openPelorin, startPelorinHost, started } from "./pelorin-host.mjs";

// Opens the bridge, asks for the status and stays connected.
const CLIENT_PAGE = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>client</title></head>
<body><script>
window.connectBridge = (address) => new Promise((resolve) => {
  const ws = new WebSocket("ws://" + address + "/");
  window.bridgeSocket = ws;
  ws.onopen = () => ws.send(JSON.stringify({ cmd: "getStatus", attemptId: "client-1" }));
  ws.onmessage = (e) => resolve(JSON.parse(e.data));
  ws.onerror = () => resolve(null);
});
</script></body></html>`;

describe("pelorin page against the Desktop service", () => {
  let host;
  let browser;
  let standin = false;
  let folder;
  let client;

  before(async () => {
    // The laboratory's web client: a page of an admitted origin.
    client = await startServer({ pages: { "/client.html": CLIENT_PAGE } });
    host = await startPelorinHost({ MOLVEX_SYNC_ALLOWED_ORIGINS: client.origin });
    standin = !(await bindsDesktop(host));
    browser = await launchBrowser();
    folder = await mkdtemp(path.join(os.tmpdir(), "molvex-pelorin-files-"));
  });

  after(async () => {
    await browser?.close();
    if (host) {
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
    if (folder) await rm(folder, { recursive: true, force: true });
    await client?.close();
  });

  test("the page shows the service's state, saves settings and runs the journal file actions", async () => {
    assert.ok(!standin, "the test host binds a stand-in Desktop");
    const { page, calls } = await openPelorin(browser, { ...host, real: true });
    const problems = watchProblems(page);
    await started(page);

    // A fresh service: the bridge listens, no browser yet, an empty journal.
    const panel = page.locator("#fsa-connections");
    assert.equal(await panel.locator(".fsa-conn__title").textContent(), "Подключение через Molvex");
    assert.equal(await page.locator(".fsa-empty__title").textContent(), "В журнале пока нет записей");
    assert.equal(await page.locator(".fsa-about-compatibility").textContent(), "Требуется Molvex Server от 9.0.1033 или от 10.0.0033 в соответствующей линейке.");
    assert.equal(calls[0]?.name, `${DESKTOP}CloseArchive`);
    assert.deepEqual(calls[0]?.args, []);
    assert.equal(calls[1]?.name, `${DESKTOP}GetState`);

    // An empty journal is not exported; the dialog was asked first.
    await host.control("dialogs", { answers: [path.join(folder, "journal.mlog")] });
    await page.getByRole("button", { name: "Экспортировать журнал (.mlog)" }).click();
    const note = page.locator(".fsa-file-note");
    await note.filter({ hasText: "Журнал пока пуст" }).waitFor();
    assert.equal(await note.getAttribute("data-tone"), "alert");
    // Cancelled import: nothing opens.
    await host.control("dialogs", { answers: [""] });
    await page.getByRole("button", { name: "Импортировать архив (.mlog)" }).click();
    await page.waitForFunction(() => !document.querySelector("[data-fsa-import-journal]").disabled);
    assert.equal(await page.locator(".fsa-archive-head").isHidden(), true);
    // Clearing the empty journal with the empty id succeeds.
    await page.getByRole("button", { name: "Очистить журнал" }).click();
    await page.getByRole("dialog", { name: "Очистить журнал?" }).getByRole("button", { name: "Очистить журнал" }).click();
    await note.filter({ hasText: "Журнал очищен." }).waitFor();
    assert.deepEqual(calls.find((c) => c.name === `${DESKTOP}ClearJournal`)?.args, [""]);

    // Settings: a validation error of the service, then a saved origin list
    // that needs a restart.
    await page.locator("[data-fsa-section=settings]").click();
    const form = page.locator(".fsa-settings");
    await form.waitFor();
    await form.locator('textarea[name="origins"]').fill("http://lab.example.org");
    await form.getByRole("button", { name: "Сохранить" }).click();
    await page.locator("#fsa-error:not([hidden])").waitFor();
    assert.equal(await page.locator("#fsa-error").textContent(), "В списке источников укажите HTTPS-адреса без пути и параметров");
    await form.locator('textarea[name="origins"]').fill(" https://Lab.Example.org \n\nhttps://lab.example.org/");
    await form.getByRole("button", { name: "Сохранить" }).click();
    const status = form.locator("[data-fsa-settings-status]");
    await status.filter({ hasText: "Настройки сохранены." }).waitFor();
    assert.equal(await status.textContent(), "Настройки сохранены. Перезапустите приложение, чтобы применить изменения сертификатов и источников подключений.");
    const state = await host.call(`${DESKTOP}GetState`);
    assert.deepEqual(state.ok.settings.allowedOrigins, ["https://lab.example.org"]);
    assert.equal(state.ok.restartRequired, true);
    // The form rebuilt from the new state shows the stored list.
    await page.locator("[data-fsa-section=journal]").click();
    await page.locator("[data-fsa-section=settings]").click();
    assert.equal(await page.locator('.fsa-settings textarea[name="origins"]').inputValue(), "https://lab.example.org");

    // The proxy check of a proxy that is switched off is not sent.
    assert.equal(await page.locator(".fsa-settings [data-fsa-check]").isDisabled(), true);
    assert.equal(calls.filter((c) => c.name === `${DESKTOP}CheckProxy`).length, 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a web client connected over the bridge shows in the connection panel", async () => {
    assert.ok(!standin, "the test host binds a stand-in Desktop");
    const { page } = await openPelorin(browser, { ...host, real: true });
    await started(page);
    const panel = page.locator("#fsa-connections .fsa-conn__title");
    assert.equal(await panel.textContent(), "Подключение через Molvex");
    const { address } = (await host.call(`${DESKTOP}GetState`)).ok.bridge;
    const web = await browser.context.newPage();
    await web.goto(`${client.origin}/client.html`);
    const reply = await web.evaluate((a) => window.connectBridge(a), address);
    assert.equal(reply?.cmd, "changeStatus");
    assert.equal(reply?.connect, false);
    // The next state reads shows the browser waiting for the FGIS login.
    await panel.filter({ hasText: "Ожидаем входа во ФГИС" }).waitFor();
    assert.equal(await page.locator("#fsa-connections .fsa-conn__note").textContent(), "Войдите в кабинет ФГИС и вернитесь во вкладку Molvex.");
    await web.close();
    await panel.filter({ hasText: "Подключение через Molvex" }).waitFor();
    await page.close();
  });
});
