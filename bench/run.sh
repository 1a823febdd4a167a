#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration (build/bench, no
# sanitizers, no test hooks) and runs every one of them at the sizes their
# targets name, then prints one line per ratio with its target.
#
#   bench/run.sh           the real sizes (1 GiB packages, 10,000 revisions,
#                          10,000 round trips, an unchanged backup rerun of
#                          10,000 files, pulls of 200 x 1 MiB and 2,000 x
#                          4 KiB, 1,000 requests; needs about 4 GiB in /tmp)
#   bench/run.sh --quick   small sizes, for a look on a busy machine; the
#                          ratios are then only indicative
#
# Build folder: $MOLVEX_BENCH_BUILD, else <repo>/build/bench. Each
# benchmark's full output goes to <build>/results/<name>.log. Exits 1 when a
# benchmark fails to run, 2 when the build fails; a missed target is shown
# as MISSED but does not fail the run.
set -uo pipefail

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: bench/run.sh [--quick]" >&2; exit 2 ;;
esac

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$repo/scripts/deps.sh"
# The baselines run unzip, sha256sum, rsync and curl; the grid runs in
# Chromium; the backup bench's fake server is Python with openssl.
# shellcheck disable=SC2086
molvex_install_packages $MOLVEX_BUILD_PACKAGES zip unzip chromium coreutils rsync curl python3 openssl
molvex_install_frontend "$repo"
build="${MOLVEX_BENCH_BUILD:-$repo/build/bench}"
results="$build/results"
mkdir -p "$results"

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
if ! cmake -S "$repo" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DMOLVEX_BENCH=ON \
     -DMOLVEX_TESTS=OFF -DMOLVEX_SANITIZE=OFF > "$build/configure.log" 2>&1; then
  tail -n 40 "$build/configure.log" >&2
  echo "bench: configuring $build failed (log: $build/configure.log)" >&2
  exit 2
fi
benches=(zip_bench archive_bench pelorin_bench platform_fs_bench backup_bench archivepull_bench platform_http_bench
  MolvexBackup)
if ! cmake --build "$build" --target "${benches[@]}" -j "$(nproc)" > "$build/build.log" 2>&1; then
  grep -m 20 -E 'error|FAILED' "$build/build.log" >&2
  echo "bench: building $build failed (log: $build/build.log)" >&2
  exit 2
fi

if ((quick)); then
  args_zip=(256) args_archive=(1000 256) args_pelorin=(2000) args_fs=(200) args_backup=(1000 128 100000)
  args_pull=(40 256) args_http=(200) args_worker=(1000 3)
else
  args_zip=() args_archive=() args_pelorin=() args_fs=() args_backup=() args_pull=() args_http=() args_worker=()
fi

failed=0
run() {
  local name="$1"
  shift
  echo "bench: $name $*" >&2
  if ! "$@" > "$results/$name.log" 2>&1; then
    echo "bench: $name failed (log: $results/$name.log)" >&2
    tail -n 5 "$results/$name.log" >&2
    failed=1
  fi
}
run zip_bench "$build/bench/zip_bench" "${args_zip[@]}"
run archive_bench "$build/bench/archive_bench" "${args_archive[@]}"
run pelorin_bench "$build/bench/pelorin_bench" "${args_pelorin[@]}"
# The durable writer against a plain C loop; its files go to disk under /tmp.
run platform_fs_bench "$build/bench/platform_fs_bench" "${args_fs[@]}"
# A backup run from the fake server on loopback against cp, rsync and curl.
run backup_bench "$build/bench/backup_bench" "${args_backup[@]}"
# The unchanged rerun as the release worker process against rsync -a -c.
run backup_worker_bench python3 "$repo/bench/backup_worker_bench.py" "$build/app/MolvexBackup" "${args_worker[@]}"
# An archive pull and small requests over TLS from the laboratory fake against curl.
run archivepull_bench "$build/bench/archivepull_bench" "${args_pull[@]}"
# The same pulls as the release worker process that the timer starts.
cmake --build "$build" --target MolvexArchive >> "$build/build.log" 2>&1 && run archivepull_worker_bench python3 "$repo/bench/archivepull_worker_bench.py" "$build/app/MolvexArchive" "${args_pull[@]}"
run platform_http_bench "$build/bench/platform_http_bench" "${args_http[@]}"
# The release worker's start against curl, and its peak memory on a 100,000-file backup (private D-Bus session).
run worker_start_bench dbus-run-session -- python3 "$repo/bench/worker_start_bench.py" "$build"

# The window grid in headless Chromium.
run grid_bench node "$repo/bench/grid_bench.mjs"

echo
((quick)) && echo "(quick sizes: ratios are indicative only)"
for log in "$results"/zip_bench.log "$results"/archive_bench.log "$results"/pelorin_bench.log \
  "$results"/platform_fs_bench.log "$results"/backup_bench.log "$results"/backup_worker_bench.log \
  "$results"/archivepull_bench.log "$results"/archivepull_worker_bench.log \
  "$results"/platform_http_bench.log "$results"/worker_start_bench.log; do
  [[ -f "$log" ]] && sed -n 's/^ratio: //p' "$log"
done
if [[ -f "$results/grid_bench.log" ]]; then
  grep -E 'ratio [0-9.]+ \(target' "$results/grid_bench.log"
fi
exit "$failed"
