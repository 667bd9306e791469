"""The device step with the fake adb: choosing the phone and the Android gate."""

import os
import unittest

from harness import (ADB_VERSION, BANNER, TALVORN_BIN, Sandbox, header, listing, phone, reply,
                     rule, step_text)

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

    def test_phone_text_is_shown_safely(self):
        # Title-setting and screen-clearing sequences, NUL and bytes that are not UTF-8: each
        # control becomes "?" and each bad byte U+FFFD, on the list and the target line; a CR
        # ends what is shown of the value.
        hostile = "\x1b]0;owned\x07Pixel\x00".encode() + b"\xff\xfe\r7"
        model = {"stdout_hex": (hostile + b"\n").hex()}
        self.box.scenario([ADB_VERSION, rule(["devices"], listing("A\tdevice", "B\x1b[2J\tdevice")),
                           rule(["-s", "A", "shell", "getprop ro.product.model"], model)]
                          + phone("A")[1:] + phone("B\x1b[2J", model="Mi\x1b[2J 11", release="13\x1b[8m"))
        r = self.box.run(answers=["1"])
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + "    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n"
                         + "      1. A (?]0;owned?Pixel?\ufffd\ufffd…)\n      2. B?[2J (Mi?[2J 11)\n"
                         + "    请输入设备序号 (1-2): "
                         + "    目标设备: A [?]0;owned?Pixel?\ufffd\ufffd…, Android 14 (SDK 34)]\n")
        self.assertNotIn("\x1b", r.stdout)

    def test_a_200_mb_answer_keeps_memory_flat_and_the_line_short(self):
        # 200 MB without a line break in answer to the model query, through the real runner:
        # what is kept is capped, and the line shows its start only.
        flood = {"repeat": [["stdout", "x" * 1000, 200_000]]}
        self.box.scenario([ADB_VERSION, rule(["devices"], listing("SER1\tdevice")),
                           rule(["-s", "SER1", "shell", "getprop ro.product.model"], flood)]
                          + phone("SER1")[1:])
        peak = os.path.join(self.box.root, "peak.txt")
        r = self.box.run(program="/usr/bin/time", args=["-f", "%M", "-o", peak, TALVORN_BIN])
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + "    目标设备: SER1 [" + "x" * 200 + "…, Android 14 (SDK 34)]\n")
        self.assertLess(len(r.stdout.encode()), 20_000)
        with open(peak) as f:
            peak_kib = int(f.read().split()[-1])
        print("\n[ figures ] 200,000,000-byte answer: talvorn peak RSS %d KiB" % peak_kib)
        self.assertLess(peak_kib, 64 * 1024)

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
