"""Refusals named on screen, with Debian's adb between the program and the emulated phones,
and with foreign programs on the adb port."""

import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import OWNER_PROMPT, PKG, Sandbox, header, step_text  # noqa: E402
from phone import ADB, Reply, Scenario  # noqa: E402
from test_real_adb import (CONTINUE, DOWNGRADE, REFUSED_ADVICE, RETRY, VERSION,  # noqa: E402
                           RealAdbCase)

SET_OWNER = "dpm set-device-owner com.talvorn.guard/.GuardAdmin"
RESTRICTED = "Failure [INSTALL_FAILED_USER_RESTRICTED: Install canceled by user]"


def setUpModule():
    if not os.path.exists(ADB):
        raise RuntimeError("Debian's adb is not installed (scripts/install-deps.sh installs it)")


def dpm_refusal(exception, message, android12):
    if android12:
        return Reply(stderr="Exception occurred while executing 'set-device-owner':\njava.lang.%s: %s.\n"
                     "\tat com.android.server.devicepolicy.DevicePolicyManagerService.setDeviceOwner("
                     "DevicePolicyManagerService.java:8702)\n" % (exception, message), exit=255)
    return Reply(stderr="java.lang.%s: %s\n\tat android.os.Parcel.readException(Parcel.java:1693)\n"
                 % (exception, message), exit=255)


class OwnerRefusalsTest(RealAdbCase):
    def owner_step(self, **scenario):
        _, (phone,) = self.rig(Scenario(apk_version=VERSION, **scenario))
        r = self.box.run(answers=["y", "n"])
        self.assertEqual((r.status, r.stderr), (0, ""))
        return phone, r, step_text(r.stdout, "激活设备所有者（深度模式）")

    def test_refusals_in_both_forms_with_accounts_and_users_listed(self):
        accounts = Reply("User UserInfo{0:机主:c13}:\n  Accounts: 1\n"
                         "    Account {name=student@gmail.com, type=com.google}\n")
        users = Reply("Users:\n\tUserInfo{0:机主:c13} running\n\tUserInfo{999:XSpace:801010}\n")
        cases = [
            ("IllegalStateException",
             "Not allowed to set the device owner because there are already some accounts on the device",
             "    原因：手机上已登录账户（系统账户，或微信、QQ、支付宝、邮箱等应用的账户）；手机上的账户：Google 账号（手机答复：",
             "dumpsys account"),
            ("IllegalStateException",
             "Not allowed to set the device owner because there are already several users on the device",
             "；其他用户：XSpace (999)（手机答复：", "pm list users"),
            ("IllegalStateException", "Unexpected @ProvisioningPreCondition 99",
             "    原因：这个手机型号（OPPO/realme/一加的 ColorOS）只允许其白名单内的应用成为设备所有者（手机答复：", None),
            ("SecurityException", "Calling identity is not authorized",
             "    原因：小米/红米/POCO 手机未打开开发者选项中的「USB 调试（安全设置）」，电脑无权设置设备所有者", None),
        ]
        for exception, message, cause, query in cases:
            for android12 in (True, False):
                with self.subTest(message=message, android12=android12):
                    phone, r, text = self.owner_step(replies={
                        SET_OWNER: dpm_refusal(exception, message, android12),
                        "dumpsys account": accounts, "pm list users": users})
                    self.assertTrue(text.startswith(header("激活设备所有者（深度模式）") + OWNER_PROMPT
                                                    + "    [失败] 激活失败: ?\n"), text)
                    self.assertIn(cause, text)
                    self.assertIn("\n    处理：", text)
                    self.assertTrue(text.endswith(DOWNGRADE + CONTINUE + "已中止。\n"), text)
                    self.assertNotIn("student@gmail.com", r.stdout)
                    asked = phone.shell_commands()
                    self.assertEqual(asked[asked.index(SET_OWNER) + 1:], [query] if query else [])

    def test_owner_already_ours_from_an_earlier_run(self):
        # The phone's own dpm: the app installed and already the owner; "already set" then.
        # Ours already: the step succeeds with one line, no failure, no advice, no question.
        phone, r, text = self.owner_step(packages={PKG: VERSION}, owner=PKG + "/.GuardAdmin")
        self.assertTrue(text.endswith("    深度模式此前已激活（Talvorn已是这台手机的设备所有者）\n"), text)
        self.assertNotIn("[失败]", text)
        asked = phone.shell_commands()
        self.assertEqual(asked[asked.index(SET_OWNER) + 1], "dpm list-owners")

    def test_usb_install_switched_off_is_retried(self):
        _, (phone,) = self.rig(Scenario(apk_version=VERSION, install_replies=[RESTRICTED, "Success"]))
        r = self.box.run(answers=["y", "y"])
        self.assertEqual(r.status, 0)
        self.assertIn(REFUSED_ADVICE + RETRY + "    安装成功\n", step_text(r.stdout, "安装 APK"))
        self.assertEqual([i.answer for i in phone.installs], [RESTRICTED, "Success"])


class ForeignServer:
    """A program on the adb port that is no adb server of ours: "version" answers as adb 32
    and accepts every kill without dying; "silent" accepts and never answers."""

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            size = conn.recv(4)
            request = conn.recv(int(size, 16)) if size else b""
            if self.mode == "silent":
                self.stopped.wait()
                return
            conn.sendall(b"OKAY0004%04x" % 32 if request == b"host:version" else b"OKAY")
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped.set()
        self.sock.close()
        for c in self.conns:
            c.close()


class ForeignServerTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        os.symlink(ADB, os.path.join(self.box.bin, "adb"))

    def listing_step(self, mode):
        server = ForeignServer(mode)
        self.addCleanup(server.stop)
        env = {"ANDROID_ADB_SERVER_PORT": str(server.port), "ADB_USB": "0", "ADB_MDNS": "0", "ADB_EMU": "0",
               "ANDROID_ADB_LOG_PATH": os.path.join(self.box.root, "adb.log")}
        start = time.monotonic()
        r = self.box.run(answers=["n"], timeout=90, extra_env=env)
        took = time.monotonic() - start
        self.assertEqual(r.status, 0)
        return server.port, step_text(r.stdout, "检测已连接设备"), took

    def holder(self, port):
        exe = os.path.realpath(sys.executable)
        return "；占用该端口的是 %s（进程号 %d，%s）\n" % (os.path.basename(exe), os.getpid(), exe)

    def test_server_of_another_version_that_refuses_to_die(self):
        port, text, _ = self.listing_step("version")
        self.assertIn("    [失败] 执行 adb devices 失败: adb server version (32) doesn't match this client (41); "
                      "killing...\n    原因：电脑上另一个程序占用了 adb 端口 %d（手机助手、安卓模拟器等自带的 adb 服务），"
                      "与本助手的 adb 冲突" % port + self.holder(port), text)

    def test_server_that_never_answers_is_given_up_at_20_seconds(self):
        port, text, took = self.listing_step("silent")
        self.assertIn("    [失败] 执行 adb devices 失败: 20 秒内没有应答\n"
                      "    原因：adb 端口 %d 上的程序 20 秒内没有应答（挂起的 adb 服务，或占用该端口的其他程序）" % port
                      + self.holder(port), text)
        self.assertTrue(20 <= took < 40, took)
        print("\nsilent adb server to failure line: %.1f s" % took, file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
