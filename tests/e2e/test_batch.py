"""Batch mode end to end: the real program with --batch, the fake adb, the local HTTPS bench."""

import csv
import glob
import io
import os
import re
import unittest

from distbench import DistBench, sha256
from harness import (ADB_VERSION, BANNER, PKG, Sandbox, VERIFY_TAIL, listing, phone, reply, rule)
from test_flow import APK, MANIFEST, manifest

START = "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"
SET_OWNER = "dpm set-device-owner com.talvorn.guard/.GuardAdmin"
REFUSED = ("adb: failed to install talvorn.apk: Failure [INSTALL_FAILED_ABORTED: User rejected "
           "permissions]\n")
NO_OWNER = ("java.lang.IllegalStateException: Not allowed to set the device owner because there are "
            "already some accounts on the device.\n")


def shell(serial, cmd, *replies):
    return rule(["-s", serial, "shell", cmd], *replies)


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
    return re.sub(r"用时 \d+ 秒", "用时 N 秒", text)


class BatchTest(unittest.TestCase):
    def setUp(self):
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.env.update(self.bench.env())
        self.box.install_adb()
        self.bench.route(MANIFEST, body=manifest(sha256(APK), version_code=215))
        self.bench.route("/assets/talvorn.apk", body=APK)

    def test_phones_over_time(self):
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
        print(r.stdout)
        print(r.stderr)
        for f in glob.glob(os.path.join(box.work_dir, "*.csv")):
            print(f, open(f, "rb").read())


if __name__ == "__main__":
    unittest.main()
