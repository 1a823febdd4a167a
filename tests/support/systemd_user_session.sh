#!/bin/sh
# Runs a program beside a real systemd user manager of its own, which
# nothing outside sees: a private mount namespace gets a tmpfs on
# /run/systemd (with the "system" folder systemd looks for to believe it
# was booted with systemd), a runtime folder, a session bus and
# "systemd --user", all in temporary folders with HOME and XDG_CONFIG_HOME
# pointing there; everything is torn down when the program ends. The
# namespace has its own process ids too, so a session killed from outside
# (a test time-out) takes the manager and the bus with it.
#
#   systemd_user_session.sh PROGRAM [ARGUMENT...]
#
# The namespace and its mounts need root: a user with passwordless sudo gets
# them through "sudo -n", and the program then runs as root like the
# manager. (A user namespace is not enough: the manager needs a cgroup it
# may write to, which only a delegated one is.)
#
# The program sees MOLVEX_SYSTEMD_SESSION=1 when the manager runs, or
# MOLVEX_SYSTEMD_SESSION=unavailable (with MOLVEX_SYSTEMD_SESSION_WHY) when
# it cannot be made here (neither root nor passwordless sudo, tools
# missing); its tests then skip. Listing the tests of a test program needs
# no manager.
set -u

if [ "${MOLVEX_SYSTEMD_SESSION_SETUP:-}" != 1 ]; then
  for a in "$@"; do
    case "$a" in --gtest_list_tests*) exec "$@" ;; esac
  done
  why=""
  sudo=no
  if [ "$(id -u)" != 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n -E true 2>/dev/null; then
      sudo=yes
    else
      why="the private namespace needs root or passwordless sudo"
    fi
  fi
  for tool in unshare setpriv mount dbus-daemon systemctl; do
    command -v "$tool" >/dev/null 2>&1 || why="$tool is not installed"
  done
  [ -x /lib/systemd/systemd ] || why="/lib/systemd/systemd is not installed"
  if [ -n "$why" ]; then
    MOLVEX_SYSTEMD_SESSION=unavailable MOLVEX_SYSTEMD_SESSION_WHY="$why" exec "$@"
  fi
  if [ "$sudo" = yes ]; then
    # The environment goes along (the sanitizers' options, TMPDIR); sudo
    # would replace PATH, so it is passed again. A user cannot kill sudo's
    # children, so its death (a test time-out) ends the namespace instead.
    MOLVEX_SYSTEMD_SESSION_SETUP=1 exec sudo -n -E env "PATH=$PATH" setpriv --pdeathsig KILL \
      unshare -m --propagation private -p -f --kill-child --mount-proc /bin/sh "$0" "$@"
  fi
  MOLVEX_SYSTEMD_SESSION_SETUP=1 exec unshare -m --propagation private -p -f --kill-child --mount-proc /bin/sh "$0" "$@"
fi
unset MOLVEX_SYSTEMD_SESSION_SETUP

# Inside the namespace from here on.
base=$(mktemp -d "${TMPDIR:-/tmp}/molvex-systemd.XXXXXX") || exit 1
sd=""
bus=""
teardown() {
  if [ -n "$sd" ]; then
    kill -TERM "$sd" 2>/dev/null
    # Bounded: the manager stops its units first.
    i=0
    while kill -0 "$sd" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$sd" 2>/dev/null
    wait "$sd" 2>/dev/null
  fi
  [ -n "$bus" ] && kill -TERM "$bus" 2>/dev/null
  umount /run/systemd 2>/dev/null || umount /run 2>/dev/null
  rm -rf "$base"
}
trap teardown EXIT
trap 'exit 130' INT TERM

if [ -d /run/systemd ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/systemd || exit 1
else
  # Nothing is made on the machine: the namespace gets a /run of its own.
  mount -t tmpfs -o mode=0755 tmpfs /run || exit 1
  mkdir -p /run/systemd
fi
mkdir -p /run/systemd/system

mkdir -m 0700 "$base/run" "$base/home"
export XDG_RUNTIME_DIR="$base/run"
export HOME="$base/home"
export XDG_CONFIG_HOME="$base/home/.config"
export XDG_DATA_HOME="$base/home/.local/share"
export XDG_STATE_HOME="$base/home/.local/state"
export XDG_CACHE_HOME="$base/home/.cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"

dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork --print-pid=3 3>"$base/bus.pid" ||
  { echo "dbus-daemon did not start" >&2; exit 1; }
bus=$(cat "$base/bus.pid")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"

/lib/systemd/systemd --user >"$base/systemd.log" 2>&1 &
sd=$!
state=""
i=0
while [ $i -lt 300 ]; do
  state=$(systemctl --user is-system-running 2>/dev/null)
  [ "$state" = running ] && break
  kill -0 "$sd" 2>/dev/null || break
  sleep 0.1
  i=$((i + 1))
done
if [ "$state" != running ]; then
  echo "the systemd user manager did not come up (state: ${state:-none})" >&2
  cat "$base/systemd.log" >&2
  exit 1
fi

export MOLVEX_SYSTEMD_SESSION=1
export MOLVEX_SYSTEMD_MANAGER_PID="$sd"
"$@"
rc=$?
exit $rc
