// Status polling and the archive sync display, on a fake clock in the page:
// the cadence, hidden windows, stale answers, the sync action and its panel.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { fakePage, mainPageSuite } from "./support/main-page.mjs";

const T0 = new Date("2026-12-15T09:00:00Z").getTime();

// In the page: an archive edition whose status answer the test swaps.
function archive(fake) {
  fake.status = { state: "idle", message: "Архив готов.", updatedAt: "2026-12-15T08:00:00Z" };
  fake.handlers.GetSettings = () => ({
    edition: "archive",
    fontSize: 14,
    archiveServer: "https://lab.molvex.ru",
    archiveKeyStored: true,
    archiveFolder: "",
    backupProfiles: [],
  });
  fake.handlers.GetStatus = () => (typeof fake.status === "function" ? fake.status() : fake.status);
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => [];
  fake.handlers.ListArchiveEvents = () => [];
  // The window's visibility, switched by the test.
  fake.hidden = false;
  Object.defineProperty(document, "hidden", { configurable: true, get: () => fake.hidden });
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (fake.hidden ? "hidden" : "visible") });
}

describe("status polling", () => {
  const env = mainPageSuite();

  async function open(hash) {
    const page = await fakePage(env.browser, archive);
    await page.clock.install({ time: T0 });
    await page.goto(env.server.origin + "/" + hash);
    await page.locator("#workspace[aria-busy=false]").waitFor();
    await page.clock.pauseAt(T0 + 60_000);
    return page;
  }

  const statusCalls = (page) => page.evaluate(() => window.__fake.count("GetStatus"));

  // Advances the page clock; the scripted answers are microtasks, so they
  // have all arrived when it returns.
  async function advance(page, ms) {
    await page.clock.runFor(ms);
  }

  test("every 3.5 s while idle, every second while a sync runs, 3.5 s again after it", async () => {
    const page = await open("#archive");
    // A poll from the pause, then the steady rhythm.
    await advance(page, 3500);
    const start = await statusCalls(page);
    await advance(page, 3400);
    assert.equal(await statusCalls(page), start);
    await advance(page, 100);
    assert.equal(await statusCalls(page), start + 1);

    await page.evaluate(() => {
      window.__fake.status = { state: "running", message: "Загружаем комплекты из Molvex", progress: { phase: "processing", processed: 3, total: 10, imported: 2, skipped: 1, failed: 0 } };
    });
    await advance(page, 3500);
    assert.equal(await statusCalls(page), start + 2);
    for (let i = 1; i <= 3; i++) {
      await advance(page, 1000);
      assert.equal(await statusCalls(page), start + 2 + i, `fast poll ${i}`);
    }
    // A sync started elsewhere shows in the progress panel too.
    const panel = page.locator("[data-archive-progress]");
    assert.equal(await panel.isVisible(), true);
    assert.equal(await panel.locator("[data-progress-count]").textContent(), "Обработано 3 из 10. Осталось 7.");

    await page.evaluate(() => {
      window.__fake.status = { state: "success", message: "Проверено: 10. Принято новых комплектов: 9.", updatedAt: "2026-12-15T09:01:00Z" };
    });
    await advance(page, 1000);
    const ended = await statusCalls(page);
    await advance(page, 1000);
    await advance(page, 2400);
    assert.equal(await statusCalls(page), ended);
    await advance(page, 100);
    assert.equal(await statusCalls(page), ended + 1);
    assert.equal(await panel.isHidden(), true);
    await page.close();
  });

  test("no poll while hidden; one at once on becoming visible; none on the settings page", async () => {
    const page = await open("#events");
    await advance(page, 3500);
    await page.evaluate(() => {
      window.__fake.hidden = true;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    const before = await statusCalls(page);
    await advance(page, 20_000);
    assert.equal(await statusCalls(page), before);
    await page.evaluate(() => {
      window.__fake.hidden = false;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await advance(page, 0);
    assert.equal(await statusCalls(page), before + 1);
    await advance(page, 3500);
    assert.equal(await statusCalls(page), before + 2);

    await page.getByRole("link", { name: "Настройки" }).click();
    await page.locator("#settings-form").waitFor();
    const onSettings = await statusCalls(page);
    await advance(page, 20_000);
    assert.equal(await statusCalls(page), onSettings);
    await page.close();
  });

  test("the backup page polls each profile, every second while one runs", async () => {
    const page = await fakePage(env.browser, (fake) => {
      fake.profileState = "idle";
      fake.handlers.GetSettings = () => ({
        edition: "backup",
        backupEnabled: true,
        backupProfiles: [
          { id: "p1", serverUrl: "https://one.example.org", outputDir: "/b/1", keyStored: true, scheduleTime: "03:00" },
          { id: "p2", serverUrl: "https://two.example.org", outputDir: "/b/2", keyStored: true, scheduleTime: "04:30" },
        ],
      });
      fake.handlers.GetBackupPlatformStatus = () => ({ systemMode: false });
      fake.handlers.GetBackupProfileStatus = (id) => ({ state: id === "p2" ? fake.profileState : "idle", message: `Сервер ${id}` });
      fake.handlers.GetBackupProfileBackground = (id) => ({ supported: true, enabled: id === "p2" });
    });
    await page.clock.install({ time: T0 });
    await page.goto(env.server.origin + "/");
    await page.locator('#workspace[data-page="backup"]').waitFor();
    await page.clock.pauseAt(T0 + 60_000);
    const polls = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name.endsWith(".GetBackupProfileStatus")).map((c) => c.args[0]));
    const start = (await polls()).length;
    await advance(page, 3500);
    assert.deepEqual((await polls()).slice(start), ["p1", "p2"]);
    await page.evaluate(() => (window.__fake.profileState = "running"));
    await advance(page, 3500);
    await advance(page, 1000);
    assert.equal((await polls()).length, start + 6);
    assert.equal(await page.locator('[data-module-status="backup:p2"]').getAttribute("data-tone"), "warn");
    const summary = page.locator('[data-background-summary][data-profile-id="p2"]');
    assert.equal(await summary.textContent(), "Ежедневно в 04:30 по местному времени. Работает при закрытом окне, пока текущий пользователь вошёл в систему.");
    assert.equal(await summary.getAttribute("data-tone"), "good");
    assert.equal(await page.locator('[data-background-summary][data-profile-id="p1"]').textContent(), "Фоновое задание выключено.");
    await page.close();
  });

  test("the journal list reloads quietly only when the status changed", async () => {
    const page = await open("#events");
    const lists = () => page.evaluate(() => window.__fake.count("ListArchiveEvents"));
    await advance(page, 3500);
    const first = await lists();
    assert.ok(first >= 1, "loaded once the first status arrived");
    await advance(page, 3500 * 3);
    assert.equal(await lists(), first);
    await page.evaluate(() => (window.__fake.status = { state: "success", message: "Готово.", updatedAt: "2026-12-15T09:05:00Z" }));
    await advance(page, 3500);
    assert.equal(await lists(), first + 1);
    // A running status never counts as a change of the content.
    await page.evaluate(() => (window.__fake.status = { state: "running", message: "Загружаем комплекты из Molvex" }));
    await advance(page, 3500);
    await advance(page, 1000);
    assert.equal(await lists(), first + 1);
    assert.equal(await page.evaluate(() => window.__fake.count("ListArchive")), 0);
    await page.close();
  });

  test("an answer that arrives after a newer request was sent is ignored", async () => {
    const page = await open("#archive");
    await page.evaluate(() => {
      window.__fake.status = () => window.__fake.defer("status");
    });
    await advance(page, 3500); // the poll's request, left pending
    await page.getByRole("button", { name: "Обновить" }).click(); // a newer one
    await page.waitForFunction(() => window.__fake.pending.get("status")?.length === 2);
    await page.evaluate(() => {
      window.__fake.settle("status", true, { state: "warning", message: "Новое состояние.", updatedAt: "b" }, 1);
    });
    const status = page.locator('[data-module-status="archive"]');
    await status.getByText("Новое состояние.").waitFor();
    await page.evaluate(() => window.__fake.settle("status", true, { state: "error", message: "Старое состояние.", updatedAt: "a" }));
    await advance(page, 0);
    assert.equal(await status.textContent(), "Новое состояние.");
    assert.equal(await status.getAttribute("data-tone"), "warn");
    await page.close();
  });

  test("the sync action: progress panel, fast polls, result notice and indicators", async () => {
    const page = await open("#archive");
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.SyncArchive = () => fake.defer("sync");
      fake.status = { state: "running", message: "Загружаем комплекты из Molvex", progress: { phase: "preparing" } };
    });
    const button = page.getByRole("button", { name: "Синхронизировать" });
    assert.equal(await button.getAttribute("aria-disabled"), "false");
    await button.click();
    const status = page.locator('[data-module-status="archive"]');
    assert.equal(await status.textContent(), "Синхронизация с Molvex выполняется.");
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    const panel = page.locator("[data-archive-progress]");
    assert.equal(await panel.isVisible(), true);
    const indicator = page.locator('[data-archive-indicator="status"]');
    assert.equal(await indicator.textContent(), "Синхронизация с Molvex выполняется.");

    for (const [progress, stage, count, percent] of [
      [{ phase: "listing", processed: 0, imported: 0, skipped: 0, failed: 0 }, "Получаем список комплектов из Molvex.", "Обработано 0. Общее количество уточняется.", ""],
      [{ phase: "processing", processed: 3, total: 10, imported: 2, skipped: 1, failed: 0 }, "Проверяем и принимаем комплекты.", "Обработано 3 из 10. Осталось 7.", "30%"],
      [{ phase: "downloading", processed: 4, pageRemaining: 6, imported: 3, skipped: 1, failed: 0 }, "Загружаем комплект из Molvex.", "Обработано 4. На текущей странице осталось 6.", ""],
    ]) {
      const before = await page.evaluate(() => window.__fake.count("GetStatus"));
      await page.evaluate((p) => (window.__fake.status = { state: "running", message: "Загружаем комплекты из Molvex", progress: p }), progress);
      await advance(page, 1000);
      assert.equal(await page.evaluate(() => window.__fake.count("GetStatus")), before + 1, stage);
      assert.equal(await panel.locator("[data-progress-stage]").textContent(), stage);
      assert.equal(await panel.locator("[data-progress-count]").textContent(), count);
      assert.equal(await panel.locator("[data-progress-percent]").textContent(), percent);
      const meter = panel.getByRole("meter", { name: "Ход синхронизации" });
      assert.equal(await meter.getAttribute("aria-valuetext"), count);
      assert.equal(await meter.getAttribute("aria-valuenow"), percent === "" ? null : percent.replace("%", ""));
    }
    // Not-running answers during a page-started sync are ignored.
    await page.evaluate(() => (window.__fake.status = { state: "idle", message: "Чужой ответ." }));
    await advance(page, 1000);
    assert.equal(await panel.isVisible(), true);
    assert.equal(await status.textContent(), "Загружаем комплекты из Molvex");

    await page.evaluate(() => {
      window.__fake.status = { state: "warning", message: "Проверено: 10. Принято новых комплектов: 7. Требуют внимания: 2.", updatedAt: "c" };
      window.__fake.settle("sync", true, { seen: 10, imported: 7, skipped: 1 });
    });
    const notice = page.locator("#notice");
    await notice.getByText("Синхронизация завершена. Подробности в журнале «Синхронизация».").waitFor();
    assert.equal(await notice.getAttribute("data-tone"), "warn");
    await panel.waitFor({ state: "hidden" });
    const seen = page.locator('[data-archive-indicator="seen"]');
    assert.equal(await seen.getAttribute("aria-label"), "Проверено комплектов 10.");
    assert.equal(
      await page.locator('[data-archive-indicator="failed"]').getAttribute("aria-label"),
      "Требуют внимания 2. Подробности в журнале «Синхронизация».",
    );
    assert.equal(await page.locator('[data-archive-indicator="imported"]').getAttribute("data-tone"), "good");
    assert.equal(await button.getAttribute("aria-disabled"), "false");

    // Back to the slow rhythm.
    const ended = await page.evaluate(() => window.__fake.count("GetStatus"));
    await advance(page, 3400);
    assert.equal(await page.evaluate(() => window.__fake.count("GetStatus")), ended);
    await advance(page, 100);
    assert.equal(await page.evaluate(() => window.__fake.count("GetStatus")), ended + 1);
    await page.close();
  });

  test("a failed sync and summaries read from the status message", async () => {
    const page = await open("#archive");
    await page.evaluate(() => {
      window.__fake.handlers.SyncArchive = () => ({ seen: 3, imported: "x", skipped: 0 });
      window.__fake.status = { state: "success", message: "Проверено: 1 234. Принято новых комплектов: 5.", updatedAt: "d" };
    });
    await page.getByRole("button", { name: "Синхронизировать" }).click();
    const notice = page.locator("#notice");
    await notice.getByText("Не удалось синхронизировать архив. Приложение не вернуло итог синхронизации.").waitFor();
    assert.equal(await notice.getAttribute("data-tone"), "error");
    await advance(page, 0);
    const texts = await page.locator("[data-archive-indicator] [data-indicator-text]").evaluateAll((nodes) =>
      nodes.filter((n) => !n.closest("[hidden]")).map((n) => n.textContent),
    );
    assert.deepEqual(texts.slice(0, 3), ["1\u00a0234", "5", "0"]);
    await page.close();
  });
});
