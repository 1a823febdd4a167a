// Test harness for the pages: a loopback static server over the built tree
// and Debian's Chromium driven by playwright-core (never a downloaded browser).

import { mkdtemp, readFile, rm, stat } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const frontendDir = fileURLToPath(new URL("../../", import.meta.url));
export const buildDir = path.resolve(frontendDir, "../frontend-build");
export const srcDir = path.join(frontendDir, "src");

// The same media types as the embedded asset handler.
const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".map": "application/json",
};

function mediaType(file) {
  return MEDIA_TYPES[path.extname(file).toLowerCase()] ?? "application/octet-stream";
}

/**
 * Serves `mounts` ({"/": dir, "/src/": dir}, longest prefix wins) on
 * 127.0.0.1 at a free port. `pages` maps a site path to extra HTML served
 * from memory, e.g. a variant of a built page. Resolves to
 * {origin, requests, close()}; `requests` lists every path asked for.
 */
export async function startServer({ mounts = { "/": buildDir }, pages = {} } = {}) {
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  const requests = [];
  let expectedHost = "";

  const server = http.createServer(async (req, res) => {
    const send = (status, body, type = "text/plain; charset=utf-8") => {
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      res.end(req.method === "HEAD" ? undefined : body);
    };
    try {
      if (req.method !== "GET" && req.method !== "HEAD") return send(405, "method not allowed\n");
      if (req.headers.host !== expectedHost) return send(403, "wrong host\n");
      let sitePath = decodeURIComponent(new URL(req.url, "http://placeholder").pathname);
      requests.push(sitePath);
      if (sitePath === "/") sitePath = "/index.html";
      // Chromium asks for it by itself; the window's web view does not.
      if (sitePath === "/favicon.ico") return send(204, "");
      if (Object.hasOwn(pages, sitePath)) return send(200, pages[sitePath], mediaType(sitePath));

      const prefix = prefixes.find((p) => sitePath.startsWith(p));
      if (prefix === undefined) return send(404, "not found\n");
      const root = path.resolve(mounts[prefix]);
      const file = path.resolve(root, "." + sitePath.slice(prefix.length - 1));
      if (file !== root && !file.startsWith(root + path.sep)) return send(403, "outside the root\n");
      const info = await stat(file).catch(() => null);
      if (!info?.isFile()) return send(404, "not found\n");
      send(200, await readFile(file), mediaType(file));
    } catch (err) {
      send(500, String(err));
    }
  });

  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  expectedHost = `127.0.0.1:${port}`;
  return {
    origin: `http://${expectedHost}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/**
 * Launches Chromium with a fresh profile; close() ends the browser and
 * removes the profile. Extra context options (locale, timezoneId, …) pass
 * through.
 */
export async function launchBrowser(contextOptions = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "molvex-pages-"));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-quic",
      ],
      locale: "ru-RU",
      timezoneId: "Europe/Moscow",
      ...contextOptions,
    });
    return {
      context,
      close: async () => {
        await context.close();
        await rm(profile, { recursive: true, force: true });
      },
    };
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
}

/**
 * Collects what a page reports as going wrong: console errors and warnings,
 * uncaught exceptions, failed requests and HTTP errors. A CSP violation
 * shows up here as a console error.
 */
export function watchProblems(page) {
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error" || msg.type() === "warning") {
      problems.push(`console ${msg.type()}: ${msg.text()} (${msg.location().url})`);
    }
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
  page.on("response", (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  return problems;
}
