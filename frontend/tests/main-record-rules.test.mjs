// The record card's and batch operations' rules: kinds, availability,
// thumbprints, the network retry, suggestions and the plan's shape.

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  alreadySigned,
  destructionAvailability,
  destructionConfirmation,
  documentKindText,
  entryKinds,
  matchSuggestions,
  normalizeThumbprint,
  parseDay,
  retryAllowed,
  validPlan,
  validSigningResult,
  withDocument,
} from "../src/main/record-rules.js";

const T = "0123456789abcdef0123456789abcdef01234567";

test("thumbprints, dates and document kinds", () => {
  for (const [input, want] of [
    [T.toUpperCase(), T.toUpperCase()],
    [` ${T.match(/../g).join(":")} `, T.toUpperCase()],
    [T.match(/.{4}/g).join(" - "), T.toUpperCase()],
    [T.slice(1), ""],
    [T.slice(0, 39) + "g", ""],
  ]) {
    assert.equal(normalizeThumbprint(input), want, input);
  }
  for (const [input, want] of [
    ["2026-03-01", "2026-03-01"],
    ["1.3.2026", "2026-03-01"],
    ["31.02.2026", null],
    ["2026-03-01T10:00:00Z", null],
    ["01/03/2026", null],
  ]) {
    assert.equal(parseDay(input), want, input);
  }
  assert.deepEqual([documentKindText("scan"), documentKindText(""), documentKindText("other")], ["Скан бумажного документа", "Тип не указан", "other"]);
});

test("issuable kinds of an entry", () => {
  const kinds = (documents) => [...entryKinds({ documents })].sort();
  assert.deepEqual([...entryKinds({})].sort(), ["act", "protocol", "technicalRecord"]);
  assert.deepEqual(kinds([{ path: "Protocol.zip", kind: "attachment" }]), ["protocol"]);
  assert.deepEqual(kinds([{ path: "signed/protocol.pdf", kind: "electronic" }, { path: "AKTN.jpg", kind: "scan" }]), ["act", "protocol"]);
  assert.deepEqual(kinds([{ path: "techrecord.pdf" }, { path: "sub/protocol.pdf", kind: "scan" }, { path: "protocol.pdf.sig", kind: "signature" }]), ["technicalRecord"]);
});

test("destruction availability against today", () => {
  const today = "2026-12-16";
  const none = new Set();
  for (const [until, busy, want] of [
    ["", none, "Для уничтожения задайте срок хранения."],
    ["2026-12-16", none, "Срок хранения действует по 16.12.2026 включительно."],
    ["2026-12-15", new Set(["export"]), "Оформление выдачи выполняется."],
    ["2026-12-15", new Set(["signature"]), "Операция с электронной подписью выполняется."],
    ["2026-12-15", none, "Срок хранения истёк. Доступно уничтожение по акту."],
  ]) {
    assert.equal(destructionAvailability({ retention: { until } }, busy, today).text, want, until);
  }
  assert.equal(destructionAvailability({ retention: { until: "2026-12-15" } }, none, today).available, true);
  assert.deepEqual([destructionConfirmation([{ number: "П-1" }]), destructionConfirmation([{}, {}, {}])], ["П-1", "УНИЧТОЖИТЬ 3"]);
});

test("the network retry follows the reply", () => {
  for (const [reply, want] of [
    [{ state: "integrity_only" }, true],
    [{ state: "error", chainError: true, message: "x" }, true],
    [{ state: "error", message: "Код 0x20000133." }, true],
    [{ state: "error", message: "КриптоПро НЕ ПОДТВЕРДИЛ ЦЕПОЧКУ ДОВЕРИЯ" }, true],
    [{ state: "error", chainError: false, message: "0x20000133" }, false],
    [{ state: "error", message: "другое" }, false],
    [{ state: "valid", message: "ok" }, false],
  ]) {
    assert.equal(retryAllowed(reply), want, JSON.stringify(reply));
  }
});

test("suggestions match trimmed, in lower case, with ё as е", () => {
  assert.deepEqual(matchSuggestions(["Пётр Иванов", "Отдел кадров", " ", 5], " петр "), ["Пётр Иванов"]);
  assert.deepEqual(matchSuggestions(null, "x"), []);
});

test("a local signature of the scan by the certificate counts as signed", () => {
  const entry = { documents: [{ path: "s.sig", kind: "signature", signs: "scan.jpg", local: true, thumbprint: T, format: "cades-x-long-type-1" }] };
  assert.equal(alreadySigned(entry, "scan.jpg", T.toUpperCase(), "cades-x-long-type-1"), true);
  assert.equal(alreadySigned(entry, "scan.jpg", T.toUpperCase(), "other"), false);
  assert.equal(alreadySigned(entry, "other.jpg", T.toUpperCase(), ""), false);
  const added = withDocument({ fileCount: 2, documents: [] }, { path: "n.sig" });
  assert.equal(added.fileCount, 3);
  assert.equal(withDocument(added, { path: "n.sig", kind: "signature" }).fileCount, 3);
});

test("plan and result replies are checked strictly", () => {
  const scan = (status) => ({ path: "scan.jpg", status, sha256: "a" });
  const good = { token: "t", entries: [{ id: "a", scans: [scan("ready")] }, { id: "b", scans: [scan("alreadySigned")] }], toSign: 1, alreadySigned: 1 };
  assert.equal(validPlan(good, ["a", "b"]), true);
  for (const [name, plan] of [
    ["entry not requested", { ...good, entries: [...good.entries, { id: "c", scans: [] }] }],
    ["entry twice", { ...good, entries: [good.entries[0], good.entries[0]], alreadySigned: 0, toSign: 2 }],
    ["counts differ", { ...good, toSign: 2 }],
    ["empty token with scans to sign", { ...good, token: "" }],
    ["bad status", { ...good, entries: [{ id: "a", scans: [scan("other")] }], alreadySigned: 0 }],
    ["empty path", { ...good, entries: [{ id: "a", scans: [{ path: "", status: "ready" }] }], alreadySigned: 0 }],
    ["no scans list", { ...good, entries: [{ id: "a" }], toSign: 0, alreadySigned: 0 }],
    ["not a list", { ...good, entries: null }],
  ]) {
    assert.equal(validPlan(plan, ["a", "b"]), false, name);
  }
  assert.equal(validPlan({ token: "", entries: [{ id: "a", scans: [] }], toSign: 0, alreadySigned: 0 }, ["a"]), true);
  assert.equal(validSigningResult({ results: [], signed: 0, alreadySigned: 0, failed: 0, canceled: 0 }), true);
  assert.equal(validSigningResult({ results: [], signed: -1, alreadySigned: 0, failed: 0, canceled: 0 }), false);
});
