#!/usr/bin/env bash
# Proves that the packages can be rebuilt bit for bit: makes them here (scripts/package.sh, into
# dist/) and again from a copy of this source in another folder, on another file system where
# one is at hand (/dev/shm), under another umask, then compares the bytes. A difference fails
# and names the file. Also checks that the zipped talvorn.exe is build-win's and that no
# binary names a folder of the machine that built it.
#
#   ./scripts/check-reproducible.sh             the .deb, the zip and talvorn.exe
#   ./scripts/check-reproducible.sh --deb-only  the .deb alone
#
# Both builds get the same SOURCE_DATE_EPOCH (the last commit's time unless set) and share the
# Windows library cache. Unset TALVORN_SIGN_* first: this compares unsigned packages.
set -euo pipefail
cd "$(dirname "$0")/.."

deb_only=()
for arg in "$@"; do
  case "$arg" in
    --deb-only) deb_only=(--deb-only) ;;
    *) echo "check-reproducible.sh: unknown option $arg (only --deb-only)" >&2; exit 2 ;;
  esac
done
unset TALVORN_SIGN_CERT TALVORN_SIGN_KEY TALVORN_SIGN_PASS_FILE
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -c safe.directory="$PWD" log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH

# tmpfs lists folders in another order and gives directories other sizes than ext4.
parent=/var/tmp
if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ] &&
   [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((4 * 1024 * 1024)) ]; then
  parent=/dev/shm
fi
other="$(mktemp -d "$parent/talvorn-rebuild.XXXXXX")"
trap 'rm -rf "$other"' EXIT

echo "== packages in $PWD"
./scripts/package.sh "${deb_only[@]}"

echo "== packages again in $other/src (umask 077)"
mkdir "$other/src"
# The files git knows, committed or not, as they are now; no build trees.
git -c safe.directory="$PWD" ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$other/src"
(cd "$other/src" && umask 077 && ./scripts/package.sh "${deb_only[@]}")

artefacts=(dist/SHA256SUMS)
artefacts+=(dist/talvorn*.deb)
if [ ${#deb_only[@]} -eq 0 ]; then artefacts+=(dist/talvorn*.zip build-win/talvorn.exe); fi

echo "== comparison"
failed=0
for f in "${artefacts[@]}"; do
  a="$(sha256sum < "$f" | cut -d' ' -f1)"
  b="$(sha256sum < "$other/src/$f" 2>/dev/null | cut -d' ' -f1 || true)"
  printf '%s\n  here:  %s\n  again: %s\n' "$f" "$a" "${b:-(missing)}"
  if [ "$a" != "$b" ]; then
    echo "check-reproducible.sh: $f differs between the two builds" >&2
    failed=1
  fi
done

# The zip carries build-win's talvorn.exe as it is (no second strip or time stamp).
if [ ${#deb_only[@]} -eq 0 ]; then
  if ! unzip -p dist/talvorn*.zip '*/talvorn.exe' | cmp -s - build-win/talvorn.exe; then
    echo "check-reproducible.sh: the zipped talvorn.exe differs from build-win/talvorn.exe" >&2
    failed=1
  fi
fi

# No folder of either build, nor the library cache, named in what ships.
binaries="$other/binaries"
mkdir -p "$binaries"
dpkg-deb --fsys-tarfile dist/talvorn*.deb | tar -xf - -C "$binaries" ./usr/bin/talvorn
names=("$PWD" "$other" "${TALVORN_WIN_DEPS_CACHE:-/var/cache/talvorn-win-deps}")
shipped=("$binaries/usr/bin/talvorn")
if [ ${#deb_only[@]} -eq 0 ]; then shipped+=(build-win/talvorn.exe); fi
for f in "${shipped[@]}"; do
  for n in "${names[@]}"; do
    if grep -a -F -q -- "$n" "$f"; then
      echo "check-reproducible.sh: $f names the build folder $n" >&2
      failed=1
    fi
  done
done

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "reproducible: both builds gave the same bytes"
