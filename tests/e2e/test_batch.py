"""Batch mode end to end: the real program with --batch, the fake adb, the local HTTPS bench."""

import csv
import glob
import io
import os
import re
import shutil
import signal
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
    return re.sub(r"^(    \d.*(?:已激活|标准模式|失败|未执行|已中断) +)(\d+)",
                  lambda m: m.group(1) + "N" * len(m.group(2)), text, flags=re.M)


TAG = re.compile(r"(?=    \[#\d+ [^\]\n]*\] )")


def project(text):
    """Phones run side by side, so their lines interleave as the phones go. What is fixed is
    each phone's own lines, in order, and the batch's lines around them: (lines by phone,
    the rest)."""
    phones, rest = {}, []
    # A question stays open while the other phones go on: their lines may start on a line of
    # their own after the prompt (the answer, read from a pipe, shows no Enter).
    text = text.replace("(y/n): \n    [#", "(y/n):     [#")
    for token in TAG.split(text):
        m = re.match(r"    \[(#\d+ [^\]\n]*)\] ", token)
        if not m:
            rest.append(token)
            continue
        end = token.find("\n")
        line, after = (token, "") if end < 0 else (token[:end + 1], token[end + 1:])
        phones.setdefault(m.group(1), []).append(line)
        rest.append(after)
    return phones, "".join(rest)


def read_csv(path):
    with open(path, "rb") as f:
        data = f.read()
    return data, list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))


class BatchTest(BenchCase):
    def setUp(self):
        super().setUp()
        self.box.install_adb()
        self.bench.route(MANIFEST, body=manifest(sha256(APK), version_code=215))
        self.bench.route("/assets/talvorn.apk", body=APK)

    def csv_path(self):
        files = glob.glob(os.path.join(self.box.work_dir, "talvorn-batch-*.csv"))
        self.assertEqual(len(files), 1, os.listdir(self.box.work_dir))
        self.assertRegex(os.path.basename(files[0]), r"^talvorn-batch-\d{8}-\d{6}\.csv$")
        return files[0]

    def no_temporary_file(self):
        self.assertEqual([n for n in os.listdir(self.box.work_dir) if n.endswith(".tmp")], [])

    def test_four_phones_side_by_side_slow_refused_and_unauthorized(self):
        # A1 installs slowly; B2 refuses the install twice (retried once, then no); C3 waits
        # for its "allow" tap and is taken once it is given; D4 is quick.
        box = self.box
        waiting = listing("A1\tdevice", "B2\tdevice", "C3\tunauthorized", "D4\tdevice")
        allowed = listing("A1\tdevice", "B2\tdevice", "C3\tdevice", "D4\tdevice")
        box.scenario([ADB_VERSION, rule(["devices"], waiting, allowed)]
                     + batch_phone("A1", installed=200,
                                   install=[dict(reply("Performing Streamed Install\nSuccess\n"), sleep_ms=2500)])
                     + batch_phone("B2", model="Redmi Note 12", release="13", sdk="33",
                                   install=[reply("Performing Streamed Install\n", stderr=REFUSED, exit=1)])
                     + batch_phone("C3", model="V2203A")
                     + batch_phone("D4", model="Nexus 5X", release="8.1.0", sdk="27"))
        r = box.run(args=["--batch"], answers=["y", "y", "n", "n"], timeout=120)
        self.assertEqual((r.status, r.stderr), (0, ""))
        csv_path = self.csv_path()
        with open(os.path.join(HERE, "batch_transcript.txt"), encoding="utf-8") as f:
            expected = f.read().replace("{CSV}", csv_path).replace("{LOG}", csv_path[:-4] + ".log")
        self.assertEqual(project(seconds_blank(r.stdout)), project(expected))
        # C3 was named at once, and A1 (slow) was still installing when the others were done.
        out = r.stdout
        self.assertLess(out.index("    [#3 C3] 手机尚未授权"), out.index("    [#1 A1] 安装成功"))
        for line in ("    [#2 B2] 未完成", "    [#4 D4] 完成", "    [#3 C3] 完成"):
            self.assertLess(out.index(line), out.index("    [#1 A1] 安装成功"), line)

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
        self.assertEqual(calls["C3"], configured)
        self.assertEqual(calls["D4"], configured)
        self.assertEqual(self.bench.paths(), [MANIFEST, "/assets/talvorn.apk"])

        data, rows = read_csv(csv_path)
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        self.assertEqual([row[:7] for row in rows], [
            ["序号", "序列号", "型号", "Android 版本", "安装结果", "深度模式", "用时（秒）"],
            ["1", '="A1"', "Pixel 7", "14", "成功", "已激活", rows[1][6]],
            ["2", '="B2"', "Redmi Note 12", "13", "失败", "未执行", rows[2][6]],
            ["3", '="C3"', "V2203A", "14", "成功", "已激活", rows[3][6]],
            ["4", '="D4"', "Nexus 5X", "8.1.0", "成功", "已激活", rows[4][6]]])
        self.assertTrue(all(row[6].isdigit() for row in rows[1:]))
        self.assertGreaterEqual(int(rows[1][6]), 2)  # A1's slow install
        # The record says what to do; the phone's own words are in the transcript above.
        self.assertEqual(rows[2][7], "手机上未允许安装：在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装")
        self.no_temporary_file()

    def test_listing_fault_mid_batch_is_tried_again(self):
        # Another program restarts the adb server after A1: the listing fails, is tried again
        # 5 seconds later, and B2 is taken. Failing three times, the batch ends on an error.
        fault = reply(stderr="error: protocol fault (couldn't read status)\n", exit=1)
        retry = "    执行 adb devices 失败: error: protocol fault (couldn't read status)（稍后重试，共试 3 次）\n"
        for faults, status in ((1, 0), (3, 1)):
            with self.subTest(faults=faults):
                self.box.scenario([ADB_VERSION, rule(["devices"], listing("A1\tdevice"), *([fault] * faults),
                                                      listing("A1\tdevice", "B2\tdevice"))]
                                  + batch_phone("A1") + batch_phone("B2"))
                r = self.box.run(args=["--batch"], answers=["n", "y", "n"], timeout=120)
                self.assertEqual((r.status, r.stderr), (status, ""))
                self.assertEqual(r.stdout.count(retry), 1, r.stdout)
                if status == 0:
                    self.assertIn("    [#2 B2] 完成", r.stdout)
                    self.assertTrue(r.stdout.endswith("\n==== 本批结束：2 台全部完成 ====\n"), r.stdout)
                else:
                    self.assertIn("    [失败] 执行 adb devices 失败: error: protocol fault", r.stdout)
                    self.assertTrue(r.stdout.endswith("\n==== 本批因错误结束：完成 1 台，未完成 0 台 ====\n"), r.stdout)
                shutil.rmtree(self.box.work_dir)

    def interrupt(self, sig, when, phones, answers, expected_rows):
        box = self.box
        box.scenario([ADB_VERSION, rule(["devices"], *phones)]
                     + batch_phone("A1")
                     + batch_phone("B2", install=[dict(reply("Success\n"), sleep_ms=60000)]))

        def signal_and_wait():
            os.kill(box.proc.pid, sig)
            box.proc.wait(timeout=30)

        r = box.run(args=["--batch"], answers=answers, timeout=60, actions=[(when, signal_and_wait)])
        self.assertEqual((r.status, r.stderr), (130, ""))
        out = seconds_blank(r.stdout)
        self.assertIn("\n    已收到中断，本批结束：进行中的手机记为「已中断」\n", out)
        self.assertIn("    汇总表已保存: " + self.csv_path() + "\n", out)
        done = sum(1 for row in expected_rows if row[4] == "成功")
        not_done = "".join("    #%s %s  配置中途被中断，请另开一批重新配置这台手机\n" % (row[0], row[1][2:-1])
                           for row in expected_rows if row[4] != "成功")
        self.assertTrue(out.endswith("\n==== 本批已中断：完成 %d 台，未完成 %d 台 ====\n"
                                     % (done, len(expected_rows) - done)
                                     + ("    未完成的手机：\n" + not_done if not_done else "")), out)
        _, rows = read_csv(self.csv_path())
        self.assertEqual([row[:6] for row in rows[1:]], expected_rows)
        self.no_temporary_file()
        # The batch's adb clients ended with it: none of the fake adb's is left running.
        self.assertEqual(self.adb_clients(), [])

    def adb_clients(self):
        """The pids of processes running this test's fake adb."""
        adb = os.path.join(self.box.bin, "adb")
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink("/proc/%s/exe" % pid) == adb:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def test_sigterm_during_the_setup_ends_with_status_130(self):
        # At the deep-mode question, before any phone: the run ends at once, as the single
        # run does, but with the batch's status for an interrupt.
        self.box.scenario([ADB_VERSION, rule(["devices"], listing("A1\tdevice"))] + batch_phone("A1"))

        def signal_and_wait():
            os.kill(self.box.proc.pid, signal.SIGTERM)
            self.box.proc.wait(timeout=30)

        r = self.box.run(args=["--batch"], answers=[], timeout=60,
                         actions=[("确认本批每台手机都执行 set-device-owner？ (y/n): ", signal_and_wait)])
        self.assertEqual((r.status, r.stderr), (130, ""))
        self.assertTrue(r.stdout.endswith("确认本批每台手机都执行 set-device-owner？ (y/n): "), r.stdout)

    def test_sigint_and_sighup_at_the_wait_question(self):
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.interrupt(sig, "继续等待下一台手机？", [listing("A1\tdevice")], ["n"],
                               [["1", '="A1"', "Pixel 7", "14", "成功", "标准模式"]])
                shutil.rmtree(self.box.work_dir)

    def test_sigint_and_sighup_during_a_phones_steps(self):
        # A1 is done before B2 comes; B2's install never ends by itself.
        for sig in (signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                self.interrupt(sig, "    [#2 B2] 正在安装Talvorn...\n",
                               [listing("A1\tdevice"), listing("A1\tdevice"), listing("A1\tdevice", "B2\tdevice")],
                               ["n", "y"],
                               [["1", '="A1"', "Pixel 7", "14", "成功", "标准模式"],
                                # B2 keeps the model and version it had answered.
                                ["2", '="B2"', "Pixel 7", "14", "已中断", "已中断"]])
                shutil.rmtree(self.box.work_dir)


if __name__ == "__main__":
    unittest.main()
