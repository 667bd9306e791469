#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent; uses sudo when not root.
# --with-adb also installs Debian's adb, which the assistant then uses (tests never do).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libzip-dev nlohmann-json3-dev libssl-dev
  # tests
  libgtest-dev libgmock-dev python3 openssl zip unzip
  # packages (cpack DEB: file, dpkg-shlibdeps)
  file dpkg-dev
)

if [ "${1:-}" = "--with-adb" ]; then packages+=(adb); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
