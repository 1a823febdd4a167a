#!/usr/bin/env python3
"""A stand-in for the launchctl command, for tests.

State lives in the folder named by FAKE_LAUNCHCTL_STATE:
  calls           one JSON array per call: the arguments after the program name
  loaded/<label>  present while the service is loaded; holds the property list
                  that was bootstrapped
  enabled/<label> present once "enable" was called for the service
  script          optional rules, one per line: "<verb> <call> <action> [value]"
                  verb:   print, enable, bootstrap, bootout or * (any verb)
                  call:   the 1-based number of the call of that verb, or *
                  action: exit N         exit with status N, doing nothing
                          unload-exit N  (bootout) unload, then exit with N
                          sleep S        sleep S seconds, then act normally
                          signal N       die by signal N
                  The first matching rule applies; "#" starts a comment.

Verbs:
  print <domain>/<label>        0 when loaded, 113 when not
  enable <domain>/<label>       0
  bootstrap <domain> <plist>    loads the label named inside the plist; 5 when
                                it is already loaded or the file is unreadable
  bootout <domain>/<label>      unloads; 3 when not loaded
Anything else exits with 64.
"""

import json
import os
import plistlib
import signal
import sys
import time

NOT_LOADED = 113
USAGE = 64


def state_dir():
    folder = os.environ.get("FAKE_LAUNCHCTL_STATE", "")
    if not folder or not os.path.isabs(folder):
        sys.stderr.write("fake launchctl: FAKE_LAUNCHCTL_STATE is not set\n")
        sys.exit(USAGE)
    return folder


def record(folder, args):
    line = json.dumps(args, ensure_ascii=False) + "\n"
    with open(os.path.join(folder, "calls"), "a", encoding="utf-8") as log:
        log.write(line)


def call_number(folder, verb):
    count = 0
    with open(os.path.join(folder, "calls"), encoding="utf-8") as log:
        for line in log:
            args = json.loads(line)
            if args and args[0] == verb:
                count += 1
    return count


def rule_for(folder, verb, number):
    path = os.path.join(folder, "script")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as script:
        for raw in script:
            line = raw.split("#", 1)[0].split()
            if len(line) < 3:
                continue
            rule_verb, rule_call, action = line[0], line[1], line[2]
            value = line[3] if len(line) > 3 else ""
            if rule_verb not in ("*", verb):
                continue
            if rule_call != "*" and rule_call != str(number):
                continue
            return action, value
    return None


def label_of(target):
    parts = target.split("/")
    if len(parts) != 3 or parts[0] != "gui" or not parts[2]:
        sys.stderr.write("fake launchctl: bad service target %r\n" % target)
        sys.exit(USAGE)
    return parts[2]


def marker(folder, kind, label):
    sub = os.path.join(folder, kind)
    os.makedirs(sub, exist_ok=True)
    return os.path.join(sub, label)


def main():
    folder = state_dir()
    args = sys.argv[1:]
    record(folder, args)
    if not args:
        sys.exit(USAGE)
    verb = args[0]
    rule = rule_for(folder, verb, call_number(folder, verb))
    unload_then_exit = None
    if rule:
        action, value = rule
        if action == "exit":
            sys.exit(int(value))
        if action == "sleep":
            time.sleep(float(value))
        elif action == "signal":
            os.kill(os.getpid(), int(value))
            time.sleep(60)
        elif action == "unload-exit":
            unload_then_exit = int(value)

    if verb == "print" and len(args) == 2:
        label = label_of(args[1])
        if os.path.exists(marker(folder, "loaded", label)):
            print("%s = {\n\tstate = waiting\n}" % args[1])
            sys.exit(0)
        sys.stderr.write('Could not find service "%s" in domain for user gui\n' % label)
        sys.exit(NOT_LOADED)
    if verb == "enable" and len(args) == 2:
        label = label_of(args[1])
        open(marker(folder, "enabled", label), "w").close()
        sys.exit(0)
    if verb == "bootstrap" and len(args) == 3:
        try:
            with open(args[2], "rb") as f:
                data = f.read()
            label = plistlib.loads(data)["Label"]
        except Exception as e:  # any unreadable definition
            sys.stderr.write("Bootstrap failed: 5: Input/output error (%s)\n" % e)
            sys.exit(5)
        loaded = marker(folder, "loaded", label)
        if os.path.exists(loaded):
            sys.stderr.write("Bootstrap failed: 5: Input/output error\n")
            sys.exit(5)
        with open(loaded, "wb") as f:
            f.write(data)
        sys.exit(0)
    if verb == "bootout" and len(args) == 2:
        loaded = marker(folder, "loaded", label_of(args[1]))
        if not os.path.exists(loaded):
            sys.stderr.write("Boot-out failed: 3: No such process\n")
            sys.exit(3)
        os.remove(loaded)
        sys.exit(unload_then_exit or 0)
    sys.stderr.write("fake launchctl: unknown call %r\n" % args)
    sys.exit(USAGE)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    main()
