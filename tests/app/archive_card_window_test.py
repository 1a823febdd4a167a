#!/usr/bin/python3
"""The record card and the batch destruction form of the archive edition in
the real window, over entries imported from the fake laboratory server over
TLS with a private test CA. Run under Xvfb and a private D-Bus session, with
the Secret Service of gnome-keyring, and the signature tools' stand-in
listing two certificates.

    archive_card_window_test.py <binary dir> <output dir> <LSan suppressions>

The page is driven as a user would drive it (settings saved, a row opened,
rows selected and the batch menu used) by scripts the test build of the
shell runs in the page. The scan's signing form is opened again in each
step of STEPS (theme, certificates listed, window size): its open list's
options and both buttons must lie inside the card and be drawn, and the
card, closed after a certificate was chosen, must open at its top. The
screenshots stay in the output dir as archive-card.png (no certificate
chosen yet), archive-card-<theme>-<count>[-smallest].png (the list open)
and archive-batch-destruction.png.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import window_test as w  # noqa: E402
from tls_lab import TLSLab  # noqa: E402

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "tests", "support")
CHOOSER_LOOK = os.path.join(SUPPORT, "chooser-look.js")
CHOOSER_REACH = os.path.join(SUPPORT, "chooser-reach.js")
CODE = "window-card-code"
# (theme, certificates the tools list, window size) of each step after the first look.
OWN, SMALLEST = (1120, 740), (640, 510)
STEPS = [("light", 2, OWN), ("light", 3, OWN), ("dark", 3, OWN), ("dark", 2, OWN), ("dark", 3, SMALLEST)]
CERTIFICATES = [("Иванова", "A"), ("Петров", "B"), ("CN=Сидорова Анна Викторовна, O=Испытательная лаборатория", "C")]

# Saves the connection, waits for the imported journal and opens a row.
CARD = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 900 && !test(); i++) await wait(100); return test(); };
window.location.hash = "#settings";
const server = await until(() => document.getElementById("settings-archive-server"));
const set = (el, value) => { el.value = value; el.dispatchEvent(new Event("input", {bubbles: true})); };
set(server, SERVER);
set(document.getElementById("settings-archive-code"), CODE);
[...document.querySelectorAll("button")].find((b) => b.textContent.includes("Сохранить настройки")).click();
await until(() => document.getElementById("notice-text")?.textContent === "Настройки сохранены.");
window.location.hash = "#archive";
await wait(1500);
const button = document.querySelector('[data-action="sync-archive"][aria-disabled="false"]');
if (button) button.click();
await until(() => document.getElementById("archive-count")?.textContent === "3");
await until(() => document.querySelector("[data-archive-progress]")?.hidden !== false);
const cell = await until(() => [...document.querySelectorAll("revo-grid .grid-open-cell")].find((c) => c.textContent.trim() === "П-2/2026"));
cell.click();
const dialog = await until(() => document.querySelector("#record-dialog[open]"));
await until(() => !document.querySelector("#record-dialog [data-tools-line]")?.textContent.includes("Проверяем"));
await wait(600);
const title = dialog?.querySelector("#record-title")?.textContent.trim();
const fields = dialog?.querySelectorAll(".record-fields dt").length ?? 0;
// The scan's signing form with the certificates listed, none chosen: the
// chooser's placeholder and heights (its control, a text field in its place).
const sign = await until(() => dialog?.querySelector('[data-action="record-sign"]:not(:disabled)'));
if (sign) sign.click();
const control = await until(() => dialog?.querySelector(".certificate-chooser .ts-control"));
let chooser = null;
if (control) {
  control.scrollIntoView({block: "center"});
  await wait(400);
  chooser = {...(CHOOSER_LOOK)(control), options: control.closest(".ts-wrapper").previousElementSibling?.options.length ?? 0};
}
window.__cardShotAt = Date.now();
window.__cardStep = 0;
return JSON.stringify({open: Boolean(dialog), title, fields: fields > 0, opener: document.activeElement !== cell, chooser});
"""

# One step of STEPS, after the screenshot of the step before: chooses the
# first certificate when a list is open, closes the card, sets the theme,
# opens the row again and the scan's signing form (again until the tools
# list COUNT certificates: the test switches them between steps) and opens
# its list.
STEP = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 900 && !test(); i++) await wait(100); return test(); };
const reach = (CHOOSER_REACH);
await until(() => window.__cardStep === STEP - 1 && Date.now() - window.__cardShotAt > 4000);
const dialog = document.getElementById("record-dialog");
const option = dialog.querySelector(".ts-dropdown .option");
if (option) {
  option.click();
  await wait(400);
}
const chosen = dialog.querySelectorAll('[data-record-form="sign"] .ts-control .item').length;
dialog.querySelector('[data-action="close-record"]').click();
await until(() => !dialog.open);
const theme = () => document.documentElement.getAttribute("data-theme");
if (theme() !== THEME) document.querySelector("[data-theme-toggle]").click();
await until(() => innerWidth <= WIDTH && innerHeight <= HEIGHT && innerWidth > WIDTH - 40 && innerHeight > HEIGHT - 80);
await wait(600);
const cell = await until(() => [...document.querySelectorAll("revo-grid .grid-open-cell")].find((c) => c.textContent.trim() === "П-2/2026"));
cell.click();
await until(() => dialog.open && dialog.querySelector("#record-title"));
// Its top once the tools have answered and the documents are drawn.
await until(() => !dialog.querySelector("[data-tools-line]")?.textContent.includes("Проверяем"));
await wait(600);
const top = dialog.scrollTop;
let listed = 0;
for (let i = 0; i < 60; i++) {
  const sign = await until(() => dialog.querySelector('[data-action="record-sign"]:not(:disabled)'));
  sign.click();
  await until(() => dialog.querySelector('[data-record-form="sign"] .ts-wrapper') || dialog.querySelector("[data-certificate-manual]:not([hidden])"));
  listed = dialog.querySelector('[data-record-form="sign"] select')?.options.length - 2;
  if (listed === COUNT) break;
  dialog.querySelector('[data-action="record-cancel-sign"]').click();
  await wait(500);
}
const form = dialog.querySelector('[data-record-form="sign"]');
form.querySelector(".ts-control").click();
await until(() => form.querySelector(".ts-wrapper.dropdown-active"));
await wait(600);
const got = reach(form);
window.__cardShotAt = Date.now();
window.__cardStep = STEP;
return JSON.stringify({theme: theme(), chosen, top, listed, size: [innerWidth, innerHeight], reach: got});
"""

# After the card's screenshot: closes it, selects the rows and opens the
# batch destruction form.
BATCH = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 900 && !test(); i++) await wait(100); return test(); };
await until(() => window.__cardStep === LAST && Date.now() - window.__cardShotAt > 4000);
document.querySelector('#record-dialog [data-action="close-record"]').click();
await until(() => !document.querySelector("#record-dialog[open]"));
const back = document.activeElement?.closest("revo-grid") !== null;
for (const box of document.querySelectorAll("revo-grid input.mv-row-check")) if (!box.checked) box.click();
await until(() => document.querySelector('[data-batch="destruction"][aria-disabled="false"]'));
document.querySelector('[data-action="toggle-archive-menu"]').click();
document.querySelector('[data-batch="destruction"]').click();
const dialog = await until(() => document.querySelector("#archive-batch-dialog[open]"));
const set = (el, value) => { el.value = value; el.dispatchEvent(new Event("input", {bubbles: true})); };
set(document.getElementById("batch-act-number"), "А-17/2026");
set(document.getElementById("batch-basis"), "Истечение срока хранения");
await wait(800);
const label = document.querySelector('label[for="batch-confirm"]')?.textContent.trim();
return JSON.stringify({open: Boolean(dialog), back, label, blocked: document.querySelectorAll("[data-batch-blocked] li").length});
"""


def start_lab(root):
    """The laboratory server over TLS (its CA in root/ca) with three
    protocols to import, the second a scan."""
    lab = TLSLab(root, "fake_archive_sync")
    packages = [{"id": i, "version": 1, "number": f"П-{i}/2026"} for i in (1, 2, 3)]
    packages[1].update(kind="scan", file="scan.pdf")
    lab.post("/archive/setup", {"accessCode": CODE, "packages": packages})
    return lab


def list_certificates(home, count):
    """Makes the stand-in tools list the first count of CERTIFICATES, with keys."""
    blocks = [{"subject": who if who.startswith("CN=") else f"CN={who}", "thumbprint": digits * 40,
               "notBefore": "01/01/2026 00:00:00 UTC", "notAfter": "01/01/2030 00:00:00 UTC", "key": "Yes"}
              for who, digits in CERTIFICATES[:count]]
    with open(os.path.join(home, "control.json.new"), "w", encoding="utf-8") as f:
        json.dump({"certmgr-list": {"blocks": blocks}}, f, ensure_ascii=False)
    os.replace(os.path.join(home, "control.json.new"), os.path.join(home, "control.json"))


def signature_tools(root):
    """The stand-in tools in a folder of their own, listing two certificates;
    their home and the environment that points a test build at them."""
    tools = os.path.join(root, "cryptopro")
    home = os.path.join(root, "cryptopro-home")
    os.makedirs(os.path.join(home, "uMy"))
    os.makedirs(tools)
    for name in ("cryptcp", "certmgr"):
        shutil.copyfile(os.path.join(FAKES, "fake_cryptopro.py"), os.path.join(tools, name))
        os.chmod(os.path.join(tools, name), 0o755)
    list_certificates(home, 2)
    return home, {"MOLVEX_TEST_CRYPTOPRO_DIR": tools, "FAKE_CPRO_HOME": home}


def step_script(n, theme, count, size, reach):
    return (STEP.replace("CHOOSER_REACH", reach).replace("STEP", str(n)).replace("THEME", json.dumps(theme))
            .replace("COUNT", str(count)).replace("WIDTH", str(size[0])).replace("HEIGHT", str(size[1])))


def check_step(got, theme, count, size):
    where = f"{theme}, {count} certificates, {size[0]}x{size[1]}"
    w.check(got.get("theme") == theme and got.get("listed") == count, f"{where}: the theme and the list ({got})")
    w.check(got.get("top") == 0, f"{where}: the card opens at its top ({got})")
    reach = got.get("reach") or {}
    items = reach.get("options", []) + reach.get("buttons", [])
    w.check(reach.get("open") is True and len(reach.get("options", [])) == count + 1
            and [b.get("text") for b in reach.get("buttons", [])] == ["Отмена", "Подписать"],
            f"{where}: the list open with every certificate and the manual entry ({got})")
    w.check(all(i.get("inside") and i.get("drawn") for i in items),
            f"{where}: every option and both buttons inside the card and drawn ({got})")


def main():
    bindir, outdir, supp = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    env = w.Env(bindir, supp)
    ca = tempfile.mkdtemp(prefix="molvex-window-ca-")
    lab = start_lab(ca)
    server = f"https://127.0.0.1:{lab.port}"
    try:
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="molvex-test-password",
                       env=env.environ({}), text=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        profile = os.path.join(env.root, "profile")
        with open(CHOOSER_LOOK, encoding="utf-8") as f:
            look = f.read()
        with open(CHOOSER_REACH, encoding="utf-8") as f:
            reach = f.read()
        card = CARD.replace("SERVER", json.dumps(server)).replace("CODE", json.dumps(CODE)).replace("CHOOSER_LOOK", look)
        steps = [{"script": step_script(n, *step, reach)} for n, step in enumerate(STEPS, 1)]
        batch = BATCH.replace("LAST", str(len(STEPS)))
        home, tools = signature_tools(env.root)
        run = w.Launch(env, "MolvexArchive",
                       {"MOLVEX_STORAGE_PROFILE": profile, "SSL_CERT_FILE": os.path.join(lab.ca, "ca.pem"),
                        "no_proxy": "127.0.0.1,localhost", **tools},
                       probe=[{"script": card}, *steps, {"script": batch}])
        run.wait_for(lambda l: l == "loaded molvex://app/", "the archive window loads")
        got = run.probe("a row opens the record card")
        w.check(got.get("open") is True and got.get("title") == "Протокол П-2/2026", f"record card open ({got})")
        chooser = got.get("chooser") or {}
        w.check(chooser.get("options", 0) >= 3 and chooser.get("placeholder") == "Выберите сертификат"
                and chooser.get("items") == 0, f"the certificates listed, none chosen, the placeholder shown ({got})")
        w.check(chooser.get("height", 0) >= chooser.get("field", 1), f"the chooser as high as a text field ({got})")
        w.screenshot(os.path.join(outdir, "archive-card.png"), "record card")
        size = OWN
        for n, (theme, count, want) in enumerate(STEPS, 1):
            # The step waits for its screenshot's predecessor, then for these.
            list_certificates(home, count)
            if want != size:
                w.resize_window("Molvex Архив", *want)
                size = want
            got = run.probe(f"step {n}: the signing form's list open", n + 1)
            check_step(got, theme, count, want)
            small = "-smallest" if want == SMALLEST else ""
            w.screenshot(os.path.join(outdir, f"archive-card-{theme}-{count}{small}.png"), f"step {n}")
        w.resize_window("Molvex Архив", *OWN)
        got = run.probe("the batch destruction form opens", len(STEPS) + 2)
        w.check(got.get("open") is True and got.get("label") == "Для подтверждения введите «УНИЧТОЖИТЬ 3»", f"batch form open ({got})")
        w.check(got.get("back") is True, f"closing the card returns to the journal ({got})")
        w.screenshot(os.path.join(outdir, "archive-batch-destruction.png"), "batch destruction form")
        w.stop_cleanly(run, "archive card")
    finally:
        lab.close()
        subprocess.run(["rm", "-rf", ca], check=False)
        env.close()
    w.finish()


if __name__ == "__main__":
    main()
