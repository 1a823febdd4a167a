// The archive transfer controls of the settings page on the scripted
// runtime: availability against the saved settings, export and import with
// their reply checks, the save refused while a transfer runs, and leaving
// the page closing the import dialog as cancelled.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { watchProblems } from "./support/browser.mjs";
import { fakePage, mainPageSuite } from "./support/main-page.mjs";

function service(fake) {
  fake.settings = {
    edition: "combined",
    fontSize: 14,
    archiveEnabled: true,
    backupEnabled: false,
    archiveServer: "https://lab.molvex.ru",
    archiveKeyStored: true,
    archiveFolder: "",
    archiveActiveFolder: "/home/lab/Архив",
    archiveSignatureMethod: "molvex",
    backupProfiles: [],
  };
  fake.entries = [];
  fake.handlers.GetSettings = () => fake.settings;
  fake.handlers.SaveSettings = (record) => ({ ...fake.settings, ...record });
  fake.handlers.GetStatus = () => ({ state: "success", message: "Готово.", updatedAt: String(fake.entries.length) });
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => fake.entries;
  fake.handlers.ListArchiveEvents = () => [];
}

describe("archive transfer controls", () => {
  const env = mainPageSuite();

  async function open(hash = "#settings") {
    const page = await fakePage(env.browser, service);
    const problems = watchProblems(page);
    await page.goto(env.server.origin + "/" + hash);
    await page.locator("#workspace[aria-busy=false]").waitFor();
    return { page, problems };
  }

  const group = (page) => page.getByRole("group", { name: "Перенос архива" });

  test("availability follows the form against the saved settings", async () => {
    const { page, problems } = await open();
    const box = group(page);
    const exportButton = box.getByRole("button", { name: "Экспортировать архив" });
    const importButton = box.getByRole("button", { name: "Импортировать архив" });
    await box.getByText("Пакет ZIP включает протоколы, локальные подписи, журналы и отметки об уничтожении.").waitFor();
    assert.equal(await exportButton.isEnabled(), true);
    assert.equal(await importButton.isEnabled(), true);
    const server = page.getByLabel("HTTPS-адрес Molvex");
    const line = box.getByText("Сохраните настройки архива перед переносом.");
    for (const [typed, blocked] of [
      ["lab.molvex.ru:8443", true],
      ["LAB.molvex.ru", false],
      ["lab", false],
      ["other.molvex.ru", true],
    ]) {
      await server.fill(typed);
      assert.equal(await exportButton.isDisabled(), blocked, typed);
      assert.equal(await importButton.isDisabled(), blocked, typed);
      assert.equal(await line.isVisible(), blocked, typed);
    }
    await server.fill("lab.molvex.ru");
    await page.getByLabel("Папка электронного архива").fill("/tmp/другая");
    await line.waitFor();
    assert.equal(await exportButton.isDisabled(), true);
    await page.getByLabel("Папка электронного архива").fill("");
    await line.waitFor({ state: "hidden" });
    // The module switch hides the group; its buttons stay off while unchecked.
    await page.getByRole("checkbox", { name: "Электронный архив" }).uncheck();
    assert.equal(await page.locator('[data-action="export-archive-transfer"]').isDisabled(), true);
    assert.equal(await page.locator('[data-action="import-archive-transfer"]').isDisabled(), true);
    await page.getByRole("checkbox", { name: "Электронный архив" }).check();
    assert.equal(await exportButton.isEnabled(), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("export: a cancelled save leaves nothing, a bad reply is refused, a package is reported", async () => {
    const { page } = await open();
    const box = group(page);
    const status = box.locator("[data-transfer-status]");
    const error = box.locator("[data-transfer-error]");
    await page.evaluate(() => {
      window.__fake.handlers.ExportArchiveTransfer = () => window.__fake.defer("export");
    });
    await box.getByRole("button", { name: "Экспортировать архив" }).click();
    await box.getByText("Экспорт архива выполняется.").waitFor();
    assert.equal(await box.getByRole("button", { name: "Импортировать архив" }).isDisabled(), true);
    // A save while the transfer runs is refused.
    assert.equal(await page.getByRole("button", { name: "Сохранить настройки" }).getAttribute("aria-disabled"), "true");
    await page.getByRole("button", { name: "Сохранить настройки" }).click({ force: true });
    assert.equal(await page.evaluate(() => window.__fake.count("SaveSettings")), 0);
    await page.evaluate(() => window.__fake.settle("export", true, { path: "", records: 0 }));
    await status.waitFor({ state: "hidden" });
    assert.equal(await error.isHidden(), true);
    assert.equal(await page.evaluate(() => window.__fake.count("SaveSettings")), 0);
    assert.equal(await page.getByRole("button", { name: "Сохранить настройки" }).getAttribute("aria-disabled"), "false");

    for (const [reply, text] of [
      [{ records: 2 }, "Не удалось экспортировать архив. Приложение не вернуло путь к пакету архива."],
      [{ path: "/tmp/a.zip", records: -1 }, "Не удалось экспортировать архив. Приложение не вернуло число записей архива."],
    ]) {
      await page.evaluate((r) => {
        window.__fake.handlers.ExportArchiveTransfer = () => r;
      }, reply);
      await box.getByRole("button", { name: "Экспортировать архив" }).click();
      await box.getByText(text).waitFor();
    }
    await page.evaluate(() => {
      window.__fake.handlers.ExportArchiveTransfer = () => ({ path: "/home/lab/<архив>.zip", records: 3 });
    });
    await box.getByRole("button", { name: "Экспортировать архив" }).click();
    await box.getByText("Пакет архива сохранён. Комплектов в пакете 3.").waitFor();
    await box.getByText("/home/lab/<архив>.zip", { exact: true }).waitFor();
    assert.equal(await error.isHidden(), true);
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.waitForFunction(() => window.__fake.count("SaveSettings") === 1);
    await page.close();
  });

  test("import through its dialog; leaving the page closes the dialog as cancelled", async () => {
    const { page, problems } = await open();
    const box = group(page);
    const dialog = page.locator("#archive-import-dialog");
    await box.getByRole("button", { name: "Импортировать архив" }).click();
    await dialog.getByText("Выберите ZIP, созданный при экспорте архива для того же HTTPS-адреса Molvex. Действующая папка архива должна быть пустой.").waitFor();
    await dialog.getByText("https://lab.molvex.ru").waitFor();
    await dialog.getByText("/home/lab/Архив").waitFor();
    await page.evaluate(() => (window.location.hash = "#archive"));
    await page.locator("#archive-count").waitFor();
    assert.equal(await dialog.evaluate((d) => d.open), false);
    assert.equal(await dialog.evaluate((d) => d.returnValue), "cancel");
    assert.equal(await page.evaluate(() => window.__fake.count("ImportArchiveTransfer")), 0);

    await page.evaluate(() => (window.location.hash = "#settings"));
    await box.getByRole("button", { name: "Импортировать архив" }).click();
    await dialog.getByRole("button", { name: "Отмена" }).click();
    assert.equal(await page.evaluate(() => window.__fake.count("ImportArchiveTransfer")), 0);

    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.ImportArchiveTransfer = () => {
        fake.entries = [1, 2].map((n) => ({ id: `e-${n}`, number: `П-${n}`, title: "", version: 1, importedAt: "2026-12-01T10:00:00Z", fileCount: 1 }));
        return { path: "/home/lab/перенос.zip", records: 2 };
      };
    });
    await box.getByRole("button", { name: "Импортировать архив" }).click();
    await dialog.getByRole("button", { name: "Выбрать ZIP" }).click();
    await box.getByText("Архив импортирован. Восстановлено комплектов 2.").waitFor();
    await box.getByText("/home/lab/перенос.zip", { exact: true }).waitFor();
    await page.getByRole("link", { name: "Журнал протоколов" }).click();
    await page.locator("#archive-count").getByText("2").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("an import that ends on the shown archive page reloads it; with the group hidden the outcome goes to the notice bar", async () => {
    const { page } = await open("#archive");
    await page.locator("#archive-count").getByText("0").waitFor();
    await page.getByRole("link", { name: "Настройки" }).click();
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.ImportArchiveTransfer = () => fake.defer("import");
    });
    await group(page).getByRole("button", { name: "Импортировать архив" }).click();
    await page.locator("#archive-import-dialog").getByRole("button", { name: "Выбрать ZIP" }).click();
    await group(page).getByText("Импорт архива выполняется.").waitFor();
    await page.getByRole("link", { name: "Журнал протоколов" }).click();
    await page.locator("#archive-count").getByText("0").waitFor();
    const lists = await page.evaluate(() => window.__fake.count("ListArchive"));
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.entries = [{ id: "e-1", number: "П-1", title: "", version: 1, importedAt: "2026-12-01T10:00:00Z", fileCount: 1 }];
      fake.settle("import", true, { path: "/tmp/x.zip", records: 1 });
    });
    await page.locator("#notice").getByText("Архив импортирован. Восстановлено комплектов 1. /tmp/x.zip").waitFor();
    await page.locator("#archive-count").getByText("1").waitFor();
    assert.ok((await page.evaluate(() => window.__fake.count("ListArchive"))) > lists);
    // The sync waits while a transfer runs and is offered again after it.
    assert.equal(await page.getByRole("button", { name: "Синхронизировать" }).getAttribute("aria-disabled"), "false");
    await page.close();
  });
});
