// The backup edition's pages against the real storage service (page test
// host) and the fake laboratory server's backup endpoint over TLS with a
// private test CA: the first-connection form, a setup key pasted and
// saved, a run from the card with its notice and files, and what Linux
// shows of the background job and the platform. A binding the host lacks
// fails the tests that need it.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createCipheriv, randomBytes } from "node:crypto";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { buildDir, launchBrowser, watchProblems } from "./support/browser.mjs";
import { APP, startHost } from "./support/page-host.mjs";
import { fakesDir, makeTestCA } from "./pelorin-e2e-fakes.mjs";

const CODE = "backup-e2e-access-code";
const SETUP_KEY = process.env.MOLVEX_TEST_SETUP_KEY ?? "";

// A setup key as the issuing tool makes it: base64(iv + base64(AES-256-CBC(JSON))).
function setupKey(domain, key) {
  const iv = randomBytes(16);
  const cipher = createCipheriv("aes-256-cbc", Buffer.from(SETUP_KEY, "latin1"), iv);
  const sealed = Buffer.concat([cipher.update(JSON.stringify({ domain, key }), "utf8"), cipher.final()]);
  return Buffer.concat([iv, Buffer.from(sealed.toString("base64"), "latin1")]).toString("base64");
}

async function startLab(ca) {
  const args = [path.join(fakesDir, "fake_service.py"), "--role", "lab", "--extension", "fake_rendix_sync", "--cert", ca.file("server.pem"), "--key", ca.file("server.key")];
  const child = spawn("python3", args, { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("error", reject);
  });
  const m = /^PORTS (\d+) (\d+)$/.exec(first);
  if (!m) throw new Error(`fake lab did not start: ${first}`);
  const control = `http://127.0.0.1:${m[2]}`;
  return {
    hostPort: `127.0.0.1:${m[1]}`,
    setup: async (body) => {
      const r = await fetch(`${control}/rendix/setup`, { method: "POST", body: JSON.stringify(body) });
      assert.equal(r.status, 200);
    },
    state: () => fetch(`${control}/rendix/state`).then((r) => r.json()),
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

const unbound = (answer) => typeof answer?.error === "string" && answer.error.startsWith("неизвестный метод");

describe("backup edition against the storage service", () => {
  let ca;
  let lab;
  let host;
  let browser;
  let folder;
  let missing = "";

  before(async () => {
    ca = await makeTestCA();
    lab = await startLab(ca);
    await lab.setup({
      accessCode: CODE,
      tree: [
        { path: "docs/a.txt", content: "первый" },
        { path: "docs/b.txt", content: "второй" },
        { path: "Протоколы/П-1.pdf", size: 2048 },
      ],
      databaseBackup: null,
    });
    host = await startHost("backup", { env: { SSL_CERT_FILE: ca.file("ca.pem"), no_proxy: "127.0.0.1,localhost", https_proxy: "", HTTPS_PROXY: "" } });
    for (const name of ["ReadBackupSetupKey", "RunBackupProfile", "GetBackupProfileStatus"]) {
      if (unbound(await host.call(APP + name, ""))) missing = `the host binds no App.${name} yet`;
    }
    if (!SETUP_KEY) missing ||= "MOLVEX_TEST_SETUP_KEY is not set";
    folder = await mkdtemp(path.join(os.tmpdir(), "molvex-backup-e2e-"));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (host) {
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
    await lab?.stop();
    await ca?.remove();
    if (folder) await rm(folder, { recursive: true, force: true });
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

  test("without profiles: the first-connection form, then the empty card; no platform extras", async () => {
    const { page, problems } = await open("");
    const form = page.locator("[data-first-backup]");
    await form.getByRole("heading", { name: "Подключите первый сервер" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "backupProfileAccessCode");
    assert.equal(await page.locator("[data-backup-platform], [data-network-fields]").count(), 0);
    await form.getByRole("button", { name: "Позже" }).click();
    await page.getByText("Нет подключённых серверов.").waitFor();
    // The host serves no icon; anything else the page reports is a fault.
    assert.deepEqual(problems.filter((p) => !p.includes("/favicon.ico")), []);
    await page.close();
  });

  test("a pasted setup key is saved, the run copies the files and reports remarks", async () => {
    assert.equal(missing, "", missing);
    const { page } = await open("");
    const form = page.locator("[data-first-backup]");
    await form.waitFor();
    const target = path.join(folder, "copy");
    await mkdir(target);
    await host.control("clipboard", { text: `\n${setupKey(lab.hostPort, CODE)}\n` });
    await host.control("dialogs", { answers: [target] });
    await form.getByRole("button", { name: "Вставить" }).click();
    await form.locator("[data-editor-address]").getByText(`https://${lab.hostPort}`).waitFor();
    await form.getByRole("button", { name: "Выбрать папку резервных копий" }).click();
    await page.waitForFunction((p) => document.querySelector('[name="backupProfileDirectory"]').value === p, target);
    await form.getByRole("button", { name: "Добавить сервер" }).click();

    const card = page.locator("[data-backup-card]");
    await card.getByRole("heading", { name: lab.hostPort }).waitFor();
    const settings = JSON.parse(await readFile(path.join(host.profile, "settings.json"), "utf8"));
    assert.ok(!JSON.stringify(settings).includes(CODE), "the access code stays out of settings.json");

    await card.getByRole("button", { name: "Запустить" }).click();
    const notice = card.locator("#notice");
    await notice.getByText(`Копирование для «${lab.hostPort}» завершено с замечаниями`, { exact: false }).waitFor({ timeout: 60_000 });
    assert.ok((await notice.locator("#notice-text").textContent()).endsWith(". Загружено 3 из 3 файлов."));
    assert.equal(await readFile(path.join(target, "docs", "a.txt"), "utf8"), "первый");
    // The service's record follows.
    await card.locator("[data-last-attempt]").filter({ hasNotText: "Пока нет" }).waitFor();

    // The settings show the saved profile; Linux has no background jobs and no platform extras.
    await page.getByRole("link", { name: "Настройки" }).click();
    const editor = page.locator("[data-backup-editor]");
    await editor.locator("[data-background]").getByText("Фоновое задание недоступно на этой платформе.").waitFor();
    assert.equal(await editor.getByRole("button", { name: "Включить фоновое задание" }).getAttribute("aria-disabled"), "true");
    assert.equal(await page.locator("[data-backup-platform], [data-network-fields]").count(), 0);
    await editor.getByLabel("Папка резервных копий").fill("//nas/share");
    assert.equal(await page.locator("[data-network-fields]").count(), 0);

    // A wrong key for the saved server: its check keeps the save from happening.
    const wrong = setupKey(lab.hostPort, "wrong-code-typed");
    await editor.getByLabel("Папка резервных копий").fill(target);
    await editor.getByLabel("Ключ установки Rendix").fill(wrong);
    await page.getByRole("button", { name: "Сохранить настройки" }).click();
    const error = page.locator("[data-form-error]");
    await error.getByText(`Не удалось сохранить настройки. Подключение к «${lab.hostPort}» не подтверждено.`, { exact: false }).waitFor({ timeout: 30_000 });
    assert.ok(!(await error.textContent()).includes(wrong));
    assert.equal(JSON.stringify(JSON.parse(await readFile(path.join(host.profile, "settings.json"), "utf8"))), JSON.stringify(settings));
    await page.close();
  });

  test("screenshot of the backup page while a run waits on the server", async () => {
    assert.equal(missing, "", missing);
    await lab.setup({
      accessCode: CODE,
      tree: [{ path: "docs/a.txt", content: "первый" }, { path: "big.bin", fill: "z", size: 4096 }],
      databaseBackup: null,
      faults: [{ action: "getFiles", delay: 4 }],
    });
    const { page } = await open("#backup");
    const card = page.locator("[data-backup-card]");
    await card.getByRole("button", { name: "Запустить" }).click();
    const progress = card.locator("[data-backup-progress]");
    await progress.waitFor({ timeout: 30_000 });
    // The pack stage, once the run got that far (the fake holds "getFiles").
    await progress
      .locator("[data-progress-stage]")
      .filter({ hasText: /пакет/ })
      .waitFor({ timeout: 20_000 })
      .catch(() => {});
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    await page.setViewportSize({ width: 1120, height: 760 });
    await page.screenshot({ path: path.join(shots, "backup-running-real.png"), fullPage: true });
    await card.locator("#notice").waitFor({ timeout: 60_000 });
    await page.close();
  });
});

describe("a saved backup profile on Linux", () => {
  let host;
  let browser;
  let folder;
  let missing = "";

  before(async () => {
    folder = await mkdtemp(path.join(os.tmpdir(), "molvex-backup-e2e-"));
    host = await startHost("backup");
    const settings = (await host.call(APP + "GetSettings")).ok;
    const saved = await host.call(APP + "SaveSettings", {
      ...settings,
      backupProfiles: [{ id: "", serverUrl: "https://lab.example.org", outputDir: folder, scheduleTime: "03:00", accessCode: "a".repeat(64) }],
    });
    assert.equal(saved.error, undefined, saved.error);
    if (!saved.ok.backupProfiles?.[0]?.id) missing = "the service gives saved profiles no identifier yet";
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (host) {
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  test("the background controls and the card's schedule line say the job is unavailable; no platform extras", async () => {
    assert.equal(missing, "", missing);
    const page = await browser.context.newPage();
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.goto(host.origin + "/#settings");
    const editor = page.locator("[data-backup-editor]");
    await editor.locator("[data-background]").getByText("Фоновое задание недоступно на этой платформе.").waitFor();
    assert.equal(await editor.getByRole("heading").textContent(), "lab.example.org");
    assert.equal(await editor.getByRole("button", { name: "Включить фоновое задание" }).getAttribute("aria-disabled"), "true");
    assert.equal(await editor.getByLabel("Ключ установки Rendix").inputValue(), "");
    assert.equal(await page.locator("[data-backup-platform], [data-network-fields]").count(), 0);
    // A share folder brings no network fields on this platform either.
    await editor.getByLabel("Папка резервных копий").fill("//nas/share");
    assert.equal(await page.locator("[data-network-fields]").count(), 0);

    await page.getByRole("link", { name: "Резервное копирование" }).click();
    const card = page.locator("[data-backup-card]");
    await card.locator("[data-background-summary]").getByText("Фоновое задание недоступно на этой платформе.").waitFor();
    assert.equal(await card.getByText("Папка копии").count(), 1);
    await page.close();
  });
});
