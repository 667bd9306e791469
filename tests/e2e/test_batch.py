"""Batch mode end to end: the real program with --batch, the fake adb, the local HTTPS bench."""

import csv
import glob
import io
import os
import re
import unittest

from distbench import sha256
from harness import ADB_VERSION, PKG, listing, phone, reply, rule
from test_flow import APK, MANIFEST, BenchCase, manifest, shell

HERE = os.path.dirname(os.path.abspath(__file__))

START = "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"
SET_OWNER = "dpm set-device-owner com.talvorn.guard/.GuardAdmin"
REFUSED = ("adb: failed to install talvorn.apk: Failure [INSTALL_FAILED_ABORTED: User rejected "
           "permissions]\n")
NO_OWNER = ("java.lang.IllegalStateException: Not allowed to set the device owner because there are "
            "already some accounts on the device.\n")


def batch_phone(serial, model="Pixel 7", release="14", sdk="34", installed=None,
                install=None, owner=None, owner_after=True):
    """One phone of the batch: its properties, its app state, how it answers install and dpm."""
    dumpsys = ("Packages:\n  Package [%s] (1a2b3c):\n    versionCode=%d minSdk=24\n" % (PKG, installed)
               if installed else "Unable to find package: %s\n" % PKG)
    return phone(serial, model=model, sdk=sdk, release=release) + [
        shell(serial, "dumpsys package " + PKG, reply(dumpsys)),
        rule(["-s", serial, "install"], *(install or [reply("Performing Streamed Install\nSuccess\n")]),
             prefix=True),
        rule(["-s", serial, "shell", "am", "force-stop", PKG]),
        shell(serial, START, reply("Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }\n")),
        shell(serial, SET_OWNER, owner or reply("Success: Device owner set to package %s\n" % PKG)),
        shell(serial, "pm list packages " + PKG, reply("package:%s\n" % PKG)),
        shell(serial, "dpm list-owners",
              reply("User  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner\n" if owner_after else "")),
    ]


def seconds_blank(text):
    """Whole seconds depend on the machine; everything else must match byte for byte."""
    text = re.sub(r"用时 \d+ 秒", "用时 N 秒", text)
    # The summary's seconds column: the figure after the deep-mode result, digit for digit.
    return re.sub(r"^(    \S.*(?:已激活|标准模式|失败|未执行) +)(\d+)",
                  lambda m: m.group(1) + "N" * len(m.group(2)), text, flags=re.M)


class BatchTest(BenchCase):
    def setUp(self):
        super().setUp()
        self.box.install_adb()
        self.bench.route(MANIFEST, body=manifest(sha256(APK), version_code=215))
        self.bench.route("/assets/talvorn.apk", body=APK)

    def test_phones_over_time_with_failures_recorded(self):
        # The first scan finds nothing (a dot); A1 comes; B2 and C3 were plugged in meanwhile
        # and are taken together: B2 refuses the install (retry once, then no), C3 refuses the
        # device owner. No new phone: the operator waits once more and D4, too old, comes.
        box = self.box
        devices = rule(["devices"],
                       listing(),                                                # no phone yet: a dot
                       listing("A1\tdevice"),
                       listing("A1\tdevice", "B2\tdevice", "C3\tdevice"),        # two more meanwhile
                       listing("A1\tdevice", "B2\tdevice", "C3\tdevice"),        # none new: the question
                       listing("A1\tdevice", "B2\tdevice", "C3\tdevice"),        # waiting: a dot
                       listing("A1\tdevice", "B2\tdevice", "C3\tdevice", "D4\tdevice"))
        box.scenario([ADB_VERSION, devices]
                     + batch_phone("A1", installed=200)
                     + batch_phone("B2", model="Redmi Note 12", release="13", sdk="33",
                                   install=[reply("Performing Streamed Install\n", stderr=REFUSED, exit=1)])
                     + batch_phone("C3", model="V2203A", owner=reply(NO_OWNER), owner_after=False)
                     + batch_phone("D4", model="Nexus 5", release="6.0.1", sdk="23"))
        r = box.run(args=["--batch"], answers=["y", "y", "n", "y", "n"], timeout=120)
        self.assertEqual((r.status, r.stderr), (0, ""))
        csv_files = glob.glob(os.path.join(box.work_dir, "talvorn-batch-*.csv"))
        self.assertEqual(len(csv_files), 1, os.listdir(box.work_dir))
        csv_path = csv_files[0]
        self.assertRegex(os.path.basename(csv_path), r"^talvorn-batch-\d{8}-\d{6}\.csv$")
        with open(os.path.join(HERE, "batch_transcript.txt"), encoding="utf-8") as f:
            expected = f.read().replace("{CSV}", csv_path)
        self.assertEqual(seconds_blank(r.stdout), expected)

        # Each phone once, in the order it came; B2 refused twice; D4 stopped at the gate.
        calls = {}
        for argv in r.adb_argvs:
            if argv[0] == "-s":
                calls.setdefault(argv[1], []).append(" ".join(argv[2:]))
        props = ["shell getprop ro.product.model", "shell getprop ro.build.version.sdk",
                 "shell getprop ro.build.version.release"]
        configured = props + ["shell dumpsys package " + PKG, "install -r " + box.work_dir + "/talvorn.apk",
                              "shell am force-stop " + PKG, "shell " + START, "shell " + SET_OWNER,
                              "shell pm list packages " + PKG, "shell dpm list-owners"]
        self.assertEqual(calls["A1"], configured)
        self.assertEqual(calls["B2"], props + ["shell dumpsys package " + PKG]
                         + ["install -r " + box.work_dir + "/talvorn.apk"] * 2)
        # C3's refusal names accounts: the phone is asked which types it holds.
        at = configured.index("shell " + SET_OWNER) + 1
        self.assertEqual(calls["C3"], configured[:at] + ["shell dumpsys account"] + configured[at:])
        self.assertEqual(calls["D4"], props)
        self.assertEqual([a for a in r.adb_argvs if a[0] != "-s"], [["version"]] + [["devices"]] * 7)
        self.assertEqual(self.bench.paths(), [MANIFEST, "/assets/talvorn.apk"])

        with open(csv_path, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
        self.assertEqual([row[:6] for row in rows], [
            ["序列号", "型号", "Android 版本", "安装结果", "深度模式", "用时（秒）"],
            ["A1", "Pixel 7", "14", "成功", "已激活", rows[1][5]],
            ["B2", "Redmi Note 12", "13", "失败", "未执行", rows[2][5]],
            ["C3", "V2203A", "14", "成功", "失败", rows[3][5]],
            ["D4", "Nexus 5", "6.0.1", "未执行", "未执行", rows[4][5]]])
        self.assertTrue(all(row[5].isdigit() for row in rows[1:]))
        self.assertEqual([row[6] for row in rows[1:]], [
            "",
            "手机上未允许安装：安装失败: Performing Streamed Install " + REFUSED.strip(),
            "手机已登录账户：激活失败: " + NO_OWNER.strip(),
            "手机系统版本过低：Android 6.0.1（本应用要求 Android 7.0 及以上）"])


if __name__ == "__main__":
    unittest.main()
