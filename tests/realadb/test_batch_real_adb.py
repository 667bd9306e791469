"""Batch mode against Debian's adb and ten emulated phones (phone.py), all plugged in at once.

The program takes the ten in one round, several side by side through separate adb
processes; the operator reads one phone's block after the other in the listing's order.
Checked: the transcript (seconds blanked), the exit status, the CSV rows and what each phone
received (the APK's bytes, the device owner).
"""

import csv
import glob
import io
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from distbench import sha256  # noqa: E402
from harness import OWNER_PROMPT, PKG, VERIFY_TAIL  # noqa: E402
from phone import Reply, Scenario  # noqa: E402
import test_real_adb as base  # noqa: E402
from test_real_adb import ABORTED, APK, VERSION  # noqa: E402

BATCH_BANNER = ("========================================\n"
                "  Talvorn · 学生手机配置助手 v0.1\n"
                "  批量模式 · 逐台配置新接入的手机\n"
                "========================================\n")
OWNER_QUESTION = "    确认本批每台手机都执行 set-device-owner？ (y/n): "
OWNER = PKG + "/.GuardAdmin"
NO_OWNER = Reply(stderr="java.lang.IllegalStateException: Not allowed to set the device owner "
                        "because there are already some accounts on the device\n", exit=255)


def seconds_blank(text):
    """Whole seconds depend on the machine; everything else must match byte for byte."""
    return re.sub(r"用时 \d+ 秒", "用时 N 秒", text)


class BatchOfTenTest(base.RealAdbCase):
    def test_ten_phones_in_one_batch(self):
        # Android 7.1 to 13: the install goes through exec:cmd or abb_exec. One phone refuses
        # the install (no retry), one refuses the device owner; one already has an old copy.
        scenarios = []
        for i in range(10):
            sdk, release = [(25, "7.1.2"), (28, "9"), (29, "10"), (33, "13")][i % 4]
            scenarios.append(Scenario(model="Phone %d" % i, sdk=sdk, release=release, apk_version=VERSION))
        scenarios[3].install_replies = [ABORTED]
        scenarios[6].owner_reply = NO_OWNER
        scenarios[8].packages = {PKG: VERSION - 1}
        _, phones = self.rig(*scenarios)
        self.assertEqual([p.attached_state for p in phones], ["device"] * 10)
        refused, no_owner, old = phones[3], phones[6], phones[8]

        r = self.box.run(args=["--batch"], answers=["y", "n", "n"], timeout=300)
        self.assertEqual((r.status, r.stderr), (0, ""))
        csv_files = glob.glob(os.path.join(self.box.work_dir, "talvorn-batch-*.csv"))
        self.assertEqual(len(csv_files), 1, os.listdir(self.box.work_dir))

        # adb lists phones sorted by serial, and the blocks come in that order.
        order = sorted(phones, key=lambda p: p.serial)
        apk = self.apk_cache()
        blocks = ""
        for p in order:
            s = p.scenario
            tag = "    [%s] " % p.serial
            lines = ["目标设备: %s, Android %s (SDK %d)" % (s.model, s.release, s.sdk)]
            if p is old:
                lines.append("检测到旧版Talvorn（versionCode=%d → %d），自动更新（保留原有数据）"
                             % (VERSION - 1, VERSION))
            lines.append("正在安装Talvorn...")
            if p is refused:
                lines += ["手机端拒绝了本次安装（未点「允许」或系统拦截 USB 安装）。请在手机上操作：",
                          "  ① 保持 USB 连接，留意屏幕弹窗，出现「是否允许安装/继续安装」时点「允许」",
                          "  ② 开发者选项中打开「USB 安装」（部分品牌需保持亮屏、或需登录系统账户才能打开）",
                          "  ③ 若手机弹出「安全守护/风险提示」，选择「仍要安装/信任此应用」"]
                blocks += "\n" + "".join(tag + line + "\n" for line in lines)
                # The real client's words: standard error's line, then standard output's.
                blocks += (tag + "已在手机上完成上述设置，重新安装？ (y/n): "
                           + tag + "[失败] 安装失败: adb: failed to install %s: %s\n" % (apk, ABORTED)
                           + tag + "Performing Streamed Install\n"
                           + tag + "原因：手机上的安装确认被拒绝或未及时点击（vivo/OPPO/小米/魅族等）\n"
                           + tag + "处理：按上面的提示在手机上操作后重新安装\n" + tag + "未完成（用时 N 秒）\n")
                continue
            lines += ["安装成功", "正在重启Talvorn...", "Talvorn已重启（守护服务自动常驻）"]
            if p is no_owner:
                # The shell protocol passes on the exit status, so the command's answer is "?".
                lines += ["[失败] 激活失败: ?",
                          "原因：手机上已登录账户（系统账户，或微信、QQ、支付宝、邮箱等应用的账户）（手机答复："
                          "Not allowed to set the device owner because there are already some accounts on the device）",
                          "处理：在 设置 → 账户（或「账户与同步」）中删除所有账户（包括应用的账户），然后重试",
                          "降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），",
                          "常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）",
                          "[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✘", "未完成（用时 N 秒）"]
            else:
                lines += ["深度模式已激活（绝对锁定 + 绝对防卸载）",
                          "[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✔", "完成（用时 N 秒）"]
            blocks += "\n" + "".join(tag + line + "\n" for line in lines)

        stdout = seconds_blank(r.stdout)
        summary = stdout[stdout.index("\n>>> 批量汇总\n"):]
        self.assertEqual(stdout[:len(stdout) - len(summary)],
                         BATCH_BANNER
                         + "\n>>> 检查管理员权限\n"
                         + "\n>>> 准备 ADB（下载/缓存校验）\n    使用已缓存/系统 PATH 中的 adb\n"
                         + "\n>>> 下载学生端 APK\n    下载 https://dl.talvorn.com/assets/talvorn.apk\n"
                         + "\n>>> 激活设备所有者（深度模式）\n" + OWNER_PROMPT[:OWNER_PROMPT.rindex("\n") + 1]
                         + OWNER_QUESTION
                         + "\n>>> 逐台配置手机\n"
                         + "    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
                         + "    可同时连接多台手机；本批已处理过的手机不会重复配置\n"
                         + "    提示：安装过程中手机会弹出「是否允许安装」确认框，请留意手机屏幕并点「允许/继续安装」\n"
                         + blocks
                         + "\n    本批已处理 10 台手机：完成 8 台，未完成 2 台\n"
                         + "    继续等待下一台手机？（输入 n 结束本批并显示汇总） (y/n): \n"
                         + VERIFY_TAIL)
        self.assertTrue(summary.endswith("    共 10 台：完成 8 台，未完成 2 台\n"
                                         "    汇总表已保存: %s\n\n==== 全部完成 ====\n" % csv_files[0]),
                        summary)

        with open(csv_files[0], "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
        self.assertEqual(rows[0][:6], ["序列号", "型号", "Android 版本", "安装结果", "深度模式", "用时（秒）"])
        expected = []
        for p in order:
            install = "失败" if p is refused else "成功"
            owner = "未执行" if p is refused else "失败" if p is no_owner else "已激活"
            expected.append([p.serial, p.scenario.model, p.scenario.release, install, owner])
        self.assertEqual([row[:5] for row in rows[1:]], expected)
        self.assertTrue(all(row[5].isdigit() for row in rows[1:]), rows)
        notes = {row[0]: row[6] for row in rows[1:]}
        self.assertEqual(notes[refused.serial], "手机上未允许安装：安装失败: adb: failed to install %s: %s Performing Streamed Install"
                         % (apk, ABORTED))
        self.assertEqual(notes[no_owner.serial], "手机已登录账户：激活失败: ?")
        self.assertEqual({s: n for s, n in notes.items() if s not in (refused.serial, no_owner.serial)},
                         {p.serial: "" for p in phones if p not in (refused, no_owner)})

        # Every phone got the APK whole, once; the owner only where it was accepted.
        for p in phones:
            with self.subTest(phone=p.scenario.model):
                self.assertEqual([(i.size, i.sha256) for i in p.installs], [(len(APK), sha256(APK))])
                self.assertEqual(p.installs[0].answer, ABORTED if p is refused else "Success")
                self.assertEqual(p.packages, {} if p is refused else {PKG: VERSION})
                self.assertEqual(p.owner, None if p in (refused, no_owner) else OWNER)
                owner_asked = "dpm set-device-owner " + OWNER in p.shell_commands()
                self.assertEqual(owner_asked, p is not refused)
                service = p.installs[0].service
                self.assertTrue(service.startswith("abb_exec:" if p.scenario.sdk >= 29 else "exec:cmd "),
                                service)


if __name__ == "__main__":
    unittest.main()
