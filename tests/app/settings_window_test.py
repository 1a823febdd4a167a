#!/usr/bin/python3
"""The settings page of the archive edition in the real window, in the light
and the dark theme: run under Xvfb and a private D-Bus session.

    settings_window_test.py <binary dir> <output dir> <LSan suppressions>

The page is driven as a user would drive it (the theme button, the
settings section) by a script the test build of the shell runs in the
page; the screenshots stay in the output dir as settings-<theme>.png.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402

SCRIPT = """
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test) => { for (let i = 0; i < 300 && !test(); i++) await wait(100); return test(); };
// The button works once the theme module has drawn its icon.
await until(() => document.querySelector("[data-theme-toggle] [data-theme-icon]")?.innerHTML);
const theme = () => document.documentElement.getAttribute("data-theme");
if (theme() !== THEME) document.querySelector("[data-theme-toggle]").click();
window.location.hash = "#settings";
const form = await until(() => document.getElementById("settings-archive-server"));
await wait(800);
return JSON.stringify({theme: theme(), form: Boolean(form), hash: window.location.hash});
"""


def shot_case(theme, bindir, outdir, supp):
    env = w.Env(bindir, supp)
    try:
        profile = os.path.join(env.root, "profile")
        script = SCRIPT.replace("THEME", json.dumps(theme))
        run = w.Launch(env, "MolvexArchive", {"MOLVEX_STORAGE_PROFILE": profile}, probe=[{"script": script}])
        run.wait_for(lambda l: l == "loaded molvex://app/", f"{theme}: the archive window loads")
        got = run.probe(f"{theme}: the page opened its settings")
        w.check(got == {"theme": theme, "form": True, "hash": "#settings"}, f"{theme}: settings shown in the {theme} theme ({got})")
        w.screenshot(os.path.join(outdir, f"settings-{theme}.png"), theme)
        w.stop_cleanly(run, theme)
    finally:
        env.close()


def main():
    bindir, outdir, supp = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    for theme in ("light", "dark"):
        shot_case(theme, bindir, outdir, supp)
    w.finish()


if __name__ == "__main__":
    main()
