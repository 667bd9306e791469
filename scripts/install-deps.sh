#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent; uses sudo when not root.
# --with-adb also installs the udev rules for phones, so that a user who is not root can
# reach them with Debian's adb (which the tests install anyway and the assistant then uses).
# --windows also installs the MinGW-w64 cross tool chain, Wine and the resource tools.
# bench: also what bench/run_bench.py measures against and serves with;
# fuzz: also clang and libFuzzer for fuzz/build.sh.
# (The sanitizer builds of the tests need nothing more: GCC brings its sanitizer libraries.)
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libzip-dev nlohmann-json3-dev libssl-dev
  # tests; adb is Debian's client, which the real-adb test drives (and the assistant uses)
  libgtest-dev libgmock-dev python3 openssl zip unzip adb
  # the batch board on a real terminal (tests/e2e/test_board.py)
  tmux
  # packages (cpack DEB: file, dpkg-shlibdeps; the guide's HTML page, whose fenced blocks
  # inside lists need pymdownx; lintian and hardening-check from devscripts judge the .deb)
  file dpkg-dev python3-markdown python3-pymdownx lintian devscripts
  # signing talvorn.exe (Authenticode) and checking the signature
  osslsigncode
)
windows=false
with_adb=false
for arg in "$@"; do
  case "$arg" in
    --windows) windows=true ;;
    --with-adb) with_adb=true ;;
    # a fast local TLS server, the tools a user would otherwise use, apksigner for the APK bench
    bench) packages+=(nginx-light curl coreutils time unzip zip apksigner openssl) ;;
    fuzz) packages+=(clang libclang-rt-dev) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

if $windows; then
  packages+=(
    # cross build; dpkg-dev unpacks the source packages of the static libraries
    g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev dpkg-dev
    # resources: the icon is rendered from SVG
    librsvg2-bin icoutils
    # tests under Wine; pefile reads the built executable
    wine wine64 python3-pefile
  )
fi

if $with_adb; then packages+=(android-sdk-platform-tools-common); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another apt run (an unattended upgrade, a second build) instead of failing.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -qq
  $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
