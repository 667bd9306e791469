#!/usr/bin/env bash
# Builds everything and runs every test (unit and end to end). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure

# Windows: cross-build talvorn.exe, run it and its System parts under Wine, and check the
# resources and imports of the executable (pefile is Debian's, hence /usr/bin/python3).
./scripts/build-windows.sh
# The Windows release zip, made from that build in a temp dir, holds what it should.
zipdir="$(mktemp -d)"
trap 'rm -rf "$zipdir"' EXIT
(cd build-win && cpack -G ZIP -B "$zipdir" > /dev/null)
python3 tests/packaging/check_packages.py --zip "$zipdir"/talvorn*.zip
/usr/bin/python3 tests/windows/run.py
