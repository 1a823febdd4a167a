#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration (build/bench, no
# sanitizers, no test hooks) and runs every one of them at the sizes their
# targets name, then prints one line per figure with its target. The first
# line says how fast this machine computes SHA-256, which bounds every
# figure that hashes what it reads.
#
#   bench/run.sh           the real sizes (1 GiB packages, 10,000 revisions,
#                          10,000 round trips, unchanged backup reruns of
#                          1,002, 10,002 and 100,002 files, pulls of 200 x
#                          1 MiB and 2,000 x 4 KiB, 1,000 requests; needs
#                          about 4 GiB in /tmp)
#   bench/run.sh --quick   small sizes, for a look on a busy machine; the
#                          ratios are then only indicative
#   bench/run.sh --only NAME…   just those benchmarks (e.g. archive_bench,
#                          backup_worker_bench, or one part of one, such as
#                          archive_bench:transfer), judged the same way
#
# Build folder: $MOLVEX_BENCH_BUILD, else <repo>/build/bench; build jobs:
# $MOLVEX_BENCH_JOBS, else all cores. Each benchmark's full output goes to
# <build>/results/<name>.log. Exits 1 when a benchmark fails to run, 2 when
# the build fails; a missed target is shown as MISSED but does not fail the
# run.
#
# A benchmark says what it measured in lines of this form, which are all
# this script judges:
#
#   ratio: WHAT: VALUE (target OP TARGET)[ ok|MISSED][ [NOTE]…]
#
# OP is <= or >=; the benchmark's own verdict, if any, is ignored; each NOTE
# in brackets is kept (what the figure is made of, a floor beside it), and
# the note "[reference disturbed: …]" says the benchmark saw its reference
# slower than in its quietest round, in the figure the line judges (CPU
# time for a CPU ratio, wall time for a time ratio). The project's target
# for a line is the one in `targets` below when a row's pattern matches
# WHAT, else the one the line gives. Each line is judged by figure():
#   MISSED      the value is past its target, whatever its notes say: a
#               disturbed reference only ever flatters a figure;
#   not judged  the value is within its target but its reference was
#               disturbed, or the value lies beyond the row's floor, which
#               no undisturbed reference lets a figure reach (a bridge
#               answering in a quarter of an echo's time means the echo was
#               held up, not that the bridge is fast);
#   ok          otherwise.
# A benchmark one of whose lines came out "not judged" or names a disturbed
# reference runs once more (the round again), and its second lines are the
# ones shown, judged the same way and marked "run again" (the first log is
# kept as <name>.first.log). Each line ends with the load average before and
# after its benchmark.
#
# To add a line: print it in that form from the benchmark (C++: printf with
# bench::disturbed() of the reference's rounds, bench/timing.h; Python or
# JavaScript: the same text), give the benchmark a `run` line below if it
# has none, and a row in `targets` if the project's target is not the one
# the line prints.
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
  args_zip=(256) args_list=(1000) args_mib=(256) args_transfer=(100 64) args_pelorin=(2000) args_fs=(200)
  args_backup=(1000 128 100000) args_pull=(40 256) args_http=(200) worker_sizes=(1001)
else
  args_zip=() args_list=(10000) args_mib=(1024) args_transfer=(1000 1024) args_pelorin=() args_fs=() args_backup=()
  args_pull=() args_http=() worker_sizes=(1001 10001 100001)
fi

failed=0
declare -A load again command
ran=()
loadavg() { cut -d' ' -f1 /proc/loadavg; }
# Runs one benchmark, named NAME or NAME:PART, into its log.
run() {
  local name="$1"
  shift
  wanted "${name%%:*}" || wanted "$name" || return 0
  command[$name]="$(printf '%q ' "$@")"
  measure "$name" "$@"
  ran+=("$name")
}
measure() {
  local name="$1" log="$results/${1//:/-}.log"
  shift
  echo "bench: $name $*" >&2
  local before
  before="$(loadavg)"
  if ! "$@" > "$log" 2>&1; then
    echo "bench: $name failed (log: $log)" >&2
    tail -n 5 "$log" >&2
    failed=1
  fi
  load[$name]="load $before -> $(loadavg)"
}

# The first line: this machine's SHA-256, through the library the program
# uses (Python's hashlib is OpenSSL's), on one core.
sha256_speed() {
  python3 - <<'PY'
import hashlib, os, ssl, time
data = os.urandom(64 << 20)
best = 1e9
for _ in range(3):
    start = time.perf_counter()
    hashlib.sha256(data).digest()
    best = min(best, time.perf_counter() - start)
flags = open("/proc/cpuinfo").read()
ext = "with" if " sha_ni" in flags else "without"
print("SHA-256 on one core of this machine: %.0f MB/s (%s, CPU %s SHA extensions)" %
      (len(data) / best / 1e6, ssl.OPENSSL_VERSION, ext))
PY
}
speed="$(sha256_speed)"
echo "bench: $speed" >&2

run zip_bench "$build/bench/zip_bench" "${args_zip[@]}"
run archive_bench:inspect "$build/bench/archive_bench" inspect "${args_mib[@]}"
run archive_bench:import "$build/bench/archive_bench" import "${args_mib[@]}"
run archive_bench:list "$build/bench/archive_bench" list "${args_list[@]}"
run archive_bench:transfer "$build/bench/archive_bench" transfer "${args_transfer[@]}"
run pelorin_bench "$build/bench/pelorin_bench" "${args_pelorin[@]}"
# The durable writer against a plain C loop; its files go to disk under /tmp.
run platform_fs_bench "$build/bench/platform_fs_bench" "${args_fs[@]}"
# A backup run from the fake server on loopback against cp, rsync and curl.
run backup_bench "$build/bench/backup_bench" "${args_backup[@]}"
# The unchanged rerun as the release worker process against rsync -a -c.
for files in "${worker_sizes[@]}"; do
  run "backup_worker_bench:$files" python3 "$repo/bench/backup_worker_bench.py" "$build/app/MolvexBackup" "$files"
done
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
# comparison, the target and the floor beyond which a figure cannot come
# from an undisturbed reference (none: empty).
targets=(
  "List of .* revisions / cat of every record;<=;1.5;0.5"
  "List of .* revisions, peak memory a revision \\(KiB\\);<=;1.5;"
  "small files run / rsync --whole-file --fsync;<=;1.5;0.5"
  "ExportTransfer / \\(zip -0 -r \\+ sha256sum\\);>=;0.8;"
  "ImportTransfer / ;>=;0.8;"
  "bridge / echo, .* (median|p99);<=;2;0.8"
  "unchanged rerun of .* release worker's CPU / rsync -a -c's CPU;<=;1.5;0.2"
)

# The verdict of one figure (see the top): VALUE OP TARGET NOTES [FLOOR].
figure() {
  local value="$1" op="$2" target="$3" notes="$4" floor="${5:-}"
  if ! awk -v v="$value" -v t="$target" -v op="$op" 'BEGIN { exit !(op == "<=" ? v <= t : v >= t) }'; then
    echo "MISSED"
  elif [[ "$notes" == *"[reference disturbed"* ]]; then
    echo "not judged"
  elif [[ -n "$floor" ]] &&
    awk -v v="$value" -v f="$floor" -v op="$op" 'BEGIN { exit !(op == "<=" ? v < f : v > f) }'; then
    echo "not judged [beyond the floor $floor: the reference was disturbed]"
  else
    echo "ok"
  fi
}

# One line of a log judged: the text, the figure, the target, the verdict.
judge() {
  local line="$1" where="$2"
  local re='^(.*): ([0-9]+(\.[0-9]+)?) \(target (<=|>=) ([0-9.]+)\)( ok| MISSED)?(.*)$'
  if [[ ! "$line" =~ $re ]]; then
    echo "$line ($where)"
    return
  fi
  local what="${BASH_REMATCH[1]}" value="${BASH_REMATCH[2]}" op="${BASH_REMATCH[4]}" target="${BASH_REMATCH[5]}"
  local notes="${BASH_REMATCH[7]}" floor="" entry pattern o t f
  for entry in "${targets[@]}"; do
    IFS=';' read -r pattern o t f <<< "$entry"
    if [[ "$what" =~ $pattern ]]; then
      op="$o" target="$t" floor="$f"
      break
    fi
  done
  echo "$what: $value (target $op $target) $(figure "$value" "$op" "$target" "$notes" "$floor")$notes ($where)"
}

# The judged lines of one benchmark's log.
judged() {
  local name="$1" log="$results/${1//:/-}.log" line
  [[ -f "$log" ]] || return 0
  while IFS= read -r line; do
    # The Python benchmarks may end their lines with their own load figures.
    judge "$(sed -E 's/,? \(?load [0-9. >-]+\)?$//' <<< "$line")" "${load[$name]}${again[$name]:-}"
  done < <(sed -n 's/^ratio: //p' "$log")
}

# A benchmark with a line that is not judged or whose reference was
# disturbed runs once more.
for name in "${ran[@]}"; do
  lines="$(judged "$name")"
  if [[ "$lines" == *") not judged"* || "$lines" == *"[reference disturbed"* ]]; then
    cp "$results/${name//:/-}.log" "$results/${name//:/-}.first.log"
    eval "measure \"\$name\" ${command[$name]}"
    again[$name]=", run again"
  fi
done

echo "$speed"
((quick)) && echo "(quick sizes: ratios are indicative only)"
for name in "${ran[@]}"; do judged "$name"; done
exit "$failed"
