// The pages' way to their binding object, without a browser: a missing
// object or member fails with the connection text and calls nothing.

import assert from "node:assert/strict";
import { test } from "node:test";
import { BACKEND_UNAVAILABLE, backendCaller } from "../src/lib/connection.js";
import { UNAVAILABLE_TEXT } from "../src/lib/runtime.js";

test("backendCaller finds the binding at each call and never throws", async () => {
  const calls = [];
  const binding = {
    echo: (...args) => {
      calls.push(args);
      return args;
    },
    later: async (x) => x * 2,
    broken: () => {
      throw new Error("сбой");
    },
    notAFunction: 1,
  };
  globalThis.window = {};
  try {
    const caller = backendCaller("testBackend");
    const cases = [
      // [window.testBackend, member, args, resolves to | {rejects: text}]
      [undefined, "echo", [1], { rejects: BACKEND_UNAVAILABLE }],
      [null, "echo", [1], { rejects: BACKEND_UNAVAILABLE }],
      ["binding", "echo", [1], { rejects: BACKEND_UNAVAILABLE }],
      [binding, "missing", [], { rejects: BACKEND_UNAVAILABLE }],
      [binding, "notAFunction", [], { rejects: BACKEND_UNAVAILABLE }],
      [binding, "echo", [1, "a"], [1, "a"]],
      [binding, "later", [21], 42],
      [binding, "broken", [], { rejects: "сбой" }],
    ];
    for (const [object, member, args, expected] of cases) {
      window.testBackend = object;
      const before = calls.length;
      const result = caller.call(member, ...args);
      assert.ok(result instanceof Promise, member);
      if (expected?.rejects) {
        await assert.rejects(result, { message: expected.rejects }, member);
        if (expected.rejects === BACKEND_UNAVAILABLE) assert.equal(calls.length, before, "nothing is called");
      } else {
        assert.deepEqual(await result, expected, member);
      }
      assert.equal(caller.has(member), typeof object?.[member] === "function" && typeof object === "object", member);
    }
  } finally {
    delete globalThis.window;
  }
});

test("the runtime's own copy of the connection text matches", () => {
  assert.equal(UNAVAILABLE_TEXT, BACKEND_UNAVAILABLE);
});
