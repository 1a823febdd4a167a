#!/usr/bin/python3
"""The record card and the batch destruction form of the archive edition in
the real window, over entries imported from the fake laboratory server over
TLS with a private test CA. Run under Xvfb and a private D-Bus session, with
the Secret Service of gnome-keyring, and the signature tools' stand-in
listing two certificates.

    archive_card_window_test.py <binary dir> <output dir> <LSan suppressions>

The page is driven as a user would drive it (settings saved, a row opened,
rows selected and the batch menu used) by scripts the test build of the
shell runs in the page; the screenshots stay in the output dir as
archive-card.png (the scan's signing form, no certificate chosen yet) and
archive-batch-destruction.png.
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
CHOOSER_LOOK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend", "tests", "support",
                            "chooser-look.js")
CODE = "window-card-code"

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
return JSON.stringify({open: Boolean(dialog), title, fields: fields > 0, opener: document.activeElement !== cell, chooser});
"""

# After the card's screenshot: closes it, selects the rows and opens the
# batch destruction form.
BATCH = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 900 && !test(); i++) await wait(100); return test(); };
await until(() => window.__cardShotAt && Date.now() - window.__cardShotAt > 4000);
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


def signature_tools(root):
    """The stand-in tools in a folder of their own, listing two certificates
    with keys; the environment that points a test build at them."""
    tools = os.path.join(root, "cryptopro")
    home = os.path.join(root, "cryptopro-home")
    os.makedirs(os.path.join(home, "uMy"))
    os.makedirs(tools)
    for name in ("cryptcp", "certmgr"):
        shutil.copyfile(os.path.join(FAKES, "fake_cryptopro.py"), os.path.join(tools, name))
        os.chmod(os.path.join(tools, name), 0o755)
    blocks = [{"subject": f"CN={who}", "thumbprint": digits * 40, "notBefore": "01/01/2026 00:00:00 UTC",
               "notAfter": "01/01/2030 00:00:00 UTC", "key": "Yes"} for who, digits in (("Иванова", "A"), ("Петров", "B"))]
    with open(os.path.join(home, "control.json"), "w", encoding="utf-8") as f:
        json.dump({"certmgr-list": {"blocks": blocks}}, f, ensure_ascii=False)
    return {"MOLVEX_TEST_CRYPTOPRO_DIR": tools, "FAKE_CPRO_HOME": home}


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
        card = CARD.replace("SERVER", json.dumps(server)).replace("CODE", json.dumps(CODE)).replace("CHOOSER_LOOK", look)
        run = w.Launch(env, "MolvexArchive",
                       {"MOLVEX_STORAGE_PROFILE": profile, "SSL_CERT_FILE": os.path.join(lab.ca, "ca.pem"),
                        "no_proxy": "127.0.0.1,localhost", **signature_tools(env.root)},
                       probe=[{"script": card}, {"script": BATCH}])
        run.wait_for(lambda l: l == "loaded molvex://app/", "the archive window loads")
        got = run.probe("a row opens the record card")
        w.check(got.get("open") is True and got.get("title") == "Протокол П-2/2026", f"record card open ({got})")
        chooser = got.get("chooser") or {}
        w.check(chooser.get("options", 0) >= 3 and chooser.get("placeholder") == "Выберите сертификат"
                and chooser.get("items") == 0, f"the certificates listed, none chosen, the placeholder shown ({got})")
        w.check(chooser.get("height", 0) >= chooser.get("field", 1), f"the chooser as high as a text field ({got})")
        w.screenshot(os.path.join(outdir, "archive-card.png"), "record card")
        got = run.probe("the batch destruction form opens", 2)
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
