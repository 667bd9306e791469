#!/usr/bin/env bash
# Builds every target and runs every check. Installs what it needs first (Debian 12).
#
#   ./scripts/test.sh               everything below
#   ./scripts/test.sh --linux-only  the same without the cross build, Wine and the zip
#
# In order: the build and its tests (unit, end to end, packaging, real adb); the benchmark
# drivers once each on small inputs; the fuzz targets (clang) a few seconds each on their
# seeds; the threaded unit tests under ThreadSanitizer and all unit tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, each in its own build tree (any report
# fails); then talvorn.exe under Wine, signing with a throwaway certificate, and the
# packages built twice in two folders and compared byte for byte. Each part's time is
# printed at its end ("== ... took N s").
set -euo pipefail
cd "$(dirname "$0")/.."

linux_only=false
for arg in "$@"; do
  case "$arg" in
    --linux-only) linux_only=true ;;
    *) echo "test.sh: unknown option $arg (only --linux-only)" >&2; exit 2 ;;
  esac
done
jobs="${TALVORN_JOBS:-2}"

started=$SECONDS
part_start=$SECONDS
part_name=""
part() {
  if [ -n "$part_name" ]; then echo "== $part_name took $((SECONDS - part_start)) s"; fi
  part_name="$1"
  part_start=$SECONDS
  if [ -n "$part_name" ]; then echo "== $part_name"; fi
}

part "tools"
./scripts/install-deps.sh bench fuzz

part "build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_WERROR=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure

part "benchmark drivers (smoke run, not a timing)"
cmake --build build -j"$jobs" --target dl_bench unzip_bench apk_bench
python3 bench/run_bench.py --smoke --no-install --download-driver build/bench/dl_bench \
  --extract-driver build/bench/unzip_bench --data build/bench-smoke
python3 bench/apk_bench.py --smoke --driver build/bench/apk_bench --data build/bench-smoke
python3 bench/phone_copy_bench.py --smoke --talvorn build/talvorn --data build/bench-smoke

part "fuzz targets (a few seconds each)"
./fuzz/build.sh
fuzz_out="$(mktemp -d)"
trap 'rm -rf "$fuzz_out"' EXIT
for target in manifest zip apk; do
  extra=()
  if [ "$target" = manifest ]; then extra=(-dict=fuzz/manifest.dict); fi
  mkdir -p "$fuzz_out/$target"
  binary="build-fuzz/fuzz/${target}_fuzz"
  if [ "$target" = apk ]; then binary=build-fuzz/fuzz/apk_signature_fuzz; fi
  "$binary" -max_total_time=5 -artifact_prefix="build-fuzz/crash-$target-" \
    "${extra[@]}" "$fuzz_out/$target" "build-fuzz/corpus/$target"
done

# The unit tests that start threads, marked by their suites' names (ctest's threaded_tests
# check fails on an unmarked one).
tsan_filter="$(python3 tests/unit/threaded_tests.py --filter)"
part "unit tests under ThreadSanitizer ($tsan_filter)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_SANITIZE=thread
cmake --build build-tsan -j"$jobs" --target talvorn_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build-tsan/tests/talvorn_tests --gtest_filter="$tsan_filter"

part "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs" --target talvorn_tests
ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 strict_string_checks=1 detect_stack_use_after_return=1" \
UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" build-asan/tests/talvorn_tests

if $linux_only; then
  part "reproducible .deb (two builds compared)"
  ./scripts/check-reproducible.sh --deb-only
  part ""
  echo "== all done in $((SECONDS - started)) s"
  exit 0
fi

# Windows: cross-build talvorn.exe, run it and its System parts under Wine, and check the
# resources and imports of the executable (pefile is Debian's, hence /usr/bin/python3).
part "Windows build and Wine tests"
./scripts/build-windows.sh > /dev/null
/usr/bin/python3 tests/windows/run.py

part "signing (throwaway certificate)"
./scripts/check-signing.sh

# Last, so that dist/ ends with the unsigned packages of this source.
part "reproducible packages (two builds compared)"
./scripts/check-reproducible.sh
part ""
echo "== all done in $((SECONDS - started)) s"
