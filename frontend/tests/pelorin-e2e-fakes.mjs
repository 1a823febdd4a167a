// Helpers of the Pelorin end-to-end page test: a private test CA, the
// python fakes of the laboratory server and of FGIS (tests/fakes), and a
// gate in front of the fake laboratory server that holds chosen requests
// until the test lets them through, so a running job stays observable for
// as long as the test needs, whatever the machine's speed.

import { spawn, spawnSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

export const fakesDir = fileURLToPath(new URL("../../tests/fakes/", import.meta.url));

/** A private CA and server certificate (make_test_ca.py) in a temp folder. */
export async function makeTestCA() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "molvex-pelorin-e2e-ca-"));
  const made = spawnSync("python3", [path.join(fakesDir, "make_test_ca.py"), dir], { stdio: ["ignore", "ignore", "pipe"] });
  if (made.status !== 0) {
    await rm(dir, { recursive: true, force: true });
    throw new Error(`make_test_ca.py failed: ${made.stderr}`);
  }
  return {
    dir,
    file: (name) => path.join(dir, name),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

/**
 * fake_service.py in a role ("lab": plain HTTP, "fgis": TLS with the CA's
 * server certificate), with extension modules. base ends in "/".
 */
export async function startFake(role, { ca, extensions = [] } = {}) {
  const args = [path.join(fakesDir, "fake_service.py"), "--role", role];
  for (const e of extensions) args.push("--extension", e);
  if (role === "fgis") args.push("--cert", ca.file("server.pem"), "--key", ca.file("server.key"));
  const child = spawn("python3", args, { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const lines = createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("error", reject);
    exited.then((code) => reject(new Error(`fake ${role} ended with ${code} before listening`)));
  });
  const m = /^PORTS (\d+) (\d+)$/.exec(first);
  if (!m) {
    child.kill("SIGTERM");
    throw new Error(`fake ${role} did not start: ${first}`);
  }
  const [port, controlPort] = [Number(m[1]), Number(m[2])];
  const control = async (method, what, body) => {
    const r = await fetch(`http://127.0.0.1:${controlPort}${what}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (r.status !== 200) throw new Error(`fake ${role} control ${what}: HTTP ${r.status}`);
    return r.json();
  };
  return {
    port,
    base: `${role === "fgis" ? "https" : "http"}://127.0.0.1:${port}/`,
    script: (rule) => control("POST", "/script", rule),
    log: () => control("GET", "/log"),
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

/**
 * A plain-HTTP front of `target` (a fake's base) on a free loopback port.
 * hold(predicate) makes the next request whose decoded JSON body satisfies
 * the predicate wait; it returns {reached, release()}: `reached` resolves
 * when that request has arrived, release() sends it on.
 */
export async function startGate(target) {
  const to = new URL(target);
  const holds = [];
  const releases = []; // every hold's, so close() frees a held request too
  const agent = new http.Agent({ keepAlive: false });
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      let decoded;
      try {
        decoded = JSON.parse(body.toString("utf8"));
      } catch {
        decoded = undefined;
      }
      const at = holds.findIndex((h) => h.matches(decoded));
      if (at >= 0) {
        const [hold] = holds.splice(at, 1);
        hold.arrived();
        await hold.released;
      }
      const headers = { ...req.headers, host: to.host, "content-length": String(body.length) };
      delete headers["transfer-encoding"];
      delete headers.connection;
      const out = http.request({ host: to.hostname, port: to.port, method: req.method, path: req.url, headers, agent }, (reply) => {
        res.writeHead(reply.statusCode ?? 502, reply.headers);
        reply.pipe(res);
      });
      out.on("error", () => res.destroy());
      out.end(body);
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    base: `http://127.0.0.1:${port}/`,
    hold(matches) {
      let arrived;
      let release;
      const reached = new Promise((resolve) => (arrived = resolve));
      const released = new Promise((resolve) => (release = resolve));
      holds.push({ matches, arrived, released });
      releases.push(release);
      return { reached, release };
    },
    close: () =>
      new Promise((resolve) => {
        for (const release of releases) release();
        server.closeAllConnections();
        agent.destroy();
        server.close(() => resolve());
      }),
  };
}
