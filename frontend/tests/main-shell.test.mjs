// The main window's frame in Chromium against a scripted runtime: start-up
// with its time-outs and reload, editions and routes, About requests.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { watchProblems } from "./support/browser.mjs";
import { APP, calls, fakePage, mainPageSuite } from "./support/main-page.mjs";

const BASE = {
  fontSize: 14,
  archiveServer: "",
  archiveFolder: "",
  archiveKeyStored: false,
  archivePolicy: null,
  backupProfiles: [],
};

// Runs in the page: answers with the given settings and quiet defaults.
function standard(fake, settings) {
  fake.handlers.GetSettings = () => settings;
  fake.handlers.GetStatus = () => ({ state: "idle", message: "Архив готов." });
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => [];
  fake.handlers.ListArchiveEvents = () => [];
  fake.handlers.GetBackupPlatformStatus = () => ({ systemMode: false });
  fake.handlers.GetBackupProfileStatus = () => ({ state: "idle", message: "" });
  fake.handlers.GetBackupProfileBackground = () => ({ supported: false, enabled: false });
}

describe("main window shell", () => {
  const env = mainPageSuite();

  for (const { name, settings, hash, page: expected, title, nav, about } of [
    {
      name: "archive edition",
      settings: { ...BASE, edition: "archive", archiveEnabled: false, backupEnabled: true },
      hash: "",
      page: "archive",
      title: "Molvex Архив",
      nav: ["Журнал протоколов", "Журналы архива"],
      about: true,
    },
    {
      name: "backup edition with a stored archive switch",
      settings: { ...BASE, edition: "backup", archiveEnabled: true, backupEnabled: false },
      hash: "#archive",
      page: "backup",
      title: "Molvex Резервное копирование",
      nav: ["Резервное копирование"],
      about: true,
    },
    {
      name: "combined edition, archive off",
      settings: { ...BASE, archiveEnabled: false, backupEnabled: true },
      hash: "#events",
      page: "backup",
      title: "Molvex Хранилище",
      nav: ["Резервное копирование"],
      about: false,
    },
    {
      name: "unknown edition counts as combined",
      settings: { ...BASE, edition: "other", archiveEnabled: true, backupEnabled: true },
      hash: "#settings",
      page: "settings",
      title: "Molvex Хранилище",
      nav: ["Журнал протоколов", "Журналы архива", "Резервное копирование"],
      about: false,
    },
  ]) {
    test(`${name}: title, routes and navigation`, async () => {
      const page = await fakePage(env.browser, standard, settings);
      await page.addInitScript(() => (window.historyAtStart = window.history.length));
      const problems = watchProblems(page);
      await page.goto(env.server.origin + "/" + hash);
      await page.locator(`#workspace[data-page="${expected}"]`).waitFor();
      assert.equal(await page.title(), title);
      assert.equal(await page.evaluate(() => window.location.hash), `#${expected}`);
      // Replaced, not pushed: the tab still has its one entry.
      assert.equal(await page.evaluate(() => window.history.length - window.historyAtStart), 0);
      const links = page.locator("#navigation a");
      assert.deepEqual(await links.evaluateAll((as) => as.map((a) => a.getAttribute("aria-label"))), nav);
      assert.equal(await page.locator('#navigation a[aria-current="page"], #settings-navigation a[aria-current="page"]').getAttribute("href"), `#${expected}`);
      assert.equal(await page.getByRole("link", { name: "Настройки" }).getAttribute("href"), "#settings");
      assert.equal(await page.locator("#app-about-button").isVisible(), about);
      assert.equal(await page.locator("#workspace").getAttribute("aria-busy"), "false");
      assert.equal(await page.locator("#layout").getAttribute("data-edition"), settings.edition === "other" ? "combined" : settings.edition ?? "combined");
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test("hash changes re-render the page; a page not allowed is replaced", async () => {
    const page = await fakePage(env.browser, standard, { ...BASE, edition: "archive" });
    await page.goto(env.server.origin + "/#archive");
    await page.locator('#workspace[data-page="archive"]').waitFor();
    await page.getByRole("link", { name: "Настройки" }).click();
    await page.getByRole("heading", { name: "Настройки", level: 1 }).waitFor();
    await page.evaluate(() => (window.location.hash = "#backup"));
    await page.locator('#workspace[data-page="archive"]').waitFor();
    assert.equal(await page.evaluate(() => window.location.hash), "#archive");
    assert.equal(await page.evaluate(() => document.activeElement.id), "workspace");
    await page.close();
  });

  test("no module on: the first-run page, no About, ?about=1 removed", async () => {
    const page = await fakePage(env.browser, standard, { ...BASE, archiveEnabled: false, backupEnabled: false });
    await page.goto(env.server.origin + "/?about=1&x=2#archive");
    await page.getByRole("heading", { name: "Что будет хранить Molvex" }).waitFor();
    assert.equal(await page.locator("#workspace").getAttribute("data-page"), "setup");
    assert.equal(await page.evaluate(() => window.location.search + window.location.hash), "?x=2");
    assert.equal(await page.locator("#navigation a").count(), 0);
    assert.equal(await page.locator("#app-about-button").isHidden(), true);
    assert.equal(await page.locator("#app-about-dialog").evaluate((d) => d.open), false);
    // Submitting with nothing chosen is refused in the page.
    await page.getByRole("button", { name: "Продолжить" }).click();
    await page.getByText("Выберите хотя бы один модуль.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.name), "archiveEnabled");
    assert.equal((await calls(page)).filter((c) => c.name.endsWith("SaveSettings")).length, 0);
    await page.close();
  });

  test("getSettings answering after 6 s: one retry, then the error card with retry", async () => {
    const page = await fakePage(env.browser, (fake) => {
      fake.handlers.GetSettings = () => fake.defer("settings");
    });
    await page.clock.install();
    await page.goto(env.server.origin + "/");
    await page.getByRole("heading", { name: "Загрузка приложения" }).waitFor();
    await page.waitForFunction(() => window.__fake.count("GetSettings") === 1);
    await page.clock.runFor(5000);
    await page.waitForFunction(() => window.__fake.count("GetSettings") === 2);
    await page.clock.runFor(1000);
    // The first call's late answer changes nothing.
    await page.evaluate(() => window.__fake.settle("settings", true, { edition: "archive" }));
    await page.clock.runFor(4000);
    const card = page.getByRole("alert");
    await card.waitFor();
    assert.equal(await card.textContent(), "Не удалось загрузить настройки. Ответ от приложения не получен. Попробуйте ещё раз.");
    assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Приложение недоступно");
    assert.equal(await page.getByRole("button", { name: "Попробовать снова" }).getAttribute("data-action"), "retry");

    // Retry runs start-up again, without reloading.
    await page.evaluate(() => {
      window.__fake.handlers.GetSettings = () => ({ edition: "archive", archiveEnabled: true });
      window.marker = "same document";
    });
    await page.getByRole("button", { name: "Попробовать снова" }).click();
    await page.locator('#workspace[data-page="archive"]').waitFor();
    assert.equal(await page.evaluate(() => window.marker), "same document");
    await page.close();
  });

  for (const { answer, text } of [
    { answer: "null", text: "Приложение не вернуло настройки." },
    { answer: "[]", text: "Приложение не вернуло настройки." },
    { answer: "reject", text: "чтение настроек: файл настроек повреждён" },
  ]) {
    test(`getSettings answering ${answer} shows the error card`, async () => {
      const page = await fakePage(
        env.browser,
        (fake, kind) => {
          fake.handlers.GetSettings = () => {
            if (kind === "reject") throw new Error("чтение настроек: файл настроек повреждён");
            return JSON.parse(kind);
          };
        },
        answer,
      );
      await page.goto(env.server.origin + "/");
      await page.getByRole("alert").waitFor();
      assert.equal(await page.getByRole("alert").textContent(), `Не удалось загрузить настройки. ${text}`);
      assert.equal(await page.getByRole("button", { name: "Попробовать снова" }).getAttribute("data-action"), "retry");
      await page.close();
    });
  }

  test("a binding script that fails to load reloads the tab once, then offers a reload", async () => {
    const page = await env.browser.context.newPage();
    await page.route("**/assets/storage-backend.js", (route) => route.fulfill({ status: 404, body: "not found" }));
    let loads = 0;
    page.on("load", () => loads++);
    await page.goto(env.server.origin + "/");
    const alert = page.getByRole("alert");
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Не удалось загрузить настройки. Встроенный интерфейс не смог подключиться к приложению.");
    assert.equal(loads, 2);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("molvex-storage.startup-reload")), "1");
    const button = page.getByRole("button", { name: "Попробовать снова" });
    assert.equal(await button.getAttribute("data-action"), "reload-startup");
    await Promise.all([page.waitForEvent("load"), button.click()]);
    await alert.waitFor();
    assert.equal(loads, 3);
    await page.close();
  });

  test("a loaded binding removes the reload key", async () => {
    const page = await fakePage(env.browser, standard, { ...BASE, edition: "archive" });
    await page.addInitScript(() => sessionStorage.setItem("molvex-storage.startup-reload", "1"));
    await page.goto(env.server.origin + "/");
    await page.locator('#workspace[data-page="archive"]').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem("molvex-storage.startup-reload")), null);
    await page.close();
  });

  test("the backup platform is read except in the archive edition", async () => {
    for (const [edition, expected] of [
      ["archive", 0],
      ["backup", 1],
      [undefined, 1],
    ]) {
      const page = await fakePage(env.browser, standard, { ...BASE, edition, archiveEnabled: true, backupEnabled: true });
      await page.goto(env.server.origin + "/#settings");
      await page.getByRole("heading", { name: "Настройки", level: 1 }).waitFor();
      const names = (await calls(page)).map((c) => c.name);
      assert.equal(names.filter((n) => n === APP + "GetBackupPlatformStatus").length, expected, String(edition));
      await page.close();
    }
  });

  test("the notice bar shows, colours and closes", async () => {
    const page = await fakePage(env.browser, standard, { ...BASE, edition: "archive" });
    await page.goto(env.server.origin + "/#settings");
    await page.getByRole("heading", { name: "Настройки", level: 1 }).waitFor();
    await page.getByRole("button", { name: "Сохранить настройки" }).isVisible();
    await page.evaluate(() => (window.__fake.handlers.SaveSettings = (record) => ({ ...record, edition: "archive" })));
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    const notice = page.locator("#notice");
    await notice.getByText("Настройки сохранены.").waitFor();
    assert.equal(await notice.getAttribute("role"), "status");
    assert.equal(await notice.getAttribute("data-tone"), "normal");
    await page.getByRole("button", { name: "Закрыть сообщение" }).click();
    assert.equal(await notice.isHidden(), true);
    await page.close();
  });
});
