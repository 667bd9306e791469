#!/usr/bin/env bash
# Makes the signed test APKs beside this script with Debian's apksigner, and records in
# expected.txt what apksigner itself says of each: one line per APK,
#   <file> <scheme> <signer certificate SHA-256, comma-separated, sorted> <older phones' signers>
# scheme 3 or 2 is the block apksigner verified for Android 9 and later, 0 none ("-" then for
# the signers); the last column, for a v3 APK, is what it verifies for Android 7.0 to 8.1 (the
# v2 block's signers), "-" when nothing.
# Keys are throwaway ones made here and not kept: the APKs are the fixtures, so run this
# again only to change them (the unit tests read the APKs and expected.txt).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# An unsigned zip shaped like an APK: stored and deflated entries, fixed dates. `big` adds a
# stored entry of about 2.2 MiB, so that the content spans several 1 MiB chunks (it packs
# small in git: the text repeats).
unsigned() {
  python3 - "$1" "${2:-}" <<'PY'
import sys, zipfile
out, big = sys.argv[1], sys.argv[2] == "big"
def add(z, name, data, method):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = method
    z.writestr(info, data)
with zipfile.ZipFile(out, "w") as z:
    add(z, "AndroidManifest.xml", b"\x03\x00\x08\x00" + bytes(range(256)) * 2, zipfile.ZIP_STORED)
    add(z, "classes.dex", b"dex\n035\x00" + b"class data " * 300, zipfile.ZIP_DEFLATED)
    add(z, "res/raw/notes.txt", "测试数据\n".encode() * 50, zipfile.ZIP_DEFLATED)
    if big:
        add(z, "assets/big.bin", b"".join(b"line %07d of the large asset\n" % i
                                          for i in range(80000)), zipfile.ZIP_STORED)
PY
}

# key <name> rsa <bits> | ec <curve>: <name>.pk8 (PKCS#8 DER) and <name>.crt (X.509 DER).
key() {
  if [ "$2" = rsa ]; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$3" -out "$1.pem" 2>/dev/null
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:"$3" -out "$1.pem"
  fi
  openssl pkcs8 -topk8 -nocrypt -in "$1.pem" -outform DER -out "$1.pk8"
  openssl req -new -x509 -key "$1.pem" -subj "/CN=talvorn test $1" -days 36500 -outform DER -out "$1.crt"
}

sign() {  # sign <out> <in> <apksigner options...>
  local out="$1" in="$2"
  shift 2
  apksigner sign --min-sdk-version 24 --v4-signing-enabled false "$@" --out "$out" "$in"
}

key rsa2048 rsa 2048
key rsa4096 rsa 4096
key ec256 ec P-256
key ec384 ec P-384
key old rsa 2048
key new ec P-256

unsigned plain.apk
unsigned big.apk big
v1only=(--v1-signing-enabled true --v2-signing-enabled false --v3-signing-enabled false)
v2only=(--v1-signing-enabled false --v2-signing-enabled true --v3-signing-enabled false)
v3only=(--v1-signing-enabled false --v2-signing-enabled false --v3-signing-enabled true)
v2v3=(--v1-signing-enabled false --v2-signing-enabled true --v3-signing-enabled true)

sign v2_rsa2048.apk plain.apk "${v2only[@]}" --key rsa2048.pk8 --cert rsa2048.crt
sign v3_rsa2048.apk plain.apk "${v3only[@]}" --key rsa2048.pk8 --cert rsa2048.crt
sign v2v3_ec256.apk plain.apk "${v2v3[@]}" --key ec256.pk8 --cert ec256.crt
sign v2v3_ec384.apk plain.apk "${v2v3[@]}" --key ec384.pk8 --cert ec384.crt
sign v2v3_rsa4096.apk plain.apk "${v2v3[@]}" --key rsa4096.pk8 --cert rsa4096.crt
sign v1_only.apk plain.apk "${v1only[@]}" --key rsa2048.pk8 --cert rsa2048.crt
sign v2v3_big.apk big.apk "${v2v3[@]}" --key rsa2048.pk8 --cert rsa2048.crt
sign v2_two_signers.apk plain.apk "${v2only[@]}" --key rsa2048.pk8 --cert rsa2048.crt \
  --next-signer --key ec256.pk8 --cert ec256.crt
apksigner rotate --out lineage --old-signer --key old.pk8 --cert old.crt \
  --new-signer --key new.pk8 --cert new.crt
sign v2v3_rotated.apk plain.apk "${v2v3[@]}" --lineage lineage \
  --key old.pk8 --cert old.crt --next-signer --key new.pk8 --cert new.crt
cp plain.apk unsigned.apk
# What an attacker makes of the vendor's APK: its v3 signature kept, its v2 one replaced by
# one of another key over the same content (what phones before Android 9 read).
python3 "$here/splice_v2.py" v3_rsa2048.apk v2v3_ec256.apk v3rsa_v2ec.apk

# apksigner signs RSA with PKCS#1 v1.5 only: the RSA-PSS case is the v2 RSA APK with its
# signature made again with PSS (SHA-256, MGF1-SHA-256, 32-byte salt) and both algorithm ids
# changed to match. The content digest stays valid: both ids use the SHA-256 chunk digest.
python3 - v2_rsa2048.apk v2_pss.apk rsa2048.pem <<'PY'
import struct, subprocess, sys
src, dst, keyfile = sys.argv[1:4]
apk = bytearray(open(src, "rb").read())
eocd = apk.rfind(b"PK\x05\x06")
cd = struct.unpack_from("<I", apk, eocd + 16)[0]
assert apk[cd - 16:cd] == b"APK Sig Block 42"
size = struct.unpack_from("<Q", apk, cd - 24)[0]
pos, end = cd - size - 8 + 8, cd - 24
while pos < end:
    n, pid = struct.unpack_from("<QI", apk, pos)
    if pid == 0x7109871A:
        value = pos + 12
        break
    pos += 8 + n
else:
    sys.exit("no v2 block")
signer = value + 4 + 4                     # signers sequence, first signer
sd_len = struct.unpack_from("<I", apk, signer)[0]
sd = signer + 4
d = sd + 4 + 4                              # digests sequence, first record's algorithm id
assert struct.unpack_from("<I", apk, d)[0] == 0x0103
struct.pack_into("<I", apk, d, 0x0101)
sigs = sd + sd_len
s = sigs + 4 + 4
assert struct.unpack_from("<I", apk, s)[0] == 0x0103
struct.pack_into("<I", apk, s, 0x0101)
sig_len = struct.unpack_from("<I", apk, s + 4)[0]
signed = bytes(apk[sd:sd + sd_len])
open("signed.bin", "wb").write(signed)
pss = subprocess.run(["openssl", "dgst", "-sha256", "-sign", keyfile, "-sigopt", "rsa_padding_mode:pss",
                      "-sigopt", "rsa_pss_saltlen:32", "-sigopt", "rsa_mgf1_md:sha256", "signed.bin"],
                     check=True, capture_output=True).stdout
assert len(pss) == sig_len
apk[s + 8:s + 8 + sig_len] = pss
open(dst, "wb").write(apk)
PY

# What apksigner says of each: the oracle the tests compare with. Java's own providers lack
# RSA-PSS under the name apksigner asks for; Debian's Bouncy Castle (libbcprov-java) has it.
bcprov=/usr/share/java/bcprov.jar
[ -r "$bcprov" ] || { echo "make_apks.sh: needs libbcprov-java" >&2; exit 1; }
providers="$(grep -c '^security.provider\.' /etc/java-*-openjdk/security/java.security | head -1 | cut -d: -f2)"
echo "security.provider.$((providers + 1))=org.bouncycastle.jce.provider.BouncyCastleProvider" > bc.security
verify() {  # verify <apk> [apksigner options]
  local apk="$1"
  shift
  java -Djava.security.properties=bc.security \
    -cp /usr/share/java/apksigner.jar:/usr/share/java/apksig.jar:"$bcprov" com.android.apksigner.ApkSignerTool \
    verify "$@" -v --print-certs "$apk"
}
: > expected.txt
for apk in unsigned.apk v1_only.apk v2_rsa2048.apk v2_pss.apk v3_rsa2048.apk v2v3_ec256.apk \
           v2v3_ec384.apk v2v3_rsa4096.apk v2v3_big.apk v2_two_signers.apk v2v3_rotated.apk \
           v3rsa_v2ec.apk; do
  # Android 9 and later: the v3 block when there is one, else the v2 block.
  report="$(verify "$apk" --min-sdk-version 28 2>&1 || true)"
  scheme=0
  if grep -q '^Verified using v3 scheme.*: true' <<<"$report"; then scheme=3
  elif grep -q '^Verified using v2 scheme.*: true' <<<"$report"; then scheme=2; fi
  signers=-
  if [ "$scheme" != 0 ]; then
    signers="$(sed -n 's/^Signer #[0-9]* certificate SHA-256 digest: //p' <<<"$report" | sort | paste -sd, -)"
  fi
  # Beside a v3 block, who the v2 block names: what phones before Android 9 see.
  older=-
  if [ "$scheme" = 3 ]; then
    report="$(verify "$apk" --min-sdk-version 24 --max-sdk-version 27 2>&1 || true)"
    if grep -q '^Verified using v2 scheme.*: true' <<<"$report"; then
      older="$(sed -n 's/^Signer #[0-9]* certificate SHA-256 digest: //p' <<<"$report" | sort | paste -sd, -)"
    fi
  fi
  echo "$apk $scheme $signers $older" >> expected.txt
  cp "$apk" "$here/$apk"
done
cp expected.txt "$here/expected.txt"
cat expected.txt
