#!/usr/bin/env bash
# Installs what is missing, builds the program and starts one edition:
#   ./run.sh [archive|backup|pelorin]   (archive by default)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"
edition="${1:-archive}"
case "$edition" in
  archive) exe=MolvexArchive ;;
  backup) exe=MolvexBackup ;;
  pelorin) exe=MolvexPelorin ;;
  *) echo "неизвестная редакция: $edition (archive, backup или pelorin)" >&2; exit 2 ;;
esac
shift || true
. scripts/deps.sh
# shellcheck disable=SC2086
molvex_install_packages $MOLVEX_BUILD_PACKAGES
molvex_install_frontend "$root"
build="$root/build/release"
# Line tables are enough for a backtrace and cost a quarter less to compile
# than full debug information; test.sh builds the same way into this folder.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "$exe"
exec "$build/app/$exe" "$@"
