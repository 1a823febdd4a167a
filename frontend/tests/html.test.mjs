// escapeHTML and html`` as plain functions; their DOM behaviour is in pages.test.mjs.

import assert from "node:assert/strict";
import { test } from "node:test";
import { escapeHTML, html, raw, SafeHTML } from "../src/lib/html.js";

test("escapeHTML replaces exactly & < > \" '", () => {
  for (const [input, expected] of [
    [`<a href="x" title='y'>&amp;</a>`, "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;"],
    ["Проверено: 1 234 / `x` = ${y}", "Проверено: 1 234 / `x` = ${y}"],
    ["", ""],
    [null, ""],
    [undefined, ""],
    [0, "0"],
    [false, "false"],
    [{ toString: () => "<b>" }, "&lt;b&gt;"],
  ]) {
    assert.equal(escapeHTML(input), expected, `input ${String(input)}`);
  }
});

test("html`` escapes every value except markup of its own or raw()", () => {
  const item = (text) => html`<li>${text}</li>`;
  const out = html`<ul title="${`"'`}">${["<x>", raw("<br>"), null].map(item)}</ul>${undefined}${raw(null)}`;
  assert.ok(out instanceof SafeHTML);
  assert.equal(String(out), `<ul title="&quot;&#39;"><li>&lt;x&gt;</li><li><br></li><li></li></ul>`);
  // A fragment interpolated again stays as it is; a string that merely looks
  // like markup does not.
  assert.equal(String(html`${out}`), String(out));
  assert.equal(String(html`${String(out)}`), escapeHTML(String(out)));
  assert.equal(raw(out), out);
});
