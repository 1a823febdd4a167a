#!/usr/bin/env bash
# Builds the libFuzzer targets (the main project with MOLVEX_FUZZ, clang-16)
# and runs them all in parallel, one per core, each on a copy of its seeds.
#
#   fuzz/run.sh [seconds-per-target]     (default 20)
#   fuzz/run.sh --budget SECONDS         the whole stage in about SECONDS of
#                                        wall time, but never less than the
#                                        floor for each target
#   fuzz/run.sh --floor SECONDS ...      that floor (default 20)
#   fuzz/run.sh --only NAME[,NAME...] ...  just those targets
#
# What the stage costs: with --budget, the larger of the budget and
# targets x floor / parallel runs (plus a few seconds of start-up per wave),
# so each new target adds floor / parallel seconds once the budget is spent
# rather than thinning the others: 24 targets x 20 s / 2 cores = 240 s, on
# 8 cores the budget.
#
# Build folder: $MOLVEX_FUZZ_BUILD, else <repo>/build/fuzz; parallel runs:
# $MOLVEX_FUZZ_JOBS, else the number of cores. Each target runs in
# <build>/run/<target>/ (its corpus copy, crash inputs under artifacts/ and
# fuzz.log), so the committed fuzz/corpus/<target>/ is never changed; a crash
# input stays there until the next run. Flags for one target, one a line,
# come from fuzz/<target>.options (default -max_len=4096), and a dictionary
# from fuzz/<target>.dict.
# Prints one line per target; exits 1 when any target crashed, leaked, hit a
# sanitizer report, a failed check or a time-out, 2 when the tools are
# missing or the build fails.
set -uo pipefail

usage() {
  echo "usage: fuzz/run.sh [seconds-per-target] | --budget SECONDS [--floor SECONDS] [--only NAME,...]" >&2
  exit 2
}

seconds=20
budget=""
floor=20
only=""
while (($# > 0)); do
  case "$1" in
    --budget) budget="${2:-}"; shift 2 || usage ;;
    --floor) floor="${2:-}"; shift 2 || usage ;;
    --only) only="${2:-}"; shift 2 || usage ;;
    -*) usage ;;
    *) seconds="$1"; shift ;;
  esac
done
for n in "$seconds" "$floor" ${budget:+"$budget"}; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || ((n < 1)); then usage; fi
done

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MOLVEX_FUZZ_BUILD:-$repo/build/fuzz}"
cxx="${MOLVEX_FUZZ_CXX:-clang++-16}"
cc="${MOLVEX_FUZZ_CC:-clang-16}"
parallel="${MOLVEX_FUZZ_JOBS:-$(nproc)}"

if ! command -v "$cxx" >/dev/null 2>&1 || ! command -v "$cc" >/dev/null 2>&1; then
  echo "fuzz: $cxx / $cc not found: libFuzzer needs clang 16;" \
       "install it with: apt-get install -y clang-16 libclang-rt-16-dev" >&2
  exit 2
fi
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
printf '%s\n' '#include <cstddef>' '#include <cstdint>' \
  'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' > "$probe_dir/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" \
     > "$probe_dir/probe.log" 2>&1; then
  cat "$probe_dir/probe.log" >&2
  echo "fuzz: $cxx cannot link a libFuzzer target (the sanitizer runtimes are missing);" \
       "install them with: apt-get install -y libclang-rt-16-dev" >&2
  exit 2
fi

# Reports with file and line.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for s in llvm-symbolizer-16 llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then
      export ASAN_SYMBOLIZER_PATH="$(command -v "$s")"
      break
    fi
  done
fi

# A folder configured for another source tree (the fuzz/ project of old) is
# started afresh.
if [[ -f "$build/CMakeCache.txt" ]] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
mkdir -p "$build"
if ! cmake -S "$repo" -B "$build" "${generator[@]}" -DMOLVEX_FUZZ=ON -DMOLVEX_SANITIZE=ON -DMOLVEX_TESTS=ON \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" > "$build/configure.log" 2>&1; then
  tail -n 40 "$build/configure.log" >&2
  echo "fuzz: configuring $build failed (log: $build/configure.log)" >&2
  exit 2
fi
if ! cmake --build "$build" --target molvex_fuzz_targets -j "$(nproc)" > "$build/build.log" 2>&1; then
  grep -m 20 -E 'error|FAILED' "$build/build.log" >&2
  tail -n 40 "$build/build.log" >&2
  echo "fuzz: building $build failed (log: $build/build.log)" >&2
  exit 2
fi

shopt -s nullglob
names=()
for src in "$repo"/fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  if [[ -n "$only" && ",$only," != *",$name,"* && ",$only," != *",${name%_fuzz},"* ]]; then continue; fi
  names+=("$name")
done
if ((${#names[@]} == 0)); then
  echo "fuzz: no fuzz/*_fuzz.cpp targets${only:+ named $only}" >&2
  exit 2
fi
((parallel < 1)) && parallel=1
((parallel > ${#names[@]})) && parallel=${#names[@]}
if [[ -n "$budget" ]]; then
  # Targets run in waves of $parallel, each planned to take an equal part of
  # the budget; the figure here is for the summary line, and each target's
  # real share is what is left of its wave when it starts (below).
  # A budget too small to give every target its floor grows to the floor's
  # cost.
  waves=$(((${#names[@]} + parallel - 1) / parallel))
  ((budget < waves * (floor + 3))) && budget=$((waves * (floor + 3)))
  seconds=$(((budget - 3 * waves) / waves))
fi
echo "fuzz: ${#names[@]} targets, $parallel at a time, ${budget:+about }$seconds s each${budget:+ (floor $floor s), about $budget s in all}"

# One target: fuzz, then leave its one-line verdict in $work/verdict and,
# on failure, the report in $work/report.
run_target() {
  local name="$1" seconds="$2" exe="$build/$1" work="$build/run/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d "$repo/fuzz/corpus/$name" ]]; then
    cp -R "$repo/fuzz/corpus/$name/." "$work/corpus/"
  fi
  local seeds
  seeds=$(find "$work/corpus" -type f | wc -l)
  if [[ ! -x "$exe" ]]; then
    echo "FAIL $name: not built ($exe missing)" > "$work/verdict"
    return
  fi

  local flags=(-max_len=4096 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1
               -max_total_time="$seconds" -artifact_prefix="$work/artifacts/")
  [[ -f "$repo/fuzz/$name.dict" ]] && flags+=(-dict="$repo/fuzz/$name.dict")
  if [[ -f "$repo/fuzz/$name.options" ]]; then
    local line
    while IFS= read -r line || [[ -n "$line" ]]; do
      line="${line%%#*}"
      line="${line//[[:space:]]/}"
      [[ -n "$line" ]] && flags+=("$line")
    done < "$repo/fuzz/$name.options"
  fi

  local log="$work/fuzz.log" rc t0
  t0=$(date +%s)
  # The outer limit only guards against a fuzzer that never stops.
  (cd "$work" && timeout --kill-after=10 $((seconds + 60)) "$exe" "${flags[@]}" "$work/corpus") > "$log" 2>&1
  rc=$?
  echo $(($(date +%s) - t0 - seconds)) > "$work/overhead"

  local runs cov units report artifacts
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+')
  units=$(find "$work/corpus" -type f | wc -l)
  artifacts=("$work"/artifacts/*)
  report=$(grep -a -m 1 -E 'ERROR: (Address|Leak|Undefined|Memory)Sanitizer|runtime error:|==[0-9]+==ERROR|deadly signal|fuzz check failed|Test unit written to' "$log")

  if ((rc != 0)) || [[ -n "$report" ]] || ((${#artifacts[@]} > 0)); then
    local why="exit $rc"
    ((rc == 124 || rc == 137)) && why="did not stop in time"
    echo "FAIL $name: $why${report:+, $report}; input kept: ${artifacts[*]:-none}; log: $log" > "$work/verdict"
    {
      if [[ -n "$report" ]]; then
        grep -a -m 1 -A 40 -F -- "$report" "$log"
      else
        tail -n 40 "$log"
      fi
      if ((${#artifacts[@]} > 0)); then
        echo "reproduce: $exe ${artifacts[0]}"
      fi
    } | sed "s/^/  $name| /" > "$work/report"
  else
    echo "ok   $name: ${seconds} s, ${runs:-?} runs, cov ${cov:-?}, corpus ${seeds} seeds -> ${units} units" \
      > "$work/verdict"
  fi
}

rm -f "$build"/run/*/overhead
started=$(date +%s)
launched=0
for name in "${names[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do
    wait -n
  done
  share="$seconds"
  if [[ -n "$budget" ]]; then
    # The target runs in wave launched/parallel, which is planned to end at
    # its share of the budget; it gets the time left until then, less what a
    # target spends outside its fuzzing time (start, the corpus's first
    # pass, the final leak check): the most any finished target took beyond
    # its share, 3 s before the first one ends. A slow machine or a slow
    # target so shortens the ones after it instead of stretching the stage.
    overhead=3
    for f in "$build"/run/*/overhead; do
      o=$(<"$f")
      ((o > overhead)) && overhead=$o
    done
    wave_end=$((started + (launched / parallel + 1) * budget / waves))
    share=$((wave_end - $(date +%s) - overhead))
    ((share < floor)) && share=$floor
  fi
  run_target "$name" "$share" &
  launched=$((launched + 1))
done
wait

failed=0
for name in "${names[@]}"; do
  work="$build/run/$name"
  if [[ -f "$work/verdict" ]]; then
    cat "$work/verdict"
    [[ "$(head -c 4 "$work/verdict")" == "FAIL" ]] && failed=1
    [[ -f "$work/report" ]] && cat "$work/report" >&2
  else
    echo "FAIL $name: no verdict"
    failed=1
  fi
done
echo "fuzz: stage took $(($(date +%s) - started)) s${budget:+ (budget $budget s)}"
exit "$failed"
