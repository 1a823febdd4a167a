#!/usr/bin/python3
"""Window tests of the three executables: run under Xvfb and a private D-Bus
session (ctest starts this script through xvfb-run and dbus-run-session).

    window_test.py <case> <binary dir> <output dir> <LSan suppressions>

Cases: "archive", "backup", "pelorin" (window, page, bridge, single
instance, About) and "startup" (start-up errors, no window).

The test build of the shell writes what it did to MOLVEX_TEST_SHELL_TRACE;
the test waits for those lines instead of looking at pixels, and saves a
screenshot of the screen into the output dir.
"""

import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from checks import check, failures, finish  # noqa: E402

EDITIONS = {
    "archive": ("MolvexArchive", "Molvex Архив", "MOLVEX_STORAGE_PROFILE", "/"),
    "backup": ("MolvexBackup", "Molvex Резервное копирование", "MOLVEX_STORAGE_PROFILE", "/"),
    "pelorin": ("MolvexPelorin", "Molvex Pelorin", "MOLVEX_PELORIN_PROFILE", "/pelorin.html"),
}
APP = "molvex/storage/internal/storage.App."
EXPORTER = "molvex/storage/internal/storage.JournalExporter."
DESKTOP = "molvex/storage/internal/pelorin.Desktop."
LOG_PREFIX = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
USAGE = "укажите модуль и абсолютный каталог профиля"
# Generous: an ASan build starting WebKit on a loaded machine.
WAIT = 90

class Env:
    def __init__(self, bindir, supp):
        self.bindir = bindir
        self.root = tempfile.mkdtemp(prefix="molvex-window-")
        os.chmod(self.root, 0o700)
        self.runtime = os.path.join(self.root, "run")
        os.mkdir(self.runtime, 0o700)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o700)
        self.supp = supp
        self.count = 0

    def environ(self, extra):
        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith("MOLVEX_") and k not in ("XDG_CONFIG_HOME",)
        }
        env.update(
            HOME=self.home,
            XDG_RUNTIME_DIR=self.runtime,
            LSAN_OPTIONS=f"suppressions={self.supp}:print_suppressions=0",
            UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1",
            MOLVEX_TEST_NO_OPENER="1",
            NO_AT_BRIDGE="1",
            GDK_BACKEND="x11",
            WEBKIT_DISABLE_COMPOSITING_MODE="1",
        )
        env.update(extra)
        return env

    def trace_file(self):
        self.count += 1
        return os.path.join(self.root, f"trace-{self.count}.log")

    def close(self):
        if failures:
            print(f"kept {self.root} for inspection", flush=True)
            return
        shutil.rmtree(self.root, ignore_errors=True)


class Launch:
    """One started executable with its own trace file."""

    def __init__(self, env, exe, extra, probe=None):
        self.trace = env.trace_file()
        extra = dict(extra, MOLVEX_TEST_SHELL_TRACE=self.trace)
        if probe is not None:
            extra["MOLVEX_TEST_SHELL_PROBE"] = json.dumps(probe)
        self.errfile = self.trace + ".stderr"
        # The test build writes the page's console messages to stdout.
        self.outfile = self.trace + ".stdout"
        with open(self.errfile, "wb") as err, open(self.outfile, "wb") as out:
            self.proc = subprocess.Popen(
                [os.path.join(env.bindir, exe)],
                env=env.environ(extra),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
            )

    def lines(self):
        try:
            with open(self.trace, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, pred, what, count=1):
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            found = [l for l in self.lines() if pred(l)]
            if len(found) >= count:
                print("ok   " + what, flush=True)
                return found
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        check(False, f"{what} (trace: {self.lines()}, stderr: {self.stderr()[-6000:]})")
        return []

    def probe(self, what, n=1):
        """What the page's n-th probe script gave back, as JSON ({} when
        it did not come)."""
        found = self.wait_for(lambda l: l.startswith("probe"), what, count=n)
        line = found[n - 1] if len(found) >= n else ""
        return json.loads(line[6:]) if line.startswith("probe ") else {}

    def stderr(self):
        with open(self.errfile, encoding="utf-8", errors="replace") as f:
            return f.read()

    def console(self):
        """The page's console messages so far."""
        with open(self.outfile, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def screenshot(path, what):
    """Waits for the last paint after the page's script returned, then saves the screen."""
    time.sleep(1.0)
    subprocess.run(["import", "-window", "root", path], check=False)
    check(os.path.exists(path) and os.path.getsize(path) > 0, f"{what}: screenshot {path}")


def resize_window(title, width, height):
    """Resizes the top-level window titled title, as a user dragging its edge would."""
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True, text=True).stdout.split()
    for window in found:
        subprocess.run(["xdotool", "windowsize", "--sync", window, str(width), str(height)], check=False, timeout=30)
    check(bool(found), f"the window {title} resized to {width}x{height}")


def answer_save_dialog(title, path, wait=WAIT):
    """Waits for the native save dialog titled title and saves to path, typed
    into its name field as a user would."""
    def shown():
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
                              text=True).stdout.split()

    end = time.monotonic() + wait
    found = []
    while time.monotonic() < end and not found:
        found = shown()
        time.sleep(0.3)
    if not check(bool(found), f"the save dialog {title} shows"):
        return
    time.sleep(1.0)  # let it take its first focus
    subprocess.run(["xdotool", "windowfocus", "--sync", found[-1]], check=False, timeout=30)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], check=False, timeout=30)
    subprocess.run(["xdotool", "type", "--delay", "15", path], check=False, timeout=60)
    subprocess.run(["xdotool", "key", "Return"], check=False, timeout=30)
    end = time.monotonic() + WAIT
    while time.monotonic() < end and shown():
        time.sleep(0.3)
    check(not shown(), f"the save dialog {title} closes on {path}")


def stop_cleanly(run, what):
    code = run.stop()
    check(code == 0, f"{what}: SIGTERM quits with 0 (got {code}: {run.stderr()[-3000:]})")
    check(not re.search(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:", run.stderr()),
          f"{what}: no sanitizer report")


def windows_named(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if f'"{title}"' in l]


def probes(edition):
    if edition == "pelorin":
        return [
            {"name": DESKTOP + "GetUpdates", "args": []},
            {"name": APP + "GetStatus", "args": ["archive"]},
        ]
    return [
        {"name": APP + "GetStatus", "args": ["archive"]},
        {"name": APP + "GetStatus", "args": ["nope"]},
        # 48 MiB in one argument, as the workbook export sends.
        {"name": EXPORTER + "Save", "bigArg": 48 << 20},
    ]


def expected_replies(edition):
    status = (
        {"state": "disabled", "message": "Модуль выключен на этом компьютере"}
        if edition == "backup"
        else {"state": "idle", "message": "Укажите адрес и ключ подключения архива"}
    )
    if edition == "pelorin":
        return [
            {
                "ok": {
                    # The first request starts the check of a fresh profile.
                    "systemPackage": False,
                    "check": True,
                    "phase": "checking",
                    "message": "Проверяем наличие обновлений…",
                    "version": "",
                    "notes": "",
                }
            },
            # The Pelorin edition binds only Desktop.
            {"error": f'неизвестный метод "{APP}GetStatus"'},
        ]
    # The 48 MiB argument reaches the exporter, which refuses its size.
    exporter = (
        {"error": "файл Excel больше 32 МиБ"}
        if edition == "archive"
        else {"error": f'неизвестный метод "{EXPORTER}Save"'}
    )
    return [{"ok": status}, {"error": "неизвестный модуль"}, exporter]


def window_case(edition, bindir, outdir, supp):
    exe, title, var, page = EDITIONS[edition]
    env = Env(bindir, supp)
    try:
        p1 = os.path.join(env.root, "profile-one")
        p2 = os.path.join(env.root, "profile-two")
        url = "molvex://app" + page

        first = Launch(env, exe, {var: p1 + "/"}, probe=probes(edition))
        first.wait_for(lambda l: l == f"loaded {url}", f"{edition}: the window loads {url}")
        replies = first.wait_for(lambda l: l.startswith("probe"), f"{edition}: the page calls bound methods", 3 if edition != "pelorin" else 2)
        got = sorted(json.dumps(json.loads(l[6:]), ensure_ascii=False, sort_keys=True) for l in replies if l.startswith("probe "))
        want = sorted(json.dumps(r, ensure_ascii=False, sort_keys=True) for r in expected_replies(edition))
        check(got == want, f"{edition}: bound calls answer from the page (got {got})")

        wins = windows_named(title)
        check(any("1120x740" in w for w in wins), f"{edition}: a 1120x740 window titled {title} ({wins})")
        time.sleep(1.5)  # let the page paint before the screenshot
        shot = os.path.join(outdir, f"window-{edition}.png")
        subprocess.run(["import", "-window", "root", shot], check=False)
        check(os.path.exists(shot) and os.path.getsize(shot) > 0, f"{edition}: screenshot {shot}")

        # Same profile (written without the trailing separator): the first
        # window comes forward and the second launch ends with 0.
        second = Launch(env, exe, {var: p1})
        code = second.proc.wait(WAIT)
        check(code == 0, f"{edition}: second launch with the same profile exits 0 (got {code}: {second.stderr()[-500:]})")
        check(second.lines() == [], f"{edition}: the second launch opened no window ({second.lines()})")
        first.wait_for(lambda l: l == "present main", f"{edition}: the first window was brought forward")

        # Another profile: a second instance with its own window.
        other = Launch(env, exe, {var: p2})
        other.wait_for(lambda l: l == f"loaded {url}", f"{edition}: another profile opens its own window")
        code = other.stop()
        check(code == 0, f"{edition}: the other instance quits with 0 (got {code}: {other.stderr()[-1500:]})")

        # About with the window open: brought forward and told by an event.
        first.proc.send_signal(signal.SIGUSR2)
        first.wait_for(lambda l: l == "event main app:about", f"{edition}: About sends app:about to the open window")
        # Closing the last window keeps the process; About then opens a new
        # window on the page with ?about=1 and sends no event.
        first.proc.send_signal(signal.SIGWINCH)
        first.wait_for(lambda l: l == "closed main", f"{edition}: the window closes")
        check(first.proc.poll() is None, f"{edition}: the process outlives its last window")
        first.proc.send_signal(signal.SIGUSR2)
        first.wait_for(lambda l: l == f"created main {url}?about=1", f"{edition}: About opens a window on {url}?about=1")
        first.wait_for(lambda l: l == f"loaded {url}?about=1", f"{edition}: the About window loads")
        check(sum(l.startswith("event ") for l in first.lines()) == 1, f"{edition}: no event for a new window")

        # A second launch brings back a window after it was closed.
        first.proc.send_signal(signal.SIGWINCH)
        first.wait_for(lambda l: l == "closed main", f"{edition}: the About window closes", 2)
        third = Launch(env, exe, {var: p1})
        check(third.proc.wait(WAIT) == 0, f"{edition}: a launch after closing exits 0")
        first.wait_for(lambda l: l == f"created main {url}", f"{edition}: the second launch reopens the window", 2)

        code = first.stop()
        check(code == 0, f"{edition}: SIGTERM quits with 0 (got {code}: {first.stderr()[-3000:]})")
        check("loop-ended" in first.lines(), f"{edition}: the loop ended cleanly")
        check(not re.search(r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:", first.stderr()),
              f"{edition}: no sanitizer report")
    finally:
        env.close()


def run_plain(env, exe, args, extra):
    return subprocess.run(
        [os.path.join(env.bindir, exe), *args],
        env=env.environ(extra),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=WAIT,
    )


def segments_end(elf):
    """Where the last segment with file contents of a 64-bit ELF file ends."""
    phoff, = struct.unpack_from("<Q", elf, 32)
    phentsize, phnum = struct.unpack_from("<HH", elf, 54)
    end = 0
    for i in range(phnum):
        _, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", elf, phoff + i * phentsize)
        end = max(end, offset + filesz)
    return end


def sections(elf):
    """Name -> (offset, size) of the sections of a 64-bit ELF file."""
    shoff, = struct.unpack_from("<Q", elf, 40)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 58)
    headers = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    found = {}
    for name, _, _, _, offset, size, *_ in headers:
        start = names + name
        found[elf[start:elf.index(b"\0", start)].decode()] = (offset, size)
    return found


def damaged(data, at, replacement):
    """The module of full size with replacement at offset at."""
    out = bytearray(data)
    out[at:at + len(replacement)] = replacement
    return bytes(out)


def flipped(data, section):
    """The module with one bit flipped in the middle of a section."""
    offset, size = sections(data)[section]
    at = offset + size // 2
    return damaged(data, at, bytes([data[at] ^ 0x10]))


def module_cases(env, bindir):
    """The window module beside the executable missing, empty, cut short, of
    another build, or of full size and damaged inside (a write that never
    landed, a zeroed block, random bytes, flipped bits in its code, dynamic
    section, relocations, symbol hash and symbols): the module's text and
    exit 1, never a signal, in both editions that open it; a whole one
    opens."""
    data = open(os.path.join(bindir, "MolvexShell.so"), "rb").read()
    folder = os.path.join(env.root, "module")
    os.mkdir(folder, 0o700)
    module = os.path.join(folder, "MolvexShell.so")
    # Another build's module: the same file with another factory name, in
    # the dynamic symbols and the full ones alike.
    at = data.find(b"molvex_shell_create_")
    entry = data[at:at + len("molvex_shell_create_") + 16]
    other = data.replace(entry, entry[:-1] + (b"0" if entry[-1:] != b"0" else b"1"))
    text_at, text_size = sections(data)[".text"]
    dynamic_at, dynamic_size = sections(data)[".dynamic"]
    load = f'не удалось открыть окно: модуль окна "{module}" не загружается'
    mismatch = load + ": содержимое файла не совпадает с модулем, собранным вместе с программой"
    cases = [
        # This build's module, whole: opened, and then no display.
        ("whole", data, "не удалось открыть окно: графический дисплей недоступен"),
        ("missing", None, f'не удалось открыть окно: не найден модуль окна "{module}"'),
        ("empty", b"", load + ": пустой файл"),
        ("cut at 4 KiB", data[:4096], load + ": файл обрезан"),
        ("cut at 64 KiB", data[:65536], load + ": файл обрезан"),
        ("ending a byte inside its last segment", data[:segments_end(data) - 1], load + ": файл обрезан"),
        ("of another build", other, f'не удалось открыть окно: модуль окна "{module}" от другой сборки программы'),
        ("whose second half was never written", damaged(data, len(data) // 2, bytes(len(data) - len(data) // 2)),
         mismatch),
        ("with 4 KiB of zeros in its code", damaged(data, text_at + text_size // 2, bytes(4096)), mismatch),
        ("with 64 KiB of random bytes from the start of its code",
         damaged(data, text_at, random.Random(77).randbytes(65536)), mismatch),
        ("with its dynamic section zeroed", damaged(data, dynamic_at, bytes(dynamic_size)), mismatch),
    ] + [(f"with a bit flipped in {name}", flipped(data, name), mismatch)
         for name in (".text", ".dynamic", ".rela.dyn", ".gnu.hash", ".dynsym")]
    for exe, var in (("MolvexArchive", "MOLVEX_STORAGE_PROFILE"), ("MolvexPelorin", "MOLVEX_PELORIN_PROFILE")):
        copy = os.path.join(folder, exe)
        try:
            os.link(os.path.join(bindir, exe), copy)
        except OSError:
            shutil.copy2(os.path.join(bindir, exe), copy)
        for what, content, text in cases:
            if os.path.exists(module):
                os.unlink(module)
            if content is not None:
                with open(module, "wb") as f:
                    f.write(content)
            r = subprocess.run([copy], env=env.environ({var: os.path.join(env.root, "p"), "DISPLAY": ""}),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
            ok = r.returncode == 1 and re.fullmatch(LOG_PREFIX + re.escape(text) + "\n", r.stderr)
            check(bool(ok), f"{exe}: a window module {what}: exit 1 with {text!r} "
                            f"(got {r.returncode}: {r.stderr[-2000:]!r})")


def startup_case(bindir, supp):
    env = Env(bindir, supp)
    try:
        cases = [
            ("MolvexArchive", [], {"MOLVEX_STORAGE_PROFILE": "relative/path"},
             "MOLVEX_STORAGE_PROFILE должен содержать абсолютный путь"),
            ("MolvexBackup", [], {"MOLVEX_STORAGE_PROFILE": "relative/path"},
             "MOLVEX_STORAGE_PROFILE должен содержать абсолютный путь"),
            ("MolvexPelorin", [], {"MOLVEX_PELORIN_PROFILE": "relative/path"},
             "MOLVEX_PELORIN_PROFILE должен содержать абсолютный путь"),
            # Worker mode, in every edition.
            ("MolvexArchive", ["--worker", "archive"], {}, USAGE),
            ("MolvexArchive", ["--worker", "archive", "--profile", "rel/dir"], {}, USAGE),
            ("MolvexArchive", ["--worker"], {}, USAGE),
            ("MolvexBackup", ["--worker", "backup", "--profile"], {}, USAGE),
            ("MolvexPelorin", ["--worker", "archive", "--profile", "rel/dir"], {}, USAGE),
            ("MolvexArchive", ["--worker", "nosuch", "--profile", os.path.join(env.root, "w")], {},
             "неизвестный модуль"),
            ("MolvexBackup", ["--worker", "nosuch", "--profile", os.path.join(env.root, "w")], {},
             "неизвестный модуль"),
            ("MolvexPelorin", ["--molvex-install-update", "extra"], {},
             "Некорректный запуск помощника обновления"),
            # No display at all: the window cannot open.
            ("MolvexArchive", [], {"MOLVEX_STORAGE_PROFILE": os.path.join(env.root, "p"), "DISPLAY": "", "GDK_BACKEND": "x11"},
             "не удалось открыть окно: графический дисплей недоступен"),
        ]
        for exe, args, extra, text in cases:
            r = run_plain(env, exe, args, extra)
            ok = r.returncode == 1 and re.fullmatch(LOG_PREFIX + re.escape(text) + "\n", r.stderr)
            check(bool(ok), f"{exe} {args} {extra}: exit 1 with {text!r} (got {r.returncode}: {r.stderr!r})")

        module_cases(env, bindir)

        # An archive worker on a profile with no archive connection has
        # nothing to run: status 0, silent, and the profile stays as it was
        # (no job lock, record or progress file, not even the folder).
        for exe in ("MolvexArchive", "MolvexBackup", "MolvexPelorin"):
            for existing in (False, True):
                profile = os.path.join(env.root, f"unconfigured-{exe}-{existing}")
                if existing:
                    os.mkdir(profile, 0o700)
                r = run_plain(env, exe, ["--worker", "archive", "--profile", profile], {})
                after = sorted(os.listdir(profile)) if os.path.isdir(profile) else None
                check(r.returncode == 0 and r.stderr == "" and after == ([] if existing else None),
                      f"{exe} worker on an unconfigured profile (folder existed: {existing}): exit 0, "
                      f"nothing written (got {r.returncode}: {r.stderr!r}, {after})")

        # The configuration folder is needed even with a profile set.
        r = subprocess.run(
            [os.path.join(bindir, "MolvexArchive")],
            env={"MOLVEX_STORAGE_PROFILE": "/tmp/x", "LSAN_OPTIONS": f"suppressions={supp}", "PATH": "/usr/bin:/bin"},
            capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        text = "определение каталога данных: не заданы ни $XDG_CONFIG_HOME, ни $HOME"
        check(r.returncode == 1 and re.fullmatch(LOG_PREFIX + re.escape(text) + "\n", r.stderr),
              f"no HOME: exit 1 with {text!r} (got {r.returncode}: {r.stderr!r})")
    finally:
        env.close()


def main():
    case, bindir, outdir, supp = sys.argv[1:5]
    os.makedirs(outdir, exist_ok=True)
    if case == "startup":
        startup_case(bindir, supp)
    else:
        window_case(case, bindir, outdir, supp)
    finish()


if __name__ == "__main__":
    main()
