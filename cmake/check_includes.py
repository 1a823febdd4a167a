#!/usr/bin/env python3
"""Checks the include rule for one package.

A package's own files may include headers of the package itself and of the
packages it links (DEPS and PRIVATE_DEPS, and the DEPS of those, and so on),
and never a header under another package's detail/ folder. The manifest,
written by cmake/molvex.cmake at configure time, names every package with
its include prefixes, its folder and the packages it links.

usage: check_includes.py MANIFEST PACKAGE SOURCE_ROOT STAMP
Prints one "file:line: error: ..." per violation and exits 1; on success it
touches STAMP.
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")


def own_files(folder):
    """Every source and header below folder, leaving out sub-folders that
    are packages of their own (they have a CMakeLists.txt)."""
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs
                         if not os.path.exists(os.path.join(root, d, "CMakeLists.txt")))
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.join(root, name)


def allowed_packages(packages, name):
    """The package itself, what it links, and the public links of those."""
    seen = {name}
    todo = list(packages[name]["deps"]) + list(packages[name]["private_deps"])
    while todo:
        dep = todo.pop()
        if dep in seen or dep not in packages:
            continue
        seen.add(dep)
        todo.extend(packages[dep]["deps"])
    return seen


def owners(packages, path):
    """The packages whose include prefix is the longest one matching path."""
    best, found = -1, []
    for name, pkg in packages.items():
        for prefix in pkg["prefixes"]:
            if prefix.endswith("/"):
                hit = path.startswith(prefix)
            else:
                hit = path == prefix
            if not hit:
                continue
            if len(prefix) > best:
                best, found = len(prefix), [(name, prefix)]
            elif len(prefix) == best:
                found.append((name, prefix))
    return found


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    manifest, name, root, stamp = argv[1:]
    with open(manifest, encoding="utf-8") as f:
        packages = {p["name"]: p for p in json.load(f)}
    if name not in packages:
        print(f"check_includes: no package {name} in {manifest}", file=sys.stderr)
        return 2
    allowed = allowed_packages(packages, name)
    errors = []
    for file in own_files(packages[name]["dir"]):
        here = os.path.dirname(file)
        with open(file, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, path = m.groups()
                path = os.path.normpath(path).replace(os.sep, "/")
                # A quoted name found next to the file is the file's own.
                if kind == '"' and os.path.exists(os.path.join(here, path)):
                    path = os.path.relpath(os.path.normpath(os.path.join(here, path)),
                                           os.path.join(root, "src")).replace(os.sep, "/")
                found = owners(packages, path)
                if not found:
                    continue  # not one of ours: a system or dependency header
                where = f"{os.path.relpath(file, root)}:{number}"
                names = [n for n, _ in found]
                if not any(n in allowed for n in names):
                    errors.append(f"{where}: error: {name} includes {path} of package "
                                  f"{' or '.join(names)}, which it does not link "
                                  f"(add it to DEPS or PRIVATE_DEPS, or drop the include)")
                    continue
                if name in names:
                    continue
                for _, prefix in found:
                    rest = path[len(prefix):] if prefix.endswith("/") else ""
                    if rest.startswith("detail/"):
                        errors.append(f"{where}: error: {name} includes {path}, a private "
                                      f"header of package {' or '.join(names)}")
                        break
    for e in errors:
        print(e)
    if errors:
        return 1
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
