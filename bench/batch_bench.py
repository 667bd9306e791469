#!/usr/bin/env python3
"""Batch mode against single runs: ten emulated phones configured by one `talvorn --batch`,
against ten runs of `talvorn` one after another, one phone attached each time (the operator
answers `y` to the device-owner question). Phones per minute for both, and where the time goes.

    batch_bench.py --talvorn build/talvorn [--phones 10] [--runs 3] [--install-seconds S]
                   [--batch-only]
    batch_bench.py --talvorn build/talvorn --class-set

--class-set is a class as a teacher meets it: 26 phones plugged in one by one over 80 seconds,
installs of 3 to 9 seconds, one phone refusing its first install whose question is answered
30 seconds later (the batch goes on meanwhile), one whose dpm hangs and is given up once all
the others are done. It reports the end (every phone but the hung one on record) against the
last phone's arrival plus its own work (its install and its commands, measured alone first).

--batch-only leaves the single runs out (forty phones at 20 seconds each would take a quarter
of an hour one after another): `--phones 40 --install-seconds 20 --batch-only` is a class set.
The batch is held against its limit: the batch's own setup (start to the phones' header),
plus one install (every phone's pm runs on the phone's own CPU, side by side), plus the
transfers (the APK to every phone at once through the same adb server, with a pm that answers
at once, measured by the adb client alone before the runs). The floor under the batch's bound
of phones at once (16) is printed beside it: setup + one install per wave + the transfers.

Usually started by `cmake --build build --target bench` (or `--target batch_bench` alone).
Both sides use the same machinery as the real-adb suite: Debian's adb client and its own
server on a free port, phones emulated on 127.0.0.1 (tests/realadb/phone.py) that answer at
once, and the local HTTPS bench of the end-to-end tests serving the manifest and a 600 KB APK.
Each side starts from an empty work directory, so both download the APK once. The adb server
is started before the clock and stays up between the single runs, as it would on the PC.
The phones answer at once unless --install-seconds gives pm's time per install (a real
phone's pm takes seconds over an APK, which is where side-by-side phones gain most).
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "realadb"))

from distbench import DistBench  # noqa: E402
from harness import Sandbox  # noqa: E402
from phone import ADB, AdbRig, Scenario  # noqa: E402
from test_batch_real_adb import GIVE_UP_END, LATER, OWNER, OWNER_QUESTION, RETRY_QUESTION, WAIT_QUESTION  # noqa: E402
import test_batch_real_adb  # noqa: E402
from test_batch_real_adb import converse, tag_at  # noqa: E402
from test_real_adb import ABORTED, APK, MANIFEST, VERSION, manifest_body  # noqa: E402

CHILD_TIMEOUT = 900
# How many phones a batch configures at once.
SIDE_BY_SIDE = 16

# Transcript marks whose first appearance is timed (single runs: the step headers).
SINGLE_MARKS = [("start", None), ("steps 1-2", "\n>>> 检测已连接设备\n"),
                ("device", "\n>>> 下载学生端 APK\n"), ("APK", "\n>>> 安装 APK\n"),
                ("install+restart", "\n>>> 激活设备所有者（深度模式）\n"),
                ("owner", "\n>>> 配置校验\n"), ("check", None)]
BATCH_MARKS = [("start", None), ("setup", "\n>>> 逐台配置手机\n"),
               ("phones", "    本批已处理 "), ("summary", None)]


def run_talvorn(box, talvorn, args, answers, marks):
    """Runs talvorn in the sandbox to its end, answering its prompts in turn (the sandbox's own
    dialogue loop); returns (seconds to each mark's first appearance, seconds to exit, output)."""
    seen = {}

    def stamp(name):
        return lambda: seen.setdefault(name, time.monotonic() - start)

    start = time.monotonic()
    r = box.run(answers=answers, timeout=CHILD_TIMEOUT, program=talvorn, args=args,
                actions=[(mark, stamp(name)) for name, mark in marks if mark])
    total = time.monotonic() - start
    if r.status != 0:
        raise RuntimeError("talvorn ended with status %d:\n%s" % (r.status, r.stdout))
    return seen, total, r.stdout


def phase_lengths(seen, total, marks):
    """Seconds spent between consecutive marks: {phase name: seconds}."""
    times = [0.0] + [seen[name] for name, mark in marks if mark] + [total]
    names = [name for name, _ in marks][1:]
    return {name: times[i + 1] - times[i] for i, name in enumerate(names)}


class Side:
    """A sandbox with the download bench and a private adb server, ready for talvorn."""

    def __init__(self, root):
        self.bench = DistBench().start()
        self.bench.route(MANIFEST, body=manifest_body())
        self.bench.route("/assets/talvorn.apk", body=APK)
        self.box = Sandbox()
        self.box.env.update(self.bench.env())
        os.symlink(ADB, os.path.join(self.box.bin, "adb"))
        self.rig = AdbRig(os.path.join(root, "rig"))
        self.rig.start()
        self.box.env.update(self.rig.server.env())

    def close(self):
        self.rig.stop()
        self.box.close()
        self.bench.stop()


def scenarios(n, install_seconds):
    # Android 7.1 to 13, so that both streamed install services are used.
    kinds = [(25, "7.1.2"), (28, "9"), (29, "10"), (33, "13")]
    return [Scenario(model="Phone %d" % i, sdk=kinds[i % 4][0], release=kinds[i % 4][1],
                     install_seconds=install_seconds) for i in range(n)]


def check_configured(phones):
    for p in phones:
        if len(p.installs) != 1 or p.installs[0].data != APK or p.owner is None or p.errors:
            raise RuntimeError("phone %s not configured: %r" % (p.serial, p.records))


def bench_batch(talvorn, n, install_seconds):
    with tempfile.TemporaryDirectory(prefix="talvorn-batch-bench-") as root:
        side = Side(root)
        try:
            phones = side.rig.add_many(scenarios(n, install_seconds))
            seen, total, out = run_talvorn(side.box, talvorn, ["--batch"], ["y", "n"], BATCH_MARKS)
            check_configured(phones)
            if ("本批已处理 %d 台手机：完成 %d 台" % (n, n)) not in out:
                raise RuntimeError("the batch did not finish every phone:\n" + out)
            return total, phase_lengths(seen, total, BATCH_MARKS)
        finally:
            side.close()


def bench_singles(talvorn, n, install_seconds):
    with tempfile.TemporaryDirectory(prefix="talvorn-single-bench-") as root:
        side = Side(root)
        try:
            total = 0.0
            phases = {}
            configured = []
            for scenario in scenarios(n, install_seconds):
                phone = side.rig.add(scenario)
                seen, took, out = run_talvorn(side.box, talvorn, [], ["y"], SINGLE_MARKS)
                if not out.endswith("\n==== 全部完成 ====\n"):
                    raise RuntimeError("a single run did not finish:\n" + out)
                side.rig.detach(phone)  # unplugged before the next one, between the timed runs
                configured.append(phone)
                total += took
                for name, secs in phase_lengths(seen, took, SINGLE_MARKS).items():
                    phases[name] = phases.get(name, 0.0) + secs
            check_configured(configured)
            return total, phases
        finally:
            side.close()


def bench_transfers(n):
    """Seconds for `adb install` of the APK to n phones at once whose pm answers at once: what
    moving the bytes costs through one adb server, with no program of ours involved."""
    with tempfile.TemporaryDirectory(prefix="talvorn-transfer-bench-") as root:
        side = Side(root)
        try:
            phones = side.rig.add_many(scenarios(n, 0))
            apk = os.path.join(root, "talvorn.apk")
            with open(apk, "wb") as f:
                f.write(APK)
            env = side.rig.child_env()
            failed = []

            def install(phone):
                r = subprocess.run([ADB, "-s", phone.serial, "install", "-r", apk], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CHILD_TIMEOUT)
                if r.returncode != 0:
                    failed.append((phone.serial, r.stdout))

            threads = [threading.Thread(target=install, args=(p,)) for p in phones]
            start = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - start
            if failed or any(len(p.installs) != 1 or p.installs[0].data != APK for p in phones):
                raise RuntimeError("the transfer run did not install every phone: %r" % failed)
            return took
        finally:
            side.close()


CLASS_PHONES = 26
CLASS_ARRIVALS = 80.0  # seconds from the first phone to the last
ENDED = ("] 完成（用时", "] 未完成（用时")


def class_scenarios():
    out = []
    for i in range(CLASS_PHONES):
        s = Scenario(model="Student %d" % (i + 1), sdk=[29, 33][i % 2], release=["10", "13"][i % 2],
                     apk_version=VERSION, install_seconds=3 + 6 * i / (CLASS_PHONES - 1))
        out.append(s)
    out[4].install_replies = [ABORTED, "Success"]
    out[11].hangs = {"dpm set-device-owner " + OWNER}
    return out


def phone_alone(talvorn, install_seconds):
    """Seconds from plugging one phone in (the batch waiting) to its record: its own work."""
    with tempfile.TemporaryDirectory(prefix="talvorn-class-bench-") as root:
        side = Side(root)
        try:
            marks = {}

            def plug():
                marks["plugged"] = time.monotonic()
                side.rig.add(Scenario(model="Alone", apk_version=VERSION, install_seconds=install_seconds))

            def answer(text):
                return "y" if text.endswith(OWNER_QUESTION) else "n"

            def ended(text):
                if any(e in text for e in ENDED):
                    marks.setdefault("ended", time.monotonic())
                return False

            converse(side.box, ["--batch"], answer,
                     [(lambda text: "\n>>> 逐台配置手机\n" in text, plug), (ended, lambda: None)], CHILD_TIMEOUT)
            return marks["ended"] - marks["plugged"]
        finally:
            side.close()


def bench_class(talvorn):
    """The class set: returns (end, last arrival, the last phone's own work, hung given up at)."""
    scenarios_ = class_scenarios()
    own = phone_alone(talvorn, scenarios_[-1].install_seconds)
    with tempfile.TemporaryDirectory(prefix="talvorn-class-bench-") as root:
        side = Side(root)
        try:
            t = {}
            phones = []

            def arrive():
                t["first"] = time.monotonic()
                for i, s in enumerate(scenarios_):
                    time.sleep(max(0.0, t["first"] + i * CLASS_ARRIVALS / (CLASS_PHONES - 1) - time.monotonic()))
                    phones.append(side.rig.add(s))
                t["last"] = time.monotonic()

            arrivals = threading.Thread(target=arrive)

            def refused_asked(text):
                return len(phones) > 4 and tag_at(text, phones[4].serial, RETRY_QUESTION[:10]) >= 0

            def on_asked():
                t["asked"] = time.monotonic()

            def answer_refusal():
                side.box.proc.stdin.write(b"y\n")
                side.box.proc.stdin.flush()

            def others_done(text):
                done = sum(text.count(e) for e in ENDED)
                if done >= CLASS_PHONES - 1 and "last" in t:
                    t.setdefault("end", time.monotonic())
                return False

            def answer(text):
                if text.endswith(OWNER_QUESTION):
                    return "y"
                if text.endswith(RETRY_QUESTION):
                    return LATER
                if text.endswith(WAIT_QUESTION):
                    # Wait on until every phone has come and all but the hung one are done.
                    return "n" if "end" in t else "y"
                if text.endswith(GIVE_UP_END):
                    t["given up"] = time.monotonic()
                    return "n"
                raise RuntimeError("an unexpected question:\n" + text[-400:])

            triggers = [(lambda text: "\n>>> 逐台配置手机\n" in text and not arrivals.start(), lambda: None),
                        (refused_asked, on_asked),
                        (lambda text: "asked" in t and time.monotonic() - t["asked"] >= 30, answer_refusal),
                        (others_done, lambda: None)]
            status, out, err, seconds = converse(side.box, ["--batch"], answer, triggers, CHILD_TIMEOUT)
            arrivals.join()
            if status != 0 or "end" not in t:
                raise RuntimeError("the class did not end as it should (status %d):\n%s" % (status, out[-3000:]))
            return (t["end"] - t["first"], t["last"] - t["first"], own, t.get("given up", 0) - t["first"])
        finally:
            side.close()


def median_run(results):
    """The run with the median total (its phases stay consistent with its total)."""
    ordered = sorted(results, key=lambda r: r[0])
    return ordered[(len(ordered) - 1) // 2]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--talvorn", required=True, help="the talvorn program")
    ap.add_argument("--phones", type=int, default=10, help="phones per side (default 10)")
    ap.add_argument("--runs", type=int, default=3, help="runs per side (median shown)")
    ap.add_argument("--install-seconds", type=float, default=0,
                    help="seconds each emulated phone's pm takes over an install (default 0)")
    ap.add_argument("--batch-only", action="store_true",
                    help="the batch side alone, without the single runs")
    ap.add_argument("--class-set", action="store_true",
                    help="26 phones arriving over 80 s, one refusal answered late, one hang given up")
    args = ap.parse_args()
    if not os.path.exists(ADB):
        sys.exit("Debian's adb is not installed (scripts/install-deps.sh installs it)")
    talvorn = os.path.abspath(args.talvorn)
    if args.class_set:
        test_batch_real_adb.TALVORN_BIN = talvorn  # the program its dialogue loop starts
        runs = [bench_class(talvorn) for _ in range(args.runs)]
        end, last, own, given = sorted(runs)[(len(runs) - 1) // 2]
        print("A class: %d phones plugged in over %.0f s, installs 3-9 s, one refusal answered after 30 s,"
              " one hang given up; median of %d runs" % (CLASS_PHONES, CLASS_ARRIVALS, args.runs))
        print("  all but the hung phone on record after %.1f s (best %.1f); the last phone came at %.1f s"
              " and takes %.1f s alone" % (end, min(r[0] for r in runs), last, own))
        print("  end / (last arrival + its own work) = %.2fx (goal: at most 1.2x); hung phone given up at %.1f s"
              % (end / (last + own), given))
        return
    n = args.phones

    transfers = bench_transfers(n)
    batch, single = [], []
    for _ in range(args.runs):  # interleaved, so that other load on the machine hits both alike
        batch.append(bench_batch(talvorn, n, args.install_seconds))
        if not args.batch_only:
            single.append(bench_singles(talvorn, n, args.install_seconds))

    b_total, b_phases = median_run(batch)
    print("Batch mode: %d emulated phones (pm install %g s), Debian's adb, median of %d runs (best in brackets)"
          % (n, args.install_seconds, args.runs))
    print("  %-38s %12s %14s" % ("", "seconds", "phones/min"))
    rows = [("one batch of %d (talvorn --batch)" % n, batch, b_total)]
    if single:
        s_total, s_phases = median_run(single)
        rows.append(("%d single runs, one after another" % n, single, s_total))
    for label, runs, total in rows:
        best = min(r[0] for r in runs)
        print("  %-38s %5.1f (%4.1f) %6.1f (%5.1f)" % (label, total, best, 60 * n / total, 60 * n / best))
    if single:
        print("  batch / singles: %.0f%% of the time (goal: at most 50%%)" % (100 * b_total / s_total))

    setup = b_phases["setup"]
    limit = setup + args.install_seconds + transfers
    waves = math.ceil(n / SIDE_BY_SIDE)
    floor = setup + waves * args.install_seconds + transfers
    print("  limit: setup %.1f + one install %g + transfers %.1f = %.1f s; the batch took %.2fx "
          "(goal: at most 1.5x)" % (setup, args.install_seconds, transfers, limit, b_total / limit))
    print("  floor with %d phones at once: %d wave(s) of installs, %.1f s; the batch took %.2fx"
          % (SIDE_BY_SIDE, waves, floor, b_total / floor))
    print()
    print("  where the time goes (median run; seconds)")
    print("    batch:   " + ", ".join("%s %.2f" % kv for kv in b_phases.items()))
    if single:
        print("    singles: " + ", ".join("%s %.2f (%.2f each)" % (k, v, v / n) for k, v in s_phases.items()))


if __name__ == "__main__":
    main()
