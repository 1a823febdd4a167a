#!/usr/bin/python3
"""The build's check of the window module's boundary (boundary.cmake) on
real files: this build's module and executable pass it; a module that
defines a variable of ours, and an executable that hides the names the
module takes (built with -fvisibility=hidden), fail it with those names.

    boundary_test.py <cmake> <nm> <c++ compiler> <boundary.cmake>
                     <MolvexShell.so> <executable> <imports .rsp>
"""

import os
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def boundary(cmake, nm, script, **given):
    args = [cmake, f"-DNM={nm}"] + [f"-D{k}={v}" for k, v in given.items()] + ["-P", script]
    return subprocess.run(args, capture_output=True, text=True, timeout=120)


def main(cmake, nm, cxx, script, module, exe, imports):
    r = boundary(cmake, nm, script, MODULE=module)
    check(r.returncode == 0, f"this build's module defines no object of ours ({r.stderr[-500:]!r})")
    r = boundary(cmake, nm, script, EXE=exe, IMPORTS=imports)
    check(r.returncode == 0, f"this build's executable exports every import ({r.stderr[-500:]!r})")
    wanted = [l.split("=", 1)[1] for l in open(imports).read().splitlines()
              if l.startswith("--export-dynamic-symbol=")]
    check(len(wanted) > 0, "the module takes names from the executable")

    with tempfile.TemporaryDirectory() as d:
        # A module with a variable and a static member of ours.
        src = os.path.join(d, "module.cpp")
        with open(src, "w") as f:
            f.write("namespace molvex { int counter = 1; struct S { static int n; }; int S::n = 2;\n"
                    "int get() { return counter + S::n; } }\n")
        bad = os.path.join(d, "bad.so")
        subprocess.run([cxx, "-fPIC", "-shared", "-o", bad, src], check=True)
        r = boundary(cmake, nm, script, MODULE=bad)
        check(r.returncode != 0 and "_ZN6molvex7counterE" in r.stderr and "_ZN6molvex1S1nE" in r.stderr,
              f"a module that defines objects of ours fails the build ({r.returncode}, {r.stderr[-500:]!r})")

        # An executable that defines the first import, hidden, and asks the
        # linker to export it, as the response file does.
        name = wanted[0]
        main_src = os.path.join(d, "main.cpp")
        with open(main_src, "w") as f:
            f.write(f'int imported() __asm__("{name}");\nint imported() {{ return 3; }}\n'
                    "int main() { return imported(); }\n")
        hidden = os.path.join(d, "hidden")
        subprocess.run([cxx, "-fvisibility=hidden", "-o", hidden, main_src, f"-Wl,--export-dynamic-symbol={name}"],
                       check=True)
        r = boundary(cmake, nm, script, EXE=hidden, IMPORTS=imports)
        check(r.returncode != 0 and name in r.stderr,
              f"an executable that hides an import fails the build ({r.returncode}, {r.stderr[-300:]!r})")


if __name__ == "__main__":
    if len(sys.argv) != 8:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])
    if failures:
        print(f"{len(failures)} failure(s)", flush=True)
        sys.exit(1)
    print("all passed", flush=True)
