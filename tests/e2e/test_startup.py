"""Start-up: banner, work directory settling and the fatal path."""

import os
import unittest

from harness import ADB_VERSION, BANNER, Sandbox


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

    def test_second_run_on_the_same_work_dir_is_refused(self):
        # The first run is held at its first question (no adb, no network: step 2 fails); the
        # second starts then, in either mode, and must leave at once touching nothing.
        for first, second in (((), ()), ((), ("--batch",)), (("--batch",), ()), (("--batch",), ("--batch",))):
            with self.subTest(first=first, second=second), Sandbox() as box:
                seen = {}

                def second_run():
                    seen["before"] = sorted(os.listdir(box.work_dir))
                    with open(os.path.join(box.work_dir, "talvorn.lock")) as f:
                        seen["pid"] = f.read()
                    seen["result"] = box.run(args=second)
                    seen["after"] = sorted(os.listdir(box.work_dir))

                r = box.run(args=first, answers=["n"], actions=[("是否继续后续步骤？", second_run)])
                self.assertEqual(r.status, 0, r.stdout)
                held = seen["result"]
                self.assertEqual(held.status, 1, held.stdout)
                self.assertEqual(held.stderr, "")
                pid = seen["pid"].strip()
                self.assertTrue(pid.isdigit(), seen["pid"])
                self.assertTrue(held.stdout.endswith(
                    "========================================\n错误: 另一个 talvorn（进程号 " + pid
                    + "）正在使用工作目录 " + box.work_dir + "，请等它结束后再运行\n"), held.stdout)
                self.assertEqual(held.adb_calls, [])
                self.assertEqual(seen["before"], seen["after"])
                # Once the first has ended the file stays, and the next run goes ahead.
                self.assertTrue(os.path.exists(os.path.join(box.work_dir, "talvorn.lock")))
                again = box.run(args=second, answers=["n"])
                self.assertIn("\n>>> 检查管理员权限\n", again.stdout)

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


class CommandLineTest(unittest.TestCase):
    """Options print and exit; they never make the work directory or start adb."""

    def run_with(self, args):
        with Sandbox() as box:
            box.install_adb()
            box.scenario([ADB_VERSION])
            r = box.run(args=args)
            self.assertEqual(r.stderr, "")
            self.assertEqual(r.adb_calls, [])
            self.assertEqual(os.listdir(box.local), [])
            self.assertEqual(os.listdir(box.home), [])
            self.assertEqual(os.listdir(box.cwd), [])
            return r

    def test_help_and_version(self):
        usage = self.run_with(["--help"])
        self.assertEqual(usage.status, 0)
        self.assertTrue(usage.stdout.startswith("用法：talvorn\n"), usage.stdout)
        self.assertIn("/usr/share/doc/talvorn/guide-zh.html", usage.stdout)
        short = self.run_with(["-h"])
        self.assertEqual((short.status, short.stdout), (0, usage.stdout))
        version = self.run_with(["--version"])
        self.assertEqual((version.status, version.stdout), (0, "talvorn 1.0.0\nAPK 签名者：未固定（接受下载清单校验通过的 APK）\n"))

    def test_anything_else_is_refused_with_the_usage(self):
        usage = self.run_with(["--help"]).stdout
        for args, named in ((["--batchx"], "--batchx"), (["-v"], "-v"),
                            (["--version", "学生"], "学生")):
            r = self.run_with(args)
            self.assertEqual(r.status, 2)
            self.assertEqual(r.stdout, "无法识别的参数「" + named + "」\n" + usage)


if __name__ == "__main__":
    unittest.main()
