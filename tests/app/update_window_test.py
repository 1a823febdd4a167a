#!/usr/bin/python3
"""An installed update whose window never shows confirms its launch: under
Xvfb and a private D-Bus session, a 3.0.4 Pelorin (the update probe of the
self-update tests) installs this build's MolvexPelorin from the feed fake
and hands it to its own helper copy; the helper starts the new version
with the "confirm" action and waits its 45 seconds for the marker. The new
version's window is never shown (MOLVEX_TEST_SHELL_HIDDEN of the test
shell), so its page gets no animation frame and asks for the update state
through its one-second timer.

With an fsync shim and delays, the road runs once per delay with every
flush of data to the disk in every process slowed by that many
milliseconds (LD_PRELOAD), as on a plain hard disk: the helper must still
see the launch confirmed, the first update state must not be "failed" and
the bridge must listen.

    update_window_test.py <MolvexPelorin> <probe 3.0.4> <fakes dir>
                          <signing line> <bundle identifier> <version>
                          <LSan suppressions> [<fsync shim> <delays, ms>]
"""

import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test as w  # noqa: E402
from release_signals_test import accepts, free_port  # noqa: E402

# Runs in the new version's page once it has loaded: were there frames?
FRAMES = """
let frames = 0;
requestAnimationFrame(() => { frames += 1; });
await new Promise((resolve) => setTimeout(resolve, 3000));
return JSON.stringify({frames, hidden: document.hidden});
"""
# The update state as the page sees it once the launch is confirmed.
STATE = """
await new Promise((resolve) => setTimeout(resolve, 1000));
const reply = JSON.parse(await window.webkit.messageHandlers.molvex.postMessage(
    JSON.stringify({name: "molvex/storage/internal/pelorin.Desktop.GetUpdates", args: []})));
return JSON.stringify({ok: "ok" in reply, state: reply.ok ? reply.ok.phase : String(reply.error), message: reply.ok ? reply.ok.message : ""});
"""
ZIP = "MolvexPelorin-macOS-Universal.zip"
# The helper's limit and the page's first timer, with room for an ASan
# build starting WebKit on a loaded machine.
CONFIRM_WAIT = 45 + 60


def plist(version, identifier):
    pairs = [("CFBundleExecutable", "MolvexPelorin"), ("CFBundleIdentifier", identifier),
             ("CFBundlePackageType", "APPL"), ("CFBundleShortVersionString", version),
             ("CFBundleVersion", version)]
    body = "".join("<key>%s</key><string>%s</string>" % p for p in pairs)
    return '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>%s</dict></plist>\n' % body


def running_from(exe):
    """Process ids whose executable is exe and that have not ended."""
    out = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if os.readlink(d + "/exe") != exe:
                continue
            with open(d + "/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    out.append(int(os.path.basename(d)))
        except OSError:
            pass
    return out


def wait_until(test, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = test()
        if got:
            return got
        time.sleep(0.2)
    return test()


def main(app, previous, fakes, line, identifier, version, supp, shim=None, delay=None):
    env = w.Env(os.path.dirname(app), supp)
    slowed = {}
    if shim is not None:
        print(f"every flush slowed by {delay} ms", flush=True)
        # The shim comes before the sanitizer run-time in the load order.
        slowed = {"LD_PRELOAD": shim, "MOLVEX_TEST_FSYNC_DELAY_MS": str(delay)}
    feed = None
    new = []
    try:
        root = env.root
        ca, served, profile, codesign = (os.path.join(root, n) for n in ("ca", "feed", "profile", "codesign"))
        for d in (served, profile, codesign):
            os.mkdir(d, 0o700)
        subprocess.run([sys.executable, os.path.join(fakes, "make_test_ca.py"), ca], check=True,
                       stdout=subprocess.DEVNULL)

        # The feed offers this build's program, signed with the test key.
        package = os.path.join(served, ZIP)
        subprocess.run([sys.executable, os.path.join(fakes, "make_update_package.py"), "--out", package,
                        "--executable", app, "--module", os.path.join(os.path.dirname(app), "MolvexShell.so"),
                        "--version", version, "--identifier", identifier], check=True)
        data = open(package, "rb").read()
        manifest = {"version": version, "notes": "Скрытое окно", "packages": {
            "windows-amd64": {"file": "MolvexPelorin.exe", "size": 10, "sha256": "b" * 64},
            "macos-universal": {"file": ZIP, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}}}
        with open(os.path.join(root, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, ensure_ascii=False)
        subprocess.run([sys.executable, os.path.join(fakes, "sign_update_feed.py"), "--line", line, "--manifest",
                        os.path.join(root, "manifest.json"), "--out", os.path.join(served, "desktop.json")],
                       check=True)
        feed = subprocess.Popen([sys.executable, os.path.join(fakes, "fake_update_feed.py"), "--cert",
                                 os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
                                 "--root", served], stdout=subprocess.PIPE, text=True)
        port = int(feed.stdout.readline().split()[1])

        # The installed 3.0.4.
        home = os.path.join(root, "installed")
        exe = os.path.join(home, "Molvex Pelorin.app", "Contents", "MacOS", "MolvexPelorin")
        os.makedirs(os.path.dirname(exe))
        shutil.copy(previous, exe)
        os.chmod(exe, 0o755)
        with open(os.path.join(home, "Molvex Pelorin.app", "Contents", "Info.plist"), "w") as f:
            f.write(plist("3.0.4", identifier))

        # What the old version, its helper and the new version all inherit.
        bridge = free_port()
        trace = env.trace_file()
        asan = os.path.join(root, "asan")
        extra = {
            "MOLVEX_PELORIN_PROFILE": profile,
            "MOLVEX_PELORIN_LOCAL_ADDRESS": f"127.0.0.1:{bridge}",
            "MOLVEX_SYNC_CA_FILE": os.path.join(ca, "ca.pem"),
            "MOLVEX_TEST_CODESIGN": os.path.join(fakes, "fake_codesign.py"),
            "MOLVEX_TEST_CODESIGN_DIR": codesign,
            "MOLVEX_TEST_SHELL_HIDDEN": "1",
            "MOLVEX_TEST_SHELL_TRACE": trace,
            # Frames, and the update state the page's first request gets.
            "MOLVEX_TEST_SHELL_PROBE": json.dumps([{"script": FRAMES}, {"script": STATE}]),
            # The new version's streams are not connected: reports go to files.
            "ASAN_OPTIONS": f"detect_leaks=1:abort_on_error=0:halt_on_error=1:log_path={asan}"
                            + (":verify_asan_link_order=0" if slowed else ""),
            "UBSAN_OPTIONS": f"print_stacktrace=1:halt_on_error=1:log_path={asan}",
            **slowed,
        }
        old = subprocess.Popen([exe], env=env.environ(extra), cwd=home, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(profile, "install-request"), "w") as f:
            f.write(f"https://127.0.0.1:{port}/distr/pelorin/desktop.json\n")
        code = old.wait(w.WAIT)
        w.check(code == 0, f"3.0.4 hands the installation to its helper and ends (exit {code})")

        def helper_result():
            for p in glob.glob(os.path.join(profile, "helper-*.txt")):
                text = open(p).read()
                if text.endswith("\n"):
                    return text[:-1]
            return None

        result = wait_until(helper_result, CONFIRM_WAIT)

        # The launch is confirmed inside the page's first update-state call,
        # so the helper can see the marker before the shell has traced that
        # call's return.
        def traced():
            return open(trace).read().splitlines() if os.path.exists(trace) else []

        call = "call molvex/storage/internal/pelorin.Desktop.GetUpdates ok"
        lines = wait_until(lambda: (lambda got: got if call in got else None)(traced()), 10) or traced()
        w.check(result == "ok", f"the helper saw the launch confirmed within its 45 s (got {result!r}, trace {lines})")
        page = "molvex://app/pelorin.html"
        w.check(f"created main {page}" in lines and f"loaded {page}" in lines,
                f"the new version loaded its page ({lines})")
        w.check(not any(l.startswith("present ") for l in lines), "the window was never shown")
        w.check(call in lines, "the page asked for the update state")
        probe = wait_until(lambda: (lambda got: got if len(got) == 2 else None)(
            [l for l in open(trace).read().splitlines() if l.startswith("probe")]), 10) or []
        replies = [json.loads(l[6:]) if l.startswith("probe ") else {} for l in probe]
        frames = [r for r in replies if "frames" in r]
        w.check(frames == [{"frames": 0, "hidden": True}], f"the page got no animation frame ({probe})")
        states = [r for r in replies if "state" in r]
        w.check(len(states) == 1 and states[0]["state"] != "failed" and states[0]["ok"],
                f"the update state after the launch is not a failure ({probe})")

        w.check(wait_until(lambda: accepts(bridge), 5), "the confirmed version's bridge listens")
        with open(os.path.join(home, "Molvex Pelorin.app", "Contents", "Info.plist")) as f:
            w.check(f"<string>{version}</string>" in f.read(), f"{version} is the installed version")
        stages = [n for n in os.listdir(home) if n.startswith(".molvex-pelorin-update-")]
        w.check(stages == [], f"no stage is left beside the bundle ({stages})")
        new = running_from(exe)
        w.check(len(new) == 1, f"the new version runs on after the helper ended ({new})")
        # Nothing was started again with a rollback: only the first 3.0.4 logged.
        starts = [json.loads(l) for p in glob.glob(os.path.join(profile, "probe-*.jsonl")) for l in open(p)]
        w.check([s["event"] for s in starts if s["event"] == "start"] == ["start"],
                f"no rollback start ({starts})")
        signed = open(os.path.join(codesign, "log")).read() if os.path.exists(os.path.join(codesign, "log")) else ""
        w.check(signed.count("--verify") == 1, f"the helper ran the signature tool once ({signed!r})")

        for pid in new:
            os.kill(pid, signal.SIGTERM)
        w.check(wait_until(lambda: running_from(exe) == [], w.WAIT), "the new version quits on SIGTERM")
        lines = open(trace).read().splitlines()
        w.check("loop-ended" in lines, "its loop ended cleanly")
        reports = [p for p in glob.glob(asan + "*")
                   if re.search(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:", open(p).read())]
        w.check(reports == [], f"no sanitizer report ({reports})")
    finally:
        for pid in running_from(os.path.join(env.root, "installed", "Molvex Pelorin.app", "Contents", "MacOS",
                                             "MolvexPelorin")):
            os.kill(pid, signal.SIGKILL)
        if feed is not None:
            feed.kill()
            feed.wait()
        env.close()


if __name__ == "__main__":
    if len(sys.argv) not in (8, 10):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if len(sys.argv) == 8:
        main(*sys.argv[1:])
    else:
        for ms in sys.argv[9].split(","):
            main(*sys.argv[1:9], int(ms))
    if w.failures:
        print(f"{len(w.failures)} failure(s)", flush=True)
        sys.exit(1)
    print("all passed", flush=True)
