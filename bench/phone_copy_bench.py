#!/usr/bin/env python3
"""What reading the phone's own copy of the app costs per phone. When a phone already has the
app at the manifest's version (the install is skipped) and the APK at hand is signed, talvorn
asks `pm path`, pulls the installed copy into its work directory and checks that copy's
signer before `dpm set-device-owner`. With an unsigned APK at hand there is nothing to compare
with, so the check is skipped: the two runs' owner steps differ by the check alone.

    phone_copy_bench.py --talvorn build/talvorn [--data DIR] [--runs N] [--smoke]

Each run is one `talvorn` (answering `y` to the device-owner question) from an empty work
directory against one emulated Android 11 phone whose installed copy is the same ~30 MiB
signed APK (random data, stored, signed v2+v3 with Debian's apksigner and a throwaway RSA key);
the manifest and the APK at hand come from the local HTTPS bench of the end-to-end tests. The
APK at hand is that signed APK, or an unsigned one of exactly the same size. The two kinds of
run alternate --runs times (default 5). After each pair, `adb shell pm path` and `adb pull` of
the copy are timed through Debian's adb client alone, three times, each against a fresh phone
of the same kind.

Printed: the median and best of the whole run, of the owner step from the answer `y` to
"深度模式已激活" (the check and dpm) and of the CPU time of talvorn and its adb clients, for
both kinds and their difference; then the client's own pm path and pull, and what is left of
the owner step's difference: the signer check and the copy's file work. The whole run's
difference also holds the check of the signed APK at hand, made once per run (and once per
batch); the owner step's difference is what every phone costs.

--smoke makes a ~2 MiB APK and runs each kind once: a check that the bench works end to end
(scripts/test.sh), not a timing. The APKs are made once per size under DIR/phone-copy/.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "realadb"))

from apk_bench import throwaway_key  # noqa: E402
from batch_bench import phase_lengths, run_talvorn  # noqa: E402
from distbench import DistBench, sha256  # noqa: E402
from harness import PKG, Sandbox, header  # noqa: E402
from phone import ADB, AdbRig, Scenario  # noqa: E402
from run_bench import MiB  # noqa: E402
from test_real_adb import MANIFEST, VERSION  # noqa: E402

APK_ROUTE = "/assets/talvorn.apk"
ACTIVATED = "    深度模式已激活（绝对锁定 + 绝对防卸载）\n"
# Transcript marks whose first appearance is timed; each names the phase it ends.
MARKS = [("start", None), ("setup + device", header("下载学生端 APK")),
         ("APK at hand", header("安装 APK")), ("install skipped", header("激活设备所有者（深度模式）")),
         ("owner question", "确认执行 set-device-owner？ (y/n): "), ("check + dpm", ACTIVATED),
         ("verify", None)]
OWNER_PHASE = "check + dpm"
# Samples of the adb client alone after each pair of runs, each against a fresh phone as the
# program's pull is.
CLIENT_SAMPLES = 3


def zip_apk(path, payload, pad=None):
    """A zip shaped like an APK: a small manifest and `payload` stored (as media assets are),
    plus `pad` zero bytes in one more stored entry when given."""
    when = (2024, 1, 1, 0, 0, 0)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr(zipfile.ZipInfo("AndroidManifest.xml", when), b"\x03\x00\x08\x00" * 64)
        z.writestr(zipfile.ZipInfo("assets/payload.bin", when), payload)
        if pad is not None:
            z.writestr(zipfile.ZipInfo("assets/pad.bin", when), bytes(pad))


def make_apks(data, size):
    """The signed APK (v2+v3, apksigner) of `size` random bytes and an unsigned APK of exactly
    its size, made once in `data`; returns their paths. The unsigned one is written last, so
    that both exist only once both are whole."""
    signed = os.path.join(data, "signed-%dmib.apk" % (size // MiB))
    unsigned = os.path.join(data, "unsigned-%dmib.apk" % (size // MiB))
    if os.path.exists(signed) and os.path.exists(unsigned):
        return signed, unsigned
    print("  generating %s and %s" % (os.path.basename(signed), os.path.basename(unsigned)), flush=True)
    payload = os.urandom(size)
    plain = signed + ".plain"
    zip_apk(plain, payload)
    key, cert = throwaway_key(data)
    subprocess.run(["apksigner", "sign", "--min-sdk-version", "24", "--v1-signing-enabled", "false",
                    "--v4-signing-enabled", "false", "--key", key, "--cert", cert,
                    "--out", signed + ".part", plain], check=True, timeout=600)
    os.remove(plain)
    os.replace(signed + ".part", signed)
    # The pad entry's own headers cost bytes too: measure them with an empty pad, then fill
    # the rest of the signing block's size with zeros.
    part = unsigned + ".part"
    zip_apk(part, payload, pad=0)
    pad = os.path.getsize(signed) - os.path.getsize(part)
    if pad < 0:
        raise RuntimeError("the signed APK is smaller than the unsigned one with an empty pad")
    zip_apk(part, payload, pad=pad)
    if os.path.getsize(part) != os.path.getsize(signed):
        raise RuntimeError("the unsigned APK is %d bytes, the signed one %d"
                           % (os.path.getsize(part), os.path.getsize(signed)))
    os.replace(part, unsigned)
    return signed, unsigned


def signed_by(path):
    """Whether apksigner verifies a v2 or v3 signature on the APK."""
    r = subprocess.run(["apksigner", "verify", "--min-sdk-version", "24", "-v", path],
                       capture_output=True, text=True, timeout=600)
    return r.returncode == 0 and any(line.startswith(("Verified using v2 scheme", "Verified using v3 scheme"))
                                     and line.endswith("true") for line in r.stdout.splitlines())


def manifest_for(apk):
    return json.dumps({"files": {"talvorn.apk": {
        "url": "https://dl.talvorn.com" + APK_ROUTE, "sha256": sha256(apk), "size": len(apk),
        "versionCode": VERSION}}}).encode()


def children_cpu():
    """CPU seconds (user + system) of this process's waited-for children and theirs."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def phone_with(copy):
    # At the manifest's version: the install is skipped and the copy is what dpm would promote.
    return Scenario(model="Pixel 5", sdk=30, release="11", packages={PKG: VERSION}, installed_apk=copy)


def one_run(talvorn, dist, rig, at_hand, copy, checked):
    """One single run of talvorn with `at_hand` served as the APK and a phone holding `copy`;
    returns (seconds to exit, {phase: seconds}, CPU seconds of talvorn and the adb clients it
    ran: the emulated phone's work is left out, as a real phone's would be). Fails unless the
    install was skipped and the phone became device owner, its copy pulled exactly when
    `checked`."""
    dist.route(MANIFEST, body=manifest_for(at_hand))
    dist.route(APK_ROUTE, body=at_hand)
    box = Sandbox()  # an empty work directory: the APK at hand is downloaded each run
    try:
        box.env.update(dist.env())
        os.symlink(ADB, os.path.join(box.bin, "adb"))
        box.env.update(rig.server.env())
        phone = rig.add(phone_with(copy))
        try:
            cpu = children_cpu()
            seen, total, out = run_talvorn(box, talvorn, [], ["y"], MARKS)
            cpu = children_cpu() - cpu
        finally:
            rig.detach(phone)  # unplugged between the timed runs
        if "已是最新版，跳过安装" not in out or not out.endswith("\n==== 全部完成 ====\n"):
            raise RuntimeError("the run did not skip the install and finish:\n" + out)
        pulls = phone.pulls()
        if phone.owner is None or phone.errors or len(pulls) != (1 if checked else 0):
            raise RuntimeError("expected %s pull and an owner; pulls %r, owner %r, errors %r"
                               % ("one" if checked else "no", pulls, phone.owner, phone.errors))
        return total, phase_lengths(seen, total, MARKS), cpu
    finally:
        box.close()


def client_alone(rig, copy, root):
    """(wall, CPU) seconds of `adb shell pm path` and of `adb pull` of the installed copy, each
    through the adb client alone, against a phone like the program's."""
    phone = rig.add(phone_with(copy))
    try:
        local = os.path.join(root, "pulled.apk")

        def timed(*args):
            cpu, start = children_cpu(), time.monotonic()
            r = rig.server.adb("-s", phone.serial, *args, timeout=600)
            return r.stdout.decode(), (time.monotonic() - start, children_cpu() - cpu)

        listed, pm_path = timed("shell", "pm path " + PKG)
        remote = listed.strip().partition("package:")[2]
        _, pull = timed("pull", remote, local)
        with open(local, "rb") as f:
            if f.read() != copy:
                raise RuntimeError("adb pull of %s did not bring the installed copy back" % remote)
        os.remove(local)
        return pm_path, pull
    finally:
        rig.detach(phone)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--talvorn", required=True, help="the talvorn program")
    ap.add_argument("--data", default="/tmp/talvorn-bench", help="where the APKs are made and kept")
    ap.add_argument("--runs", type=int, default=5, help="runs of each kind (median shown)")
    ap.add_argument("--smoke", action="store_true", help="a ~2 MiB APK, each kind once")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    if not os.path.exists(ADB):
        sys.exit("Debian's adb is not installed (scripts/install-deps.sh installs it)")
    talvorn = os.path.abspath(args.talvorn)
    size = 2 * MiB if args.smoke else 30 * MiB
    runs = 1 if args.smoke else args.runs
    data = os.path.join(args.data, "phone-copy")
    os.makedirs(data, exist_ok=True)
    signed_path, unsigned_path = make_apks(data, size)
    # The premise of the comparison, asked of apksigner itself rather than assumed.
    if not signed_by(signed_path) or signed_by(unsigned_path):
        raise RuntimeError("apksigner must verify %s and not %s" % (signed_path, unsigned_path))
    with open(signed_path, "rb") as f:
        signed = f.read()
    with open(unsigned_path, "rb") as f:
        unsigned = f.read()

    checked, skipped, client = [], [], []
    with tempfile.TemporaryDirectory(prefix="talvorn-phone-copy-bench-") as root:
        dist = DistBench().start()
        rig = AdbRig(os.path.join(root, "rig"))
        try:
            rig.start()  # before the clock, and up between the runs, as on the PC
            for _ in range(runs):  # interleaved, so that other load on the machine hits both alike
                checked.append(one_run(talvorn, dist, rig, signed, signed, True))
                skipped.append(one_run(talvorn, dist, rig, unsigned, signed, False))
                # The client alone varies most from sample to sample, and costs little.
                client.extend(client_alone(rig, signed, root) for _ in range(CLIENT_SAMPLES))
        finally:
            rig.stop()
            dist.stop()

    def column(runs, pick):
        values = [pick(r) for r in runs]
        return statistics.median(values), min(values)

    rows = [("signed APK at hand: pm path + pull + check", checked),
            ("unsigned APK at hand: no check", skipped)]
    whole, owner, cpu = ([column(runs, pick) for _, runs in rows]
                         for pick in (lambda r: r[0], lambda r: r[1][OWNER_PHASE], lambda r: r[2]))
    pm_path, pull = ([column(client, lambda c, i=i, j=j: c[i][j]) for j in (0, 1)] for i in (0, 1))

    def minus(a, b, *more):
        return tuple(x - y - sum(m[i] for m in more) for i, (x, y) in enumerate(zip(a, b)))

    def cell(pair):
        return "%6.3f (%6.3f)" % pair if pair else ""

    mib = len(signed) / MiB
    print()
    print("Phone-copy check: %.1f MiB APK, one emulated phone (Android 11), Debian's adb; seconds, "
          "median of %d run(s) (best in brackets), of %d for the client alone"
          % (mib, runs, len(client)))
    table = [("", "whole run", "check + dpm", "CPU: talvorn, adb client")]
    for (label, _), w, o, c in zip(rows, whole, owner, cpu):
        table.append((label, cell(w), cell(o), cell(c)))
    extra = minus(owner[0], owner[1])
    table.append(("difference: the check's cost", cell(minus(whole[0], whole[1])), cell(extra),
                  cell(minus(cpu[0], cpu[1]))))
    table.append(("  adb shell pm path alone", "", cell(pm_path[0]), cell(pm_path[1])))
    table.append(("  adb pull of the %.1f MiB copy alone" % mib, "", cell(pull[0]), cell(pull[1])))
    table.append(("  left: signer check, the copy's file work", "", cell(minus(extra, pm_path[0], pull[0])), ""))
    widths = [max(len(r[i]) for r in table) for i in range(4)]
    for r in table:
        print("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
    print("  (the whole run's difference also holds the signed APK's own check, made once per run;")
    print("   \"check + dpm\" runs from the answer y to the owner line and is what each phone costs)")
    print()
    print("  where the time goes (median of each phase; seconds)")
    names = [name for name, _ in MARKS][1:]
    for (label, rs) in (("signed:  ", checked), ("unsigned:", skipped)):
        print("    %s %s" % (label, ", ".join("%s %.3f" % (n, statistics.median(r[1][n] for r in rs))
                                              for n in names)))

if __name__ == "__main__":
    main()
