#!/usr/bin/env bash
# Installs what is missing, checks the C++ format, builds the test
# configuration (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test: C++, pages and fuzzing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"
. scripts/deps.sh
# shellcheck disable=SC2086
molvex_install_packages $MOLVEX_BUILD_PACKAGES $MOLVEX_TEST_PACKAGES

# Format first: a file that .clang-format would change fails the run at
# once, named with its first unformatted line. MOLVEX_FORMAT_CHECK=0 skips
# the check, =1 runs it; the default below stays 0 until the tree has been
# formatted once.
if [ "${MOLVEX_FORMAT_CHECK:-0}" = 1 ]; then
  "$root/scripts/check-format.sh"
fi

molvex_install_frontend "$root"

jobs="$(nproc)"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DMOLVEX_TESTS=ON -DMOLVEX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"

# A sanitizer report ends the process with an error, so it fails its test.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The fuzz stage has a fixed budget however many targets there are: they
# share it across the cores, and a crash fails the run with its input kept
# under build/fuzz/run/<target>/artifacts/.
"$root/fuzz/run.sh" --budget "${MOLVEX_FUZZ_BUDGET:-180}"

ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
