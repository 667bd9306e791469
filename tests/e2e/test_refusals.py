"""Refusals named on screen: the fake adb answers as phones and foreign adb servers do."""

import os
import socket
import subprocess
import sys
import time
import unittest

from harness import (ADB_VERSION, OWNER_PROMPT, PKG, Sandbox, header, listing, phone, reply, rule,
                     step_text)

SET_OWNER = "dpm set-device-owner com.talvorn.guard/.GuardAdmin"
FALLBACK = ("    降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"
            "    常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）\n")
GO_ON = "是否继续后续步骤？ (y/n): "
RETRY = "    已在手机上完成上述设置，重新安装？ (y/n): "
REFUSED_ADVICE = ("    手机端拒绝了本次安装（未点「允许」或系统拦截 USB 安装）。请在手机上操作：\n"
                  "      ① 保持 USB 连接，留意屏幕弹窗，出现「是否允许安装/继续安装」时点「允许」\n"
                  "      ② 开发者选项中打开「USB 安装」（部分品牌需保持亮屏、或需登录系统账户才能打开）\n"
                  "      ③ 若手机弹出「安全守护/风险提示」，选择「仍要安装/信任此应用」\n")
RESTRICTED = ("adb: failed to install talvorn.apk: Failure [INSTALL_FAILED_USER_RESTRICTED: "
              "Install canceled by user]")


def shell(serial, cmd, *replies):
    return rule(["-s", serial, "shell", cmd], *replies)


def dpm_refusal(exception, message, android12):
    """dpm's refusal on standard error, exit 255, in the form of Android 12+ or of 7-11."""
    if android12:
        text = ("Exception occurred while executing 'set-device-owner':\njava.lang.%s: %s.\n"
                "\tat com.android.server.devicepolicy.DevicePolicyManagerService.setDeviceOwner("
                "DevicePolicyManagerService.java:8702)\n" % (exception, message))
    else:
        text = ("java.lang.%s: %s\n\tat android.os.Parcel.readException(Parcel.java:1693)\n"
                % (exception, message))
    return reply(stderr=text, exit=255)


def phone_rules(serial="SER1", owner=None, installs=None, extra=()):
    """One phone without the app that takes the install (or `installs`) and answers dpm with `owner`."""
    return [rule(["devices"], listing(serial + "\tdevice"))] + phone(serial) + [
        shell(serial, "dumpsys package " + PKG, reply("Unable to find package: %s\n" % PKG)),
        rule(["-s", serial, "install"], *(installs or [reply("Performing Streamed Install\nSuccess\n")]),
             prefix=True),
        rule(["-s", serial, "shell", "am", "force-stop", PKG]),
        shell(serial, "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity",
              reply("Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }\n")),
        shell(serial, SET_OWNER, owner or reply("Success: Device owner set to package x\n")),
        shell(serial, "pm list packages " + PKG, reply("package:%s\n" % PKG)),
    ] + list(extra)


class RefusalsTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.install_adb()
        with open(os.path.join(self.box.cwd, "talvorn.apk"), "wb") as f:
            f.write(b"apk")

    def owner_step(self, owner, extra=()):
        self.box.scenario([ADB_VERSION] + phone_rules(owner=owner, extra=extra), default=reply(exit=1))
        r = self.box.run(answers=["y", "n"])
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stderr, "")
        return r, step_text(r.stdout, "激活设备所有者（深度模式）")

    def test_each_device_owner_refusal_in_both_forms(self):
        cases = [
            ("IllegalStateException", "Unexpected @ProvisioningPreCondition 99",
             "这个手机型号（OPPO/realme/一加的 ColorOS）只允许其白名单内的应用成为设备所有者",
             "无法通过 USB 解决：这台手机保持标准模式"),
            ("SecurityException", "Neither user 2000 nor current process has android.permission.MANAGE_DEVICE_ADMINS",
             "小米/红米/POCO 手机未打开开发者选项中的「USB 调试（安全设置）」，电脑无权设置设备所有者",
             "先打开「USB 调试（安全设置）」（需登录小米账号、插入 SIM 卡并联网），打开后再退出小米账号，然后重试"),
            ("SecurityException", "Calling identity is not authorized",
             "小米/红米/POCO 手机未打开开发者选项中的「USB 调试（安全设置）」，电脑无权设置设备所有者",
             "先打开「USB 调试（安全设置）」（需登录小米账号、插入 SIM 卡并联网），打开后再退出小米账号，然后重试"),
            ("IllegalStateException", "Trying to set the device owner, but the user already has a profile owner",
             "手机主用户上已有资料所有者（例如家长对儿童账户的监管）", "解除该监管或卸载相应的应用后重试"),
            ("IllegalArgumentException", "Unknown admin: ComponentInfo{com.talvorn.guard/com.talvorn.guard.GuardAdmin}",
             "手机上没有安装Talvorn（或其组件缺失）", "先完成安装Talvorn，然后重试"),
        ]
        for exception, message, cause, action in cases:
            for android12 in (True, False):
                with self.subTest(message=message, android12=android12):
                    _, text = self.owner_step(dpm_refusal(exception, message, android12))
                    said = message + ("." if android12 else "")
                    self.assertEqual(text, header("激活设备所有者（深度模式）") + OWNER_PROMPT
                                     + "    [失败] 激活失败: ?\n"
                                     + "    原因：" + cause + "（手机答复：" + said + "）\n"
                                     + "    处理：" + action + "\n" + FALLBACK + GO_ON + "已中止。\n")

    def test_accounts_by_type_and_extra_users_by_name(self):
        accounts = shell("SER1", "dumpsys account", reply(
            "User UserInfo{0:机主:c13}:\n  Accounts: 2\n    Account {name=student@qq.com, type=com.tencent.mm}\n"
            "    Account {name=13800138000, type=com.xiaomi}\n"))
        for android12 in (True, False):
            r, text = self.owner_step(dpm_refusal(
                "IllegalStateException",
                "Not allowed to set the device owner because there are already some accounts on the device",
                android12), extra=[accounts])
            self.assertIn("\n    原因：手机上已登录账户（系统账户，或微信、QQ、支付宝、邮箱等应用的账户）"
                          "；手机上的账户：微信、小米账号（手机答复：Not allowed", text)
            self.assertNotIn("student@qq.com", r.stdout)
            self.assertNotIn("13800138000", r.stdout)
            self.assertIn(["-s", "SER1", "shell", "dumpsys account"], r.adb_argvs)
        users = shell("SER1", "pm list users", reply(
            "Users:\n\tUserInfo{0:机主:c13} running\n\tUserInfo{999:XSpace:801010}\n"))
        r, text = self.owner_step(dpm_refusal(
            "IllegalStateException",
            "Not allowed to set the device owner because there are already several users on the device", True),
            extra=[users])
        self.assertIn("；其他用户：XSpace (999)（手机答复：", text)

    def test_owner_already_ours_says_deep_mode_is_on(self):
        owners = shell("SER1", "dpm list-owners",
                       reply("1 owner:\nUser  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner,Affiliated\n"))
        old = dpm_refusal("IllegalStateException", "Trying to set the device owner, but device owner is already set",
                          False)
        r, text = self.owner_step(old, extra=[owners])
        # Configured before: the step succeeds, without the fallback advice or the question.
        self.assertTrue(text.endswith("确认执行 set-device-owner？ (y/n):     深度模式此前已激活（Talvorn已是这台手机的设备所有者）\n"),
                        text)
        self.assertNotIn("降级提示", r.stdout)
        self.assertNotIn(GO_ON, r.stdout)
        self.assertIn("    [2/3] Device Owner 激活: ✔\n", r.stdout)

    def test_usb_install_switched_off_gets_the_advice_and_a_retry(self):
        self.box.scenario([ADB_VERSION] + phone_rules(installs=[
            reply(stderr=RESTRICTED + "\n", exit=1), reply("Performing Streamed Install\nSuccess\n")]),
            default=reply(exit=1))
        r = self.box.run(answers=["y", "n"])
        self.assertIn(REFUSED_ADVICE + RETRY + "    安装成功\n", step_text(r.stdout, "安装 APK"))
        # Refused again: the failure line as always, then why.
        self.box.scenario([ADB_VERSION] + phone_rules(installs=[reply(stderr=RESTRICTED + "\n", exit=1)]),
                          default=reply(exit=1))
        r = self.box.run(answers=["y", "y", "n"])
        self.assertIn(REFUSED_ADVICE + RETRY + REFUSED_ADVICE + RETRY + REFUSED_ADVICE
                      + "    [失败] 安装失败: " + RESTRICTED + "\n"
                      "    原因：手机禁止经 USB 安装应用：小米/红米/POCO 需打开开发者选项中的「USB 安装」，"
                      "或手机上的安装确认被拒绝/超时\n"
                      "    处理：在开发者选项中打开「USB 安装」（需登录小米账号并插入 SIM 卡），保持亮屏，"
                      "手机弹出提示时点「继续安装」，然后重试\n" + GO_ON, r.stdout)


class ForeignServerTest(unittest.TestCase):
    """The listing against another program on the adb port."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.install_adb()

    def listener(self):
        """A program of the test's own that listens on a free loopback port: (process, port)."""
        proc = subprocess.Popen(
            [sys.executable, "-c",
             "import socket,sys\ns=socket.socket()\ns.bind(('127.0.0.1',0))\ns.listen(1)\n"
             "print(s.getsockname()[1],flush=True)\nsys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (proc.stdin.close(), proc.wait(timeout=10), proc.stdout.close()))
        return proc, int(proc.stdout.readline())

    def step3(self, devices_reply, port, timeout=60):
        self.box.scenario([ADB_VERSION, rule(["devices"], devices_reply)], default=reply(exit=1))
        start = time.monotonic()
        r = self.box.run(answers=["n"], timeout=timeout, extra_env={"ANDROID_ADB_SERVER_PORT": str(port)})
        return r, step_text(r.stdout, "检测已连接设备"), time.monotonic() - start

    def test_other_version_names_the_program_on_the_port(self):
        proc, port = self.listener()
        exe = os.path.realpath(sys.executable)
        r, text, _ = self.step3(reply(stderr="adb server version (32) doesn't match this client (41); killing...\n"
                                             "* failed to start daemon\nadb: cannot connect to daemon\n", exit=1),
                                port)
        self.assertEqual(text, header("检测已连接设备")
                         + "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
                         + "    [失败] 执行 adb devices 失败: adb server version (32) doesn't match this client (41); "
                         "killing...\n"
                         + "    原因：电脑上另一个程序占用了 adb 端口 %d（手机助手、安卓模拟器等自带的 adb 服务），"
                         "与本助手的 adb 冲突；占用该端口的是 %s（进程号 %d，%s）\n" % (port, os.path.basename(exe),
                                                                        proc.pid, exe)
                         + "    处理：请退出 %s（包括任务栏托盘中的图标）后重试\n" % os.path.basename(exe)
                         + GO_ON + "已中止。\n")

    def test_server_that_will_not_die_and_one_that_never_answers(self):
        _, port = self.listener()
        r, text, _ = self.step3(reply(stderr="* daemon not running; starting now at tcp:%d\n"
                                             "adb: could not install *smartsocket* listener: cannot bind to "
                                             "127.0.0.1:%d: Address already in use (98)\n"
                                             "* failed to start daemon\n" % (port, port), exit=1), port)
        self.assertIn("    [失败] 执行 adb devices 失败: adb: could not install *smartsocket* listener: cannot bind "
                      "to 127.0.0.1:%d: Address already in use (98)\n    原因：电脑上另一个程序占用了 adb 端口 %d"
                      % (port, port), text)
        # adb itself would wait forever on a server that never answers; the listing gives up.
        silent = reply(exit=0)
        silent["sleep_ms"] = 120000
        r, text, took = self.step3(silent, port, timeout=90)
        self.assertIn("    [失败] 执行 adb devices 失败: 20 秒内没有应答\n"
                      "    原因：adb 端口 %d 上的程序 20 秒内没有应答（挂起的 adb 服务，或占用该端口的其他程序）；"
                      "占用该端口的是 " % port, text)
        self.assertGreaterEqual(took, 20)
        self.assertLess(took, 40)
        print("\nsilent server to failure line: %.1f s" % took, file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
