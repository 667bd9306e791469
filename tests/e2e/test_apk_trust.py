"""What adb installs and what becomes device owner: the bytes that were checked, the vendor's app."""

import os
import unittest

from distbench import sha256
from harness import ADB_VERSION, PKG, header, reply, rule, step_text
from test_flow import APK, MANIFEST, BenchCase, happy_phone, manifest


def with_rule(rules, replaced):
    """`rules` with the rule of the same args (or prefix) as `replaced` swapped for it."""
    def key(r):
        return ("prefix", tuple(r["prefix"])) if "prefix" in r else ("args", tuple(r["args"]))
    return [replaced if key(r) == key(replaced) else r for r in rules]


class SwapTest(BenchCase):
    """A copy swapped in after the APK was checked is never installed as the checked one."""

    def setUp(self):
        super().setUp()
        self.box.install_adb()
        self.bench.route(MANIFEST, body=manifest(sha256(APK)))
        self.bench.route("/assets/talvorn.apk", body=APK)
        self.cache = os.path.join(self.box.work_dir, "talvorn.apk")
        self.read_by_adb = os.path.join(self.box.root, "installed.apk")

    def test_swapped_before_the_install_is_refused_and_nothing_installed(self):
        # The version query runs between the APK step and the install: the swap happens there.
        rules = with_rule(happy_phone(), rule(["-s", "SER1", "shell", "dumpsys package " + PKG],
                                              dict(reply("Unable to find package\n"),
                                                   put=[[self.cache, "evil"]])))
        self.box.scenario([ADB_VERSION] + rules)
        r = self.box.run(answers=["n"])
        install = step_text(r.stdout, "安装 APK")
        self.assertIn("    [失败] 安装前校验 APK 失败: APK 文件与校验过的不一致（SHA-256 不符，可能已被替换）："
                      + self.cache + "\n", install)
        self.assertNotIn("install", [a[2] for a in r.adb_argvs if len(a) > 2])
        self.assertNotIn("dpm set-device-owner com.talvorn.guard/.GuardAdmin", [a[-1] for a in r.adb_argvs])

    def test_swapped_while_adb_reads_it_fails_the_install(self):
        # Where the file cannot be held (POSIX), the copy is read again after adb returns.
        install = dict(reply("Performing Streamed Install\nSuccess\n"), put=[["$LAST", "evil"]],
                       keep_as=self.read_by_adb)
        rules = with_rule(happy_phone(), rule(["-s", "SER1", "install"], install, prefix=True))
        self.box.scenario([ADB_VERSION] + rules)
        r = self.box.run(answers=["n"])
        with open(self.read_by_adb, "rb") as f:
            self.assertEqual(f.read(), b"evil")
        text = step_text(r.stdout, "安装 APK")
        self.assertIn("    [失败] 安装期间 APK 文件被改动，安装结果不可信，已停止: APK 文件与校验过的不一致", text)
        self.assertIn("    原因：有其他程序在安装过程中改写或替换了 APK 文件\n", text)
        self.assertNotIn("安装成功", text)
        self.assertNotIn("dpm set-device-owner com.talvorn.guard/.GuardAdmin", [a[-1] for a in r.adb_argvs])

    def test_unchanged_file_is_installed_as_checked(self):
        install = dict(reply("Performing Streamed Install\nSuccess\n"), keep_as=self.read_by_adb)
        rules = with_rule(happy_phone(), rule(["-s", "SER1", "install"], install, prefix=True))
        self.box.scenario([ADB_VERSION] + rules)
        r = self.box.run(answers=["y"])
        self.assertEqual(r.status, 0)
        self.assertTrue(r.stdout.endswith("\n==== 全部完成 ====\n"), r.stdout)
        with open(self.read_by_adb, "rb") as f:
            self.assertEqual(f.read(), APK)


if __name__ == "__main__":
    unittest.main()
