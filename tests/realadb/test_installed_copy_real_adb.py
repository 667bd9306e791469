"""The installed app's copy through Debian's adb and the emulated phones (phone.py): what
`adb shell pm path` answers and what `adb pull` of that path brings back, the two calls the
program makes to check the signer of the app already on a phone.

The client alone, without the program: each test starts its own adb server on a free port.
"""

import os
import random
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import PKG  # noqa: E402
from phone import ADB, EMPTY_ZIP, SYNC_DATA_MAX, AdbRig, Scenario  # noqa: E402
from test_real_adb import make_apk  # noqa: E402

# Several DATA blocks, the last one short.
LARGE = random.Random(11).randbytes(200 * 1000)
SMALL = b"PK\x03\x04 a planted copy"
ABORTED = "Failure [INSTALL_FAILED_ABORTED: User rejected permissions]"


APK = make_apk(150 * 1024, seed=5)

# The base.apk path `pm path` names, by the phone's SDK level.
TOKEN = r"[A-Za-z0-9_-]{22}=="
PATH_SHAPES = [(30, r"/data/app/~~%s/%s-%s/base\.apk" % (TOKEN, re.escape(PKG), TOKEN)),
               (26, r"/data/app/%s-%s/base\.apk" % (re.escape(PKG), TOKEN)),
               (0, r"/data/app/%s-1/base\.apk" % re.escape(PKG))]


def path_shape(sdk):
    return next(shape for least, shape in PATH_SHAPES if sdk >= least)


def setUpModule():
    if not os.path.exists(ADB):
        raise RuntimeError("Debian's adb is not installed (scripts/install-deps.sh installs it)")


class InstalledCopyTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.rig = AdbRig()
        self.rig.start()
        self.addCleanup(self.rig.stop)
        self.pulled = 0

    def phone(self, **scenario):
        phone = self.rig.add(Scenario(**scenario))
        self.addCleanup(lambda: self.assertEqual(phone.errors, []))
        return phone

    def adb(self, phone, *args):
        r = self.rig.server.adb("-s", phone.serial, *args, check=False)
        return r.stdout.decode(), r.stderr.decode(), r.returncode

    def pm_path(self, phone):
        return self.adb(phone, "shell", "pm path " + PKG)

    def installed_path(self, phone):
        """The path of the one package line `pm path` prints, checked for its shape."""
        out, err, status = self.pm_path(phone)
        # Without the shell protocol the answer comes through a pty, in CR LF.
        self.assertEqual((err, status), ("", 0))
        self.assertRegex(out, r"\Apackage:%s\r?\n\Z" % path_shape(phone.scenario.sdk))
        return out.strip()[len("package:"):]

    def pull(self, phone, remote):
        """`adb pull REMOTE LOCAL`: (stdout, stderr, status, LOCAL's bytes or None)."""
        self.pulled += 1
        local = os.path.join(self.rig.root, "pulled-%d.apk" % self.pulled)
        out, err, status = self.adb(phone, "pull", remote, local)
        data = None
        if os.path.exists(local):
            with open(local, "rb") as f:
                data = f.read()
        return out, err, status, data

    def test_pull_brings_back_the_planted_copy_byte_for_byte(self):
        # Android 7.1 has neither stat_v2 nor a new layout; 10 has stat_v2; 11 both.
        cases = [  # (SDK level, the installed copy planted; None: installed without bytes)
            (25, LARGE), (25, b""), (29, SMALL), (30, LARGE), (30, b""), (30, None),
        ]
        self.assertGreater(len(LARGE), 3 * SYNC_DATA_MAX)
        for sdk, planted in cases:
            with self.subTest(sdk=sdk, size=None if planted is None else len(planted)):
                phone = self.phone(sdk=sdk, packages={PKG: 215},
                                   installed_apk=planted)
                remote = self.installed_path(phone)
                expected = EMPTY_ZIP if planted is None else planted
                out, err, status, data = self.pull(phone, remote)
                self.assertEqual((err, status), ("", 0))
                # adb leaves the rate out for an empty file.
                rate = r" [0-9.]+ [KM]?B/s \(%d bytes in [0-9.]+s\)" % len(expected)
                self.assertRegex(out, r"\A%s: 1 file pulled, 0 skipped\.%s\n\Z"
                                 % (re.escape(remote), rate if expected else ""))
                self.assertEqual(data, expected)
                self.assertEqual(phone.pulls(), [remote])
                self.assertEqual((phone.shell_commands(), phone.services()[1:]),
                                 (["pm path " + PKG], ["sync:"]))
                self.assertEqual(phone.packages, {PKG: 215})

    def test_pm_path_names_the_copy_that_an_install_through_adb_leaves(self):
        # Each way adb installs: pushed and `pm install` (Android 6), streamed through
        # exec:cmd (7.1) or abb_exec (10, 11). A refused install leaves nothing.
        apk = os.path.join(self.rig.root, "talvorn.apk")
        with open(apk, "wb") as f:
            f.write(APK)
        for sdk in (23, 25, 29, 30):
            with self.subTest(sdk=sdk):
                phone = self.phone(sdk=sdk, apk_version=215,
                                   install_replies=[ABORTED, "Success"])
                # Not installed: nothing, exit status 1 (lost without the shell protocol).
                self.assertEqual(self.pm_path(phone), ("", "", 0 if sdk < 24 else 1))
                self.assertEqual(self.adb(phone, "install", "-r", apk)[2], 0 if sdk < 24 else 1)
                self.assertEqual(self.pm_path(phone), ("", "", 0 if sdk < 24 else 1))
                self.assertEqual(self.adb(phone, "install", "-r", apk)[2], 0)
                remote = self.installed_path(phone)
                self.assertEqual(self.pull(phone, remote)[2:], (0, APK))
                self.assertEqual(phone.pulls(), [remote])
                self.assertEqual(phone.packages, {PKG: 215})

    def test_install_over_a_planted_copy_replaces_it_in_a_new_directory(self):
        phone = self.phone(sdk=30, packages={PKG: 214}, installed_apk=SMALL)
        before = self.installed_path(phone)
        apk = os.path.join(self.rig.root, "talvorn.apk")
        with open(apk, "wb") as f:
            f.write(APK)
        self.assertEqual(self.adb(phone, "install", "-r", apk)[2], 0)
        after = self.installed_path(phone)
        self.assertNotEqual(os.path.dirname(after), os.path.dirname(before))
        self.assertEqual(self.pull(phone, after)[2:], (0, APK))
        # The old directory is gone with the update.
        self.assertEqual(self.pull(phone, before)[2:], (1, None))

    def test_pull_of_what_the_phone_does_not_have_fails_in_adbs_words(self):
        # adb prints its errors on standard output. A stat without stat_v2 cannot say why it
        # failed; the client then names the object missing.
        missing = "/data/app/~~gone==/%s-gone==/base.apk" % PKG
        cases = [  # (SDK level, what the client prints)
            (25, "adb: error: remote object '%s' does not exist\n" % missing),
            (30, "adb: error: failed to stat remote object '%s': No such file or directory\n"
             % missing),
        ]
        for sdk, said in cases:
            with self.subTest(sdk=sdk):
                phone = self.phone(sdk=sdk, packages={PKG: 215},
                                   installed_apk=SMALL)
                self.assertEqual(self.pull(phone, missing), (said, "", 1, None))
                self.assertEqual(phone.pulls(), [])  # refused at the stat: no RECV was sent

    def test_a_copy_gone_between_the_stat_and_the_read_fails_the_pull(self):
        # The app updated while adb pulls it: the stat finds the file, the read does not, and
        # the phone answers FAIL with its reason, which the client shows.
        phone = self.phone(sdk=30, packages={PKG: 215}, installed_apk=LARGE)
        remote = self.installed_path(phone)
        stat_reply = phone._stat_reply

        def stat_then_update(sid, path):
            reply = stat_reply(sid, path)
            with phone.lock:
                phone.apks[PKG] = phone.apks[PKG]._replace(path=remote + ".next")
            return reply

        phone._stat_reply = stat_then_update
        out, err, status, data = self.pull(phone, remote)
        local = os.path.join(self.rig.root, "pulled-%d.apk" % self.pulled)
        self.assertEqual((out, err, status, data),
                         ("adb: error: failed to copy '%s' to '%s': remote open failed: "
                          "No such file or directory\n" % (remote, local), "", 1, None))
        self.assertEqual([(r.path, r.data) for r in phone.records if r.kind == "pull"],
                         [(remote, None)])


if __name__ == "__main__":
    unittest.main()
