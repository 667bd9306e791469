#!/usr/bin/env python3
"""Benchmark of the APK signer check against `sha256sum`, printed side by side in one run:

  P4  the signer of a ~100 MB APK (v2+v3, RSA 2048, signed with Debian's apksigner) verified
      and the file's SHA-256 taken in the same pass, against `sha256sum` of the same file
      (wall time, median of --runs; goal ≤ 1.3×). Also checks that our answer is apksigner's.

    apk_bench.py --driver build/bench/apk_bench [--data DIR] [--runs N] [--smoke]

--smoke makes a ~3 MB APK and runs each tool once: a check that the driver builds, starts and
agrees with apksigner (scripts/test.sh), not a timing. The APK is made once per size and kept
in DIR; the key is a throwaway one made with openssl.
"""

import argparse
import hashlib
import os
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run_bench import MiB, Table, measure, random_file, row  # noqa: E402


def throwaway_key(data):
    """An RSA 2048 key and its self-signed certificate for apksigner, made once in `data` with
    openssl: (PKCS#8 DER key path, X.509 DER certificate path)."""
    key, cert = os.path.join(data, "bench.pk8"), os.path.join(data, "bench.crt")
    if not os.path.exists(cert):
        pem = os.path.join(data, "bench.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                        "-out", pem], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", pem, "-outform", "DER", "-out", key],
                       check=True)
        subprocess.run(["openssl", "req", "-new", "-x509", "-key", pem, "-subj", "/CN=talvorn bench",
                        "-days", "36500", "-outform", "DER", "-out", cert], check=True)
    return key, cert


def make_apk(data, size):
    """A zip of random data (stored, as media assets are) with a small manifest, signed with
    v2 and v3; returns its path and the signer apksigner prints."""
    apk = os.path.join(data, "bench-%dmib.apk" % (size // MiB))
    expect_path = apk + ".signer"
    if os.path.exists(apk) and os.path.exists(expect_path):
        with open(expect_path) as f:
            return apk, f.read().strip()
    print("  generating %s" % os.path.basename(apk), flush=True)
    payload = os.path.join(data, "payload-%dmib.bin" % (size // MiB))
    random_file(payload, size)
    unsigned = apk + ".unsigned"
    with zipfile.ZipFile(unsigned, "w") as z:
        z.writestr(zipfile.ZipInfo("AndroidManifest.xml", (2024, 1, 1, 0, 0, 0)), b"\x03\x00\x08\x00" * 64)
        info = zipfile.ZipInfo("assets/payload.bin", (2024, 1, 1, 0, 0, 0))
        with open(payload, "rb") as src, z.open(info, "w", force_zip64=False) as dst:
            while True:
                block = src.read(16 * MiB)
                if not block:
                    break
                dst.write(block)
    os.remove(payload)
    os.remove(payload + ".sha256")
    key, cert = throwaway_key(data)
    subprocess.run(["apksigner", "sign", "--min-sdk-version", "24", "--v1-signing-enabled", "false",
                    "--v4-signing-enabled", "false", "--key", key, "--cert", cert, "--out", apk, unsigned],
                   check=True, timeout=600)
    os.remove(unsigned)
    report = subprocess.run(["apksigner", "verify", "--min-sdk-version", "24", "--print-certs", apk],
                            check=True, capture_output=True, text=True, timeout=600).stdout
    signer = [l.split(": ")[1] for l in report.splitlines() if "certificate SHA-256 digest" in l][0]
    with open(expect_path, "w") as f:
        f.write(signer)
    return apk, signer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True, help="the apk_bench program")
    ap.add_argument("--data", default="/tmp/talvorn-bench", help="where the APK is made and kept")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per tool (median shown)")
    ap.add_argument("--smoke", action="store_true", help="a ~3 MB APK, each tool once")
    args = ap.parse_args()
    size = 3 * MiB if args.smoke else 100 * MiB
    runs = 1 if args.smoke else args.runs
    os.makedirs(args.data, exist_ok=True)
    apk, signer = make_apk(args.data, size)

    h = hashlib.sha256()
    with open(apk, "rb") as f:
        for block in iter(lambda: f.read(16 * MiB), b""):
            h.update(block)
    ours, ref = [], []
    for _ in range(runs):  # alternated, so that both see the same load and page cache
        ref.append(measure(["sha256sum", apk]))
        r = measure([args.driver, apk])
        got = r.stdout.decode().split()
        if got != [h.hexdigest(), "3", signer]:
            raise RuntimeError("apk_bench said %r; sha256 %s and apksigner's signer %s expected"
                               % (got, h.hexdigest(), signer))
        ours.append(r)
    table = Table()
    label = "P4 signer of %d MiB APK" % (os.path.getsize(apk) // MiB)
    row(table, label, "sha256sum", ref, ref)
    row(table, "", "talvorn", ours, ref, "≤ 1.3×")
    print()
    table.print()


if __name__ == "__main__":
    main()
