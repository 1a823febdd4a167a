// The backup page against a scripted service: the progress section, single
// and group runs with their notices, answer races, the first-connection
// form and outside text shown as text.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, watchProblems } from "./support/browser.mjs";
import { APP, calls, fakePage, mainPageSuite } from "./support/main-page.mjs";
import { backupService } from "./support/backup-service.js";

const T0 = new Date("2026-12-15T09:00:00Z").getTime();

const profile = (n, host, extra = {}) => ({
  id: `p${n}`,
  serverUrl: `https://${host}`,
  outputDir: `/srv/backup/${n}`,
  keyStored: true,
  scheduleTime: "03:00",
  ...extra,
});

const settings = (profiles, extra = {}) => ({ edition: "backup", fontSize: 14, backupEnabled: true, backupProfiles: profiles, ...extra });

describe("backup page", () => {
  const env = mainPageSuite();

  async function open(arg, { hash = "#backup" } = {}) {
    const page = await fakePage(env.browser, backupService, arg);
    const problems = watchProblems(page);
    await page.goto(env.server.origin + "/" + hash);
    await page.locator("#workspace[aria-busy=false]").waitFor();
    return { page, problems };
  }

  const card = (page, id) => page.locator(`[data-backup-card][data-profile-id="${id}"]`);
  const named = (page, short) => calls(page).then((list) => list.filter((c) => c.name === APP + short).map((c) => c.args));

  test("progress texts, measures, percentage and elapsed time of running profiles", async () => {
    const running = (seconds, progress) => ({
      state: "running",
      message: "Выполняется резервное копирование",
      updatedAt: new Date(T0 - seconds * 1000).toISOString(),
      backupProgress: progress,
    });
    const { page, problems } = await open(
      {
        settings: settings([profile(1, "one.example.org"), profile(2, "two.example.org")]),
        status: { p1: running(3725, { stage: "planning", total: 0 }), p2: running(65, { stage: "starting" }) },
      },
    );
    // Time stands still while the page's own 1-second polls go on.
    await page.clock.setFixedTime(T0);
    const one = card(page, "p1");
    const progress = one.locator("[data-backup-progress]");
    await progress.getByText("Составляем план загрузки").waitFor();
    assert.equal(await progress.locator("[data-progress-measure]").textContent(), "Все файлы уже сохранены");
    await progress.locator("[data-progress-elapsed]").getByText("Прошло 01:02:05").waitFor();
    await card(page, "p2").locator("[data-progress-elapsed]").getByText("Прошло 01:05").waitFor();
    // Running: the status line is hidden; no percentage, so the bar is at 35 %.
    assert.equal(await one.locator("[data-module-status]").isHidden(), true);
    const meter = progress.getByRole("meter", { name: "Ход резервного копирования" });
    assert.equal(await meter.evaluate((m) => m.style.getPropertyValue("--archive-progress-width")), "35%");
    assert.equal(await meter.getAttribute("aria-valuetext"), "Все файлы уже сохранены");
    // Both run: the page shows "Запустить все" with its options disabled.
    assert.equal(await page.getByRole("button", { name: "Запустить все" }).getAttribute("aria-disabled"), "true");
    assert.equal(await one.getByLabel("Создать свежую копию БД").isDisabled(), true);

    await page.evaluate(() => {
      window.__fake.status.p1 = { ...window.__fake.status.p1, backupProgress: { stage: "downloadingPack", bytes: 1536, totalBytes: 3072, pack: 2, packs: 5 } };
    });
    await page.clock.setFixedTime(T0 + 1000);
    await progress.getByText("Загружаем пакет файлов").waitFor();
    await progress.locator("[data-progress-elapsed]").getByText("Прошло 01:02:06").waitFor();
    assert.equal(await progress.locator("[data-progress-measure]").textContent(), "Загружено 1,5 КиБ из 3 КиБ");
    assert.equal(await progress.locator("[data-progress-percent]").textContent(), "50 %");
    assert.deepEqual(await progress.locator("[data-progress-detail]:visible").allTextContents(), ["Пакет 2 из 5"]);
    assert.equal(await meter.getAttribute("aria-valuenow"), "50");
    assert.equal(await meter.evaluate((m) => m.style.getPropertyValue("--archive-progress-width")), "50%");

    // A running answer without progress and the same record keeps the shown progress.
    await page.evaluate(() => {
      const { backupProgress, ...rest } = window.__fake.status.p1;
      window.__fake.status.p1 = rest;
    });
    const seen = await page.evaluate(() => window.__fake.count("GetBackupProfileStatus"));
    await page.waitForFunction((n) => window.__fake.count("GetBackupProfileStatus") >= n + 4, seen);
    assert.equal(await progress.locator("[data-progress-measure]").textContent(), "Загружено 1,5 КиБ из 3 КиБ");

    // The run ends elsewhere: the card shows the record, dump line and times.
    await page.evaluate(() => {
      window.__fake.status.p1 = {
        state: "success",
        message: "Проверено файлов: 3. Загружено: 3.",
        updatedAt: "2026-12-15T08:59:00Z",
        lastSuccessAt: "2026-12-15T08:59:00Z",
        databaseBackup: { status: "reused", createdAt: Date.UTC(2026, 11, 14, 21, 5) / 1000 },
      };
    });
    await one.locator('[data-module-status][data-tone="good"]').getByText("Проверено файлов: 3. Загружено: 3.").waitFor();
    assert.equal(await progress.isHidden(), true);
    assert.equal(await one.locator("[data-last-attempt]").textContent(), "15.12.2026 11:59");
    assert.equal(await one.locator("[data-last-success]").textContent(), "15.12.2026 11:59");
    assert.equal(await one.locator("[data-database]").textContent(), "Использована повторно. Создана 15.12.2026 00:05");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a single run: pending run keeps its view, options go with it, the notice names the host", async () => {
    const { page, problems } = await open({ settings: settings([profile(1, "one.example.org")]) });
    const one = card(page, "p1");
    await one.locator("[data-module-status]").getByText("Копий ещё не было.").waitFor();
    // A single profile: no "Запустить все".
    assert.equal(await page.getByRole("button", { name: "Запустить все" }).count(), 0);
    await one.getByLabel("Создать свежую копию БД").check();
    // The remembered options survive a re-render of the page.
    await page.getByRole("link", { name: "Настройки" }).click();
    await page.locator("#settings-form").waitFor();
    await page.getByRole("link", { name: "Резервное копирование" }).click();
    await one.waitFor();
    assert.equal(await one.getByLabel("Создать свежую копию БД").isChecked(), true);

    // An older record says "success" while the page's own run is pending.
    await page.evaluate(() => {
      window.__fake.status.p1 = { state: "success", message: "Старая запись.", updatedAt: "2026-12-14T09:00:00Z" };
    });
    await one.getByRole("button", { name: "Запустить" }).click();
    await page.waitForFunction(() => window.__fake.pending.get("run:p1")?.length === 1);
    const names = (await calls(page)).map((c) => c.name);
    const runAt = names.lastIndexOf(APP + "RunBackupProfile");
    assert.equal(names[runAt + 1], APP + "GetBackupProfileStatus", "a status request follows the run call at once");
    await page.waitForFunction(() => window.__fake.count("GetBackupProfileStatus") >= 3);
    await one.locator("[data-backup-progress]").getByText("Запускаем резервное копирование").waitFor();
    assert.equal(await one.locator("[data-backup-progress]").isVisible(), true);
    assert.equal(await one.getByRole("button", { name: "Запустить" }).getAttribute("aria-disabled"), "true");
    assert.deepEqual(await named(page, "RunBackupProfile"), [["p1", { forceFreshDump: true }]]);

    // The answer has no "databaseBackup": done with remarks.
    await page.evaluate(() => window.__fake.settle("run:p1", true, { files: 3, downloaded: 3 }));
    const notice = one.locator("#notice");
    await notice.getByText("Копирование для «one.example.org» завершено с замечаниями. Загружено 3 из 3 файлов.").waitFor();
    assert.equal(await notice.evaluate((n) => n.nextElementSibling?.hasAttribute("data-run-form")), true);
    assert.equal(await one.getByLabel("Создать свежую копию БД").isChecked(), false);
    await one.locator("[data-module-status]").getByText("Старая запись.").waitFor();
    assert.equal(await one.getByRole("button", { name: "Запустить" }).getAttribute("aria-disabled"), "false");

    // A failed run shows its text in the card.
    await page.evaluate(() => {
      window.__fake.run = () => {
        throw new Error("сервер Molvex недоступен");
      };
    });
    await one.getByRole("button", { name: "Запустить" }).click();
    await one.locator("[data-run-error]").getByText("Не удалось завершить копирование. сервер Molvex недоступен").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a group run of three, the second edited meanwhile, reports two successes and the skip", async () => {
    const { page } = await open({
      settings: settings([profile(1, "one.example.org"), profile(2, "two.example.org"), profile(3, "three.example.org")]),
    });
    const runAll = page.getByRole("button", { name: "Запустить все" });
    await card(page, "p3").locator("[data-module-status]").getByText("Копий ещё не было.").waitFor();
    await card(page, "p3").getByLabel("Загрузить все файлы заново").check();
    await runAll.click();
    await page.waitForFunction(() => window.__fake.pending.get("run:p1")?.length === 1);
    assert.equal(await runAll.getAttribute("aria-disabled"), "true");
    assert.equal(await card(page, "p2").getByRole("button", { name: "Запустить" }).getAttribute("aria-disabled"), "true");

    // Meanwhile the second profile's folder is changed and saved.
    await page.getByRole("link", { name: "Настройки" }).click();
    const editor = page.locator('[data-backup-editor][data-profile-id="p2"]');
    await editor.getByLabel("Папка резервных копий").fill("/srv/elsewhere");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.locator("#notice").getByText("Настройки сохранены.").waitFor();
    await page.getByRole("link", { name: "Резервное копирование" }).click();
    await card(page, "p1").waitFor();
    assert.equal(await runAll.getAttribute("aria-disabled"), "true");

    const clean = { files: 4, downloaded: 1, databaseBackup: { status: "fresh", createdAt: 1765789200 } };
    await page.evaluate((r) => window.__fake.settle("run:p1", true, r), clean);
    await page.waitForFunction(() => window.__fake.pending.get("run:p3")?.length === 1);
    await page.evaluate((r) => window.__fake.settle("run:p3", true, r), clean);
    const notice = page.locator("#notice");
    await notice.getByText("Успешно: 2.", { exact: false }).waitFor();
    assert.equal(await notice.locator("#notice-text").textContent(), "Успешно: 2. Пропущены: two.example.org (настройки изменены).");
    assert.equal(await notice.evaluate((n) => n.nextElementSibling?.hasAttribute("data-backup-cards")), true);
    assert.deepEqual(await named(page, "RunBackupProfile"), [
      ["p1", { expectedServerUrl: "https://one.example.org", expectedOutputDir: "/srv/backup/1" }],
      ["p3", { expectedServerUrl: "https://three.example.org", expectedOutputDir: "/srv/backup/3", fullVerification: true }],
    ]);
    assert.equal(await runAll.getAttribute("aria-disabled"), "false");

    // The service's own refusal and a failure: one skipped, one error item.
    await page.evaluate(() => {
      window.__fake.run = (id) => {
        if (id === "p1") throw new Error("Подключение изменилось после запуска группы.");
        if (id === "p2") throw new Error("нет связи");
        return { files: 1, downloaded: 0 };
      };
    });
    await runAll.click();
    await notice.getByText("Ошибки:", { exact: false }).waitFor();
    assert.equal(
      await notice.locator("#notice-text").textContent(),
      "Успешно: 0. С замечаниями: 1. Ошибки: two.example.org нет связи. Пропущены: one.example.org (настройки изменены).",
    );
    assert.equal(await notice.getAttribute("data-tone"), "error");
    await page.close();
  });

  test("an error text with markup shows as text and runs nothing", async () => {
    const evil = "<img src=x onerror=alert(1)>";
    const { page } = await open({
      settings: settings([profile(1, "one.example.org", { outputDir: "/srv/<b>x</b>" })]),
      statusError: { p1: evil },
    });
    const dialogs = [];
    page.on("dialog", (d) => {
      dialogs.push(d.message());
      d.dismiss();
    });
    const line = card(page, "p1").locator("[data-module-status]");
    await line.getByText(`Не удалось проверить состояние модуля. ${evil}`).waitFor();
    assert.equal(await line.getAttribute("data-tone"), "error");
    assert.equal(await page.locator("#workspace img, #workspace b").count(), 0);
    assert.equal(await card(page, "p1").getByText("/srv/<b>x</b>").count(), 1);
    assert.deepEqual(dialogs, []);
    await page.close();
  });

  test("the backup edition without profiles opens on the first-connection form", async () => {
    const { page, problems } = await open({ settings: settings([]) }, { hash: "" });
    const form = page.locator("[data-first-backup]");
    await form.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "backupProfileAccessCode");
    // No platform status (the call fails): no notes, no network fields.
    assert.equal(await form.locator("[data-backup-platform], [data-network-fields]").count(), 0);
    await form.getByRole("button", { name: "Позже" }).click();
    await page.getByText("Нет подключённых серверов.").waitFor();
    await page.getByRole("button", { name: "Добавить сервер" }).click();
    await form.waitFor();

    // Required fields first, then the key is checked and the profile saved.
    await form.getByRole("button", { name: "Добавить сервер" }).click();
    await form.locator("[data-form-error]").getByText("Заполните поле «Ключ установки Rendix».").waitFor();
    await form.getByLabel("Ключ установки Rendix").fill("first:secret");
    await form.locator("[data-editor-address]").getByText("https://first.example.org").waitFor();
    await form.getByLabel("Папка резервных копий").fill("/srv/backup/first");
    await form.getByRole("button", { name: "Добавить сервер" }).click();
    await card(page, "new-1").getByRole("heading", { name: "first.example.org" }).waitFor();
    assert.deepEqual(await named(page, "CheckBackupConnection"), [["", "", "first:secret"]]);
    assert.deepEqual((await page.evaluate(() => window.__fake.saved))[0].backupProfiles, [
      { id: "", serverUrl: "", outputDir: "/srv/backup/first", scheduleTime: "03:00", accessCode: "first:secret" },
    ]);
    assert.equal(await page.locator("#notice").isHidden(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a profile without a stored key offers the settings, focusing its key field", async () => {
    const { page } = await open({ settings: settings([profile(1, "one.example.org", { keyStored: false })], { edition: "combined", archiveEnabled: false }) });
    const one = card(page, "p1");
    await one.getByRole("link", { name: "Настроить подключение" }).click();
    await page.locator("#settings-form").waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("name") === "backupProfileAccessCode");
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-backup-editor]").getAttribute("data-profile-id")), "p1");
    await page.close();
  });

  test("screenshot of the backup page during a run", async () => {
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    const { page } = await open({
      settings: settings([profile(1, "one.example.org"), profile(2, "two.example.org", { scheduleTime: "04:30" })]),
      background: { supported: true, enabled: true },
      status: {
        p1: {
          state: "running",
          updatedAt: new Date(T0 - 200_000).toISOString(),
          backupProgress: { stage: "downloadingPack", bytes: 7_340_032, totalBytes: 20_971_520, pack: 3, packs: 12, done: 480, total: 1800, files: 5200 },
        },
        p2: {
          state: "success",
          message: "Проверено файлов: 5 200. Загружено: 12.",
          updatedAt: "2026-12-15T00:30:00Z",
          lastSuccessAt: "2026-12-15T00:30:00Z",
          databaseBackup: { status: "fresh", createdAt: Date.UTC(2026, 11, 15, 0, 20) / 1000 },
        },
      },
    });
    // The browser context's clock is shared by the suite's pages.
    await page.clock.setFixedTime(T0);
    await page.setViewportSize({ width: 1120, height: 900 });
    await card(page, "p1").getByText("Загружаем пакет файлов").waitFor();
    await card(page, "p2").getByText("Ежедневно в 04:30", { exact: false }).waitFor();
    await card(page, "p1").getByText("Прошло 03:20").waitFor();
    await page.screenshot({ path: path.join(shots, "backup-running.png"), fullPage: true });
    // Each card's schedule line keeps a gap between its icon and its text,
    // and the text starts on the icon's line.
    const lines = await page.locator("[data-background-summary]").evaluateAll((all) =>
      all.map((line) => {
        const icon = line.querySelector("[data-summary-icon] svg").getBoundingClientRect();
        const text = line.querySelector("[data-summary-text]").getBoundingClientRect();
        return { gap: Math.round(text.left - icon.right) >= 4, sameLine: icon.top < text.bottom && text.top < icon.bottom };
      }),
    );
    assert.deepEqual(lines, [
      { gap: true, sameLine: true },
      { gap: true, sameLine: true },
    ]);
    await page.close();
  });
});
