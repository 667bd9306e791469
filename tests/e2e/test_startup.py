"""Start-up: banner, work directory settling and the fatal path."""

import os
import unittest

from harness import BANNER, Sandbox


class StartupTest(unittest.TestCase):
    def test_work_dir_cannot_be_created(self):
        with Sandbox() as box:
            blocker = os.path.join(box.root, "blocker")
            open(blocker, "w").close()
            box.env["LOCALAPPDATA"] = os.path.join(blocker, "sub")
            r = box.run()
            self.assertEqual(r.status, 1)
            self.assertEqual(r.stderr, "")
            # The system's text names the element that is in the way.
            self.assertEqual(r.stdout, BANNER + "错误: 创建工作目录失败: mkdir "
                             + blocker + ": Not a directory\n")

    def test_legacy_folder_moved_into_place_with_its_files(self):
        with Sandbox() as box:
            legacy = os.path.join(box.local, "talvorne", "platform-tools")
            os.makedirs(legacy)
            with open(os.path.join(legacy, "marker"), "w") as f:
                f.write("kept")
            r = box.run()
            self.assertEqual(r.stderr, "")
            self.assertEqual(r.status, 0)
            self.assertTrue(r.stdout.startswith(BANNER + "\n>>> 检查管理员权限\n"))
            with open(os.path.join(box.work_dir, "platform-tools", "marker")) as f:
                self.assertEqual(f.read(), "kept")
            self.assertFalse(os.path.exists(os.path.join(box.local, "talvorne")))

    def test_home_used_without_localappdata(self):
        with Sandbox() as box:
            del box.env["LOCALAPPDATA"]
            r = box.run()
            self.assertEqual(r.status, 0)
            self.assertTrue(os.path.isdir(os.path.join(box.home, ".talvorn")))

    def test_a_long_answer_is_one_answer(self):
        # Nothing works here (no adb, no server), so every step up to the APK step fails.
        with Sandbox() as box:
            r = box.run(answers=["y" + "x" * 4999, "y"])
            self.assertEqual(r.stderr, "")
            self.assertIn("\n>>> 下载学生端 APK\n", r.stdout)
            self.assertTrue(r.stdout.endswith("是否继续后续步骤？ (y/n): 已中止。\n"))
            self.assertEqual(r.stdout.count("是否继续后续步骤？"), 3)


if __name__ == "__main__":
    unittest.main()
