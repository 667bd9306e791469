#!/usr/bin/env bash
# A demo of the whole assistant with a simulated phone and a local download server:
# no phone and no internet needed. Installs what it needs, builds, then runs.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh >&2
# Configured once; later runs leave it to the build, which configures again when a CMake file
# changed. Debian's python3 (installed above) is named so that CMake need not look for one: a
# version manager's python3 shim on the PATH costs seconds a call, and the lookup makes many.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=/usr/bin/python3 >&2
fi
# Only what the demo runs: the program and the simulated adb.
cmake --build build --target talvorn fake_adb >&2
exec python3 tests/e2e/demo.py --talvorn build/talvorn --fake-adb build/tests/fake_adb
