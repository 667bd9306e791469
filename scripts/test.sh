#!/usr/bin/env bash
# Builds everything and runs every test (unit and end to end). Installs what it needs first.
#
#   ./scripts/test.sh               the Linux suite, then the Windows build under Wine
#   ./scripts/test.sh --linux-only  the Linux suite alone (no cross build, no Wine)
set -euo pipefail
cd "$(dirname "$0")/.."

linux_only=false
for arg in "$@"; do
  case "$arg" in
    --linux-only) linux_only=true ;;
    *) echo "test.sh: unknown option $arg (only --linux-only)" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure
if $linux_only; then exit 0; fi

# Windows: cross-build talvorn.exe, run it and its System parts under Wine, and check the
# resources and imports of the executable (pefile is Debian's, hence /usr/bin/python3).
./scripts/build-windows.sh
# The Windows release zip, made from that build in a temp dir, holds what it should.
zipdir="$(mktemp -d)"
trap 'rm -rf "$zipdir"' EXIT
(cd build-win && cpack -G ZIP -B "$zipdir" > /dev/null)
python3 tests/packaging/check_packages.py --zip "$zipdir"/talvorn*.zip
/usr/bin/python3 tests/windows/run.py
