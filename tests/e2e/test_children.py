"""How the program reads the end of its adb children: an exit status that counts even when
the program was started with SIGCHLD ignored, and no wait on a grandchild that keeps the
output pipe open. (What descriptors the children get is checked in test_flow's first run,
which downloads.)"""

import os
import signal
import unittest

from harness import (ADB_VERSION, INSTALL_HINT, PKG, Sandbox, header, listing, phone, reply, rule,
                     step_text)


def ignore_sigchld():
    """Runs in the child before talvorn starts, as some launchers and service managers leave it."""
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


class ChildrenTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.install_adb()

    def test_failed_install_is_a_failure_when_started_with_sigchld_ignored(self):
        box = self.box
        os.makedirs(box.work_dir)
        apk = os.path.join(box.work_dir, "talvorn.apk")
        with open(apk, "wb") as f:
            f.write(b"cached apk")
        dumpsys = "Packages:\n  Package [%s] (1a2b):\n    versionCode=215 minSdk=24\n" % PKG
        incompatible = reply("Performing Streamed Install\n", exit=1,
                             stderr="adb: failed to install %s: Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: "
                                    "Package %s signatures do not match previously installed version; "
                                    "ignoring!]\n" % (apk, PKG))
        box.scenario([ADB_VERSION, rule(["devices"], listing("SER1\tdevice"))] + phone("SER1") + [
            rule(["-s", "SER1", "shell", "dumpsys package " + PKG], reply(dumpsys)),
            rule(["-s", "SER1", "install"], incompatible, prefix=True),
        ])
        r = box.run(answers=["n"], preexec_fn=ignore_sigchld)
        self.assertNotIn("    安装成功\n", r.stdout)
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK")
                         + "    手机已安装Talvorn，将覆盖更新（保留原有数据）\n"
                         + "    adb -s SER1 install -r " + apk + "\n"
                         + INSTALL_HINT
                         + "    [失败] 签名不一致无法覆盖更新（当前 APK 与手机上版本签名不同）：需先在手机上卸载"
                           "Talvorn后重跑本助手（注意：原有绑定数据会丢失）\n"
                         + "是否继续后续步骤？ (y/n): 已中止。\n")

    def test_grandchild_holding_the_pipe_does_not_hold_the_step(self):
        # adb version leaves a grandchild behind (as adb does when it starts its server) that
        # keeps the output pipe open for two minutes, longer than the run is given.
        box = self.box
        pid_file = os.path.join(box.root, "grandchild.pid")
        self.addCleanup(self.kill_from, pid_file)
        lingering = dict(reply("Android Debug Bridge version 1.0.41\n"),
                         linger_ms=120_000, linger_pid_file=pid_file)
        box.scenario([rule(["version"], lingering), rule(["devices"], listing("SER1\tdevice"))]
                     + phone("SER1"))
        r = box.run()
        self.assertFalse(os.path.exists(pid_file + ".ended"), "the run waited for the grandchild")
        self.assertEqual(step_text(r.stdout, "准备 ADB（下载/缓存校验）"),
                         header("准备 ADB（下载/缓存校验）") + "    使用已缓存/系统 PATH 中的 adb\n")
        self.assertTrue(r.stdout.endswith("已中止。\n"), r.stdout)

    @staticmethod
    def kill_from(pid_file):
        try:
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass


if __name__ == "__main__":
    unittest.main()
