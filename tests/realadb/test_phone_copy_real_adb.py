"""The phone's own copy of the app, read through Debian's adb, decides whether it may become
device owner: a student's app wearing our package name never does."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import PKG, step_text  # noqa: E402
from phone import Scenario  # noqa: E402
from test_apk_trust import apk_bytes as apk  # noqa: E402
from test_real_adb import MANIFEST, RealAdbCase, manifest_body  # noqa: E402

SET_OWNER = "shell,v2,raw:dpm set-device-owner com.talvorn.guard/.GuardAdmin"


class PhoneCopyRealAdbTest(RealAdbCase):
    def setUp(self):
        super().setUp()
        vendor = apk("v3_rsa2048.apk")
        self.bench.route(MANIFEST, body=manifest_body(vendor))
        self.bench.route("/assets/talvorn.apk", body=vendor)

    def test_foreign_copy_is_pulled_and_refused_ours_is_made_owner(self):
        for name, ours in (("v2v3_ec256.apk", False), ("v2_rsa2048.apk", True)):
            with self.subTest(copy=name):
                _, (phone,) = self.rig(Scenario(sdk=30, packages={PKG: 2147483647}, installed_apk=apk(name)))
                r = self.box.run(answers=["y", "n"])
                self.assertIn("已是最新版，跳过安装", r.stdout)
                self.assertEqual(len(phone.pulls()), 1)
                self.assertTrue(phone.pulls()[0].endswith("/base.apk"))
                owner = step_text(r.stdout, "激活设备所有者（深度模式）")
                if ours:
                    self.assertIn("    深度模式已激活（绝对锁定 + 绝对防卸载）\n", owner)
                    self.assertIn(SET_OWNER, phone.services())
                else:
                    self.assertIn("    [失败] 激活失败: 手机上的 com.talvorn.guard 未通过签名核对，未执行 set-device-owner\n",
                                  owner)
                    self.assertNotIn(SET_OWNER, phone.services())
                    self.assertIsNone(phone.owner)
                self.assertEqual([n for n in os.listdir(self.box.work_dir) if n.startswith("phone-copy")], [])


if __name__ == "__main__":
    unittest.main()
