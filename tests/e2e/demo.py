"""A demo of the whole assistant with no phone and no network.

It runs the real talvorn against a simulated phone (the fake adb: unauthorised at first,
then allowed; no app installed; accepts the install and the device owner) and a local
distribution server behind a local proxy with a throwaway CA (a manifest, a platform-tools
bundle that holds the simulated adb, an APK). The operator answers the prompts as usual;
answers piped into standard input work too. Everything lives in a temp dir that is removed
at the end, and the servers are stopped.

    python3 tests/e2e/demo.py --talvorn build/talvorn --fake-adb build/tests/fake_adb
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from distbench import DistBench, sha256  # noqa: E402
from test_flow import APK, MANIFEST, PT_KEY, happy_phone, manifest, platform_tools_zip  # noqa: E402
import harness  # noqa: E402

INTRO = """\
==== 演示模式（不连接真实手机，不访问互联网）====
本演示运行真实的 talvorn 程序，但以下部分是模拟的：
  · 手机：一台模拟手机 DEMO-PHONE-01，开始时「未授权」，几秒后变为已允许调试；
    未安装学生端，接受安装与「设备所有者」设置；
  · 官网：本机 127.0.0.1 上的下载服务器（经本地代理，使用临时 CA 证书），
    提供下载清单、platform-tools 压缩包（内含模拟 adb）和学生端 APK；
  · 工作目录：临时目录，演示结束后删除。
遇到提问时请照常输入（例如 y 回车）。
"""

OUTRO = "==== 演示结束：服务器已停止，临时文件已删除 ====\n"


def scenario(serial):
    rules = happy_phone(serial)
    # The phone shows the "allow USB debugging?" dialog for the first two scans.
    rules[0] = harness.rule(["devices"],
                            harness.listing(serial + "\tunauthorized"),
                            harness.listing(serial + "\tunauthorized"),
                            harness.listing(serial + "\tdevice"))
    return {"rules": [harness.ADB_VERSION] + rules}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "..", "build")
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--talvorn", default=os.path.join(build, "talvorn"))
    ap.add_argument("--fake-adb", default=os.path.join(build, "tests", "fake_adb"))
    args = ap.parse_args()
    harness.FAKE_ADB_BIN = args.fake_adb
    import test_flow
    test_flow.FAKE_ADB_BIN = args.fake_adb

    sys.stdout.write(INTRO)
    sys.stdout.flush()
    root = tempfile.mkdtemp(prefix="talvorn-demo-")
    try:
        with DistBench() as bench:
            pt = platform_tools_zip()
            bench.route(MANIFEST, body=manifest(sha256(APK), pt=pt))
            bench.route("/assets/" + PT_KEY, body=pt)
            bench.route("/assets/talvorn.apk", body=APK)
            local, home, cwd, empty_bin = (os.path.join(root, d) for d in ("local", "home", "cwd", "bin"))
            for d in (local, home, cwd, empty_bin):
                os.makedirs(d)
            scenario_path = os.path.join(root, "phone.json")
            with open(scenario_path, "w", encoding="utf-8") as f:
                json.dump(scenario("DEMO-PHONE-01"), f, ensure_ascii=False)
            env = {"PATH": empty_bin, "LOCALAPPDATA": local, "HOME": home, "LANG": "C.UTF-8",
                   "FAKE_ADB_SCENARIO": scenario_path}
            if "TERM" in os.environ:
                env["TERM"] = os.environ["TERM"]
            env.update(bench.env())
            status = subprocess.run([os.path.abspath(args.talvorn)], cwd=cwd, env=env,
                                    timeout=600).returncode
    finally:
        shutil.rmtree(root, ignore_errors=True)
    sys.stdout.write(OUTRO)
    return status


if __name__ == "__main__":
    sys.exit(main())
