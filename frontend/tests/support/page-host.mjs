// Starts the page test host (MOLVEX_PAGE_TEST_HOST) for an edition over a
// temporary profile; `call` reaches its bindings directly and `control` the
// host's test controls.

import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

export const HOST = process.env.MOLVEX_PAGE_TEST_HOST ?? "";
export const APP = "molvex/storage/internal/storage.App.";

export async function startHost(edition, { env = {} } = {}) {
  // The host comes with the build (ctest sets the variable): without it the
  // page tests cannot pass.
  if (!HOST) throw new Error("MOLVEX_PAGE_TEST_HOST is not set: run the page tests through ctest of a test build");
  const profile = await mkdtemp(path.join(os.tmpdir(), `molvex-${edition}-`));
  const child = spawn(HOST, [edition, profile], { stdio: ["ignore", "pipe", "inherit"], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  let first;
  try {
    first = await new Promise((resolve, reject) => {
      lines.once("line", resolve);
      child.once("error", reject);
      exited.then(({ code }) => reject(new Error(`test host ended with ${code} before listening`)));
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  const { origin, token } = JSON.parse(first);
  const call = (name, ...args) =>
    fetch(`${origin}/_molvex/call`, {
      method: "POST",
      headers: { "X-Molvex-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify({ name, args }),
    }).then((r) => r.json());
  const control = (what, body) =>
    fetch(`${origin}/_molvex/control/${what}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { "X-Molvex-Token": token, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then((r) => r.json());
  return {
    origin,
    token,
    profile,
    call,
    control,
    stop: async () => {
      child.kill("SIGTERM");
      const end = await exited;
      await rm(profile, { recursive: true, force: true });
      return end;
    },
  };
}
