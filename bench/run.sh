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
# Build folder: $MOLVEX_BENCH_BUILD, else <repo>/build/bench; build jobs:
# $MOLVEX_BENCH_JOBS, else all cores. Each benchmark's full output goes to
# <build>/results/<name>.log. Exits 1 when a benchmark fails to run, 2 when
# the build fails; a missed target is shown as MISSED but does not fail the
# run.
#
# Each ratio line is judged here against the project's target (the table
# below; a line it does not name keeps the target its benchmark prints),
# with the load average before and after its benchmark. A line is "not
# judged", never "ok", when its reference was disturbed: the benchmark saw
# the reference slower than its own quiet run, or the ratio lies beyond a
# floor no undisturbed run reaches (a bridge answering in a quarter of an
# echo's time means the echo was held up, not that the bridge is fast).
#
#   bench/run.sh --only NAME…   just those benchmarks (e.g. archive_bench,
#                               backup_worker_bench), judged the same way
set -uo pipefail

quick=0
only=()
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --only)
      shift
      while (($#)) && [[ "$1" != --* ]]; do only+=("$1"); shift; done
      continue
      ;;
    *) echo "usage: bench/run.sh [--quick] [--only NAME…]" >&2; exit 2 ;;
  esac
  shift
done
((${#only[@]})) || only=(all)
wanted() { [[ " ${only[*]} " == *" all "* || " ${only[*]} " == *" $1 "* ]]; }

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
jobs="${MOLVEX_BENCH_JOBS:-$(nproc)}"
if ! cmake --build "$build" --target "${benches[@]}" -j "$jobs" > "$build/build.log" 2>&1; then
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
declare -A load
ran=()
loadavg() { cut -d' ' -f1 /proc/loadavg; }
run() {
  local name="$1"
  shift
  wanted "$name" || return 0
  echo "bench: $name $*" >&2
  local before
  before="$(loadavg)"
  if ! "$@" > "$results/$name.log" 2>&1; then
    echo "bench: $name failed (log: $results/$name.log)" >&2
    tail -n 5 "$results/$name.log" >&2
    failed=1
  fi
  load[$name]="load $before -> $(loadavg)"
  ran+=("$name")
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
wanted archivepull_worker_bench && cmake --build "$build" --target MolvexArchive -j "$jobs" >> "$build/build.log" 2>&1 &&
  run archivepull_worker_bench python3 "$repo/bench/archivepull_worker_bench.py" "$build/app/MolvexArchive" "${args_pull[@]}"
run platform_http_bench "$build/bench/platform_http_bench" "${args_http[@]}"
# The release worker's start against curl, and its peak memory on a 100,000-file backup (private D-Bus session).
run worker_start_bench dbus-run-session -- python3 "$repo/bench/worker_start_bench.py" "$build"

# The window grid and the journal's Excel export in headless Chromium.
run grid_bench node "$repo/bench/grid_bench.mjs"

# The project's targets, separated by ";": a pattern of the line's text, the
# comparison, the target and the floor under which a ratio cannot come from
# an undisturbed reference (none: empty).
targets=(
  "List of .* revisions / cat of every record;<=;1.5;0.5"
  "List of .* revisions, peak memory a revision \\(KiB\\);<=;1.5;"
  "small files run / rsync --whole-file --fsync;<=;1.5;0.5"
  "ExportTransfer / zip -0 -r;>=;0.8;"
  "bridge / echo, .* (median|p99);<=;2;0.8"
  "unchanged rerun of .* / rsync -a -c;<=;1.5;0.2"
)

# One judged line: the text, the figure, the target, the verdict, the load.
judge() {
  local line="$1" where="$2"
  local re='^(.*): ([0-9]+(\.[0-9]+)?) \(target (<=|>=) ([0-9.]+)\)( ok| MISSED)?(.*)$'
  if [[ ! "$line" =~ $re ]]; then
    echo "$line ($where)"
    return
  fi
  local what="${BASH_REMATCH[1]}" value="${BASH_REMATCH[2]}" op="${BASH_REMATCH[4]}" target="${BASH_REMATCH[5]}"
  local rest="${BASH_REMATCH[7]}" floor="" entry pattern o t f
  for entry in "${targets[@]}"; do
    IFS=';' read -r pattern o t f <<< "$entry"
    if [[ "$what" =~ $pattern ]]; then
      op="$o" target="$t" floor="$f"
      break
    fi
  done
  local verdict
  if [[ "$rest" == *"reference disturbed"* ]]; then
    verdict="not judged${rest}"
  elif [[ -n "$floor" ]] && awk -v v="$value" -v f="$floor" 'BEGIN { exit !(v < f) }'; then
    verdict="not judged [under the floor $floor: the reference was disturbed]${rest}"
  elif awk -v v="$value" -v t="$target" -v op="$op" 'BEGIN { exit !(op == "<=" ? v <= t : v >= t) }'; then
    verdict="ok${rest}"
  else
    verdict="MISSED${rest}"
  fi
  echo "$what: $value (target $op $target) $verdict ($where)"
}

echo
((quick)) && echo "(quick sizes: ratios are indicative only)"
for name in "${ran[@]}"; do
  log="$results/$name.log"
  [[ -f "$log" ]] || continue
  if [[ "$name" == grid_bench ]]; then
    grep -E 'ratio [0-9.]+ \(target' "$log" | sed "s/\$/ (${load[$name]})/"
    # The Excel export's longest frame gaps, judged like the ratios.
    while IFS= read -r line; do judge "$line" "${load[$name]}"; done < <(sed -n 's/^frame gap: //p' "$log")
    continue
  fi
  while IFS= read -r line; do
    # The Python benchmarks end their lines with their own load figures.
    judge "$(sed -E 's/,? \(?load [0-9. >-]+\)?$//' <<< "$line")" "${load[$name]}"
  done < <(sed -n 's/^ratio: //p' "$log")
done
exit "$failed"
