#!/usr/bin/env bash
# A demo of the whole assistant with a simulated phone and a local download server:
# no phone and no internet needed. Installs what it needs, builds, then runs.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build --target talvorn fake_adb >&2
exec python3 tests/e2e/demo.py --talvorn build/talvorn --fake-adb build/tests/fake_adb
