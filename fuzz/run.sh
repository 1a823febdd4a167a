#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/CMakeLists.txt, clang-16) and runs each
# one for a while on a copy of its seed corpus.
#
#   fuzz/run.sh [seconds-per-target]     (default 20)
#
# Build folder: $MOLVEX_FUZZ_BUILD, else <repo>/build/fuzz. Each target runs in
# <build>/run/<target>/ (its corpus copy, crash artifacts and log), so the
# committed fuzz/corpus/<target>/ is never changed. Flags for one target, one
# a line, come from fuzz/<target>.options (default -max_len=4096), and a
# dictionary from fuzz/<target>.dict.
# Prints one line per target; exits 1 when any target crashed, leaked, hit a
# sanitizer report or a time-out, 2 when the tools are missing or the build
# fails.
set -uo pipefail

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: fuzz/run.sh [seconds-per-target]" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MOLVEX_FUZZ_BUILD:-$repo/build/fuzz}"
cxx="${MOLVEX_FUZZ_CXX:-clang++-16}"
cc="${MOLVEX_FUZZ_CC:-clang-16}"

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

generator=()
if [[ ! -f "$build/CMakeCache.txt" ]] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
mkdir -p "$build"
if ! cmake -S "$repo/fuzz" -B "$build" "${generator[@]}" \
     -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" > "$build/configure.log" 2>&1; then
  cat "$build/configure.log" >&2
  echo "fuzz: configuring $build failed" >&2
  exit 2
fi
if ! cmake --build "$build" -j "$(nproc)" > "$build/build.log" 2>&1; then
  tail -n 60 "$build/build.log" >&2
  echo "fuzz: building $build failed (log: $build/build.log)" >&2
  exit 2
fi

shopt -s nullglob
sources=("$repo"/fuzz/*_fuzz.cpp)
if ((${#sources[@]} == 0)); then
  echo "fuzz: no fuzz/*_fuzz.cpp targets" >&2
  exit 2
fi

failed=0
for src in "${sources[@]}"; do
  name="$(basename "$src" .cpp)"
  exe="$build/$name"
  work="$build/run/$name"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d "$repo/fuzz/corpus/$name" ]]; then
    cp -R "$repo/fuzz/corpus/$name/." "$work/corpus/"
  fi
  seeds=$(find "$work/corpus" -type f | wc -l)

  flags=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         -max_total_time="$seconds" -artifact_prefix="$work/artifacts/")
  [[ -f "$repo/fuzz/$name.dict" ]] && flags+=(-dict="$repo/fuzz/$name.dict")
  if [[ -f "$repo/fuzz/$name.options" ]]; then
    while IFS= read -r line || [[ -n "$line" ]]; do
      line="${line%%#*}"
      line="${line//[[:space:]]/}"
      [[ -n "$line" ]] && flags+=("$line")
    done < "$repo/fuzz/$name.options"
  fi

  if [[ ! -x "$exe" ]]; then
    echo "FAIL $name: not built ($exe missing)"
    failed=1
    continue
  fi

  log="$work/fuzz.log"
  # The outer limit only guards against a fuzzer that never stops.
  timeout --kill-after=10 $((seconds + 120)) "$exe" "${flags[@]}" "$work/corpus" > "$log" 2>&1
  rc=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+')
  units=$(find "$work/corpus" -type f | wc -l)
  artifacts=("$work"/artifacts/*)
  report=$(grep -m 1 -E 'ERROR: (Address|Leak|Undefined|Memory)Sanitizer|runtime error:|==[0-9]+==ERROR|deadly signal|Test unit written to' "$log")

  if ((rc != 0)) || [[ -n "$report" ]] || ((${#artifacts[@]} > 0)); then
    failed=1
    why="exit $rc"
    ((rc == 124 || rc == 137)) && why="did not stop in time"
    echo "FAIL $name: $why${report:+, $report}; artifacts: ${artifacts[*]:-none}; log: $log"
    # The start of the report (with its stack) when there is one, else the end.
    if [[ -n "$report" ]]; then
      grep -m 1 -A 40 -F -- "$report" "$log"
    else
      tail -n 40 "$log"
    fi | sed "s/^/  $name| /" >&2
  else
    echo "ok   $name: ${seconds} s, ${runs:-?} runs, cov ${cov:-?}, corpus ${seeds} seeds -> ${units} units"
  fi
done

exit "$failed"
