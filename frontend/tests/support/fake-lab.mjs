// Starts the fake laboratory server with its archive sync over TLS (the
// certificate of a private test CA), and further extensions of the fake if
// asked; `setup` tells it the packages and the access code it serves.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fakesDir } from "../pelorin-e2e-fakes.mjs";

export async function startLab(ca, extensions = []) {
  const args = [path.join(fakesDir, "fake_service.py"), "--role", "lab", "--extension", "fake_archive_sync"];
  for (const e of extensions) args.push("--extension", e);
  args.push("--cert", ca.file("server.pem"), "--key", ca.file("server.key"));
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
    server: `https://127.0.0.1:${m[1]}`,
    setup: async (body) => {
      const r = await fetch(`${control}/archive/setup`, { method: "POST", body: JSON.stringify(body) });
      assert.equal(r.status, 200);
    },
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}
