// The backup section of the settings against a scripted service: editors,
// key pasting and reading, connection checks before the save, the
// background switch of a profile, and the platform's network fields, notes
// and import dialog (shown only when the double answers the flags true).

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, watchProblems } from "./support/browser.mjs";
import { APP, calls, fakePage, mainPageSuite } from "./support/main-page.mjs";
import { backupService } from "./support/backup-service.js";

const ONE = { id: "p1", serverUrl: "https://one.example.org", outputDir: "/srv/backup/one", keyStored: true, scheduleTime: "04:30" };
const TWO = { id: "p2", serverUrl: "https://two.example.org", outputDir: "//nas/backup", keyStored: true, scheduleTime: "", networkLogin: "lab", networkPasswordStored: true };
const settings = (profiles, extra = {}) => ({ edition: "backup", fontSize: 14, backupEnabled: true, backupProfiles: profiles, ...extra });
const ALL_FLAGS = {
  supportsSMB: true,
  systemMode: false,
  canUseSystem: true,
  requiresAdministrator: true,
  requiresInstallation: true,
  legacyImportAvailable: true,
  installationPath: "C:\\Program Files\\Rendix <new>",
};

describe("backup settings", () => {
  const env = mainPageSuite();

  async function open(arg) {
    const page = await fakePage(env.browser, backupService, arg);
    const problems = watchProblems(page);
    await page.goto(env.server.origin + "/#settings");
    await page.locator("#settings-form").waitFor();
    return { page, problems };
  }

  const editor = (page, id) => page.locator(`[data-backup-editor][data-profile-id="${id}"]`);
  const named = (page, short) => calls(page).then((list) => list.filter((c) => c.name === APP + short).map((c) => c.args));
  const save = (page) => page.getByRole("button", { name: "Сохранить настройки" }).click();

  test("two editors, adding and removing servers, and the record the save sends", async () => {
    const { page, problems } = await open({ settings: settings([ONE, { ...TWO, outputDir: "/srv/backup/two" }]) });
    const one = editor(page, "p1");
    assert.equal(await one.getByRole("heading").textContent(), "one.example.org");
    assert.equal(await one.locator("[data-editor-address]").textContent(), "https://one.example.org");
    assert.equal(await one.getByText("Ключ сохранён. Для замены вставьте новый ключ установки из Molvex.").isVisible(), true);
    // The key field is a password field the service never fills.
    const key = one.getByLabel("Ключ установки Rendix");
    assert.deepEqual(await key.evaluate((k) => [k.type, k.value, k.autocomplete]), ["password", "", "new-password"]);
    // Saved profiles keep the time beside the background controls; no SMB fields here.
    assert.equal(await one.locator("[data-background] [name=backupProfileTime]").inputValue(), "04:30");
    assert.equal(await one.getByText("Ежедневно по времени компьютера.").isVisible(), true);
    assert.equal(await page.locator("[data-network-fields], [data-backup-platform]").count(), 0);
    assert.equal(await page.getByText("Добавьте сервер Molvex для резервного копирования.").isHidden(), true);

    await page.getByRole("button", { name: "Добавить сервер" }).click();
    const added = page.locator('[data-backup-editor][data-profile-id=""]');
    assert.equal(await added.getByRole("heading").textContent(), "Новый сервер");
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-backup-editor]")?.getAttribute("data-profile-id")), "");
    assert.equal(await added.getByText("Время местное. Ежедневный запуск можно включить в настройках после добавления сервера.").isVisible(), true);
    assert.equal(await added.locator("[data-background]").count(), 0);
    assert.equal(await page.locator("#settings-form").getAttribute("data-changed"), "true");

    // Screenshot of the section with two saved editors and a new one.
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    await page.setViewportSize({ width: 1120, height: 900 });
    await page.locator("#backup-settings").screenshot({ path: path.join(shots, "backup-settings-editors.png") });

    // An empty new editor is left out; removing the first focuses its neighbour.
    await one.getByRole("button", { name: "Удалить сервер" }).click();
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-backup-editor]")?.getAttribute("data-profile-id")), "p2");
    await editor(page, "p2").getByLabel("Время фонового копирования").fill("05:15");
    await save(page);
    await page.locator("#notice").getByText("Настройки сохранены.").waitFor();
    assert.deepEqual((await page.evaluate(() => window.__fake.saved))[0].backupProfiles, [
      { id: "p2", serverUrl: "https://two.example.org", outputDir: "/srv/backup/two", scheduleTime: "05:15" },
    ]);
    assert.deepEqual(await named(page, "CheckBackupConnection"), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("pasting: too long, empty, then a key whose address is read", async () => {
    const { page } = await open({ settings: settings([ONE]) });
    const one = editor(page, "p1");
    const key = one.getByLabel("Ключ установки Rendix");
    const error = one.locator("[data-key-error]");
    await page.evaluate(() => (window.__fake.clipboard = "k".repeat(16385)));
    await one.getByRole("button", { name: "Вставить" }).click();
    await error.getByText("Текст слишком длинный. Скопируйте только ключ установки Rendix.").waitFor();
    assert.equal(await key.inputValue(), "");
    assert.equal(await page.evaluate(() => window.__fake.count("ReadBackupSetupKey")), 0);

    await page.evaluate(() => (window.__fake.clipboard = "  \n "));
    await one.getByRole("button", { name: "Вставить" }).click();
    await error.getByText("В буфере обмена нет текста. Скопируйте ключ установки из Molvex.").waitFor();

    await page.evaluate(() => (window.__fake.clipboard = `  fresh:${"k".repeat(16378)}\n`));
    await one.getByRole("button", { name: "Вставить" }).click();
    await one.locator("[data-editor-address]").getByText("https://fresh.example.org").waitFor();
    assert.equal((await key.inputValue()).length, 16384);
    assert.equal(await one.getByRole("heading").textContent(), "fresh.example.org");
    assert.equal(await error.isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.name), "backupProfileAccessCode");
    // A clipboard failure names the reason, with the typed key masked.
    await page.evaluate(() => {
      window.__fake.clipboard = () => {
        throw new Error(`буфер занят: ${document.querySelector('[name="backupProfileAccessCode"]').value}`);
      };
    });
    await one.getByRole("button", { name: "Вставить" }).click();
    await error.getByText("Не удалось прочитать буфер обмена. Вставьте ключ в поле с клавиатуры. буфер занят: ••••").waitFor();
    // Clearing the key shows the saved server again.
    await key.fill("");
    assert.equal(await one.locator("[data-editor-address]").textContent(), "https://one.example.org");
    assert.equal(await one.getByRole("heading").textContent(), "one.example.org");
    await page.close();
  });

  test("a key the service cannot read; only the newest reading applies", async () => {
    const { page } = await open({ settings: settings([ONE]) });
    const one = editor(page, "p1");
    const key = one.getByLabel("Ключ установки Rendix");
    await page.evaluate(() => {
      window.__fake.readKey = (text) => {
        if (text === "slow:key") return window.__fake.defer("read");
        throw new Error(`некорректный ключ «${text}»`);
      };
    });
    await key.fill("not-a-key-123");
    await one.locator("[data-editor-address]").getByText("Адрес не определён").waitFor();
    assert.equal(await one.locator("[data-key-error]").textContent(), "Не удалось прочитать ключ установки. некорректный ключ «••••»");
    assert.equal(await key.getAttribute("aria-invalid"), "true");

    // A slow answer for an older key arrives after a newer key was read.
    await key.fill("slow:key");
    assert.equal(await one.locator("[data-editor-address]").textContent(), "Читаем адрес из ключа…");
    assert.equal(await key.getAttribute("aria-invalid"), null);
    await page.evaluate(() => (window.__fake.readKey = () => "https://newer.example.org"));
    await key.fill("newer:key");
    await one.locator("[data-editor-address]").getByText("https://newer.example.org").waitFor();
    await page.evaluate(() => window.__fake.settle("read", true, "https://older.example.org"));
    await page.waitForFunction(() => window.__fake.pending.get("read").length === 0);
    assert.equal(await one.locator("[data-editor-address]").textContent(), "https://newer.example.org");
    // An answer that is no address counts as an error.
    await page.evaluate(() => (window.__fake.readKey = () => ""));
    await key.fill("empty:key");
    await one.locator("[data-key-error]").getByText("Не удалось прочитать ключ установки. В ключе не указан адрес сервера Molvex.").waitFor();
    // A build without the decryption key: the sentence is shown, the key is not marked.
    await page.evaluate(() => {
      window.__fake.readKey = () => {
        throw new Error("в этой сборке не задан ключ расшифровки ключей установки Rendix");
      };
    });
    await key.fill("any:key");
    await one.locator("[data-key-error]").getByText("Не удалось прочитать ключ установки. в этой сборке не задан ключ расшифровки ключей установки Rendix").waitFor();
    assert.equal(await key.getAttribute("aria-invalid"), null);
    assert.equal(await one.locator("[data-editor-address]").textContent(), "Адрес не определён");
    await page.close();
  });

  test("connection checks: the button, and every typed key before the save", async () => {
    const { page } = await open({ settings: settings([ONE, { ...TWO, outputDir: "/srv/backup/two" }]) });
    const one = editor(page, "p1");
    await one.getByRole("button", { name: "Проверить подключение" }).click();
    await page.locator("#notice").getByText("Подключение к «one.example.org» подтверждено.").waitFor();
    assert.deepEqual(await named(page, "CheckBackupConnection"), [["p1", "https://one.example.org", ""]]);

    await page.evaluate(() => {
      window.__fake.check = (id, server, key) => {
        if (id === "p2") throw new Error(`сервер отклонил ключ ${key}`);
        return null;
      };
    });
    const two = editor(page, "p2");
    await two.getByLabel("Ключ установки Rendix").fill("replaced:SECRET-KEY");
    await two.locator("[data-editor-address]").getByText("https://replaced.example.org").waitFor();
    await two.getByRole("button", { name: "Проверить подключение" }).click();
    await two.locator("[data-check-error]").getByText("Не удалось проверить подключение. сервер отклонил ключ ••••").waitFor();

    // The save checks p1's typed key first, then stops at p2's failure.
    await one.getByLabel("Ключ установки Rendix").fill("one:OTHER");
    await save(page);
    const error = page.locator("[data-form-error]");
    await error.getByText("Не удалось сохранить настройки.", { exact: false }).waitFor();
    assert.equal(await error.textContent(), "Не удалось сохранить настройки. Подключение к «replaced.example.org» не подтверждено. сервер отклонил ключ ••••");
    assert.deepEqual((await named(page, "CheckBackupConnection")).slice(-2), [
      ["p1", "", "one:OTHER"],
      ["p2", "", "replaced:SECRET-KEY"],
    ]);
    assert.equal(await page.evaluate(() => window.__fake.count("SaveSettings")), 0);
    assert.equal(await two.getByLabel("Ключ установки Rendix").inputValue(), "replaced:SECRET-KEY");
    assert.ok(!(await page.locator("#workspace").textContent()).includes("SECRET-KEY"));

    // A new editor with a folder but no key stops before any service call.
    await page.getByRole("button", { name: "Добавить сервер" }).click();
    const added = page.locator('[data-backup-editor][data-profile-id=""]');
    await added.getByLabel("Папка резервных копий").fill("/srv/backup/new");
    const before = (await calls(page)).length;
    await save(page);
    await error.getByText("Вставьте ключ установки Rendix для нового подключения.").waitFor();
    assert.equal((await calls(page)).length, before);
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-backup-editor]")?.getAttribute("data-profile-id")), "");
    assert.equal(await page.evaluate(() => document.activeElement.name), "backupProfileAccessCode");
    await page.close();
  });

  test("the background switch of a profile: unusable while edited, the system's old state", async () => {
    const { page } = await open({ settings: settings([ONE]), background: { supported: true, enabled: false } });
    const box = editor(page, "p1").locator('[data-background="backup:p1"]');
    const button = box.getByRole("button", { name: "Включить фоновое задание" });
    await button.waitFor();
    assert.equal(await button.getAttribute("aria-disabled"), "false");
    assert.equal(await box.locator("[data-background-description]").textContent(), "Резервное копирование можно запускать из приложения.");
    const folder = editor(page, "p1").getByLabel("Папка резервных копий");
    await folder.fill("/srv/backup/moved");
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    assert.equal(
      await box.locator("[data-background-description]").textContent(),
      "Резервное копирование можно запускать из приложения. Сначала сохраните ключ установки, папку и расписание резервного копирования.",
    );
    await folder.fill("/srv/backup/one");
    assert.equal(await button.getAttribute("aria-disabled"), "false");
    await page.evaluate(() => (window.__fake.setBackground = () => ({ supported: true, enabled: false })));
    await button.click();
    await box.getByText("Система вернула прежнее состояние фонового задания.").waitFor();
    assert.deepEqual(await named(page, "SetBackupProfileBackground"), [["p1", true]]);
    // Saved with the new folder, the switch is usable again.
    await folder.fill("/srv/backup/moved");
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    await save(page);
    await page.locator("#notice").getByText("Настройки сохранены.").waitFor();
    await editor(page, "p1").getByRole("button", { name: "Включить фоновое задание" }).waitFor();
    assert.equal(await editor(page, "p1").getByRole("button", { name: "Включить фоновое задание" }).getAttribute("aria-disabled"), "false");
    await page.close();
  });

  test("platform flags: network fields, notes and the import of the earlier installation", async () => {
    const { page, problems } = await open({ settings: settings([ONE, TWO]), platform: ALL_FLAGS });
    assert.equal(
      await page.locator("[data-backup-platform]").textContent().then((t) => t.replace(/\s+/g, " ").trim()),
      "Для запуска без входа пользователя установите Rendix в C:\\Program Files\\Rendix <new> и откройте его от имени администратора. Перенести настройки прежнего Rendix",
    );
    // The SMB group shows only for a share folder.
    const one = editor(page, "p1");
    const two = editor(page, "p2");
    assert.equal(await one.locator("[data-network-fields]").isHidden(), true);
    assert.equal(await one.getByLabel("Имя пользователя SMB").isDisabled(), true);
    assert.equal(await two.getByLabel("Имя пользователя SMB").inputValue(), "lab");
    assert.equal(await two.getByText("Пароль сохранён. Оставьте поле пустым, чтобы сохранить текущий пароль.").isVisible(), true);
    await one.getByLabel("Папка резервных копий").fill("\\\\nas\\one");
    assert.equal(await one.getByLabel("Имя пользователя SMB").isEnabled(), true);
    assert.equal(await one.getByLabel("Забыть сохранённый пароль").count(), 0);

    // Unsaved changes refuse the import.
    const importButton = page.getByRole("button", { name: "Перенести настройки прежнего Rendix" });
    await importButton.click();
    await page.locator("[data-form-error]").getByText("Сохраните изменения настроек перед переносом.").waitFor();

    // A save sends the network members; a typed password is masked in its failure.
    await one.getByLabel("Имя пользователя SMB").fill(" backup ");
    await one.getByLabel("Пароль SMB").fill("smb-pass-1");
    await two.getByLabel("Забыть сохранённый пароль").check();
    await page.evaluate(() => (window.__fake.saveError = (r) => `нет доступа к //nas с паролем ${r.backupProfiles[0].networkPassword}`));
    await save(page);
    await page.locator("[data-form-error]").getByText("Не удалось сохранить настройки. нет доступа к //nas с паролем ••••").waitFor();
    await page.evaluate(() => (window.__fake.saveError = null));
    await save(page);
    await page.locator("#notice").getByText("Настройки сохранены.").waitFor();
    assert.deepEqual((await page.evaluate(() => window.__fake.saved))[1].backupProfiles, [
      { id: "p1", serverUrl: "https://one.example.org", outputDir: "\\\\nas\\one", scheduleTime: "04:30", networkLogin: "backup", networkPassword: "smb-pass-1", clearNetworkPassword: false },
      { id: "p2", serverUrl: "https://two.example.org", outputDir: "//nas/backup", scheduleTime: "03:00", networkLogin: "lab", networkPassword: "", clearNetworkPassword: true },
    ]);

    // Saved: the preview opens the dialog; this installation cannot act for the system.
    await page.evaluate(() => {
      window.__fake.handlers.PreviewLegacyBackup = () => ({
        available: true,
        revision: "a".repeat(64),
        scheduleEnabled: true,
        scheduleTime: "02:15",
        profiles: [
          { serverUrl: "https://one.example.org", outputDir: "\\\\nas\\one", alreadyExists: true },
          { serverUrl: "https://old.example.org", outputDir: "D:\\Backup <old>", alreadyExists: false },
        ],
      });
    });
    await importButton.click();
    const dialog = page.getByRole("dialog", { name: "Перенос прежнего Rendix" });
    await dialog.waitFor();
    assert.deepEqual(await dialog.locator("li").allTextContents(), ["one.example.org \\\\nas\\one Уже добавлен", "old.example.org D:\\Backup <old>"]);
    await dialog.getByText("Прежнее задание на 02:15 будет отключено после подготовки нового расписания.").waitFor();
    await dialog.getByText("Для переноса откройте установленный Rendix от имени администратора.").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Перенести" }).count(), 0);
    await dialog.getByRole("button", { name: "Закрыть" }).click();
    // The focus goes back in the handler of the dialog's "close" event, a task of its own.
    await page.waitForFunction(() => document.activeElement?.textContent.trim() === "Перенести настройки прежнего Rendix");

    assert.deepEqual(problems, []);
    await page.close();
  });

  test("in system mode the import runs, ignores Escape, then reads settings and platform again", async () => {
    const preview = {
      available: true,
      revision: "b".repeat(64),
      scheduleEnabled: false,
      profiles: [{ serverUrl: "https://old.example.org", outputDir: "D:\\Backup", alreadyExists: false }],
    };
    const { page, problems } = await open({ settings: settings([ONE]), platform: { ...ALL_FLAGS, systemMode: true } });
    await page.evaluate((answer) => {
      window.__fake.handlers.PreviewLegacyBackup = () => answer;
      window.__fake.handlers.ImportLegacyBackup = () => window.__fake.defer("import");
    }, preview);
    await page.getByText("Расписание Windows выполняется от SYSTEM без входа пользователя.").waitFor();
    const importButton = page.getByRole("button", { name: "Перенести настройки прежнего Rendix" });
    const dialog = page.getByRole("dialog", { name: "Перенос прежнего Rendix" });
    await importButton.click();
    await dialog.getByText("Прежнее задание выключено. Новые задания останутся выключенными.").waitFor();
    const reads = await page.evaluate(() => [window.__fake.count("GetSettings"), window.__fake.count("GetBackupPlatformStatus")]);
    await dialog.getByRole("button", { name: "Перенести" }).click();
    await page.waitForFunction(() => window.__fake.pending.get("import")?.length === 1);
    await page.keyboard.press("Escape");
    assert.equal(await dialog.isVisible(), true, "Escape is ignored during the import");
    assert.equal(await dialog.getByRole("button", { name: "Закрыть" }).isDisabled(), true);
    await page.evaluate(() => window.__fake.settle("import", true, { available: true, imported: 1, scheduleTransferred: true }));
    await page.locator("#notice").getByText("Перенесено подключений: 1. Расписание перенесено.").waitFor();
    assert.equal(await dialog.isVisible(), false);
    assert.deepEqual(await named(page, "ImportLegacyBackup"), [["b".repeat(64)]]);
    assert.deepEqual(await page.evaluate(() => [window.__fake.count("GetSettings"), window.__fake.count("GetBackupPlatformStatus")]), [reads[0] + 1, reads[1] + 1]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Перенести настройки прежнего Rendix");

    // A failed import keeps the dialog open with its text.
    await page.evaluate(() => {
      window.__fake.handlers.ImportLegacyBackup = () => {
        throw new Error("расписание занято");
      };
    });
    await importButton.click();
    await dialog.getByRole("button", { name: "Перенести" }).click();
    await dialog.getByText("Не удалось завершить перенос. расписание занято").waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
