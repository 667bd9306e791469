"""What adb installs and what becomes device owner: the bytes that were checked, the vendor's app."""

import glob
import json
import os
import unittest

from distbench import sha256
from harness import ADB_VERSION, PKG, Sandbox, header, listing, reply, rule, step_text
from test_batch import batch_phone, read_csv
from test_flow import APK, MANIFEST, BenchCase, happy_phone, manifest

PINNED_BIN = os.environ.get("TALVORN_PINNED_BIN", "")
APK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "apk")
# Signed by apksigner (tests/data/apk/make_apks.sh): the RSA 2048 key stands for the vendor's (the
# pinned build accepts it), the EC key for a student's own.
VENDOR_SIGNER = "a5880f57bb3cde2e4837f8e7ebd754b353f3c41b133c0d3392e87640a5c377a7"
OTHER_SIGNER = "7544650ea155ee831ef65b29517f1affa4e6fad9d1df972359f311b3135bfea2"
REMOTE = "/data/app/~~Qx==/com.talvorn.guard-Yz==/base.apk"
SET_OWNER = "dpm set-device-owner com.talvorn.guard/.GuardAdmin"
FOREIGN_LINE = "    [失败] 激活失败: 手机上的 com.talvorn.guard 未通过签名核对，未执行 set-device-owner\n"
FOREIGN_FIX = "    处理：在手机上卸载该应用（设置 → 应用 → Talvorn → 卸载），然后重新运行本助手\n"


def apk_file(name):
    return os.path.join(APK_DIR, name)


def apk_bytes(name):
    with open(apk_file(name), "rb") as f:
        return f.read()


def copy_on_phone(serial, name):
    """The phone's answers to pm path and pull: its installed copy is tests/data/apk/<name>."""
    return [rule(["-s", serial, "shell", "pm path " + PKG], reply("package:%s\n" % REMOTE)),
            rule(["-s", serial, "pull", REMOTE], dict(reply("1 file pulled.\n"), put_from=[["$LAST", apk_file(name)]]),
                 prefix=True)]


def sent(r, command):
    return any(argv[-1] == command for argv in r.adb_argvs)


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


class SignedApkCase(BenchCase):
    def serve(self, name, version_code=215):
        body = apk_bytes(name)
        self.bench.route(MANIFEST, body=manifest(sha256(body), version_code=version_code))
        self.bench.route("/assets/talvorn.apk", body=body)
        return body


class PhoneCopyTest(SignedApkCase):
    """A phone that keeps its own copy: that copy becomes device owner only if it is ours."""

    def setUp(self):
        super().setUp()
        self.box.install_adb()
        self.serve("v3_rsa2048.apk")

    def test_foreign_copy_at_a_higher_version_is_never_made_owner(self):
        self.box.scenario([ADB_VERSION] + copy_on_phone("SER1", "v2v3_ec256.apk")
                          + happy_phone(installed=2147483647))
        r = self.box.run(answers=["y", "n"])
        self.assertIn("已是最新版，跳过安装", r.stdout)
        owner = step_text(r.stdout, "激活设备所有者（深度模式）")
        self.assertIn(FOREIGN_LINE, owner)
        self.assertIn("    原因：手机上已装有一个冒用 Talvorn 包名的应用（", owner)
        self.assertIn(FOREIGN_FIX, owner)
        self.assertFalse(sent(r, SET_OWNER))
        self.assertIn(["-s", "SER1", "shell", "pm path " + PKG], r.adb_argvs)
        # The copy was read into the work directory and is gone again.
        pulls = [a for a in r.adb_argvs if a[2:3] == ["pull"]]
        self.assertEqual(len(pulls), 1)
        self.assertEqual(os.path.dirname(pulls[0][4]), self.box.work_dir)
        self.assertFalse(os.path.exists(pulls[0][4]))

    def test_newer_copy_of_the_same_signer_is_made_owner(self):
        # Another APK (other bytes) signed with the same key: the vendor's newer build.
        self.box.scenario([ADB_VERSION] + copy_on_phone("SER1", "v2_rsa2048.apk")
                          + happy_phone(installed=300))
        r = self.box.run(answers=["y"])
        self.assertEqual(r.status, 0)
        self.assertIn("    深度模式已激活（绝对锁定 + 绝对防卸载）\n", r.stdout)
        self.assertTrue(sent(r, SET_OWNER))
        self.assertTrue(r.stdout.endswith("\n==== 全部完成 ====\n"))

    def test_foreign_copy_in_a_batch_is_recorded_not_done(self):
        self.box.scenario([ADB_VERSION, rule(["devices"], listing("A1\tdevice"))]
                          + copy_on_phone("A1", "v2v3_ec256.apk") + batch_phone("A1", installed=999))
        r = self.box.run(args=["--batch"], answers=["y", "n"], timeout=120)
        self.assertEqual(r.status, 0)
        self.assertIn("    [#1 A1] " + FOREIGN_LINE[4:], r.stdout)
        self.assertFalse(sent(r, SET_OWNER))
        csv_path = glob.glob(os.path.join(self.box.work_dir, "talvorn-batch-*.csv"))[0]
        _, rows = read_csv(csv_path)
        self.assertEqual(rows[1][5], "失败")
        self.assertIn("冒用包名的应用", rows[1][-1])


@unittest.skipUnless(PINNED_BIN, "TALVORN_PINNED_BIN names the build with pinned signers")
class PinnedBuildTest(SignedApkCase):
    """A build with the vendor's signer pinned installs nothing else, whatever its source."""

    def setUp(self):
        super().setUp()
        self.box.install_adb()

    def run_pinned(self, answers=("y", "n")):
        return self.box.run(program=PINNED_BIN, answers=list(answers))

    def test_version_says_how_many_signers_are_pinned(self):
        r = self.box.run(program=PINNED_BIN, args=["--version"])
        self.assertEqual((r.status, r.stdout),
                         (0, "talvorn 1.0.0\nAPK 签名者：已固定 1 个（只安装其签名的 APK）\n"))

    def test_downloaded_apk_of_another_signer_is_refused_although_its_digest_matches(self):
        self.serve("v2v3_ec256.apk")
        self.box.scenario([ADB_VERSION] + happy_phone())
        r = self.run_pinned()
        self.assertIn("    [失败] APK 校验失败: APK 的签名者不是 Talvorn（签名证书 SHA-256：" + OTHER_SIGNER
                      + "），本版本只安装 Talvorn 官方签名的 APK\n", step_text(r.stdout, "下载学生端 APK"))
        self.assertFalse(any(len(a) > 2 and a[2] == "install" for a in r.adb_argvs))

    def test_offline_copies_of_another_signer_or_no_apk_are_refused(self):
        for name, why in (("v2v3_ec256.apk", "APK 的签名者不是 Talvorn（签名证书 SHA-256：" + OTHER_SIGNER + "）"),
                          (None, "APK 没有 v2/v3 签名"), ("v1_only.apk", "APK 没有 v2/v3 签名"),
                          # The vendor's v3 signature, another key's v2 one (older phones').
                          ("v3rsa_v2ec.apk", "APK 的签名者不是 Talvorn（签名证书 SHA-256：" + OTHER_SIGNER + "）")):
            with self.subTest(offline=name):
                box = Sandbox()
                self.addCleanup(box.close)
                box.env.update(self.bench.env())  # no manifest route: the manifest cannot be had
                box.install_adb()
                with open(os.path.join(box.cwd, "talvorn.apk"), "wb") as f:
                    f.write(apk_bytes(name) if name else APK)
                box.scenario([ADB_VERSION] + happy_phone())
                r = box.run(program=PINNED_BIN, answers=["y", "n"])
                apk_step = step_text(r.stdout, "下载学生端 APK")
                self.assertIn("本地 APK 未通过校验（talvorn.apk）: " + why, apk_step)
                self.assertNotIn("使用同目录 APK", apk_step)
                self.assertFalse(any(len(a) > 2 and a[2] == "install" for a in r.adb_argvs))

    def test_vendor_signed_apks_are_installed_downloaded_or_offline(self):
        self.serve("v3_rsa2048.apk")
        self.box.scenario([ADB_VERSION] + happy_phone())
        r = self.run_pinned(answers=["y"])
        self.assertEqual(r.status, 0)
        self.assertTrue(r.stdout.endswith("\n==== 全部完成 ====\n"), r.stdout)

        offline = Sandbox()
        self.addCleanup(offline.close)
        offline.env.update(self.bench.env())
        self.bench.route(MANIFEST, status=404)
        offline.install_adb()
        with open(os.path.join(offline.cwd, "talvorn.apk"), "wb") as f:
            f.write(apk_bytes("v2v3_big.apk"))
        offline.scenario([ADB_VERSION] + happy_phone())
        r = offline.run(program=PINNED_BIN, answers=["y"])
        self.assertIn("    无法访问官网，使用同目录 APK（版本未知）\n", r.stdout)
        self.assertIn(["-s", "SER1", "install", "-r", "talvorn.apk"], r.adb_argvs)


class DownloadBoundTest(BenchCase):
    def test_endless_body_stops_past_twice_the_manifest_size(self):
        box = self.box
        box.install_adb()
        doc = json.loads(manifest(sha256(APK)))
        doc["files"]["talvorn.apk"]["size"] = 1000
        self.bench.route(MANIFEST, body=json.dumps(doc).encode())
        self.bench.route("/assets/talvorn.apk", endless=b"x" * 65536)
        box.scenario([ADB_VERSION] + happy_phone())
        r = box.run(answers=["n"])
        limit = 2 * 1000 + (1 << 20)
        self.assertIn("    [失败] 下载内容超出清单所列大小（清单 1000 字节，已收到超过 %d 字节），已停止：" % limit
                      + "SHA256 校验失败（可能被篡改或下载不完整）\n", step_text(r.stdout, "下载学生端 APK"))
        sent = self.bench.wait_sent("/assets/talvorn.apk")
        self.assertLess(sent, 64 << 20)  # the client stopped; nothing like the whole disk
        self.assertEqual(sorted(os.listdir(box.work_dir)), ["talvorn.lock"])


if __name__ == "__main__":
    unittest.main()
