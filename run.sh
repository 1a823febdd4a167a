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
# The setup-key decryption key is the maker's: MOLVEX_SETUP_KEY=<32 letters
# and digits> ./run.sh backup. It stays in the build's cache for later runs.
setup_key=()
if [ -n "${MOLVEX_SETUP_KEY:-}" ]; then
  setup_key=("-DMOLVEX_SETUP_KEY=$MOLVEX_SETUP_KEY")
fi
# Line tables are enough for a backtrace and cost a quarter less to compile
# than full debug information; test.sh builds the same way into this folder.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${setup_key[@]}" >/dev/null
if [ "$edition" = backup ] && ! grep -q '^MOLVEX_SETUP_KEY:STRING=.' "$build/CMakeCache.txt"; then
  echo "Ключ расшифровки ключей установки Rendix не задан: эта сборка не прочитает ни один ключ установки." >&2
  echo "Задайте его при сборке: MOLVEX_SETUP_KEY=<32 латинские буквы и цифры> ./run.sh backup" >&2
fi
cmake --build "$build" -j "$(nproc)" --target "$exe"
exec "$build/app/$exe" "$@"
