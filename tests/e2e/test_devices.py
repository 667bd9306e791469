"""The device step with the fake adb: choosing the phone and the Android gate."""

import os
import unittest

from harness import (ADB_VERSION, BANNER, Sandbox, header, listing, phone, reply, rule,
                     step_text)

OPENING = "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
PROMPT3 = "    请输入设备序号 (1-3): "
THREE = [rule(["devices"], listing("A\tdevice", "B\tdevice", "B-OFF\toffline", "C\tdevice"))] \
    + phone("A", model="Pixel 7") + phone("B", model="Mi 11", sdk="33", release="13") \
    + phone("C", model=None)
THREE_LISTED = ("    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n"
                "      1. A (Pixel 7)\n      2. B (Mi 11)\n      3. C (?)\n")


class DevicesTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.box.install_adb()

    def tearDown(self):
        self.box.close()

    def test_one_phone_after_authorisation_is_taken_without_a_question(self):
        # Unauthorised on the first scan, allowed on the second: one dot, one real pause.
        self.box.scenario([ADB_VERSION,
                           rule(["devices"], listing("SER1\tunauthorized"), listing("SER1\tdevice"))]
                          + phone("SER1", release="7.1.2"))
        r = self.box.run()
        self.assertEqual(r.stderr, "")
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + ".    目标设备: SER1 [Pixel 7, Android 7.1.2 (SDK 34)]\n")
        self.assertEqual(r.adb_argvs[:6], [
            ["version"], ["devices"], ["devices"],
            ["-s", "SER1", "shell", "getprop ro.product.model"],
            ["-s", "SER1", "shell", "getprop ro.build.version.sdk"],
            ["-s", "SER1", "shell", "getprop ro.build.version.release"]])

    def test_choice_among_three_refuses_bad_answers_silently(self):
        self.box.scenario([ADB_VERSION] + THREE)
        r = self.box.run(answers=["0", "4", "-1", "abc", "", "2 abc"])
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING + THREE_LISTED + PROMPT3 * 6
                         + "    目标设备: B [Mi 11, Android 13 (SDK 33)]\n")
        for answer in ("+2", "02"):
            self.box.scenario([ADB_VERSION] + THREE)
            r = self.box.run(answers=[answer])
            self.assertIn(PROMPT3 + "    目标设备: B [", r.stdout, answer)

    def test_end_of_input_at_the_choice_stops_the_step(self):
        self.box.scenario([ADB_VERSION] + THREE)
        r = self.box.run()
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, BANNER + header("检查管理员权限") + header("准备 ADB（下载/缓存校验）")
                         + "    使用已缓存/系统 PATH 中的 adb\n" + header("检测已连接设备") + OPENING
                         + THREE_LISTED + PROMPT3 + "    [失败] 未选择设备，已中止\n"
                         + "是否继续后续步骤？ (y/n): 已中止。\n")

    def test_phone_refused_by_the_gate_is_still_the_target_after_carrying_on(self):
        with open(os.path.join(self.box.cwd, "talvorn.apk"), "wb") as f:
            f.write(b"apk")
        self.box.scenario([ADB_VERSION, rule(["devices"], listing("OLD\tdevice"))]
                          + phone("OLD", model="Nexus 5", sdk="23", release="6.0.1")
                          + [rule(["-s", "OLD", "shell", "dumpsys package com.talvorn.guard"], reply("")),
                             # Android 6 has no streamed install: adb pushes the file, then pm.
                             rule(["-s", "OLD", "install"],
                                  reply("Performing Push Install\ntalvorn.apk: 1 file pushed, 0 skipped. "
                                        "0.1 MB/s (3 bytes in 0.001s)\nSuccess\r\n"), prefix=True)],
                          default=reply(exit=1))
        r = self.box.run(answers=["y", "n"])
        self.assertIn(header("检测已连接设备") + OPENING
                      + "    [失败] 手机系统版本过低：Android 6.0.1（本应用要求 Android 7.0 及以上）\n"
                      + "是否继续后续步骤？ (y/n): " + header("下载学生端 APK")
                      + "    无法访问官网，使用同目录 APK（版本未知）\n", r.stdout)
        self.assertIn(["-s", "OLD", "install", "-r", "talvorn.apk"], r.adb_argvs)
        self.assertTrue(r.stdout.endswith("已中止。\n"))


if __name__ == "__main__":
    unittest.main()
