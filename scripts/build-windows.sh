#!/usr/bin/env bash
# Cross-builds talvorn.exe (and the helper programs of the Wine tests) into build-win/, at -O2
# (GCC 12 gives false -Wrestrict warnings on std::string at -O3).
# (arguments are passed on to CMake, e.g. a vendor build's -DTALVORN_DIST_HOST / -DTALVORN_APK_SIGNERS)
# Installs the MinGW-w64 tool chain first and builds the static libraries once (cached
# outside the source tree, see build-windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The link stamps SOURCE_DATE_EPOCH into the executable's header: by default the last commit's
# time, so that the same source gives the same talvorn.exe.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH="$(git -c safe.directory="$PWD" log -1 --format=%ct 2>/dev/null)" || [ -z "$SOURCE_DATE_EPOCH" ]; then
    echo "build-windows.sh: not a git checkout: set SOURCE_DATE_EPOCH to the source's time (seconds)" >&2
    exit 2
  fi
fi
export SOURCE_DATE_EPOCH

./scripts/install-deps.sh --windows >&2
prefix="$(./scripts/build-windows-deps.sh | tail -n1)"
mingw_root=/usr/x86_64-w64-mingw32

cmake -S . -B build-win -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTALVORN_WERROR=ON \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include" \
  -DCURL_DIR="$prefix/lib/cmake/CURL" -Dlibzip_DIR="$prefix/lib/cmake/libzip" \
  -Dnlohmann_json_DIR="$prefix/share/cmake/nlohmann_json" \
  -DTALVORN_LICENSES_DIR="$prefix/share/licenses" \
  -DTALVORN_DELAYED_LIB_DIR="$prefix/delayed-imports" "$@" >&2
# Ninja does not see the environment: a new time stamp needs a new link.
if [ "$(cat build-win/source-date-epoch 2>/dev/null)" != "$SOURCE_DATE_EPOCH" ]; then
  find build-win -maxdepth 3 -name '*.exe' -delete
  echo "$SOURCE_DATE_EPOCH" > build-win/source-date-epoch
fi
cmake --build build-win -j"${TALVORN_JOBS:-2}" >&2
echo "$PWD/build-win/talvorn.exe"
