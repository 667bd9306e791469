#!/usr/bin/env bash
# Builds everything and runs every test (unit and end to end). Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVORN_WERROR=ON
cmake --build build
ctest --test-dir build --output-on-failure
