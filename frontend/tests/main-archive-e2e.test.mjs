// The protocol journal against the real storage service (page test host)
// and the fake laboratory server's archive sync over TLS with a private
// test CA: a sync started from the page imports a new package, and the
// background reload shows it while the selection stays; an issue from one
// card is offered again in the next card's form; one broken card fails
// both journals with its folder named.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, stat, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { APP, startHost } from "./support/page-host.mjs";
import { makeTestCA } from "./pelorin-e2e-fakes.mjs";
import { startLab } from "./support/fake-lab.mjs";

const CODE = "archive-e2e-code";

const packages = (n) => Array.from({ length: n }, (_, i) => ({ id: i + 1, version: 1, number: `П-${i + 1}/2026` }));

describe("protocol journal against the storage service", () => {
  let ca;
  let lab;
  let host;
  let browser;
  let dir;

  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "molvex-issue-"));
    ca = await makeTestCA();
    lab = await startLab(ca);
    await lab.setup({ accessCode: CODE, packages: packages(2) });
    host = await startHost("archive", { env: { SSL_CERT_FILE: ca.file("ca.pem"), no_proxy: "127.0.0.1,localhost", https_proxy: "", HTTPS_PROXY: "" } });
    const settings = (await host.call(APP + "GetSettings")).ok;
    const saved = await host.call(APP + "SaveSettings", { ...settings, archiveEnabled: true, archiveServer: lab.server, archiveAccessCode: CODE });
    assert.equal(saved.error, undefined, saved.error);
    const first = await host.call(APP + "SyncArchive");
    assert.equal(first.ok?.imported, 2, JSON.stringify(first));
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
    if (dir) await rm(dir, { recursive: true, force: true });
  });

  test("a sync from the page imports a new entry; the selection of two rows stays", async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.goto(host.origin + "/#archive");
    await page.locator("#archive-count").getByText("2").waitFor();
    for (const n of [1, 2]) await page.getByRole("checkbox", { name: `Выбрать протокол П-${n}/2026` }).check();
    const foot = page.locator('[data-grid-status="archive"]');
    await foot.getByText("Выбрано: 2").waitFor();

    await lab.setup({ accessCode: CODE, packages: packages(3) });
    await page.getByRole("button", { name: "Синхронизировать" }).click();
    await page.locator("#notice").getByText("Синхронизация завершена.").waitFor();
    await page.locator("#archive-count").getByText("3").waitFor({ timeout: 15_000 });
    await page.getByRole("checkbox", { name: "Выбрать протокол П-3/2026" }).waitFor();
    assert.match(await foot.innerText(), /Выбрано: 2/);
    assert.equal(await page.locator('[data-archive-indicator="imported"]').getAttribute("aria-label"), "Принято новых комплектов 1.");
    // The host has no icon for the browser's own favicon request.
    assert.deepEqual(problems.filter((p) => !p.includes("/favicon.ico")), []);
    await page.close();
  });

  test("a recipient just issued to is offered in the next card's issue form without a reload", async () => {
    // An earlier issue through the service, so that the first form shows the
    // suggestions it read (and keeps).
    const entries = (await host.call(APP + "ListArchive")).ok;
    const earlier = entries.find((e) => e.number === "П-3/2026") ?? entries[0];
    const folder = await mkdtemp(path.join(dir, "earlier-"));
    const issued = await host.call(APP + "ExportArchiveToDirectory", earlier.id, folder, { recipient: "Отдел кадров", basis: "Служебная записка" });
    assert.equal(issued.error, undefined, issued.error);

    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.goto(host.origin + "/#archive");
    const card = page.locator("#record-dialog");
    const offered = card.getByRole("listbox", { name: "Ранее использованные значения" });
    const issueForm = async (number) => {
      await page.locator("revo-grid").getByText(number, { exact: true }).click();
      await card.getByRole("heading", { name: `Протокол ${number}` }).waitFor();
      await card.getByRole("button", { name: "Оформить выдачу" }).click();
      return card.locator('[data-record-form="issue"]');
    };

    const first = await issueForm("П-1/2026");
    await first.getByLabel("Получатель").pressSequentially("Отд");
    await offered.getByRole("option", { name: "Отдел кадров", exact: true }).waitFor();
    await first.getByLabel("Получатель").fill("Суд Московской области");
    await first.getByLabel("Основание выдачи").fill("Запрос суда № 5");
    const target = path.join(dir, "копия П-1.zip");
    await host.control("dialogs", { answers: [target] });
    await first.getByRole("button", { name: "Сохранить копию ZIP" }).click();
    await page.locator("#notice").getByText(`Копия сохранена: ${target}. Выдача зарегистрирована.`).waitFor({ timeout: 30_000 });
    assert.ok((await stat(target)).size > 0);

    // Another card: its first letters offer the recipient and the basis just used.
    const second = await issueForm("П-2/2026");
    await second.getByLabel("Получатель").pressSequentially("Суд");
    await offered.getByRole("option", { name: "Суд Московской области", exact: true }).waitFor();
    await second.getByLabel("Основание выдачи").pressSequentially("зап");
    await offered.getByRole("option", { name: "Запрос суда № 5", exact: true }).waitFor();
    assert.deepEqual(problems.filter((p) => !p.includes("/favicon.ico")), []);
    await page.close();
  });
  test("one card with an empty entry.json: both journals show the failure naming its folder, and no loading line", async () => {
    const settings = (await host.call(APP + "GetSettings")).ok;
    const root = settings.archiveActiveFolder || settings.archiveFolder || settings.archiveDefaultFolder;
    const card = path.join(root, "packages", "0".repeat(64));
    await mkdir(card);
    await writeFile(path.join(card, "entry.json"), "");
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    try {
      for (const [hash, kind, prefix, loading] of [
        ["#archive", "archive", "Не удалось загрузить журнал протоколов.", "Загружаем протоколы."],
        ["#events", "events", "Не удалось загрузить журналы архива.", "Загружаем историю."],
      ]) {
        await page.goto(host.origin + "/" + hash);
        const error = page.locator(`[data-list-error="${kind}"]`);
        await error.getByText(prefix).waitFor();
        const text = await error.textContent();
        assert.ok(text.startsWith(`${prefix} чтение карточки архивного комплекта "${card}": некорректный JSON`), text);
        // The loading has ended: no loading line, no table.
        await page.locator(`[data-list-message="${kind}"]`).waitFor({ state: "hidden" });
        assert.equal(await page.getByText(loading).isVisible(), false, hash);
        assert.equal(await page.locator(`#${kind}-results`).isHidden(), true, hash);
        assert.equal(await page.locator(`#${kind}-results`).getAttribute("aria-busy"), "false", hash);
      }
      assert.deepEqual(problems.filter((p) => !p.includes("/favicon.ico")), []);
    } finally {
      await page.close();
      await rm(card, { recursive: true, force: true });
    }
  });
});
