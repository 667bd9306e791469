"""The whole assistant against Debian's adb and emulated phones (phone.py).

Each test starts its own adb server on a free port and its own phones; the program finds the
real client first on PATH and inherits the server's variables. What the tests check: the
transcript, the exit status, and what each phone received (services, shell commands, the
APK's bytes).
"""

import io
import json
import os
import random
import re
import sys
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from distbench import DistBench, sha256  # noqa: E402
from harness import (ADB_UNAUTHORIZED_INSTALL, BANNER, INSTALL_HINT, OWNER_PROMPT,  # noqa: E402
                     PKG, RESTART, TALVORN_BIN, VERIFY_OK, VERIFY_TAIL, Sandbox, header,
                     step_text)
from phone import ADB, AdbRig, Reply, Scenario  # noqa: E402

MANIFEST = "/assets/manifest.json"
VERSION = 215
OPENING = "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
CLOSING = "\n==== 全部完成 ====\n"
OWNER_OK = "    深度模式已激活（绝对锁定 + 绝对防卸载）\n"
CONTINUE = "是否继续后续步骤？ (y/n): "
ABORTED = "Failure [INSTALL_FAILED_ABORTED: User rejected permissions]"
INCOMPATIBLE = ("Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.talvorn.guard signatures "
                "do not match previously installed version; ignoring!]")
REFUSED_ADVICE = ("    手机端拒绝了本次安装（未点「允许」或系统拦截 USB 安装）。请在手机上操作：\n"
                  "      ① 保持 USB 连接，留意屏幕弹窗，出现「是否允许安装/继续安装」时点「允许」\n"
                  "      ② 开发者选项中打开「USB 安装」（部分品牌需保持亮屏、或需登录系统账户才能打开）\n"
                  "      ③ 若手机弹出「安全守护/风险提示」，选择「仍要安装/信任此应用」\n")
RETRY = "    已在手机上完成上述设置，重新安装？ (y/n): "
DOWNGRADE = ("    降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"
             "    常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）\n")


def make_apk(dex_size=600 * 1024, seed=7):
    """An unsigned zip shaped like an APK; by default a little over 600 KB: more than two adb
    packets of the phones' 256 KiB."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr("AndroidManifest.xml", b"<manifest package=\"com.talvorn.guard\"/>")
        z.writestr("classes.dex", random.Random(seed).randbytes(dex_size))
    return buf.getvalue()


APK = make_apk()


def manifest_body(apk=APK):
    return json.dumps({"files": {"talvorn.apk": {
        "url": "https://dl.talvorn.com/assets/talvorn.apk", "sha256": sha256(apk),
        "size": len(apk), "versionCode": VERSION}}}).encode()


def v2(cmd):
    """The service a phone with the shell protocol gets for `adb shell CMD` (no TERM set)."""
    return "shell,v2,raw:" + cmd


def phone_calls(install_service):
    """Everything a phone is asked from the model query to the check-list, install included."""
    return [v2("getprop ro.product.model"), v2("getprop ro.build.version.sdk"),
            v2("getprop ro.build.version.release"), v2("dumpsys package " + PKG),
            install_service, v2("am force-stop " + PKG),
            v2("am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"),
            v2("dpm set-device-owner com.talvorn.guard/.GuardAdmin"),
            v2("pm list packages " + PKG), v2("dpm list-owners")]


ABB_INSTALL = "abb_exec:package\0install\0-r\0-S\0%d" % len(APK)
CMD_INSTALL = "exec:cmd package 'install' '-r' -S %d" % len(APK)


def setUpModule():
    if not os.path.exists(ADB):
        raise RuntimeError("Debian's adb is not installed (scripts/install-deps.sh installs it)")


class RealAdbCase(unittest.TestCase):
    """The fixture: a download bench with the APK, a sandbox whose PATH finds Debian's adb."""
    maxDiff = None

    def setUp(self):
        self.rigs = 0
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)
        self.bench.route(MANIFEST, body=manifest_body())
        self.bench.route("/assets/talvorn.apk", body=APK)
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.env.update(self.bench.env())
        os.symlink(ADB, os.path.join(self.box.bin, "adb"))

    def rig(self, *scenarios):
        """A private adb server with these phones attached; the program will use it."""
        self.rigs += 1
        rig = AdbRig(os.path.join(self.box.root, "rig%d" % self.rigs))
        rig.start()
        self.addCleanup(rig.stop)
        phones = rig.add_many(scenarios)
        self.box.env.update(rig.server.env())
        for p in phones:
            self.addCleanup(lambda p=p: self.assertEqual(p.errors, []))
        return rig, phones

    def apk_cache(self):
        return os.path.join(self.box.work_dir, "talvorn.apk")

    def install_line(self, serial):
        return "    adb -s " + serial + " install -r " + self.apk_cache() + "\n"


class RealAdbTest(RealAdbCase):
    def test_the_client_answers_as_the_fake_adb_says(self):
        # The client alone: streams and exit statuses that the fake adb's scenarios copy.
        apk = os.path.join(self.box.root, "talvorn.apk")
        with open(apk, "wb") as f:
            f.write(APK)
        refusal = Reply(stderr="java.lang.IllegalStateException: Not allowed\n", exit=255)
        rig, (new, old) = self.rig(Scenario(install_replies=[ABORTED], owner_reply=refusal),
                                   Scenario(model="Nexus 5", sdk=23, release="6.0.1", owner_reply=refusal))
        owner = "dpm set-device-owner com.talvorn.guard/.GuardAdmin"
        cases = [  # (arguments, standard output, standard error, exit status)
            (["-s", new.serial, "install", "-r", apk], "Performing Streamed Install\n",
             "adb: failed to install %s: %s\n" % (apk, ABORTED), 1),
            (["-s", new.serial, "shell", owner], "", refusal.stderr, 255),
            # No shell protocol: one pty stream in CR LF, and no exit status to pass on.
            (["-s", old.serial, "shell", owner], refusal.stderr.replace("\n", "\r\n"), "", 0),
            (["-s", "", "shell", "getprop ro.product.model"], "",
             "error: more than one device/emulator\n", 1),
            (["devices"], "List of devices attached\n" + "".join(
                "%s\tdevice\n" % s for s in sorted([new.serial, old.serial])) + "\n", "", 0),
        ]
        for args, out, err, status in cases:
            r = rig.server.adb(*args, check=False)
            self.assertEqual((r.stdout.decode(), r.stderr.decode(), r.returncode), (out, err, status), args)

    def test_fresh_android_10_phone_from_banner_to_closing_line(self):
        _, (phone,) = self.rig(Scenario(model="Pixel 3", sdk=29, release="10", apk_version=VERSION))
        self.assertEqual(phone.attached_state, "device")
        r = self.box.run(answers=["y"])
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, BANNER
                         + header("检查管理员权限")
                         + header("准备 ADB（下载/缓存校验）") + "    使用已缓存/系统 PATH 中的 adb\n"
                         + header("检测已连接设备") + OPENING
                         + "    目标设备: " + phone.serial + " [Pixel 3, Android 10 (SDK 29)]\n"
                         + header("下载学生端 APK")
                         + "    下载 https://dl.talvorn.com/assets/talvorn.apk\n"
                         + header("安装 APK") + self.install_line(phone.serial) + INSTALL_HINT
                         + "    安装成功\n" + RESTART
                         + header("激活设备所有者（深度模式）") + OWNER_PROMPT + OWNER_OK
                         + header("配置校验") + VERIFY_OK + VERIFY_TAIL + CLOSING)
        # Android 10 offers abb_exec, so the APK is streamed through it, whole and unchanged.
        self.assertEqual(phone.services(), phone_calls(ABB_INSTALL))
        self.assertEqual([(i.size, i.sha256, i.answer) for i in phone.installs],
                         [(len(APK), sha256(APK), "Success")])
        self.assertEqual((phone.packages, phone.owner), ({PKG: VERSION}, PKG + "/.GuardAdmin"))

    def test_unauthorized_phone_is_taken_once_allowed(self):
        # Android 7.1: shell protocol and `cmd`, no abb_exec: the install goes through exec:cmd.
        rig, (phone,) = self.rig(Scenario(model="Moto G5", sdk=25, release="7.1.2", auth="ask"))
        self.assertEqual(phone.attached_state, "unauthorized")

        # Allowed once the first scan has seen it "unauthorized" and printed its dot.
        r = self.box.run(answers=["y"], actions=[(header("检测已连接设备") + OPENING + ".",
                                                  lambda: rig.allow(phone))])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + ".    目标设备: " + phone.serial + " [Moto G5, Android 7.1.2 (SDK 25)]\n")
        self.assertTrue(r.stdout.endswith(VERIFY_OK + VERIFY_TAIL + CLOSING), r.stdout)
        # Nothing reached the phone before the user allowed it.
        kinds = [rec.kind for rec in phone.records]
        self.assertEqual(kinds[:kinds.index("online")], ["connect", "auth", "auth"])
        self.assertNotIn("open", kinds[:kinds.index("online")])
        self.assertEqual(phone.services(), phone_calls(CMD_INSTALL))
        self.assertEqual(phone.installs[0].data, APK)

    def test_hostile_and_200_mb_model_answers(self):
        # Through the real client: title and screen escapes, NUL and bytes that are not UTF-8
        # are shown as "?" and U+FFFD (a CR ends what is shown); 200 MB without a line break
        # is shown as its first 200 characters, with talvorn's memory flat.
        hostile = "\x1b]0;owned\x07Pixel\x1b[2J\x00".encode() + b"\xff\xfe\r7\n"
        flood = b"x" * 200_000_000 + b"\n"
        model = "getprop ro.product.model"
        _, phones = self.rig(Scenario(replies={model: Reply(hostile)}), Scenario(replies={model: Reply(flood)}))
        shown = {phones[0].serial: "?]0;owned?Pixel?[2J?\ufffd\ufffd…", phones[1].serial: "x" * 200 + "…"}
        first, second = sorted(shown)
        peak = os.path.join(self.box.root, "peak.txt")
        r = self.box.run(answers=["2", "n"], timeout=300,
                         program="/usr/bin/time", args=["-f", "%M", "-o", peak, TALVORN_BIN])
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + "    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n"
                         + "      1. %s (%s)\n      2. %s (%s)\n" % (first, shown[first], second, shown[second])
                         + "    请输入设备序号 (1-2): "
                         + "    目标设备: %s [%s, Android 10 (SDK 29)]\n" % (second, shown[second]))
        self.assertNotIn("\x1b", r.stdout)
        self.assertLess(len(r.stdout.encode()), 50_000)
        with open(peak) as f:
            peak_kib = int(f.read().split()[-1])
        print("\n[ figures ] real adb, 200,000,000-byte answer: talvorn peak RSS %d KiB" % peak_kib)
        self.assertLess(peak_kib, 64 * 1024)

    def test_two_phones_the_operator_chooses_the_second(self):
        # An offline and an unauthorized phone beside them are neither listed nor asked.
        rig, phones = self.rig(Scenario(model="Pixel 3"), Scenario(model="Mi 9", sdk=28, release="9"),
                               Scenario(auth="offline"), Scenario(auth="ask"))
        self.assertEqual([p.attached_state for p in phones],
                         ["device", "device", "offline", "unauthorized"])
        # adb lists phones sorted by serial, whatever the order they were attached in.
        listed = [s for s, _ in rig.server.devices()]
        self.assertEqual(listed, sorted(p.serial for p in phones))
        first, second = sorted(phones[:2], key=lambda p: p.serial)
        r = self.box.run(answers=["2", "y"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + "    检测到多台设备（激活设备所有者是高危操作，请明确选择目标）：\n"
                         + "      1. %s (%s)\n" % (first.serial, first.scenario.model)
                         + "      2. %s (%s)\n" % (second.serial, second.scenario.model)
                         + "    请输入设备序号 (1-2): "
                         + "    目标设备: %s [%s, Android %s (SDK %d)]\n"
                         % (second.serial, second.scenario.model, second.scenario.release,
                            second.scenario.sdk))
        self.assertIn(self.install_line(second.serial), r.stdout)
        self.assertEqual(first.shell_commands(), ["getprop ro.product.model"])
        self.assertEqual(second.shell_commands()[:2],
                         ["getprop ro.product.model", "getprop ro.product.model"])
        self.assertEqual(second.installs[0].data, APK)
        self.assertEqual([p.services() for p in phones[2:]], [[], []])

    def test_install_refused_by_the_phone(self):
        cases = [  # (answer at the retry question, what the phone answers, install step tail)
            ("y", [ABORTED, "Success"], RETRY + "    安装成功\n" + RESTART),
            # The real client's words, in the order they reach one pipe: standard error's line
            # first, then the "Performing Streamed Install" that standard output held back.
            ("n", [ABORTED], RETRY + "    [失败] 安装失败: adb: failed to install {apk}: " + ABORTED
             + "\nPerforming Streamed Install\n"
             + "    原因：手机上的安装确认被拒绝或未及时点击（vivo/OPPO/小米/魅族等）\n"
             + "    处理：在手机的安装确认弹窗上点「允许」或「继续安装」，然后重新安装\n" + CONTINUE + "已中止。\n"),
        ]
        for answer, replies, tail in cases:
            with self.subTest(answer=answer):
                _, (phone,) = self.rig(Scenario(install_replies=replies))
                r = self.box.run(answers=[answer, "n"])
                self.assertEqual(r.status, 0)
                self.assertEqual(step_text(r.stdout, "安装 APK"),
                                 header("安装 APK") + self.install_line(phone.serial) + INSTALL_HINT
                                 + REFUSED_ADVICE + tail.format(apk=self.apk_cache()))
                self.assertEqual([(i.data == APK, i.answer) for i in phone.installs],
                                 [(True, a) for a in replies])

    def test_signature_mismatch_stops_the_update(self):
        _, (phone,) = self.rig(Scenario(packages={PKG: VERSION - 1}, install_replies=[INCOMPATIBLE]))
        r = self.box.run(answers=["n"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK")
                         + "    检测到旧版Talvorn（versionCode=%d → %d），自动更新（保留原有数据）\n"
                         % (VERSION - 1, VERSION)
                         + self.install_line(phone.serial) + INSTALL_HINT
                         + "    [失败] 签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）：需先在手机上卸载"
                           "Talvorn后重跑本助手（注意：原有绑定数据会丢失）\n" + CONTINUE + "已中止。\n")
        self.assertEqual(len(phone.installs), 1)
        self.assertEqual(phone.packages, {PKG: VERSION - 1})

    def test_device_owner_refused_with_a_non_zero_exit_status(self):
        refusal = Reply(stderr="java.lang.IllegalStateException: Not allowed to set the device owner "
                               "because there are already some accounts on the device\n", exit=255)
        _, (phone,) = self.rig(Scenario(owner_reply=refusal))
        r = self.box.run(answers=["y", "y"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "激活设备所有者（深度模式）"),
                         header("激活设备所有者（深度模式）") + OWNER_PROMPT
                         + "    [失败] 激活失败: ?\n"
                         + "    原因：手机上已登录账户（系统账户，或微信、QQ、支付宝、邮箱等应用的账户）（手机答复："
                         "Not allowed to set the device owner because there are already some accounts on the device）\n"
                         + "    处理：在 设置 →「帐号与同步」（华为：「用户和帐户」；其他手机：「账户」）中删除所有账户（包括应用的账户），然后重试\n"
                         + DOWNGRADE + CONTINUE)
        self.assertTrue(r.stdout.endswith(header("配置校验")
                                          + "    [1/3] APP 已安装:        ✔\n"
                                          + "    [2/3] Device Owner 激活: ✘\n"
                                          + VERIFY_TAIL + CLOSING), r.stdout)
        self.assertIsNone(phone.owner)

    def test_app_already_at_the_manifest_version_is_not_installed(self):
        _, (phone,) = self.rig(Scenario(packages={PKG: VERSION}))
        r = self.box.run(answers=["y"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK")
                         + "    手机已安装Talvorn（versionCode=%d），已是最新版，跳过安装\n" % VERSION
                         + RESTART)
        self.assertEqual(phone.installs, [])
        self.assertFalse([s for s in phone.services() if not s.startswith("shell,v2,raw:")])
        self.assertTrue(r.stdout.endswith(VERIFY_OK + VERIFY_TAIL + CLOSING), r.stdout)

    def test_install_without_an_apk_after_a_failed_download(self):
        self.bench.route("/assets/talvorn.apk", body=b"PK\x03\x04 tampered in transit")
        _, (phone,) = self.rig(Scenario())
        r = self.box.run(answers=["y", "n"])
        self.assertEqual(r.status, 0)
        # Standard output first this time: adb flushes it before an argument error.
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK") + "    adb -s " + phone.serial + " install -r \n" + INSTALL_HINT
                         + "    [失败] 安装失败: Performing Streamed Install\n"
                         + "adb: filename doesn't end .apk or .apex:\n" + CONTINUE + "已中止。\n")
        self.assertEqual(phone.services(), phone_calls(None)[:4])

    def test_android_6_phone_carried_on_past_the_gate_gets_a_pushed_install(self):
        # Without the shell protocol and `cmd`: plain shell services, and the APK goes through
        # sync: to /data/local/tmp, then pm installs it and rm removes it.
        _, (phone,) = self.rig(Scenario(model="Nexus 5", sdk=23, release="6.0.1"))
        self.assertEqual(phone.scenario.features, [])
        r = self.box.run(answers=["y", "n", "n"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "检测已连接设备"),
                         header("检测已连接设备") + OPENING
                         + "    [失败] 手机系统版本过低：Android 6.0.1（本应用要求 Android 7.0 及以上）\n"
                         + CONTINUE)
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK") + self.install_line(phone.serial) + INSTALL_HINT
                         + "    安装成功\n" + RESTART)
        pushed = "/data/local/tmp/talvorn.apk"
        self.assertEqual(phone.services(), [
            "shell:getprop ro.product.model", "shell:getprop ro.build.version.sdk",
            "shell:getprop ro.build.version.release", "shell:dumpsys package " + PKG,
            "sync:", "shell:pm 'install' '-r' '%s'" % pushed, "shell:rm '%s' </dev/null" % pushed,
            "shell:am force-stop " + PKG,
            "shell:am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"])
        self.assertEqual([(rec.path, rec.data == APK) for rec in phone.records if rec.kind == "push"],
                         [(pushed, True)])
        self.assertEqual((phone.installs[0].data == APK, phone.files), (True, {}))

    def test_android_6_phone_refusing_the_pushed_install_gets_the_advice(self):
        # adb passes no exit status of pm on without the shell protocol: only pm's line tells.
        _, (phone,) = self.rig(Scenario(model="Nexus 5", sdk=23, release="6.0.1",
                                        install_replies=[ABORTED, "Success"]))
        r = self.box.run(answers=["y", "y", "n"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK") + self.install_line(phone.serial) + INSTALL_HINT
                         + REFUSED_ADVICE + RETRY + "    安装成功\n" + RESTART)
        self.assertEqual([(i.data == APK, i.answer) for i in phone.installs],
                         [(True, ABORTED), (True, "Success")])
        self.assertEqual((phone.packages, phone.files), ({PKG: 1}, {}))

    def test_port_setting_that_adb_refuses_is_named(self):
        # Debian's adb refuses every command, "version" too, under a port setting it does not
        # take: named in step 2, and nothing is downloaded for it (a downloaded adb refuses
        # the same). 65535 it takes.
        for value in ("abc", "0", "70000"):
            with self.subTest(value=value):
                self.box.env["ANDROID_ADB_SERVER_PORT"] = value
                r = self.box.run(answers=["n"])
                self.assertEqual(r.status, 0)
                self.assertEqual(step_text(r.stdout, "准备 ADB（下载/缓存校验）"),
                                 header("准备 ADB（下载/缓存校验）")
                                 + "    [失败] 环境变量 ANDROID_ADB_SERVER_PORT 的值「%s」不是 adb 接受的端口号，"
                                   "adb 拒绝执行任何命令\n" % value
                                 + "    原因：adb 只接受一个 1 到 65534 之间的数字作为端口号，这个值被拒绝后，adb 的每条命令都会失败\n"
                                 + "    处理：删除环境变量 ANDROID_ADB_SERVER_PORT（adb 即使用默认端口 5037），"
                                   "或把它改成 1 到 65534 之间的数字，然后重新运行本助手\n" + CONTINUE + "已中止。\n")
                self.assertEqual(self.bench.paths(), [])

    def test_empty_serial_after_the_device_step_failed(self):
        # The phone stays unauthorized through the 45-second wait; the operator gives up the
        # device step and carries on, so every later adb call names an empty serial, which
        # the real client reads as "the one phone there is". Allowed at the failed install,
        # the phone that was never chosen gets the device-owner command.
        rig, (phone,) = self.rig(Scenario(auth="ask", packages={PKG: VERSION - 1}))
        r = self.box.run(answers=["n", "y", "y", "y"], timeout=120,
                         actions=[("    [失败] 安装失败: ", lambda: rig.allow(phone))])
        self.assertEqual(r.status, 0)
        devices = step_text(r.stdout, "检测已连接设备")
        self.assertRegex(devices, "^" + re.escape(header("检测已连接设备") + OPENING) + r"\.+\n"
                         "    手机尚未授权本电脑调试：")
        self.assertTrue(devices.endswith("    已按指引在手机上完成操作，重新检测？ (y/n): "
                                         "    [失败] 未检测到设备，已中止\n" + CONTINUE), devices)
        # Unauthorized, the version query fails ("?": no version) and so does the install.
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK") + "    adb -s  install -r " + self.apk_cache() + "\n"
                         + INSTALL_HINT + "    [失败] 安装失败: "
                         + "".join(t for _, t in ADB_UNAUTHORIZED_INSTALL)
                         + "    原因：手机尚未允许这台电脑调试\n"
                         "    处理：解锁手机，在「允许 USB 调试」弹窗中勾选「一律允许」后点「允许」；没有弹窗时拔插 USB 线，"
                         "或在开发者选项中「撤销 USB 调试授权」后重开 USB 调试\n" + CONTINUE)
        self.assertEqual(step_text(r.stdout, "激活设备所有者（深度模式）"),
                         header("激活设备所有者（深度模式）") + OWNER_PROMPT + OWNER_OK)
        self.assertTrue(r.stdout.endswith(VERIFY_OK + VERIFY_TAIL + CLOSING), r.stdout)
        self.assertEqual(phone.services(), [
            v2("dpm set-device-owner com.talvorn.guard/.GuardAdmin"),
            v2("pm list packages " + PKG), v2("dpm list-owners")])
        self.assertEqual(phone.installs, [])


if __name__ == "__main__":
    unittest.main()
