// The record card against the real storage service (page test host): a scan
// imported from the fake laboratory server is signed from the card through
// the stand-in of the signature tools, with the time-stamp service of the
// same fake, and the journal shows the signed scan.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFile, mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { APP, startHost } from "./support/page-host.mjs";
import { makeTestCA } from "./pelorin-e2e-fakes.mjs";
import { startLab } from "./support/fake-lab.mjs";

const CODE = "card-e2e-code";
const TOOLS = process.env.MOLVEX_FAKE_CRYPTOPRO_DIR ?? "";

function openssl(...args) {
  const r = spawnSync("openssl", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`openssl ${args[0]} failed: ${r.stderr}`);
  return r.stdout;
}

// The tools' home: a signer issued by a CA of its own, trusted with local
// data, and the test CA that issued the time-stamp service's certificate.
async function signerHome(dir, tsaCA) {
  const home = path.join(dir, "home");
  for (const sub of ["uMy", "root", "root-online"]) await mkdir(path.join(home, sub), { recursive: true });
  const ca = path.join(dir, "ca");
  const store = path.join(home, "uMy", "signer");
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", `${ca}.key`, "-out", `${ca}.pem`, "-subj", "/CN=Test CA", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", `${store}.key`, "-out", path.join(dir, "signer.csr"), "-subj", "/CN=Test Signer");
  openssl("x509", "-req", "-in", path.join(dir, "signer.csr"), "-CA", `${ca}.pem`, "-CAkey", `${ca}.key`, "-CAcreateserial", "-out", `${store}.pem`, "-days", "10");
  await copyFile(`${ca}.pem`, path.join(home, "root", "ca.pem"));
  await copyFile(tsaCA, path.join(home, "tsa-ca.pem"));
  const fingerprint = openssl("x509", "-in", `${store}.pem`, "-noout", "-fingerprint", "-sha1");
  return { home, thumbprint: fingerprint.slice(fingerprint.indexOf("=") + 1).replace(/[^0-9A-Fa-f]/g, "").toUpperCase() };
}

describe("record card against the storage service", () => {
  let ca;
  let lab;
  let host;
  let browser;
  let dir;
  let signer;

  before(async () => {
    // The fake signing tools come with the test build (ctest sets the folder).
    assert.ok(TOOLS, "MOLVEX_FAKE_CRYPTOPRO_DIR is not set: run the page tests through ctest of a test build");
    ca = await makeTestCA();
    lab = await startLab(ca, ["fake_tsa"]);
    await lab.setup({ accessCode: CODE, packages: [{ id: 1, version: 1, number: "П-1/2026", file: "protocol.jpg", kind: "scan" }] });
    dir = await mkdtemp(path.join(os.tmpdir(), "molvex-card-"));
    signer = await signerHome(dir, ca.file("ca.pem"));
    host = await startHost("archive", {
      env: { SSL_CERT_FILE: ca.file("ca.pem"), no_proxy: "127.0.0.1,localhost", https_proxy: "", HTTPS_PROXY: "", MOLVEX_TEST_CRYPTOPRO_DIR: TOOLS, FAKE_CPRO_HOME: signer.home },
    });
    const settings = (await host.call(APP + "GetSettings")).ok;
    const saved = await host.call(APP + "SaveSettings", {
      ...settings,
      archiveEnabled: true,
      archiveServer: lab.server,
      archiveAccessCode: CODE,
      archiveSignatureMethod: "local",
      archiveTspUrl: `${lab.server}/tsa`,
    });
    assert.equal(saved.error, undefined, saved.error);
    const sync = await host.call(APP + "SyncArchive");
    assert.equal(sync.ok?.imported, 1, JSON.stringify(sync));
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

  test("signing a scan from the card saves the local signature and marks the journal row", async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.addInitScript((token) => {
      window.__molvexTestHost = { token };
    }, host.token);
    await page.goto(host.origin + "/#archive");
    await page.locator("#archive-count").getByText("1").waitFor();
    await page.locator("revo-grid").getByText("П-1/2026", { exact: true }).click();
    const card = page.locator("#record-dialog");
    await card.getByRole("heading", { name: "Протокол П-1/2026" }).waitFor();
    const sign = card.getByRole("button", { name: "Подписать скан" });
    await page.waitForFunction(() => document.querySelector('#record-dialog [data-action="record-sign"]')?.disabled === false, null, { timeout: 30_000 });
    await sign.click();
    await card.locator(".ts-control").click();
    await page.locator(".ts-dropdown .option").filter({ hasText: signer.thumbprint }).click();
    await card.getByRole("button", { name: "Подписать", exact: true }).click();
    await card.getByText("Локальная подпись сохранена.").waitFor({ timeout: 60_000 });
    await card.getByText("Добавлена в локальном архиве").waitFor();
    await card.getByText("CAdES-X Long Type 1", { exact: true }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator("revo-grid").getByText("Скан с ЭЦП", { exact: true }).waitFor();
    const listed = (await host.call(APP + "ListArchive")).ok;
    assert.equal(listed[0].documents.filter((d) => d.kind === "signature" && d.signs === "protocol.jpg").length, 1);
    assert.deepEqual(problems.filter((p) => !p.includes("/favicon.ico")), []);
    await page.close();
  });
});
