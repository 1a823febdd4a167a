// The main window's pages against the real storage service through the
// page test host (MOLVEX_PAGE_TEST_HOST, set by ctest), in a temporary
// profile. Skipped without the host, and while the host binds no
// App.GetSettings yet.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { APP, startHost } from "./support/page-host.mjs";

describe("main window against the storage service", () => {
  let host;
  let browser;
  let unbound = "";

  before(async () => {
    host = await startHost("archive");
    const probe = await host.call(APP + "GetSettings");
    if (typeof probe.error === "string" && probe.error.startsWith("неизвестный метод")) unbound = probe.error;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (host) {
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
  });

  async function open(hash) {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.goto(host.origin + "/" + hash);
    await page.locator("#workspace[aria-busy=false]").waitFor();
    return { page, problems };
  }

  test("first start, saving the archive connection, the background switch on Linux", async () => {
    assert.equal(unbound, "", unbound);
    const { page } = await open("#settings");
    assert.equal(await page.title(), "Molvex Архив");
    const box = page.locator('[data-background="archive"]');
    // The archive edition has its module on; Linux has no launchd.
    await box.getByText("Фоновое задание недоступно на этой платформе.").waitFor();

    await page.getByLabel("HTTPS-адрес Molvex").fill("lab");
    await page.getByLabel("Код доступа к архиву").fill("e2e-access-code");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.locator("#notice").getByText("Настройки сохранены.").waitFor();
    assert.equal(await page.getByLabel("HTTPS-адрес Molvex").inputValue(), "lab.molvex.ru");
    assert.equal(await page.getByLabel("Код доступа к архиву").inputValue(), "");
    assert.equal(await page.locator("#archive-access-note").textContent(), "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.");
    await box.getByText("Фоновое задание недоступно на этой платформе.").waitFor();
    assert.equal(await box.locator('[data-action="change-background"]').getAttribute("aria-disabled"), "true");
    assert.ok(!(await page.content()).includes("e2e-access-code"));

    const file = await readFile(path.join(host.profile, "settings.json"), "utf8");
    assert.equal(JSON.parse(file).archiveServer, "https://lab.molvex.ru");
    assert.ok(!file.includes("e2e-access-code"), "the code stays out of settings.json");
    await page.close();
  });

  test("a failed save shows the service's text without the typed code", async () => {
    assert.equal(unbound, "", unbound);
    const { page } = await open("#settings");
    await page.getByLabel("HTTPS-адрес Molvex").fill("user:pw@lab");
    await page.getByLabel("Код доступа к архиву").fill("second-code");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    const error = page.locator("[data-form-error]");
    await error.getByText("Не удалось сохранить настройки.", { exact: false }).waitFor();
    assert.ok(!(await error.textContent()).includes("second-code"));
    await page.close();
  });

  test("the archive page polls GetStatus every 3.5 s on a fake clock", async () => {
    assert.equal(unbound, "", unbound);
    const page = await browser.context.newPage();
    // The runtime posts a Blob, which Chromium shows only to a routed request.
    await page.route("**/_molvex/call", (route) => route.continue());
    const isStatus = (req) =>
      req.url().endsWith("/_molvex/call") && (req.postDataBuffer()?.toString() ?? "").includes("App.GetStatus");
    let sent = 0;
    let done = 0;
    let wake = () => {};
    page.on("request", (req) => isStatus(req) && sent++);
    page.on("requestfinished", (req) => {
      if (isStatus(req)) done++;
      wake();
    });
    // Resolves once every status request sent so far has its answer.
    const settled = () => (done === sent ? Promise.resolve() : new Promise((resolve) => (wake = () => done === sent && resolve())));
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.clock.install();
    await page.goto(host.origin + "/#archive");
    await page.locator('[data-module-status="archive"][data-revision]').waitFor();
    await page.clock.pauseAt(Date.now() + 60_000);
    await settled();
    // The answer has arrived; give the page real time to handle it and arm
    // its next timer (the paused clock does not move meanwhile).
    await new Promise((resolve) => setTimeout(resolve, 1500));
    await page.clock.runFor(0);
    const start = sent;
    await page.clock.runFor(3400);
    assert.equal(sent, start);
    await page.clock.runFor(100);
    if (sent === start) await page.waitForRequest(isStatus, { timeout: 5000 }).catch(() => {});
    assert.equal(sent, start + 1);
    await page.close();
  });
});
