#!/usr/bin/env bash
# Installs what building and testing need on Debian 12. Idempotent; uses sudo when not root.
#   install-deps.sh          build and test
#   install-deps.sh bench    also what bench/run_bench.py measures against and serves with
#   install-deps.sh fuzz     also clang and libFuzzer for fuzz/build.sh
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates
  libcurl4-openssl-dev libzip-dev nlohmann-json3-dev libssl-dev
  # tests
  libgtest-dev libgmock-dev python3 openssl zip unzip
)
for group in "$@"; do
  case "$group" in
    # a fast local TLS server, and the tools a user would otherwise use
    bench) packages+=(nginx-light curl coreutils time unzip zip) ;;
    fuzz) packages+=(clang libclang-rt-dev) ;;
    *) echo "install-deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
