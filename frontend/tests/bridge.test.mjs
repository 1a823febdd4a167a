// The local bridge with Chromium as its web client: a page from an admitted
// origin connects and asks for the status, a page from another origin is
// refused at the upgrade, and a raw client with a forged Host is refused.
// The bridge runs as the test host program (MOLVEX_BRIDGE_HOST, or the
// newest one under ../build).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { frontendDir, launchBrowser, startServer } from "./support/browser.mjs";

function findHost() {
  if (process.env.MOLVEX_BRIDGE_HOST) return process.env.MOLVEX_BRIDGE_HOST;
  const build = path.resolve(frontendDir, "../build");
  if (!existsSync(build)) return null;
  const found = readdirSync(build)
    .map((d) => path.join(build, d, "tests/pelorin/bridge/host/pelorin_bridge_host"))
    .filter((p) => existsSync(p))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return found[0] ?? null;
}

function startBridge(hostPath, allowedOrigin) {
  return new Promise((resolve, reject) => {
    const child = spawn(hostPath, [], {
      env: {
        ...process.env,
        MOLVEX_SYNC_ALLOWED_ORIGINS: allowedOrigin,
        MOLVEX_PELORIN_LOCAL_ADDRESS: "127.0.0.1:0",
      },
      stdio: ["pipe", "pipe", "inherit"],
    });
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /LISTENING 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.once("exit", (code) => reject(new Error(`bridge host ended with ${code}`)));
  });
}

// The page: opens the bridge, sends what it is told, collects the replies.
const PAGE = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>bridge</title></head>
<body><script>
window.bridge = (port, messages, expect) => new Promise((resolve) => {
  const replies = [];
  const ws = new WebSocket("ws://127.0.0.1:" + port + "/");
  ws.onopen = () => messages.forEach((m) => ws.send(m));
  ws.onmessage = (e) => {
    replies.push(e.data);
    if (replies.length === expect) { ws.close(); resolve({ opened: true, replies }); }
  };
  ws.onerror = () => resolve({ opened: false, replies });
  ws.onclose = (e) => resolve({ opened: replies.length > 0, replies, code: e.code });
});
</script></body></html>`;

function rawUpgrade(port, host, origin) {
  return new Promise((resolve) => {
    const sock = net.connect(port, "127.0.0.1", () => {
      sock.write(
        `GET / HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: ${origin}\r\n\r\n`,
      );
    });
    let data = "";
    sock.on("data", (c) => {
      data += c;
      // An upgraded connection stays open: its head is the whole answer.
      if (data.startsWith("HTTP/1.1 101") && data.includes("\r\n\r\n")) sock.destroy();
    });
    sock.on("close", () => resolve(data));
    sock.setTimeout(5000, () => sock.destroy());
  });
}

const hostPath = findHost();

describe("bridge in Chromium", () => {
  let allowed;
  let other;
  let bridge;
  let browser;

  before(async () => {
    assert.ok(hostPath, "the bridge host program is not built (tests/pelorin/bridge/host of a test build)");
    allowed = await startServer({ pages: { "/bridge.html": PAGE } });
    other = await startServer({ pages: { "/bridge.html": PAGE } });
    bridge = await startBridge(hostPath, allowed.origin);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (bridge) {
      bridge.child.stdin.end();
      await new Promise((r) => bridge.child.once("exit", r));
    }
    await allowed?.close();
    await other?.close();
  });

  test("an admitted page gets changeStatus for getStatus", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${allowed.origin}/bridge.html`);
    const got = await page.evaluate(
      ([port]) => window.bridge(port, [JSON.stringify({ cmd: "getStatus", attemptId: "page-1" })], 1),
      [bridge.port],
    );
    assert.equal(got.opened, true);
    const reply = JSON.parse(got.replies[0]);
    assert.equal(reply.cmd, "changeStatus");
    assert.equal(reply.connect, false);
    assert.equal(reply.version, 58);
    assert.equal(typeof reply.version, "number");
    assert.equal(reply.appVersion, "3.0.5");
    assert.equal(reply.attemptId, "page-1");
    await page.close();
  });

  test("a malformed command gets the error and the connection stays", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${allowed.origin}/bridge.html`);
    const got = await page.evaluate(
      ([port]) => window.bridge(port, ["not json", "[]", JSON.stringify({ cmd: "getStatus" })], 3),
      [bridge.port],
    );
    assert.deepEqual(got.replies.slice(0, 2).map((r) => JSON.parse(r)), [
      { cmd: "error", mess: "Некорректная команда агента" },
      { cmd: "error", mess: "Некорректная команда агента" },
    ]);
    assert.equal(JSON.parse(got.replies[2]).cmd, "changeStatus");
    await page.close();
  });

  test("a page from another origin is refused at the upgrade", async () => {
    const page = await browser.context.newPage();
    await page.goto(`${other.origin}/bridge.html`);
    const got = await page.evaluate(([port]) => window.bridge(port, [], 1), [bridge.port]);
    assert.equal(got.opened, false);
    assert.deepEqual(got.replies, []);
    await page.close();
  });

  test("raw clients: evil origin and forged Host get 403", async () => {
    for (const [host, origin] of [
      [`127.0.0.1:${bridge.port}`, "https://evil.example"],
      [`evil.example:${bridge.port}`, allowed.origin],
      [`127.0.0.1:${bridge.port + 1}`, allowed.origin],
    ]) {
      const reply = await rawUpgrade(bridge.port, host, origin);
      assert.match(reply, /^HTTP\/1\.1 403 Forbidden\r\n/);
      assert.ok(reply.endsWith("\r\n\r\nлокальное подключение запрещено\n"), reply);
    }
    const ok = await rawUpgrade(bridge.port, `localhost:${bridge.port}`, allowed.origin);
    assert.match(ok, /^HTTP\/1\.1 101 /);
  });
});
