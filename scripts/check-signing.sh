#!/usr/bin/env bash
# Checks the signing of talvorn.exe end to end with a throwaway certificate: scripts/package.sh
# signs with it (TALVORN_SIGN_CERT/TALVORN_SIGN_KEY), `osslsigncode verify -CAfile` accepts the
# zipped talvorn.exe, a second signing gives the same bytes (the signing time is
# SOURCE_DATE_EPOCH), and a copy with one byte changed fails verification.
# Leaves dist/ holding the packages signed with that certificate.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -c safe.directory="$PWD" log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Talvorn throwaway test signer" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,digitalSignature,keyCertSign" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

TALVORN_SIGN_CERT="$work/cert.pem" TALVORN_SIGN_KEY="$work/key.pem" ./scripts/package.sh
unzip -p dist/talvorn*.zip '*/talvorn.exe' > "$work/talvorn.exe"

failed=0
if ! osslsigncode verify -CAfile "$work/cert.pem" -in "$work/talvorn.exe" > "$work/verify.log" 2>&1; then
  cat "$work/verify.log" >&2
  echo "check-signing.sh: the zipped talvorn.exe does not verify" >&2
  failed=1
fi
if cmp -s "$work/talvorn.exe" build-win/talvorn.exe; then
  echo "check-signing.sh: the zipped talvorn.exe is not signed" >&2
  failed=1
fi
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -n "Talvorn" \
  -time "$SOURCE_DATE_EPOCH" -in build-win/talvorn.exe -out "$work/again.exe" > /dev/null
if ! cmp -s "$work/talvorn.exe" "$work/again.exe"; then
  echo "check-signing.sh: signing the same talvorn.exe twice gave different bytes" >&2
  failed=1
fi
# One bit changed in the middle of the program (the code, covered by the signature).
python3 - "$work/talvorn.exe" "$work/changed.exe" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
if osslsigncode verify -CAfile "$work/cert.pem" -in "$work/changed.exe" > /dev/null 2>&1; then
  echo "check-signing.sh: talvorn.exe with one byte changed still verifies" >&2
  failed=1
fi
if [ "$failed" -ne 0 ]; then exit 1; fi
echo "signing: talvorn.exe signed, verified, reproducible; a changed byte fails verification"
