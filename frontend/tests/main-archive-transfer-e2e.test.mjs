// The archive transfer against the real storage service (page test host):
// one archive, filled by a sync from the fake laboratory server over TLS,
// is exported to a real transfer ZIP, and a second, empty archive imports
// it from the settings page's dialog.

import assert from "node:assert/strict";
import { mkdtemp, rm, stat } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { APP, startHost } from "./support/page-host.mjs";
import { makeTestCA } from "./pelorin-e2e-fakes.mjs";
import { startLab } from "./support/fake-lab.mjs";

const CODE = "transfer-e2e-code";

describe("archive transfer against the storage service", () => {
  let ca;
  let lab;
  let source;
  let target;
  let browser;
  let folder;
  const tls = (ca) => ({ SSL_CERT_FILE: ca.file("ca.pem"), no_proxy: "127.0.0.1,localhost", https_proxy: "", HTTPS_PROXY: "" });

  before(async () => {
    ca = await makeTestCA();
    lab = await startLab(ca);
    await lab.setup({ accessCode: CODE, packages: [1, 2].map((id) => ({ id, version: 1, number: `П-${id}/2026` })) });
    folder = await mkdtemp(path.join(os.tmpdir(), "molvex-transfer-"));
    source = await startHost("archive", { env: tls(ca) });
    const settings = (await source.call(APP + "GetSettings")).ok;
    const saved = await source.call(APP + "SaveSettings", { ...settings, archiveEnabled: true, archiveServer: lab.server, archiveAccessCode: CODE });
    assert.equal(saved.error, undefined, saved.error);
    const sync = await source.call(APP + "SyncArchive");
    assert.equal(sync.ok?.imported, 2, JSON.stringify(sync));
    await source.control("dialogs", { answers: [path.join(folder, "перенос.zip")] });
    const exported = await source.call(APP + "ExportArchiveTransfer");
    assert.equal(exported.ok?.records, 2, JSON.stringify(exported));
    await stat(exported.ok.path);

    target = await startHost("archive", { env: tls(ca) });
    const fresh = (await target.call(APP + "GetSettings")).ok;
    const kept = await target.call(APP + "SaveSettings", { ...fresh, archiveEnabled: true, archiveServer: lab.server });
    assert.equal(kept.error, undefined, kept.error);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const host of [source, target]) {
      if (!host) continue;
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
    await lab?.stop();
    await ca?.remove();
    if (folder) await rm(folder, { recursive: true, force: true });
  });

  test("a real transfer ZIP is imported from the dialog and the journal shows its entries", async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, target.token);
    await page.goto(target.origin + "/#settings");
    const group = page.getByRole("group", { name: "Перенос архива" });
    await group.getByRole("button", { name: "Импортировать архив" }).click();
    const dialog = page.locator("#archive-import-dialog");
    await dialog.getByText(lab.server.replace(/^https:\/\//, ""), { exact: false }).waitFor();
    await target.control("dialogs", { answers: [path.join(folder, "перенос.zip")] });
    await dialog.getByRole("button", { name: "Выбрать ZIP" }).click();
    await group.getByText("Архив импортирован. Восстановлено комплектов 2.").waitFor({ timeout: 30_000 });
    await group.getByText(path.join(folder, "перенос.zip"), { exact: true }).waitFor();
    await page.getByRole("link", { name: "Журнал протоколов" }).click();
    await page.locator("#archive-count").getByText("2").waitFor();
    await page.getByRole("checkbox", { name: "Выбрать протокол П-2/2026" }).waitFor();
    assert.deepEqual(problems.filter((p) => !p.includes("/favicon.ico")), []);
    await page.close();
  });
});
