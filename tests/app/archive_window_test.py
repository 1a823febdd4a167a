#!/usr/bin/python3
"""The archive pages of the archive edition in the real window: the protocol
journal with a sync running, the journal after it in the dark theme and the
archive journals, against the fake laboratory server over TLS with a
private test CA. Run under Xvfb and a private D-Bus session, with the
Secret Service of gnome-keyring.

    archive_window_test.py <binary dir> <output dir> <LSan suppressions>

The page is driven as a user would drive it (settings saved, the sync
button clicked, the theme switched, the journals opened) by scripts the
test build of the shell runs in the page; the journal's headers, state
labels and checkboxes must be whole. The screenshots stay in the output dir
as archive-sync.png, archive-journal-dark.png and archive-events.png. Last,
the protocol journal is exported to Excel with 600 and 20,000 rows through
the native save dialog, and each workbook is read back.
"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import window_test as w  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

CODE = "window-archive-code"

# In the page: what the journal's grid cuts off (a header or state label
# wider than its box, a checkbox reaching out of its cell or covered).
CUT_OFF = """
const cutOff = () => {
  const grid = document.querySelector("revo-grid");
  if (!grid) return {boxes: 0, cut: ["no grid"]};
  const cut = [];
  const wide = (el) => el.scrollWidth > el.clientWidth;
  for (const label of grid.querySelectorAll(".rgHeaderCell .mv-head-label")) if (wide(label)) cut.push("header " + label.textContent);
  for (const label of grid.querySelectorAll(".doc-state__label")) if (wide(label)) cut.push("state " + label.textContent);
  const boxes = grid.querySelectorAll("input.mv-row-check, input.mv-head-check");
  for (const box of boxes) {
    const r = box.getBoundingClientRect();
    const c = box.closest(".rgCell, .rgHeaderCell").getBoundingClientRect();
    const name = box.getAttribute("aria-label");
    if (r.width < 13 || r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5) cut.push("checkbox " + name);
    else if (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== box) cut.push("covered " + name);
  }
  return {boxes: boxes.length, cut};
};
"""

# Saves the connection, starts the sync from the journal and waits for the
# progress panel; a later download of the fake is held back meanwhile.
SYNC = CUT_OFF + """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 600 && !test(); i++) await wait(100); return test(); };
window.location.hash = "#settings";
const server = await until(() => document.getElementById("settings-archive-server"));
const set = (el, value) => { el.value = value; el.dispatchEvent(new Event("input", {bubbles: true})); };
set(server, SERVER);
set(document.getElementById("settings-archive-code"), CODE);
[...document.querySelectorAll("button")].find((b) => b.textContent.includes("Сохранить настройки")).click();
await until(() => document.getElementById("notice-text")?.textContent === "Настройки сохранены.");
window.location.hash = "#archive";
// Saving starts the window's own scheduled sync at once; the button starts
// one only when that has not begun yet.
await wait(1500);
const button = document.querySelector('[data-action="sync-archive"][aria-disabled="false"]');
if (button) button.click();
const panel = await until(() => { const p = document.querySelector("[data-archive-progress]"); return p && !p.hidden && p; });
await until(() => document.querySelector("[data-progress-count]")?.textContent.includes("2"));
await until(() => document.querySelectorAll("revo-grid input.mv-row-check").length >= 2);
await document.fonts.ready;
await wait(600);
window.__syncShotAt = Date.now();
return JSON.stringify({panel: Boolean(panel), rows: document.getElementById("archive-count")?.textContent, layout: cutOff()});
"""

# After the first screenshot: waits for the sync to end, switches to the
# dark theme.
DARK = CUT_OFF + """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 900 && !test(); i++) await wait(100); return test(); };
await until(() => window.__syncShotAt && Date.now() - window.__syncShotAt > 5000);
await until(() => document.querySelector("[data-archive-progress]")?.hidden);
await until(() => document.querySelectorAll("revo-grid input.mv-row-check").length === 3);
document.querySelector("[data-theme-toggle]").click();
await document.fonts.ready;
await wait(800);
window.__darkShotAt = Date.now();
return JSON.stringify({theme: document.documentElement.dataset.theme, layout: cutOff()});
"""

# After the dark screenshot: opens the journals.
EVENTS = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 900 && !test(); i++) await wait(100); return test(); };
await until(() => window.__darkShotAt && Date.now() - window.__darkShotAt > 5000);
window.location.hash = "#events";
await until(() => document.getElementById("events-count")?.textContent === "3");
await wait(800);
window.__eventsShotAt = Date.now();
return JSON.stringify({events: document.getElementById("events-count")?.textContent});
"""

# After the journals' screenshot: exports the protocol journal with ROWS
# rows each (the imported entries repeated under new ids and numbers) with
# "Экспорт в Excel"; the test answers each save dialog.
EXPORT = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test, tries = 900) => { for (let i = 0; i < tries && !test(); i++) await wait(100); return test(); };
await until(() => window.__eventsShotAt && Date.now() - window.__eventsShotAt > 4000);
window.location.hash = "#archive";
await until(() => document.querySelector('[data-action="refresh-archive"]'));
const backend = window.storageBackend;
const notice = document.getElementById("notice-text");
const results = [];
for (const rows of ROWS) {
  window.storageBackend = Object.freeze({...backend, listArchive: async () => {
    const real = (await backend.listArchive()) ?? [];
    return Array.from({length: rows}, (_, i) => ({...real[i % real.length], id: `${real[i % real.length].id}-${i}`, number: `Ж-${i + 1}`}));
  }});
  document.querySelector('[data-action="refresh-archive"]').click();
  const loaded = await until(() => document.getElementById("archive-count")?.textContent.replace(/[^0-9]/g, "") === String(rows), 1800);
  if (!loaded) return JSON.stringify([{rows, notices: ["the journal did not show the rows"]}]);
  await wait(800);
  const button = document.querySelector('[data-action="export-grid-excel"]');
  // The notice of the export before goes first: the same text set again changes nothing.
  document.getElementById("close-notice").click();
  const seen = [];
  const watch = new MutationObserver(() => seen.push(notice.textContent));
  watch.observe(notice, {childList: true, characterData: true, subtree: true});
  const started = Date.now();
  button.click();
  await until(() => seen.some((t) => t === "Таблица сохранена." || t.startsWith("Не удалось")), 3000);
  watch.disconnect();
  await wait(300);
  const shown = (await document.querySelector("revo-grid").getVisibleSource()).map((r) => r.number);
  results.push({rows, notices: seen.filter(Boolean), seconds: (Date.now() - started) / 1000, enabled: !button.disabled, shown});
}
window.storageBackend = backend;
return JSON.stringify(results);
"""
EXPORT_ROWS = (600, 20000)
FILE_DIALOG_SUPP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan-file-dialog.supp")
READ_WORKBOOK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "tests", "support",
                             "read_workbook.py")


def start_lab(root):
    """The laboratory server over TLS (its CA in root/ca) with three
    protocols to import."""
    lab = TLSLab(root, "fake_archive_sync")
    lab.post("/archive/setup", {"accessCode": CODE,
                               "packages": [{"id": i, "version": 1, "number": f"П-{i}/2026"} for i in (1, 2, 3)],
                               "faults": [{"action": "download", "id": 3, "delay": 12}]})
    return lab


def check_export(run, root):
    """Answers the save dialogs of EXPORT and reads each workbook back."""
    files = [os.path.join(root, f"journal-{rows}.xlsx") for rows in EXPORT_ROWS]
    for path in files:
        w.answer_save_dialog("Выгрузка журнала в Excel", path, wait=300)
    got = run.probe("the journal exported to Excel", 4)
    got = got if isinstance(got, list) else []
    w.check([r.get("rows") for r in got] == list(EXPORT_ROWS), f"both exports ran ({str(got)[:2000]})")
    for result, path in zip(got, files):
        rows = result["rows"]
        w.check(result.get("notices") == ["Таблица сохранена."] and result.get("enabled") is True,
                f"{rows} rows: saved, the button enabled again ({ {k: v for k, v in result.items() if k != 'shown'} })")
        if not w.check(os.path.exists(path), f"{rows} rows: the workbook written"):
            continue
        book = json.loads(subprocess.run(["/usr/bin/python3", READ_WORKBOOK, path, "Номер протокола"], check=True,
                                         capture_output=True, text=True).stdout)
        w.check(book["sheet"] == "Журнал протоколов" and book["count"] == rows and book["values"] == result["shown"],
                f"{rows} rows: the workbook reads back with every row in the journal's order "
                f"({book['sheet']}, {book['count']} rows, took {result.get('seconds')} s)")
    refused = [l for l in run.console().splitlines() if "Content Security Policy" in l or "Refused" in l]
    w.check(refused == [], f"no content-security policy violation in the console ({refused[:5]})")


def main():
    bindir, outdir, supp = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    # The export opens GTK's native save dialog.
    with open(supp, encoding="utf-8") as a, open(FILE_DIALOG_SUPP, encoding="utf-8") as b:
        lines = a.read() + b.read()
    env = w.Env(bindir, supp)
    supp = os.path.join(env.root, "lsan.supp")
    with open(supp, "w", encoding="utf-8") as f:
        f.write(lines)
    env.supp = supp
    ca = tempfile.mkdtemp(prefix="molvex-window-ca-")
    lab = start_lab(ca)
    server = f"https://127.0.0.1:{lab.port}"
    try:
        # The window keeps the access code in the session's Secret Service.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="molvex-test-password",
                       env=env.environ({}), text=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        profile = os.path.join(env.root, "profile")
        sync = SYNC.replace("SERVER", json.dumps(server)).replace("CODE", json.dumps(CODE))
        run = w.Launch(env, "MolvexArchive",
                       {"MOLVEX_STORAGE_PROFILE": profile, "SSL_CERT_FILE": os.path.join(lab.ca, "ca.pem"),
                        "no_proxy": "127.0.0.1,localhost"},
                       probe=[{"script": sync}, {"script": DARK}, {"script": EVENTS},
                              {"script": EXPORT.replace("ROWS", json.dumps(EXPORT_ROWS))}])
        run.wait_for(lambda l: l == "loaded molvex://app/", "the archive window loads")
        got = run.probe("the journal shows a running sync")
        w.check(got.get("panel") is True, f"progress panel shown ({got})")
        layout = got.get("layout", {})
        w.check(layout.get("boxes", 0) >= 3 and layout.get("cut") == [],
                f"headers, state labels and checkboxes whole ({layout})")
        w.screenshot(os.path.join(outdir, "archive-sync.png"), "journal with a sync running")
        got = run.probe("the journal after the sync, dark", 2)
        layout = got.get("layout", {})
        w.check(got.get("theme") == "dark" and layout.get("boxes") == 4 and layout.get("cut") == [],
                f"dark: headers, state labels and checkboxes whole ({got})")
        w.screenshot(os.path.join(outdir, "archive-journal-dark.png"), "journal in the dark theme")
        got = run.probe("the archive journals show the imports", 3)
        w.check(got == {"events": "3"}, f"three import events ({got})")
        w.screenshot(os.path.join(outdir, "archive-events.png"), "archive journals")
        check_export(run, env.root)
        w.stop_cleanly(run, "archive pages")
    finally:
        lab.close()
        subprocess.run(["rm", "-rf", ca], check=False)
        env.close()
    w.finish()


if __name__ == "__main__":
    main()
