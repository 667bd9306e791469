"""Runs the real talvorn binary the way an operator would, for the end-to-end tests.

Each Sandbox is a temp dir with its own LOCALAPPDATA, HOME and current directory, and a
`bin/` folder that is first on PATH and may hold the fake adb. Answers are typed only when
a prompt is on the screen; once they run out, standard input is closed. Every run has a hard
timeout. Nothing here binds to anything but loopback.
"""

import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time

TALVORN_BIN = os.environ.get("TALVORN_BIN", "")
FAKE_ADB_BIN = os.environ.get("FAKE_ADB_BIN", "")

BANNER = ("========================================\n"
          "  Talvorn · 学生手机配置助手 v0.1\n"
          "========================================\n")

PKG = "com.talvorn.guard"

# Console texts that several suites expect, byte for byte.
DEVICE_OK = ("    请用 USB 线连接手机（需已开启「开发者模式 + USB 调试」）\n"
             "    目标设备: SER1 [Pixel 7, Android 14 (SDK 34)]\n")
INSTALL_HINT = "    提示：安装过程中手机会弹出「是否允许安装」确认框，请留意手机屏幕并点「允许/继续安装」\n"
RESTART = "    正在重启Talvorn...\n    Talvorn已重启（守护服务自动常驻）\n"
OWNER_PROMPT = ("    前提提醒：手机需未登录任何账户（建议恢复出厂后操作）；\n"
                "    若设备管理员已手动启用，需先在系统设置中解除后再试。\n"
                "    确认执行 set-device-owner？ (y/n): ")
VERIFY_OK = "    [1/3] APP 已安装:        ✔\n    [2/3] Device Owner 激活: ✔\n"
VERIFY_TAIL = ("    [3/3] 无障碍/电池白名单: 需按手机端向导逐项开启（本助手不代操作）\n\n"
               "    ★ 自启动权限（手机重启后守护能否自动恢复的关键，务必手动开启）：\n"
               "      荣耀/华为：设置 → 应用 → 应用管理 → Talvorn → 启动管理 → 关闭「自动管理」，\n"
               "                手动允许全部三项（自启动/关联启动/后台活动）\n"
               "      小米：设置 → 应用设置 → 应用管理 → Talvorn → 省电策略 → 无限制，并允许自启动\n"
               "      OPPO/vivo：设置 → 电池 → 应用耗电管理 → Talvorn → 允许完全后台行为\n\n"
               "    提示：在学生手机上打开「Talvorn·学生端」，按首次启动向导完成剩余设置。\n")

# adb's words, on standard error, when the phone has not allowed this computer yet; the
# install also names the feature query that failed, around a line of its standard output.
ADB_UNAUTHORIZED = ("error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
                    "Try 'adb kill-server' if that seems wrong.\n"
                    "Otherwise check for a confirmation dialog on your device.\n")
ADB_UNAUTHORIZED_INSTALL = [("stderr", ADB_UNAUTHORIZED), ("stdout", "Performing Push Install\n"),
                            ("stderr", "adb: error: failed to get feature set: "
                             + ADB_UNAUTHORIZED[len("error: "):])]

# A prompt waits for input: it ends with ": " and no line end.
# A prompt: the program asks one question at a time, so each one in the transcript is answered
# once, in order, wherever it stands (a batch goes on writing while a question is open).
_PROMPT = re.compile(r"(\(y/n\)|请输入设备序号 \(1-\d+\)): ")


class Result:
    def __init__(self, stdout, stderr, status, adb_calls):
        self.stdout = stdout          # decoded UTF-8 transcript
        self.stderr = stderr
        self.status = status
        self.adb_calls = adb_calls    # [{"exe": ..., "argv": [...]}, ...]

    @property
    def adb_argvs(self):
        return [c["argv"] for c in self.adb_calls]


class Sandbox:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="talvorn-e2e-")
        self.local = os.path.join(self.root, "local")      # LOCALAPPDATA
        self.home = os.path.join(self.root, "home")
        self.cwd = os.path.join(self.root, "cwd")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.local, self.home, self.cwd, self.bin):
            os.makedirs(d)
        self.scenario_path = os.path.join(self.root, "scenario.json")
        self.adb_log = os.path.join(self.root, "adb.jsonl")
        self.env = {
            # Only the sandbox's own bin/: a real adb installed on the machine must never be used.
            "PATH": self.bin,
            "LOCALAPPDATA": self.local,
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "FAKE_ADB_SCENARIO": self.scenario_path,
            "FAKE_ADB_LOG": self.adb_log,
            # Nothing leaves the machine: without a test server every request is refused here.
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "https_proxy": "http://127.0.0.1:9",
        }

    @property
    def work_dir(self):
        return os.path.join(self.local, "talvorn")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def install_adb(self, directory=None, name="adb"):
        """Puts the fake adb at directory/name (default: bin/, first on PATH)."""
        directory = directory or self.bin
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        shutil.copy(FAKE_ADB_BIN, path)
        os.chmod(path, 0o755)
        return path

    def scenario(self, rules, default=None):
        """Writes the fake adb's scenario and resets its call counters."""
        doc = {"rules": rules}
        if default is not None:
            doc["default"] = default
        with open(self.scenario_path, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        try:
            os.remove(self.scenario_path + ".state")
        except FileNotFoundError:
            pass

    def run(self, answers=(), timeout=60, extra_env=None, program=None, args=(), preexec_fn=None,
            actions=()):
        """Runs talvorn (with `args` after its name) to its end and returns a Result.

        preexec_fn runs in the child before the program starts (as for subprocess.Popen).
        actions: (text, callable) pairs, in order; each callable runs once, as soon as the
        transcript holds its text (and before a prompt on the screen then is answered), so a
        test can change the world at a known point of the dialogue."""
        if os.path.exists(self.adb_log):
            os.remove(self.adb_log)
        env = dict(self.env)
        env.update(extra_env or {})
        proc = subprocess.Popen([program or TALVORN_BIN] + list(args), cwd=self.cwd, env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        self.proc = proc  # for an action that signals the running program
        pending = list(answers)
        pending_actions = list(actions)
        out = bytearray()
        err = bytearray()
        answered_at = -1
        deadline = time.monotonic() + timeout
        streams = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
        try:
            while streams:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("talvorn did not finish in %ss; output so far:\n%s"
                                       % (timeout, out.decode("utf-8", "replace")))
                ready, _, _ = select.select(list(streams), [], [], min(left, 0.5))
                for fd in ready:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        del streams[fd]
                    else:
                        streams[fd].extend(chunk)
                text = out.decode("utf-8", "replace")
                while pending_actions and pending_actions[0][0] in text:
                    pending_actions.pop(0)[1]()
                asked = _PROMPT.search(text, answered_at + 1)
                if asked and proc.stdin:
                    answered_at = asked.end() - 1
                    if pending:
                        proc.stdin.write((pending.pop(0) + "\n").encode("utf-8"))
                        proc.stdin.flush()
                    else:
                        proc.stdin.close()
                        proc.stdin = None
            status = proc.wait(timeout=max(1, deadline - time.monotonic()))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for f in (proc.stdin, proc.stdout, proc.stderr):
                if f:
                    f.close()
        calls = []
        if os.path.exists(self.adb_log):
            with open(self.adb_log, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        return Result(out.decode("utf-8"), err.decode("utf-8", "replace"), status, calls)


def header(title):
    return "\n>>> " + title + "\n"


def reply(stdout="", exit=0, stderr="", writes=()):
    """One answer of the fake adb; `writes` are (stream, text) pairs written first, in order."""
    r = {"stdout": stdout, "stderr": stderr, "exit": exit}
    if writes:
        r["writes"] = [list(w) for w in writes]
    return r


def rule(args, *replies, prefix=False):
    return {"prefix" if prefix else "args": list(args), "replies": list(replies) or [reply()]}


def step_text(stdout, title):
    """The output of one step: from its header up to the next header or the closing line."""
    start = stdout.index(header(title))
    ends = [i for i in (stdout.find("\n>>> ", start + 1), stdout.find("\n==== ", start + 1)) if i >= 0]
    return stdout[start:min(ends)] if ends else stdout[start:]


def phone(serial, model="Pixel 7", sdk="34", release="14"):
    """Rules for the three property queries of one phone (None: the query fails)."""
    # Before Android 7 a phone has no shell protocol: adbd answers through a pty, in CR LF.
    eol = "\r\n" if sdk is not None and sdk.isdigit() and int(sdk) < 24 else "\n"
    rules = []
    for prop, value in (("ro.product.model", model), ("ro.build.version.sdk", sdk),
                        ("ro.build.version.release", release)):
        r = reply(value + eol) if value is not None else reply(exit=1, stderr="error: closed\n")
        rules.append(rule(["-s", serial, "shell", "getprop " + prop], r))
    return rules


def listing(*lines):
    """An `adb devices` reply as the real tool prints it (which sorts the phones by serial)."""
    return reply("List of devices attached\n" + "".join(l + "\n" for l in lines) + "\n")


ADB_VERSION = rule(["version"], reply("Android Debug Bridge version 1.0.41\n"))
