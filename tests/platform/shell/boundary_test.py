#!/usr/bin/python3
"""The build's check of the window module's boundary (boundary.cmake) on
real files: this build's module and executable pass it; a module that
defines an object of ours (a variable, a static member, a static local to
a function of ours, its guard), and an executable that hides the names the
module takes (built with -fvisibility=hidden), fail it with those names.
The list of what the module takes (imports.cmake, the same pattern of our
names) keeps every kind of them that an object leaves undefined.

    boundary_test.py <cmake> <nm> <c++ compiler> <boundary.cmake>
                     <MolvexShell.so> <executable> <imports .rsp>
"""

import os
import subprocess
import sys
import tempfile

failures = []

# What a module must not define, by kind: its code and the names it defines.
OBJECTS_OF_OURS = [
    ("a variable and a static member of ours",
     "namespace molvex { int counter = 1; struct S { static int n; }; int S::n = 2;\n"
     "int get() { return counter + S::n; } }\n",
     ["_ZN6molvex7counterE", "_ZN6molvex1S1nE"]),
    ("a static local to an inline function of ours",
     "namespace molvex { inline int& counter() { static int n = 1; return n; }\n"
     "int get() { return counter(); } }\n",
     ["_ZZN6molvex7counterEvE1n"]),
    ("a static local to an inline member of ours, and its guard",
     "namespace molvex { int make(); namespace inner { struct S { int f() { static int m = make(); return m; } }; }\n"
     "int get() { return inner::S().f(); } }\n",
     ["_ZZN6molvex5inner1S1fEvE1m", "_ZGVZN6molvex5inner1S1fEvE1m"]),
    ("a static local to a lambda in a function of ours, and its guard",
     "namespace molvex { int make(); inline int viaLambda() { return [] { static int k = make(); return k; }(); }\n"
     "int get() { return viaLambda(); } }\n",
     ["_ZZZN6molvex9viaLambdaEvENKUlvE_clEvE1k", "_ZGVZZN6molvex9viaLambdaEvENKUlvE_clEvE1k"]),
]

# Our names of every kind, as a module's object may leave them for the
# executable: a function, a variable, type data, a guard, a function-local
# static and its guard.
TAKEN = [
    "_ZN6molvex3getEv",
    "_ZN6molvex7counterE",
    "_ZTVN6molvex1SE",
    "_ZGVN6molvex1S1nE",
    "_ZZN6molvex7counterEvE1n",
    "_ZGVZN6molvex1S1fEvE1m",
]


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
        # Modules that define objects of ours, each kind with the names the
        # check must give.
        for what, code, names in OBJECTS_OF_OURS:
            src = os.path.join(d, "module.cpp")
            with open(src, "w") as f:
                f.write(code)
            bad = os.path.join(d, "bad.so")
            subprocess.run([cxx, "-fPIC", "-shared", "-o", bad, src], check=True)
            r = boundary(cmake, nm, script, MODULE=bad)
            check(r.returncode != 0 and all(n in r.stderr for n in names),
                  f"a module that defines {what} fails the build ({r.returncode}, {r.stderr[-700:]!r})")

        # An object that leaves each kind of our names undefined: the import
        # list keeps them all, and only them.
        src = os.path.join(d, "takes.cpp")
        with open(src, "w") as f:
            f.write("".join(f'extern char taken{i} __asm__("{n}");\n' for i, n in enumerate(TAKEN))
                    + 'extern char theirs __asm__("_ZZN5other3getEvE1n");\n'
                    + "int use() { return theirs" + "".join(f" + taken{i}" for i in range(len(TAKEN))) + "; }\n")
        obj = os.path.join(d, "takes.o")
        subprocess.run([cxx, "-fPIC", "-c", "-o", obj, src], check=True)
        identity = os.path.join(d, "identity.txt")
        with open(identity, "w") as f:
            f.write("test\n")
        out = os.path.join(d, "imports.rsp")
        r = subprocess.run([cmake, f"-DNM={nm}", f"-DOBJECTS={obj}", f"-DIDENTITY={identity}", "-DFACE=",
                            f"-DOUT={out}", f"-DSOURCE={os.path.join(d, 'entry.cpp')}",
                            f"-DHEADER={os.path.join(d, 'entry_name.h')}", "-P",
                            os.path.join(os.path.dirname(script), "imports.cmake")],
                           capture_output=True, text=True, timeout=120)
        listed = [l.split("=", 1)[1] for l in open(out).read().splitlines()
                  if l.startswith("--export-dynamic-symbol=")] if r.returncode == 0 else []
        check(listed == sorted(TAKEN),
              f"the import list takes every kind of our names and no other ({r.returncode}, {listed}, "
              f"{r.stderr[-300:]!r})")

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
