// The settings page against a scripted runtime: the record sent, the notes,
// the page's own checks, masked failures, folder choice and the background
// switch.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, watchProblems } from "./support/browser.mjs";
import { APP, calls, fakePage, mainPageSuite } from "./support/main-page.mjs";

const STORED = {
  edition: "archive",
  fontSize: 14,
  archiveEnabled: true,
  backupEnabled: false,
  archiveServer: "",
  archiveFolder: "",
  archiveDefaultFolder: "/home/lab/Molvex Архив",
  archiveKeyStored: false,
  archiveTspUrl: "http://tsp.example.org/tsp",
  archiveSignatureMethod: "molvex",
  archiveCryptoServer: "https://crypto.example.org/MolvexEnhanceSGN.php",
  archiveCryptoServerKeyStored: true,
  archivePolicy: { archiveProtocol: true, archiveAct: false, archiveProtocolScans: true, archiveActScans: true, retentionAmount: 5, retentionUnit: "months", retentionStart: "approved" },
  backupProfiles: [],
};

// In the page: a small storage service that keeps the record like the real
// one (bare names completed, secrets kept as flags) or fails as told.
function service(fake, { settings, background = { supported: false, enabled: false } }) {
  let stored = settings;
  fake.saved = [];
  fake.handlers.GetSettings = () => stored;
  fake.handlers.GetStatus = () => ({ state: "idle", message: "" });
  fake.handlers.GetBackground = () => background;
  fake.handlers.SaveSettings = (record) => {
    fake.saved.push(record);
    if (fake.saveError) throw new Error(fake.saveError(record));
    const server = record.archiveServer && !record.archiveServer.includes(".") ? `https://${record.archiveServer}.molvex.ru` : record.archiveServer;
    const { archiveAccessCode, archiveCryptoServerAccessCode, ...rest } = record;
    stored = {
      ...stored,
      ...rest,
      archiveServer: server,
      archiveKeyStored: stored.archiveKeyStored || Boolean(archiveAccessCode),
      archiveDefaultFolder: undefined,
    };
    return stored;
  };
}

describe("settings page", () => {
  const env = mainPageSuite();

  async function open(arg, hash = "#settings") {
    const page = await fakePage(env.browser, service, arg);
    const problems = watchProblems(page);
    await page.goto(env.server.origin + "/" + hash);
    await page.locator("#settings-form").waitFor();
    return { page, problems };
  }

  const saved = (page) => page.evaluate(() => window.__fake.saved);

  test("saving the archive connection sends the record and shows the stored flag, never the code", async () => {
    const { page, problems } = await open({ settings: STORED });
    assert.equal(await page.locator("#archive-access-note").textContent(), "Код выдаёт администратор сервера Molvex.");
    await page.getByLabel("HTTPS-адрес Molvex").fill("lab");
    await page.getByLabel("Код доступа к архиву").fill("s3cret-code");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.locator("#notice").getByText("Настройки сохранены.").waitFor();

    const [record] = await saved(page);
    assert.deepEqual(record, {
      fontSize: 14,
      archiveEnabled: true,
      backupEnabled: false,
      archiveServer: "lab",
      archiveFolder: "",
      archivePolicy: STORED.archivePolicy,
      archiveSignatureMethod: "molvex",
      // Fields of the other methods go back as stored.
      archiveTspUrl: STORED.archiveTspUrl,
      archiveCryptoServer: STORED.archiveCryptoServer,
      archiveAccessCode: "s3cret-code",
    });
    assert.equal(await page.getByLabel("HTTPS-адрес Molvex").inputValue(), "lab.molvex.ru");
    assert.equal(await page.getByLabel("Код доступа к архиву").inputValue(), "");
    assert.equal(await page.locator("#archive-access-note").textContent(), "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.");
    assert.ok(!(await page.content()).includes("s3cret-code"));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Сохранить настройки");
    // The answer lacked the default folder: the previous one is kept.
    assert.equal(await page.locator(".active-folder__path").textContent(), STORED.archiveDefaultFolder);

    // Saved again with the code field empty: no archiveAccessCode member.
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.waitForFunction(() => window.__fake.saved.length === 2);
    assert.equal("archiveAccessCode" in (await saved(page))[1], false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a failed save shows the service's text with every typed secret masked", async () => {
    const { page } = await open({ settings: { ...STORED, archiveSignatureMethod: "custom" } });
    await page.evaluate(() => {
      window.__fake.saveError = (r) => `сервер отказал: код «${r.archiveAccessCode}», ключ «${r.archiveCryptoServerAccessCode}» и ${r.archiveAccessCode}x`;
    });
    await page.getByLabel("HTTPS-адрес Molvex").fill("lab");
    await page.getByLabel("Код доступа к архиву").fill("code-1");
    await page.getByLabel("Код доступа к своему КриптоСерверу").fill("code-1-long");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    const error = page.locator("[data-form-error]");
    await error.getByText("Не удалось сохранить настройки.", { exact: false }).waitFor();
    assert.equal(await error.textContent(), "Не удалось сохранить настройки. сервер отказал: код «••••», ключ «••••» и ••••x");
    // The form stays as typed and usable.
    assert.equal(await page.getByLabel("Код доступа к архиву").inputValue(), "code-1");
    assert.equal(await page.getByLabel("Код доступа к архиву").isEnabled(), true);
    assert.equal(await page.locator("#notice").isHidden(), true);
    await page.close();
  });

  test("the retention amount uses the page's own check; an empty one the required check", async () => {
    const { page } = await open({ settings: STORED });
    const amount = page.getByLabel("Количество");
    for (const [value, message] of [
      ["0", "Укажите целое число для срока хранения."],
      ["2.5", "Укажите целое число для срока хранения."],
      ["abc", "Укажите целое число для срока хранения."],
      ["", "Заполните поле «Количество»."],
      ["   ", "Заполните поле «Количество»."],
    ]) {
      await amount.fill(value);
      await page.getByRole("button", { name: "Сохранить настройки" }).click();
      await page.locator("[data-form-error]").getByText(message).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.name), "archiveRetentionAmount", value);
      // Typing clears a validation message that is still shown.
      await amount.fill("x");
    }
    assert.equal((await saved(page)).length, 0);
    await amount.fill("7");
    await page.getByLabel("Хранить сканы протоколов").uncheck();
    await page.getByText("С даты архивирования").click();
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.waitForFunction(() => window.__fake.saved.length === 1);
    assert.deepEqual((await saved(page))[0].archivePolicy, {
      archiveProtocol: true,
      archiveAct: false,
      archiveProtocolScans: false,
      archiveActScans: true,
      retentionAmount: 7,
      retentionUnit: "months",
      retentionStart: "archived",
    });
    await page.close();
  });

  test("the access-code note follows the typed origin, ports as typed", async () => {
    const { page } = await open({ settings: { ...STORED, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true } });
    const server = page.getByLabel("HTTPS-адрес Molvex");
    const note = page.locator("#archive-access-note");
    for (const [typed, text] of [
      ["lab.molvex.ru", "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код."],
      ["lab:443", "При смене адреса укажите код доступа для этого сервера."],
      ["lab", "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код."],
      ["HTTPS://LAB.molvex.ru/x", "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код."],
      ["other", "При смене адреса укажите код доступа для этого сервера."],
    ]) {
      await server.fill(typed);
      assert.equal(await note.textContent(), text, typed);
    }
    await page.close();
  });

  test("the signature method shows its own fields and the crypto server note", async () => {
    const { page } = await open({ settings: { ...STORED, archiveSignatureMethod: "nonsense" } });
    const visible = async () => ({
      tsp: await page.getByLabel("Адрес службы меток времени (TSP)").isVisible(),
      custom: await page.getByLabel("Адрес своего КриптоСервера").isVisible(),
      network: await page.getByText("КриптоСервер получает только отсоединённую подпись.", { exact: false }).isVisible(),
    });
    // An unknown stored method counts as "molvex".
    assert.deepEqual(await visible(), { tsp: false, custom: false, network: true });
    const select = page.locator('select[name="archiveSignatureMethod"]');
    assert.equal(await select.inputValue(), "molvex");
    assert.equal(await select.getAttribute("aria-hidden"), "true");

    await page.locator(".ts-control").filter({ hasText: "КриптоСервер Molvex" }).click();
    await page.locator(".ts-dropdown .option", { hasText: "Штатное ПО КриптоПро" }).click();
    assert.deepEqual(await visible(), { tsp: true, custom: false, network: false });

    await page.locator(".ts-control").filter({ hasText: "Штатное ПО КриптоПро" }).click();
    await page.locator(".ts-dropdown .option", { hasText: "Свой КриптоСервер" }).click();
    assert.deepEqual(await visible(), { tsp: false, custom: true, network: true });
    const note = page.locator("#archive-crypto-server-access-note");
    assert.equal(await note.textContent(), "Код сохранён. Оставьте поле пустым, чтобы сохранить текущий код.");
    await page.getByLabel("Адрес своего КриптоСервера").fill("https://other.example.org/MolvexEnhanceSGN.php");
    assert.equal(await note.textContent(), "Для нового адреса укажите его код доступа.");
    await page.getByLabel("Адрес своего КриптоСервера").fill("");
    assert.equal(await note.textContent(), "Введите код доступа к КриптоСерверу.");

    // The browser's URL check reports through the form's error line.
    await page.getByLabel("Адрес своего КриптоСервера").fill("not a url");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.locator("[data-form-error]").getByText("Введите корректный адрес.").waitFor();
    await page.close();
  });

  test("text size: a stored 25 shows and saves 14; the slider applies live", async () => {
    const { page } = await open({ settings: { ...STORED, fontSize: 25 } });
    const slider = page.getByRole("slider", { name: "Размер текста" });
    assert.equal(await slider.inputValue(), "14");
    assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), "87.5%");
    await slider.fill("18");
    assert.equal(await page.locator("[data-font-size-output]").textContent(), "18 пкс.");
    assert.equal(await slider.getAttribute("aria-valuetext"), "18 пикселей");
    assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), "112.5%");
    assert.equal(await page.locator("#settings-form").getAttribute("data-changed"), "true");
    await slider.fill("14");
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    await page.waitForFunction(() => window.__fake.saved.length === 1);
    assert.equal((await saved(page))[0].fontSize, 14);
    await page.close();
  });

  test("combined edition: module switches hide their sections; the first-run form saves them", async () => {
    const { page } = await open(
      { settings: { ...STORED, edition: undefined, archiveEnabled: false, backupEnabled: false } },
      "",
    );
    await page.getByRole("heading", { name: "Что будет хранить Molvex" }).waitFor();
    await page.getByLabel("Электронный архив").check();
    await page.getByRole("button", { name: "Продолжить" }).click();
    await page.locator('#workspace[data-page="archive"]').waitFor();
    const [record] = await saved(page);
    assert.equal(record.archiveEnabled, true);
    assert.equal(record.backupEnabled, false);
    assert.deepEqual(record.backupProfiles, []);
    assert.equal(await page.locator("#notice").isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "workspace");

    await page.getByRole("link", { name: "Настройки" }).click();
    await page.locator("#settings-form").waitFor();
    assert.equal(await page.getByText("Выберите модули и настройте их подключение к Molvex.").isVisible(), true);
    assert.equal(await page.getByLabel("HTTPS-адрес Molvex").isEditable(), true);
    assert.equal(await page.locator("#backup-settings").isHidden(), true);
    await page.getByLabel("Электронный архив").uncheck();
    assert.equal(await page.locator("#archive-settings").isHidden(), true);
    assert.equal(await page.getByLabel("HTTPS-адрес Molvex").isDisabled(), true);
    await page.getByLabel("Резервное копирование").check();
    assert.equal(await page.locator("#backup-settings").isVisible(), true);
    assert.equal(await page.getByText("Добавьте сервер Molvex для резервного копирования.").isVisible(), true);
    await page.close();
  });

  test("folder choice fills the field; failures show in the field's error line", async () => {
    const { page } = await open({ settings: STORED });
    await page.evaluate(() => {
      const answers = ["/home/lab/Архив <новый>", "", { path: 1 }];
      window.__fake.handlers.chooseFolder = () => {
        const next = answers.shift();
        if (next === undefined) throw new Error("диалог недоступен");
        return next;
      };
      window.__fake.handlers.OpenArchiveFolder = () => {
        throw new Error("папка архива не найдена");
      };
    });
    const choose = page.getByRole("button", { name: "Выбрать папку электронного архива" });
    const folder = page.getByLabel("Папка электронного архива");
    const error = page.locator('[data-directory-error="archive-folder"]');
    await choose.click();
    await page.waitForFunction(() => document.querySelector('[name="archiveFolder"]').value !== "");
    assert.equal(await folder.inputValue(), "/home/lab/Архив <новый>");
    assert.equal(await page.locator("#settings-form").getAttribute("data-changed"), "true");
    await choose.click(); // cancelled: nothing changes
    await page.waitForFunction(() => window.__fake.count("chooseFolder") === 2);
    assert.equal(await folder.inputValue(), "/home/lab/Архив <новый>");
    await choose.click();
    await error.getByText("Не удалось выбрать папку. Система не вернула путь к выбранной папке.").waitFor();
    await choose.click();
    await error.getByText("Не удалось выбрать папку. диалог недоступен").waitFor();

    await page.getByRole("button", { name: "Открыть папку" }).click();
    await error.getByText("Не удалось открыть папку архива. папка архива не найдена").waitFor();
    const names = (await calls(page)).map((c) => c.name);
    assert.ok(names.includes(APP + "OpenArchiveFolder"));
    await page.close();
  });

  test("background switch on Linux: not available, button disabled", async () => {
    const { page } = await open({ settings: { ...STORED, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true } });
    const box = page.locator('[data-background="archive"]');
    await box.getByText("Фоновое задание недоступно на этой платформе.").waitFor();
    assert.equal(
      await box.locator("[data-background-description]").textContent(),
      "Архив проверяет новые комплекты при запуске приложения и затем каждые 5 минут, пока окно открыто.",
    );
    const button = box.locator('[data-action="change-background"]');
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    assert.equal(await button.textContent(), "Включить фоновое задание");
    await button.click({ force: true });
    assert.equal((await calls(page)).filter((c) => c.name === APP + "SetBackground").length, 0);
    await page.close();
  });

  test("background switch: setup text while unsaved, enable, unchanged answer, failure", async () => {
    const { page } = await open({
      settings: { ...STORED, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true },
      background: { supported: true, enabled: false },
    });
    const box = page.locator('[data-background="archive"]');
    const button = box.locator('[data-action="change-background"]');
    const description = box.locator("[data-background-description]");
    await box.locator('[data-intent="enable"]').waitFor();
    assert.equal(await button.getAttribute("aria-disabled"), "false");
    // The status line is hidden: the description speaks.
    assert.equal(await box.locator("[data-background-status]").isHidden(), true);

    await page.getByLabel("HTTPS-адрес Molvex").fill("lab:8443");
    assert.equal(await button.getAttribute("aria-disabled"), "true");
    assert.ok((await description.textContent()).endsWith(" Сначала сохраните HTTPS-адрес и код доступа к архиву."));
    await page.getByLabel("HTTPS-адрес Molvex").fill("lab.molvex.ru");
    assert.equal(await button.getAttribute("aria-disabled"), "false");

    await page.evaluate(() => {
      const answers = [{ supported: true, enabled: true }, { supported: true, enabled: true }, "fail"];
      window.__fake.handlers.SetBackground = () => {
        const next = answers.shift();
        if (next === "fail") throw new Error("launchctl: отказано");
        return next;
      };
    });
    await button.click();
    await box.locator('[data-intent="disable"]').waitFor();
    assert.equal(await description.textContent(), "Синхронизация каждые 5 минут. Работает при закрытом окне, пока текущий пользователь вошёл в систему.");
    assert.equal(await button.textContent(), "Выключить фоновое задание");

    // Asked to switch off, the system stays on.
    await button.click();
    await box.getByText("Система вернула прежнее состояние фонового задания.").waitFor();

    // A failed switch reads the state again (still on).
    await button.click();
    await box.getByText("Не удалось изменить фоновое задание. launchctl: отказано").waitFor();
    const setCalls = (await calls(page)).filter((c) => c.name === APP + "SetBackground").map((c) => c.args);
    assert.deepEqual(setCalls, [
      ["archive", true],
      ["archive", false],
      ["archive", false],
    ]);
    await page.close();
  });

  test("screenshots of the settings page, light and dark", async () => {
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    for (const theme of ["light", "dark"]) {
      const page = await fakePage(env.browser, service, {
        settings: { ...STORED, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true, archiveSignatureMethod: "local" },
      });
      await page.addInitScript((t) => localStorage.setItem("molvex-storage.theme", t), theme);
      await page.setViewportSize({ width: 1120, height: 740 });
      await page.goto(env.server.origin + "/#settings");
      await page.locator('[data-background="archive"]').getByText("Фоновое задание недоступно на этой платформе.").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
      await page.screenshot({ path: path.join(shots, `settings-${theme}.png`), fullPage: true });
      await page.close();
    }
  });
});
