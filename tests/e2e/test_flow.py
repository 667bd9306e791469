"""The whole assistant end to end: the real program, the fake adb, the local HTTPS bench."""

import io
import json
import os
import unittest
import zipfile

from distbench import DistBench, sha256
from harness import (ADB_VERSION, BANNER, DEVICE_OK, FAKE_ADB_BIN, INSTALL_HINT, OWNER_PROMPT, PKG,
                     RESTART, VERIFY_OK, VERIFY_TAIL, Sandbox, header, listing, phone, reply, rule,
                     step_text)

PT_KEY = "platform-tools-linux-amd64.zip"
MANIFEST = "/assets/manifest.json"
APK = b"PK\x03\x04 pretend this is an APK"


def platform_tools_zip():
    """A bundle holding the fake adb as platform-tools/adb, executable, as the real one is laid out."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        d = zipfile.ZipInfo("platform-tools/")
        d.create_system, d.external_attr = 3, (0o040755 << 16) | 0x10
        z.writestr(d, b"")
        f = zipfile.ZipInfo("platform-tools/adb")
        f.create_system, f.external_attr = 3, 0o100755 << 16
        with open(FAKE_ADB_BIN, "rb") as src:
            z.writestr(f, src.read(), zipfile.ZIP_DEFLATED)
        n = zipfile.ZipInfo("platform-tools/NOTICE.txt")
        n.create_system, n.external_attr = 3, 0o100644 << 16
        z.writestr(n, b"test bundle\n")
    return buf.getvalue()


def manifest(apk_sha, version_code=215, with_apk=True, pt=None):
    files = {}
    if pt is not None:
        files[PT_KEY] = {"url": "https://dl.talvorn.com/assets/" + PT_KEY, "sha256": sha256(pt),
                         "size": len(pt)}
    if with_apk:
        files["talvorn.apk"] = {"url": "https://dl.talvorn.com/assets/talvorn.apk",
                                "sha256": apk_sha, "size": len(APK), "versionCode": version_code}
    return json.dumps({"files": files}).encode()


def shell(serial, cmd, *replies):
    return rule(["-s", serial, "shell", cmd], *replies)


def happy_phone(serial="SER1", installed=None, owner_reply=None):
    """A phone that lists as ready, answers its properties and accepts everything."""
    dumpsys = ("Packages:\n  Package [%s] (1a2b3c):\n    versionCode=%d minSdk=24 targetSdk=34\n"
               % (PKG, installed)) if installed else "Unable to find package: %s\n" % PKG
    return [rule(["devices"], listing(serial + "\tdevice"))] + phone(serial) + [
        shell(serial, "dumpsys package " + PKG, reply(dumpsys)),
        rule(["-s", serial, "install"], reply("Performing Streamed Install\nSuccess\n"), prefix=True),
        rule(["-s", serial, "shell", "am", "force-stop", PKG]),
        shell(serial, "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity",
              reply("Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }\n")),
        shell(serial, "dpm set-device-owner com.talvorn.guard/.GuardAdmin",
              owner_reply or reply("Success: Device owner set to package ComponentInfo{com.talvorn.guard/"
                                   "com.talvorn.guard.GuardAdmin}\n")),
        shell(serial, "pm list packages " + PKG, reply("package:%s\n" % PKG)),
        shell(serial, "dpm list-owners",
              reply("1 owner:\nUser  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner,Affiliated\n")),
    ]


class BenchCase(unittest.TestCase):
    """A sandbox whose program reaches the local distribution bench."""

    def setUp(self):
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.box.env.update(self.bench.env())


class FlowTest(BenchCase):

    def apk_cache(self):
        return os.path.join(self.box.work_dir, "talvorn.apk")

    def test_first_run_provisions_everything_then_second_run_downloads_nothing(self):
        box, bench = self.box, self.bench
        box.env["PATH"] = box.bin  # no adb anywhere on the search path
        pt = platform_tools_zip()
        bench.route(MANIFEST, body=manifest(sha256(APK), pt=pt))
        bench.route("/assets/" + PT_KEY, body=pt)
        bench.route("/assets/talvorn.apk", body=APK)
        box.scenario([ADB_VERSION] + happy_phone())

        r = box.run(answers=["y"])
        unpacked = os.path.join(box.work_dir, "platform-tools", "adb")
        self.assertEqual(r.stderr, "")
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, BANNER
                         + header("检查管理员权限")
                         + header("准备 ADB（下载/缓存校验）")
                         + "    本地无 adb，从官网下载 platform-tools ...\n"
                         + "    下载 https://dl.talvorn.com/assets/" + PT_KEY + "\n"
                         + "    adb 就绪\n"
                         + header("检测已连接设备") + DEVICE_OK
                         + header("下载学生端 APK")
                         + "    下载 https://dl.talvorn.com/assets/talvorn.apk\n"
                         + header("安装 APK")
                         + "    adb -s SER1 install -r " + self.apk_cache() + "\n"
                         + INSTALL_HINT
                         + "    安装成功\n" + RESTART
                         + header("激活设备所有者（深度模式）") + OWNER_PROMPT
                         + "    深度模式已激活（绝对锁定 + 绝对防卸载）\n"
                         + header("配置校验")
                         + VERIFY_OK + VERIFY_TAIL
                         + "\n==== 全部完成 ====\n")
        self.assertEqual({c["exe"] for c in r.adb_calls}, {unpacked})
        # Downloads went before and between them; no adb got a descriptor of ours.
        self.assertEqual([c["inherited"] for c in r.adb_calls], [[]] * len(r.adb_calls))
        self.assertEqual(r.adb_argvs, [
            ["devices"],
            ["-s", "SER1", "shell", "getprop ro.product.model"],
            ["-s", "SER1", "shell", "getprop ro.build.version.sdk"],
            ["-s", "SER1", "shell", "getprop ro.build.version.release"],
            ["-s", "SER1", "shell", "dumpsys package " + PKG],
            ["-s", "SER1", "install", "-r", self.apk_cache()],
            ["-s", "SER1", "shell", "am", "force-stop", PKG],
            ["-s", "SER1", "shell", "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"],
            ["-s", "SER1", "shell", "dpm set-device-owner com.talvorn.guard/.GuardAdmin"],
            ["-s", "SER1", "shell", "pm list packages " + PKG],
            ["-s", "SER1", "shell", "dpm list-owners"],
        ])
        self.assertEqual(bench.paths(), [MANIFEST, "/assets/" + PT_KEY, MANIFEST, "/assets/talvorn.apk"])
        with open(self.apk_cache(), "rb") as f:
            self.assertEqual(f.read(), APK)
        self.assertEqual(sorted(os.listdir(box.work_dir)),
                         ["platform-tools", "platform-tools.zip", "talvorn.apk", "talvorn.lock"])

        # Second run: the unpacked adb and the cached APK are reused; the phone is up to date.
        bench.requests.clear()
        box.scenario([ADB_VERSION] + happy_phone(installed=215))
        r = box.run(answers=["y"])
        self.assertEqual(bench.paths(), [MANIFEST])
        self.assertEqual(step_text(r.stdout, "准备 ADB（下载/缓存校验）"),
                         header("准备 ADB（下载/缓存校验）") + "    使用已缓存/系统 PATH 中的 adb\n")
        self.assertEqual(step_text(r.stdout, "下载学生端 APK"),
                         header("下载学生端 APK") + "    本地 APK 缓存已是官网最新版\n")
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK")
                         + "    手机已安装Talvorn（versionCode=215），已是最新版，跳过安装\n" + RESTART)
        self.assertNotIn("install", [a[2] for a in r.adb_argvs if len(a) > 2])
        self.assertTrue(r.stdout.endswith("\n==== 全部完成 ====\n"))

    def test_apk_sources_when_the_manifest_cannot_be_had(self):
        unreachable = ("获取下载清单失败: 下载清单 HTTP 404（请确认运行的是最新版助手，"
                       "且网络可访问 https://dl.talvorn.com/assets）")
        cases = [  # (cached copy, ./talvorn.apk, expected step output after the header)
            (True, True, "    无法访问官网，使用本地缓存 APK（版本未知）\n", "cache"),
            (False, True, "    无法访问官网，使用同目录 APK（版本未知）\n", "talvorn.apk"),
            (False, False, "    [失败] " + unreachable + "\n", None),
        ]
        self.box.install_adb()
        for cached, local, shown, installed_from in cases:
            with self.subTest(cached=cached, local=local):
                box = Sandbox()
                self.addCleanup(box.close)
                box.env.update(self.bench.env())
                box.install_adb()
                os.makedirs(box.work_dir)
                if cached:
                    with open(os.path.join(box.work_dir, "talvorn.apk"), "wb") as f:
                        f.write(APK)
                if local:
                    with open(os.path.join(box.cwd, "talvorn.apk"), "wb") as f:
                        f.write(APK)
                box.scenario([ADB_VERSION] + happy_phone(installed=215))
                r = box.run(answers=["y", "y"])
                self.assertEqual(step_text(r.stdout, "下载学生端 APK"),
                                 header("下载学生端 APK") + shown
                                 + ("是否继续后续步骤？ (y/n): " if installed_from is None else ""))
                # No version known: an installed app is overwritten.
                install = step_text(r.stdout, "安装 APK")
                self.assertTrue(install.startswith(header("安装 APK")
                                                   + "    手机已安装Talvorn，将覆盖更新（保留原有数据）\n"))
                want = {"cache": os.path.join(box.work_dir, "talvorn.apk"),
                        "talvorn.apk": "talvorn.apk", None: ""}[installed_from]
                self.assertIn(["-s", "SER1", "install", "-r", want], r.adb_argvs)

    def test_manifest_without_apk_entry_fails_although_a_cache_exists(self):
        box = self.box
        box.install_adb()
        os.makedirs(box.work_dir)
        with open(self.apk_cache(), "wb") as f:
            f.write(APK)
        self.bench.route(MANIFEST, body=manifest(sha256(APK), with_apk=False))
        box.scenario([ADB_VERSION] + happy_phone())
        r = box.run()
        self.assertEqual(step_text(r.stdout, "下载学生端 APK"),
                         header("下载学生端 APK") + "    [失败] 清单中无 APK 条目\n是否继续后续步骤？ (y/n): 已中止。\n")

    def test_digest_mismatch_keeps_the_old_apk_and_still_knows_the_new_version(self):
        box = self.box
        box.install_adb()
        os.makedirs(box.work_dir)
        with open(self.apk_cache(), "wb") as f:
            f.write(b"old apk")
        self.bench.route(MANIFEST, body=manifest(sha256(APK), version_code=216))
        self.bench.route("/assets/talvorn.apk", body=b"tampered in transit")
        # What adb 29 says for an empty file name to a phone with streamed installs (the
        # "need APK file" line is the pushed install's, for phones before Android 7).
        failing_install = rule(["-s", "SER1", "install"],
                               reply("Performing Streamed Install\n", exit=1,
                                     stderr="adb: filename doesn't end .apk or .apex: \n"), prefix=True)
        box.scenario([ADB_VERSION, failing_install] + happy_phone(installed=215))
        r = box.run(answers=["y", "n"])
        self.assertEqual(step_text(r.stdout, "下载学生端 APK"),
                         header("下载学生端 APK") + "    下载 https://dl.talvorn.com/assets/talvorn.apk\n"
                         "    [失败] SHA256 校验失败（可能被篡改或下载不完整）\n是否继续后续步骤？ (y/n): ")
        self.assertEqual(step_text(r.stdout, "安装 APK"),
                         header("安装 APK")
                         + "    检测到旧版Talvorn（versionCode=215 → 216），自动更新（保留原有数据）\n"
                         + "    adb -s SER1 install -r \n"
                         + INSTALL_HINT
                         + "    [失败] 安装失败: Performing Streamed Install\n"
                         + "adb: filename doesn't end .apk or .apex:\n"
                         + "是否继续后续步骤？ (y/n): 已中止。\n")
        with open(self.apk_cache(), "rb") as f:
            self.assertEqual(f.read(), b"old apk")
        self.assertFalse(os.path.exists(self.apk_cache() + ".tmp"))

    def test_device_owner_refused_then_stop(self):
        box = self.box
        box.install_adb()
        self.bench.route(MANIFEST, body=manifest(sha256(APK)))
        self.bench.route("/assets/talvorn.apk", body=APK)
        refused = reply(stderr="java.lang.IllegalStateException: Not allowed to set the device owner because "
                               "there are already some accounts on the device.\n", exit=255)
        box.scenario([ADB_VERSION] + happy_phone(owner_reply=refused))
        r = box.run(answers=["y", "n"])
        self.assertEqual(r.status, 0)
        self.assertEqual(step_text(r.stdout, "激活设备所有者（深度模式）"),
                         header("激活设备所有者（深度模式）") + OWNER_PROMPT
                         + "    [失败] 激活失败: ?\n"
                         + "    原因：手机上已登录账户（系统账户，或微信、QQ、支付宝、邮箱等应用的账户）（手机答复："
                         "Not allowed to set the device owner because there are already some accounts on the device.）\n"
                         + "    处理：在 设置 →「帐号与同步」（华为：「用户和帐户」；其他手机：「账户」）中删除所有账户（包括应用的账户），然后重试\n"
                         + "    降级提示：可继续使用「标准模式」（无绝对锁定/绝对防卸载），\n"
                         + "    常见原因：①手机已登录账户（需退出或恢复出厂）②设备管理员已手动启用（需在系统设置中先解除）\n"
                         + "是否继续后续步骤？ (y/n): 已中止。\n")
        self.assertNotIn(header("配置校验"), r.stdout)


if __name__ == "__main__":
    unittest.main()
