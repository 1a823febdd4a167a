// Opens the built main window page against a scripted runtime: the page's
// real binding script is replaced by one that builds storageBackend (the
// real member-to-name mapping) over tests/support/fake-runtime.js.
//
// `setup(fake, arg)` runs in the page before any of its scripts. It fills
// fake.handlers (method short name -> function returning the answer, a
// promise, or fake.defer(key)); fake.calls records every call.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before } from "node:test";
import { buildDir, launchBrowser, srcDir, startServer } from "./browser.mjs";
import { fileURLToPath } from "node:url";

const supportDir = fileURLToPath(new URL("./", import.meta.url));

export const FAKE_BINDING = `import { installStorageBackend } from "/src/main/backend.js";
import { fakeRuntime } from "/test-support/fake-runtime.js";
installStorageBackend(fakeRuntime);
`;

export function startMainServer({ binding = FAKE_BINDING, pages = {} } = {}) {
  const extra = { ...pages };
  if (binding !== null) extra["/assets/storage-backend.js"] = binding;
  return startServer({ mounts: { "/": buildDir, "/src/": srcDir, "/test-support/": supportDir }, pages: extra });
}

/**
 * Starts the page server and a browser before the calling suite's tests and
 * ends both after them; the returned object holds them once started.
 */
export function mainPageSuite(options) {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startMainServer(options);
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

function installFake(setup, arg) {
  const fake = {
    handlers: {},
    calls: [],
    pending: new Map(),
    defer(key) {
      let settle;
      const promise = new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
      const list = fake.pending.get(key) ?? [];
      list.push(settle);
      fake.pending.set(key, list);
      return promise;
    },
    settle(key, ok, value, index = 0) {
      const list = fake.pending.get(key) ?? [];
      const [entry] = list.splice(index, 1);
      if (!entry) throw new Error(`nothing pending for ${key}`);
      if (ok) entry.resolve(value);
      else entry.reject(new Error(value));
    },
    count(short) {
      return fake.calls.filter((c) => c.name.endsWith("." + short) || c.name === short).length;
    },
    // A large protocol journal: `count` entries with distinct numbers, two
    // files, an applicant and an address, kept until `until`.
    journalEntries(count, until) {
      const field = (key, value, label) => ({ key, label, group: "", value });
      return Array.from({ length: count }, (_, i) => ({
        id: `e-${i}`,
        number: `П-${i + 1}/2026`,
        title: `Протокол испытаний ${i + 1}`,
        version: 1 + (i % 3),
        importedAt: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
        fileCount: 2,
        documents: [
          { path: "protocol.pdf", sha256: "a", kind: "electronic" },
          { path: "techrecord.pdf", sha256: "b", kind: "scan" },
        ],
        retention: { until },
        protocolFields: [field("rcid", `Заказчик ${i % 97}`, "Заявитель"), field("address", `г. Москва, ул. Лесная, д. ${i % 50}`, "Адрес")],
      }));
    },
  };
  window.__fake = fake;
  setup(fake, arg);
}

/** A new page with the fake installed; navigation is left to the caller. */
export async function fakePage(browser, setup, arg = null) {
  const page = await browser.context.newPage();
  // One script text, no eval: the page's CSP forbids it.
  await page.addInitScript({ content: `(${installFake})((${setup}), ${JSON.stringify(arg)});` });
  return page;
}

/** The calls the page made so far: [{name, args}]. */
export function calls(page) {
  return page.evaluate(() => window.__fake.calls);
}

export const APP = "molvex/storage/internal/storage.App.";

// Functions here, so that Playwright sends their text into the page.
const pageFunction = (file) => new Function(`return (${readFileSync(new URL(file, import.meta.url), "utf8")});`)();
const chooserLookFn = pageFunction("./chooser-look.js");
const chooserReachFn = pageFunction("./chooser-reach.js");

/** How the certificate chooser inside `scope` looks (chooser-look.js). */
export function chooserLook(scope) {
  return scope.locator(".certificate-chooser .ts-control").evaluate(chooserLookFn);
}

/**
 * Opens the certificate list inside `scope` (a locator of the form or
 * dialog holding the chooser and its buttons) and waits for its `count`
 * options; returns what of them and of the buttons can be seen and clicked
 * (chooser-reach.js) after a screenshot saved as `shot`.
 */
export async function openChooserReach(page, scope, count, shot) {
  const control = scope.locator(".certificate-chooser .ts-control");
  await control.waitFor();
  if (!(await scope.locator(".ts-dropdown .option").first().isVisible())) await control.click();
  await scope.locator(".ts-dropdown .option").nth(count - 1).waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const shots = path.join(buildDir, "..", "build", "page-screenshots");
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, shot) });
  return scope.evaluate(chooserReachFn);
}

/** Fails unless every option and button of `reach` can be seen and clicked. */
export function expectReachable(reach, where) {
  assert.equal(reach.open, true, `${where}: the list is open`);
  for (const item of [...reach.options, ...reach.buttons]) {
    assert.deepEqual([item.inside, item.drawn], [true, true], `${where}: ${JSON.stringify(item)} of ${JSON.stringify(reach)}`);
  }
}

/**
 * The chooser inside `scope` with nothing chosen yet: its placeholder in a
 * field as high as a text field. Saves a screenshot as `shot`; returns the
 * look.
 */
export async function expectChooserUnchosen(page, scope, shot) {
  await scope.locator(".certificate-chooser .ts-control").waitFor();
  const shots = path.join(buildDir, "..", "build", "page-screenshots");
  await mkdir(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, shot) });
  const look = await chooserLook(scope);
  assert.equal(look.placeholder, "Выберите сертификат", JSON.stringify(look));
  assert.equal(look.items, 0);
  assert.ok(look.height >= look.field, JSON.stringify(look));
  return look;
}
