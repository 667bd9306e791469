#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/ (clang from Debian) and writes their starting corpora. Usage:
#   fuzz/build.sh
#   build-fuzz/fuzz/manifest_fuzz -jobs=1 -max_total_time=600 -dict=fuzz/manifest.dict \
#       build-fuzz/corpus/manifest.run build-fuzz/corpus/manifest
#   build-fuzz/fuzz/zip_fuzz -jobs=1 -max_total_time=600 build-fuzz/corpus/zip.run build-fuzz/corpus/zip
#   build-fuzz/fuzz/apk_signature_fuzz -jobs=1 -max_total_time=600 build-fuzz/corpus/apk.run build-fuzz/corpus/apk
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh fuzz

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVORN_FUZZ=ON -DTALVORN_TESTS=OFF
cmake --build build-fuzz -j2 --target manifest_fuzz zip_fuzz apk_signature_fuzz
python3 fuzz/seeds.py build-fuzz/corpus
mkdir -p build-fuzz/corpus/manifest.run build-fuzz/corpus/zip.run build-fuzz/corpus/apk.run
