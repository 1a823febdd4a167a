#!/usr/bin/env bash
# Installs what is missing, checks the C++ format, builds the test
# configuration (with AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs every test: C++, pages and fuzzing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"
# Each stage prints how long it took.
stage_started=$(date +%s)
stage() {
  local now
  now=$(date +%s)
  echo "test.sh: $1 took $((now - stage_started)) s"
  stage_started=$now
}
. scripts/deps.sh
# shellcheck disable=SC2086
molvex_install_packages $MOLVEX_BUILD_PACKAGES $MOLVEX_TEST_PACKAGES
molvex_install_frontend "$root"
stage "installing packages"

# Format first: a file that .clang-format would change fails the run at
# once, named with its first unformatted line. MOLVEX_FORMAT_CHECK=0 skips
# the check.
if [ "${MOLVEX_FORMAT_CHECK:-1}" = 1 ]; then
  "$root/scripts/check-format.sh"
fi
stage "the format check"

# Each stage has every core to itself, one after the other: the builds never
# run beside each other or beside the tests, whose timing checks a loaded
# machine would upset. ccache (cmake/ccache.cmake) makes a build that only
# repeats an earlier one cost little more than its links.
jobs="$(nproc)"

# Line tables are enough for the sanitizers' reports and cost half the
# compile time of full debug information.
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DMOLVEX_TESTS=ON -DMOLVEX_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$jobs"
stage "the test build"

# The release executables as users run them: no test hooks, no sanitizers.
# Only the two editions the signal table needs, the backup edition's worker
# and the probe that calls the storage service's bound methods, in run.sh's
# build folder and with its flags.
release="$root/build/release"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
if ! ninja -C "$release" -j "$jobs" MolvexArchive MolvexBackup MolvexPelorin MolvexReleaseProbe >"$root/build/release-build.log" 2>&1; then
  tail -n 40 "$root/build/release-build.log" >&2
  echo "release build failed (log: build/release-build.log)" >&2
  exit 1
fi
stage "the release build"

# A sanitizer report ends the process with an error, so it fails its test.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The fuzz stage shares a budget across the cores, but each target gets at
# least its floor, so the stage costs the larger of the budget and
# targets x floor / cores (24 x 20 s / 2 cores = 240 s; on 8 cores, the
# budget); a crash fails the run with its input kept under
# build/fuzz/run/<target>/artifacts/.
"$root/fuzz/run.sh" --budget "${MOLVEX_FUZZ_BUDGET:-180}" --floor "${MOLVEX_FUZZ_FLOOR:-20}"
stage "the fuzz build and run"

# ctest starts the longest tests first when it knows their times from an
# earlier run; a fresh clone gets them from the user's cache folder, beside
# the compiler cache, so that no long test starts last.
times_dir="${MOLVEX_TEST_TIMES_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/molvex-test-times}"
times="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$times" ] && [ -f "$times_dir/CTestCostData.txt" ]; then
  mkdir -p "$(dirname "$times")"
  cp "$times_dir/CTestCostData.txt" "$times"
fi
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || ctest_status=$?
if [ -f "$times" ] && mkdir -p "$times_dir"; then
  cp "$times" "$times_dir/CTestCostData.txt.$$" && mv -f "$times_dir/CTestCostData.txt.$$" "$times_dir/CTestCostData.txt"
fi
[ "$ctest_status" = 0 ] || exit "$ctest_status"
stage "ctest"

(
  unset ASAN_OPTIONS UBSAN_OPTIONS
  xvfb-run -a -s "-screen 0 1280x900x24" dbus-run-session -- \
    python3 "$root/tests/app/release_signals_test.py" "$release/app"
)
stage "the release signal table"
(
  unset ASAN_OPTIONS UBSAN_OPTIONS
  # Where the release build looks for the signature tools, with a private
  # /opt; and setup keys with or without the build's decryption key.
  python3 "$root/tests/signature/release_tool_paths_test.py" "$release/app/MolvexReleaseProbe"
  # The release helper killed at each rename of a swap and a rollback
  # (strace), with a private /usr/bin that has a signature tool.
  python3 "$root/tests/selfupdate/release_helper_kill_test.py" "$release/app/MolvexPelorin"
  dbus-run-session -- python3 "$root/tests/backup/release_setup_key_test.py" "$release"
  # Two workers of two storage folders at once on one copy folder.
  dbus-run-session -- python3 "$root/tests/backup/release_shared_copy_test.py" "$release"
  # A copy folder on exFAT through exfat-fuse (no rename flags) and on ext4,
  # runs killed or failed at chosen renames (a preload), as root.
  dbus-run-session -- python3 "$root/tests/backup/release_exfat_copy_test.py" "$release" \
    "$build/tests/backup/molvex_rename_faults.so"
  # A storage folder whose file system refuses locks (a FUSE mount), as root.
  dbus-run-session -- python3 "$root/tests/storage/release_storage_without_locks_test.py" "$release" \
    "$build/tests/storage/molvex_nolock_fs"
  # Power cuts after a pull's sweep on ext4 without a journal, as root.
  dbus-run-session -- python3 "$root/tests/archivepull/release_pull_power_cut_test.py" "$release"
)
stage "the release probe tests"
