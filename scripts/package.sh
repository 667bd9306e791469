#!/usr/bin/env bash
# Makes the release packages into dist/: the Debian package from a Linux release build, and the
# Windows zip from the MinGW cross build (scripts/build-windows.sh, into build-win/), with a
# SHA256SUMS file beside them. Installs what it needs first, then lists and checks what each
# package holds.
#
#   ./scripts/package.sh             both packages
#   ./scripts/package.sh --deb-only  the .deb alone, without the Windows build (whose first run
#                                    builds the Windows libraries for about a quarter of an hour)
#
# The packages are reproducible: the same source gives the same bytes in any folder, for any
# user and umask. Every time stamp is SOURCE_DATE_EPOCH, by default the last commit's time.
#
# Signing: with TALVORN_SIGN_CERT (PEM certificate chain, the signer's first) and
# TALVORN_SIGN_KEY (PEM private key) set, talvorn.exe is signed (Authenticode, SHA-256, signed
# at SOURCE_DATE_EPOCH) before it is zipped; TALVORN_SIGN_PASS_FILE names a file holding the
# key's password, if it has one. build-win/talvorn.exe itself stays unsigned.
set -euo pipefail
cd "$(dirname "$0")/.."

deb_only=false
for arg in "$@"; do
  case "$arg" in
    --deb-only) deb_only=true ;;
    *) echo "package.sh: unknown option $arg (only --deb-only)" >&2; exit 2 ;;
  esac
done

sign=false
if [ -n "${TALVORN_SIGN_CERT:-}${TALVORN_SIGN_KEY:-}" ]; then
  if [ ! -f "${TALVORN_SIGN_CERT:-}" ] || [ ! -f "${TALVORN_SIGN_KEY:-}" ]; then
    echo "package.sh: signing needs both TALVORN_SIGN_CERT and TALVORN_SIGN_KEY, each naming a file" >&2
    exit 2
  fi
  if [ -n "${TALVORN_SIGN_PASS_FILE:-}" ] && [ ! -f "$TALVORN_SIGN_PASS_FILE" ]; then
    echo "package.sh: TALVORN_SIGN_PASS_FILE names no file: $TALVORN_SIGN_PASS_FILE" >&2
    exit 2
  fi
  sign=true
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH="$(git -c safe.directory="$PWD" log -1 --format=%ct 2>/dev/null)" || [ -z "$SOURCE_DATE_EPOCH" ]; then
    echo "package.sh: not a git checkout: set SOURCE_DATE_EPOCH to the source's time (seconds)" >&2
    exit 2
  fi
fi
export SOURCE_DATE_EPOCH

./scripts/install-deps.sh
mkdir -p dist

# Staging areas live in a temp dir, so that dist/ holds only the packages.
staging="$(mktemp -d)"
trap 'rm -rf "$staging"' EXIT

# Rebuilds the .deb that cpack made with dpkg-deb: members sorted, owned by root, times clamped
# to SOURCE_DATE_EPOCH, modes 0755/0644 whatever the umask, and an Installed-Size counted from
# the files (KiB rounded up per file, 1 per directory) rather than from the staging file
# system's directory sizes.
normalize_deb() {
  local deb="$1" root="$staging/deb-root" size
  rm -rf "$root"
  dpkg-deb -R "$deb" "$root"
  chmod -R u=rwX,go=rX "$root"
  size="$(cd "$root" && find . -mindepth 1 -path ./DEBIAN -prune -o \( -type f -printf '%s\n' -o -printf '1024\n' \) |
    awk '{ kib += int(($1 + 1023) / 1024) } END { print kib + 0 }')"
  sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$root/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip -z9 --build "$root" "$deb" > /dev/null
  rm -rf "$root"
}

cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVORN_TESTS=OFF
cmake --build build-pkg -j"${TALVORN_JOBS:-2}"
(cd build-pkg && cpack -G DEB -B "$staging/DEB")
rm -f dist/talvorn*.deb dist/SHA256SUMS
deb="$(ls "$staging/DEB"/talvorn*.deb)"
normalize_deb "$deb"
mv "$deb" dist/
python3 tests/packaging/check_packages.py --deb dist/talvorn*.deb
if $deb_only; then
  (cd dist && sha256sum talvorn*.deb > SHA256SUMS)
  echo
  ls -l dist/talvorn*.deb dist/SHA256SUMS
  exit 0
fi

bash scripts/build-windows.sh > /dev/null
if [ ! -f build-win/CPackConfig.cmake ]; then
  echo "package.sh: scripts/build-windows.sh left no CMake build tree in build-win/" >&2
  exit 1
fi
# The zip's top folder is the package's name; its talvorn.exe is build-win's, byte for byte
# (already stripped by the link), or that file signed.
name="$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' build-win/CPackConfig.cmake)"
if [ -z "$name" ]; then
  echo "package.sh: no CPACK_PACKAGE_FILE_NAME in build-win/CPackConfig.cmake" >&2
  exit 1
fi
tree="$staging/ZIP/$name"
cmake --install build-win --prefix "$tree" > /dev/null
if $sign; then
  pass=()
  if [ -n "${TALVORN_SIGN_PASS_FILE:-}" ]; then pass=(-readpass "$TALVORN_SIGN_PASS_FILE"); fi
  osslsigncode sign -certs "$TALVORN_SIGN_CERT" -key "$TALVORN_SIGN_KEY" "${pass[@]}" \
    -h sha256 -n "Talvorn" -time "$SOURCE_DATE_EPOCH" \
    -in build-win/talvorn.exe -out "$staging/talvorn-signed.exe" > /dev/null
  mv "$staging/talvorn-signed.exe" "$tree/talvorn.exe"
  echo "talvorn.exe signed with $TALVORN_SIGN_CERT"
fi
rm -f dist/talvorn*.zip
python3 packaging/make_zip.py "$tree" "dist/$name.zip"
python3 tests/packaging/check_packages.py --zip "dist/$name.zip"
(cd dist && sha256sum talvorn*.deb talvorn*.zip > SHA256SUMS)

echo
ls -l dist/talvorn*.deb dist/talvorn*.zip dist/SHA256SUMS
