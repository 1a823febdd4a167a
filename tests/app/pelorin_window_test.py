#!/usr/bin/python3
"""The Pelorin window page in the real window, under Xvfb and a private
D-Bus session: the journal in the light theme, the settings in the dark
one, and the About dialog with its update panel in both.

    pelorin_window_test.py <binary dir> <output dir> <LSan suppressions>

A script the test build of the shell runs in the page acts as the user
(theme button, section button, About button) once the page has shown its
first state; the screenshots stay in the output dir as
pelorin-<section>-<theme>.png.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402

# Both probes start the same way: the agent started, the theme chosen.
PRELUDE = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 300 && !test(); i++) await wait(100); return test(); };
const panel = () => document.getElementById("fsa-connections");
await until(() => panel() && panel().textContent !== "Запуск агента");
const theme = () => document.documentElement.getAttribute("data-theme");
if (theme() !== THEME) document.querySelector("[data-fsa-theme]").click();
"""

SCRIPT = PRELUDE + """
const button = document.querySelector('[data-fsa-section="' + SECTION + '"]');
if (button) button.click();
if (SECTION === "settings") await until(() => document.querySelector(".fsa-settings"));
await wait(800);
return JSON.stringify({
  theme: theme(),
  title: document.title,
  panel: panel().textContent.trim().slice(0, 200),
  error: document.getElementById("fsa-error").textContent,
  sections: document.querySelectorAll("[data-fsa-section]").length,
  current: document.querySelector("[aria-current=page]")?.getAttribute("data-fsa-section") ?? "",
  images: document.querySelectorAll("img").length,
});
"""


# Opens the About dialog at the window's default size and says what of it
# is cut: a line wider than its box or outside the dialog's body, a body
# that needs scrolling, an update panel reaching into the lane of the
# scrollbar that WebKitGTK draws over the content.
ABOUT = PRELUDE + """
document.querySelector("[data-fsa-about]").click();
const dialog = await until(() => { const d = document.getElementById("app-about-dialog"); return d && d.open && d; });
await until(() => document.querySelector("[data-update-status]")?.textContent);
await document.fonts.ready;
await wait(800);
const body = dialog.querySelector(".app-about__body");
const box = body.getBoundingClientRect();
const cut = [];
for (const el of dialog.querySelectorAll("h2, h3, h4, p, li, small, button")) {
  if (el.closest("[hidden]") || el.getClientRects().length === 0) continue;
  const r = el.getBoundingClientRect();
  const name = el.textContent.trim().slice(0, 40);
  if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible") cut.push("wide " + name);
  if (body.contains(el) && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)) cut.push("outside " + name);
}
const updates = dialog.querySelector("[data-update-panel]").getBoundingClientRect();
const d = dialog.getBoundingClientRect();
return JSON.stringify({
  theme: theme(),
  window: [window.innerWidth, window.innerHeight],
  scrolls: body.scrollHeight > body.clientHeight || dialog.scrollHeight > dialog.clientHeight,
  inWindow: d.top >= 0 && d.bottom <= window.innerHeight,
  panelClear: box.right - updates.right >= 8,
  status: document.querySelector("[data-update-status]").textContent,
  cut,
});
"""


def about_case(theme, bindir, outdir, supp):
    env = w.Env(bindir, supp)
    try:
        profile = os.path.join(env.root, "profile")
        run = w.Launch(
            env,
            "MolvexPelorin",
            {"MOLVEX_PELORIN_PROFILE": profile, "MOLVEX_PELORIN_LOCAL_ADDRESS": "127.0.0.1:0"},
            probe=[{"script": ABOUT.replace("THEME", json.dumps(theme))}],
        )
        what = f"about/{theme}"
        run.wait_for(lambda l: l == "loaded molvex://app/pelorin.html", f"{what}: the Pelorin window loads")
        got = run.probe(f"{what}: the About dialog is open")
        print(f"     page: {got}", flush=True)
        w.check(got.get("theme") == theme, f"{what}: shown in the {theme} theme ({got})")
        w.check(got.get("scrolls") is False and got.get("inWindow") is True,
                f"{what}: the dialog fits the window's default size without scrolling ({got})")
        w.check(got.get("panelClear") is True, f"{what}: the update panel keeps clear of the scrollbar ({got})")
        w.check(got.get("cut") == [], f"{what}: every line of the dialog is whole ({got})")
        w.screenshot(os.path.join(outdir, f"pelorin-about-{theme}.png"), what)
        w.stop_cleanly(run, what)
    finally:
        env.close()


def shot_case(section, theme, bindir, outdir, supp):
    env = w.Env(bindir, supp)
    try:
        profile = os.path.join(env.root, "profile")
        script = SCRIPT.replace("THEME", json.dumps(theme)).replace("SECTION", json.dumps(section))
        # The bridge on a free loopback port: parallel tests never meet on 1980.
        run = w.Launch(
            env,
            "MolvexPelorin",
            {"MOLVEX_PELORIN_PROFILE": profile, "MOLVEX_PELORIN_LOCAL_ADDRESS": "127.0.0.1:0"},
            probe=[{"script": script}],
        )
        what = f"{section}/{theme}"
        run.wait_for(lambda l: l == "loaded molvex://app/pelorin.html", f"{what}: the Pelorin window loads")
        got = run.probe(f"{what}: the page showed its first state")
        print(f"     page: {got}", flush=True)
        w.check(got.get("theme") == theme and got.get("title") == "Molvex Pelorin", f"{what}: shown in the {theme} theme ({got})")
        w.check(got.get("images") == 0, f"{what}: the page draws its marks inline")
        w.check(got.get("panel") not in ("", "Агент недоступен"), f"{what}: the connection panel shows the agent ({got})")
        w.check(got.get("sections") == 2 and got.get("current") == section, f"{what}: the {section} section is current ({got})")
        w.check(got.get("error") == "", f"{what}: no page error ({got})")
        w.screenshot(os.path.join(outdir, f"pelorin-{section}-{theme}.png"), what)
        w.stop_cleanly(run, what)
    finally:
        env.close()


def main():
    bindir, outdir, supp = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    for section, theme in (("journal", "light"), ("settings", "dark")):
        shot_case(section, theme, bindir, outdir, supp)
    for theme in ("light", "dark"):
        about_case(theme, bindir, outdir, supp)
    w.finish()


if __name__ == "__main__":
    main()
