#!/usr/bin/env bash
# Makes the release packages into dist/: the Debian package from a Linux release build, and the
# Windows zip from the MinGW cross build (scripts/build-windows.sh, into build-win/). Installs what
# it needs first, then lists and checks what each package holds.
#
#   ./scripts/package.sh             both packages
#   ./scripts/package.sh --deb-only  the .deb alone, without the Windows build (whose first run
#                                    builds the Windows libraries for about a quarter of an hour)
set -euo pipefail
cd "$(dirname "$0")/.."

deb_only=false
for arg in "$@"; do
  case "$arg" in
    --deb-only) deb_only=true ;;
    *) echo "package.sh: unknown option $arg (only --deb-only)" >&2; exit 2 ;;
  esac
done

./scripts/install-deps.sh
mkdir -p dist

# cpack's staging areas live in a temp dir, so that dist/ holds only the packages.
staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT

# make_package <build dir> <generator> <extension>
make_package() {
  local build="$1" generator="$2" ext="$3"
  (cd "$build" && cpack -G "$generator" -B "$staging/$generator")
  rm -f dist/talvorn*."$ext"
  mv "$staging/$generator"/talvorn*."$ext" dist/
}

cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVORN_TESTS=OFF
cmake --build build-pkg -j2
make_package build-pkg DEB deb
python3 tests/packaging/check_packages.py --deb dist/talvorn*.deb
if $deb_only; then
  echo
  ls -l dist/talvorn*.deb
  exit 0
fi

bash scripts/build-windows.sh
if [ ! -f build-win/CPackConfig.cmake ]; then
  echo "package.sh: scripts/build-windows.sh left no CMake build tree in build-win/" >&2
  exit 1
fi
make_package build-win ZIP zip
python3 tests/packaging/check_packages.py --zip dist/talvorn*.zip

echo
ls -l dist/talvorn*.deb dist/talvorn*.zip
