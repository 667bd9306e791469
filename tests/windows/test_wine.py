"""The Windows build under Wine: the System parts through win_probe.exe, and talvorn.exe
itself started with an exact Windows environment through winrun.exe."""

import csv
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import struct
import sys
import tempfile
import unittest
import zipfile

import wine
from wine import winpath

# The scenario helpers of the Linux end-to-end suite describe the fake adb's answers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import (ADB_UNAUTHORIZED, ADB_UNAUTHORIZED_INSTALL, ADB_VERSION, BANNER,  # noqa: E402
                     DEVICE_OK, INSTALL_HINT, OWNER_PROMPT, PKG, RESTART, VERIFY_OK, VERIFY_TAIL,
                     header, listing, phone, reply, rule)


def setUpModule():
    wine.start()


def tearDownModule():
    wine.stop()


class Sandbox(unittest.TestCase):
    """A temp dir per test: cwd/, bin/, local/ (LOCALAPPDATA), home/ (USERPROFILE)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="talvorn-wine-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        for d in ("cwd", "bin", "local", "home"):
            os.makedirs(self.path(d))

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def offline_env(self, local, rules, default=None):
        """talvorn.exe's environment for a run against the fake adb.exe (in bin/, answering
        `rules`, logging to adb.jsonl) with `local` as LOCALAPPDATA and the download server
        out of reach (a proxy on a closed loopback port)."""
        scenario = self.path("scenario.json")
        doc = {"rules": rules}
        if default is not None:
            doc["default"] = default
        with open(scenario, "w", encoding="utf-8") as f:
            json.dump(doc, f, ensure_ascii=False)
        shutil.copy(wine.FAKE_ADB_EXE, self.path("bin", "adb.exe"))
        return {"LOCALAPPDATA": winpath(local), "USERPROFILE": winpath(self.path("home")),
                "PATH": winpath(self.path("bin")), "NoDefaultCurrentDirectoryInExePath": None,
                "HTTPS_PROXY": "http://127.0.0.1:9", "HTTP_PROXY": "http://127.0.0.1:9",
                "FAKE_ADB_SCENARIO": winpath(scenario), "FAKE_ADB_LOG": winpath(self.path("adb.jsonl"))}

    def put_adb(self, *parts):
        target = self.path(*parts)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(wine.FAKE_ADB_EXE, target)
        return target


class ProcessesTest(Sandbox):
    def run_request(self, program, args, capture="stdout", scenario=None, peek=None, timeout_ms=0):
        log = self.path("adb.jsonl")
        env = {"FAKE_ADB_LOG": winpath(log)}
        if scenario is not None:
            with open(self.path("scenario.json"), "w", encoding="utf-8") as f:
                json.dump(scenario, f, ensure_ascii=False)
            env["FAKE_ADB_SCENARIO"] = winpath(self.path("scenario.json"))
        request_path = self.path("request.json")
        with open(request_path, "w", encoding="utf-8") as f:
            request = {"program": program, "args": args, "capture": capture, "timeout_ms": timeout_ms}
            if peek is not None:
                request["peek"] = peek
            json.dump(request, f, ensure_ascii=False)
        res = wine.winrun(winpath(wine.PROBE_EXE), ["run", winpath(request_path)], env=env,
                          stdin=b"must not reach the child\n")
        self.assertEqual(res.status, 0, res.stderr)
        calls = []
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        return res.json(), calls

    def test_arguments_reach_the_child_unchanged(self):
        args = ["-s", "", "shell", "getprop ro.product.model",
                'say "hi"', "trailing\\", "C:\\Program Files\\dir\\", "\\\\server\\share",
                'end quote"', '"', '\\"', '\\\\"', "tab\there", "  two  spaces  ",
                "中文 参数 ✔", "a&b|c<d>e^f %PATH%", "new\nline", "*"]
        adb = self.put_adb("bin", "adb.exe")
        result, calls = self.run_request(winpath(adb), args)
        self.assertTrue(result["started"], result)
        self.assertEqual([c["argv"] for c in calls], [args])

    def test_program_path_with_spaces_and_chinese(self):
        adb = self.put_adb("bin", "平台 工具", "adb.exe")
        result, calls = self.run_request(winpath(adb), ["version"])
        self.assertEqual((result["started"], result["exitCode"]), (True, 0))
        self.assertEqual(result["output"], "Android Debug Bridge version 1.0.41\n")
        self.assertEqual(len(calls), 1)

    def test_capture_and_exit_status(self):
        adb = self.put_adb("bin", "adb.exe")
        scenario = {"rules": [{"args": ["x"], "replies": [
            {"stdout": "out 输出\n", "stderr": "err\n", "exit": 3}]}]}
        alone, _ = self.run_request(winpath(adb), ["x"], "stdout", scenario)
        both, _ = self.run_request(winpath(adb), ["x"], "both", scenario)
        self.assertEqual((alone["exitCode"], alone["output"]), (3, "out 输出\n"))
        self.assertEqual((both["exitCode"], both["output"]), (3, "out 输出\nerr\n"))

    def test_streams_apart_read_together_and_capped(self):
        # Standard error first and more than a pipe holds: both pipes are read together. Past
        # 1 MiB a stream is read and dropped, and the child still runs to its exit.
        adb = self.put_adb("bin", "adb.exe")
        scenario = {"default": {"writes": [["stderr", "e" * (300 << 10)]], "stdout": "o" * (700 << 10),
                                "exit": 4}}
        apart, _ = self.run_request(winpath(adb), ["x"], "apart", scenario)
        self.assertEqual((apart["exitCode"], apart["truncated"]), (4, False))
        self.assertEqual(apart["output"], "o" * (700 << 10))
        self.assertEqual(apart["errorOutput"], "e" * (300 << 10))
        block = "0123456789abcdef" * 256
        flood = {"default": {"repeat": [["stdout", block, 2048], ["stderr", block, 2048]], "exit": 7}}
        for capture in ("stdout", "both", "apart"):
            r, _ = self.run_request(winpath(adb), ["x"], capture, flood)
            self.assertEqual((r["exitCode"], r["truncated"], len(r["output"])), (7, True, 1 << 20), capture)
            self.assertTrue(r["output"].startswith(block), capture)
            self.assertEqual(len(r["errorOutput"]), (1 << 20) if capture == "apart" else 0, capture)

    def test_child_past_its_time_limit_is_ended(self):
        adb = self.put_adb("bin", "adb.exe")
        scenario = {"default": {"stdout": "partial\n", "then_sleep_ms": 600_000}}
        r, _ = self.run_request(winpath(adb), ["shell", "dpm"], "apart", scenario, timeout_ms=300)
        self.assertEqual((r["timedOut"], r["exitCode"], r["output"]), (True, -1, "partial\n"))
        quick, _ = self.run_request(winpath(adb), ["version"], "stdout", None, timeout_ms=300_000)
        self.assertEqual((quick["timedOut"], quick["exitCode"]), (False, 0))

    def test_standard_input_is_empty(self):
        result, _ = self.run_request(winpath(wine.PROBE_EXE), ["readlines"])
        self.assertEqual((result["started"], result["exitCode"]), (True, 0))
        self.assertEqual(json.loads(result["output"]), [])

    def test_child_gets_no_other_handle_of_ours(self):
        # The probe holds an inheritable handle to a file, as Winsock's sockets are by default.
        marker = self.path("marker.txt")
        with open(marker, "w") as f:
            f.write("ours")
        adb = self.put_adb("bin", "adb.exe")
        result, calls = self.run_request(winpath(adb), ["version"], "both", peek=winpath(marker))
        self.assertEqual(result["exitCode"], 0, result)
        self.assertEqual([c["inherited"] for c in calls], [[]])

    def test_grandchild_holding_the_pipe_is_not_waited_for(self):
        # The child leaves a grandchild that holds the pipe for ten minutes, writes more than
        # the pipe holds and exits: the run ends with all of it while the grandchild lives.
        adb = self.put_adb("bin", "adb.exe")
        pid_file = self.path("grandchild.pid")
        self.addCleanup(self.end_grandchild, pid_file)
        out = "o" * 300_000
        scenario = {"default": {"stdout": out, "linger_ms": 600_000,
                                "linger_pid_file": winpath(pid_file)}}
        result, _ = self.run_request(winpath(adb), ["start-server"], "both", scenario)
        self.assertFalse(os.path.exists(pid_file + ".ended"), "the run waited for the grandchild")
        self.assertTrue(self.end_grandchild(pid_file), "the grandchild is gone")
        self.assertEqual((result["exitCode"], result["output"]), (0, out))

    @staticmethod
    def end_grandchild(pid_file):
        """Ends the grandchild; whether it was still running."""
        if not os.path.exists(pid_file):
            return False
        with open(pid_file) as f:
            return wine.wine(wine.PROBE_EXE, ["endprocess", f.read()]).json()["alive"]

    def test_missing_program_is_a_start_failure(self):
        missing = winpath(self.path("work", "platform-tools", "adb.exe"))
        result, _ = self.run_request(missing, ["version"])
        self.assertFalse(result["started"])
        self.assertTrue(result["startError"].startswith(missing + ": "), result["startError"])
        self.assertGreater(len(result["startError"]), len(missing) + 2)


class AdbLookupTest(Sandbox):
    def adb_path(self, path_dirs, extra_env=None):
        env = {"PATH": ";".join(path_dirs), "PATHEXT": ".COM;.EXE;.BAT;.CMD",
               "NoDefaultCurrentDirectoryInExePath": None}
        env.update(extra_env or {})
        res = wine.winrun(winpath(wine.PROBE_EXE), ["adbpath", winpath(self.path("work"))],
                          env=env, cwd=winpath(self.path("cwd")))
        self.assertEqual(res.status, 0, res.stderr)
        return res.json()["adb"]

    @property
    def fallback(self):
        return winpath(self.path("work")) + "\\platform-tools\\adb.exe"

    def test_search_path_wins_over_the_work_directory(self):
        self.put_adb("work", "platform-tools", "adb.exe")
        adb = self.put_adb("bin", "adb.exe")
        self.assertEqual(self.adb_path([winpath(self.path("home")), winpath(self.path("bin"))]),
                         winpath(adb))

    def test_current_directory_alone_is_not_used(self):
        self.put_adb("cwd", "adb.exe")
        self.assertEqual(self.adb_path([winpath(self.path("bin"))]), self.fallback)

    def test_current_directory_and_another_on_the_path_fail(self):
        self.put_adb("cwd", "adb.exe")
        self.put_adb("bin", "adb.exe")
        self.assertEqual(self.adb_path([winpath(self.path("bin"))]), self.fallback)

    def test_current_directory_listed_in_path_is_used_under_its_path_name(self):
        self.put_adb("cwd", "adb.exe")
        cwd = winpath(self.path("cwd"))
        self.assertEqual(self.adb_path([winpath(self.path("home")), cwd + "\\"]),
                         cwd + "\\adb.exe")

    def test_nothing_found_gives_the_work_directory(self):
        self.assertEqual(self.adb_path([winpath(self.path("bin"))]), self.fallback)

    def test_no_default_current_directory_skips_it(self):
        self.put_adb("cwd", "adb.exe")
        adb = self.put_adb("bin", "adb.exe")
        self.assertEqual(self.adb_path([winpath(self.path("bin"))],
                                       {"NoDefaultCurrentDirectoryInExePath": "1"}),
                         winpath(adb))

    def test_executable_extensions_from_pathext(self):
        script = self.put_adb("bin", "adb.exe.cmd")
        bin_dir = [winpath(self.path("bin"))]
        self.assertEqual(self.adb_path(bin_dir, {"PATHEXT": ".COM;.CMD"}), winpath(script))
        self.assertEqual(self.adb_path(bin_dir, {"PATHEXT": ".COM"}), self.fallback)

    def test_directory_named_adb_exe_is_skipped(self):
        os.makedirs(self.path("home", "adb.exe"))
        adb = self.put_adb("bin", "adb.exe")
        self.assertEqual(self.adb_path([winpath(self.path("home")), winpath(self.path("bin"))]),
                         winpath(adb))

    def test_relative_path_entry_is_skipped(self):
        self.put_adb("cwd", "tools", "adb.exe")
        self.assertEqual(self.adb_path(["tools"]), self.fallback)
        adb = self.put_adb("bin", "adb.exe")
        self.assertEqual(self.adb_path(["tools", winpath(self.path("bin"))]), winpath(adb))


class FsTest(Sandbox):
    def test_file_operations(self):
        res = wine.wine(wine.PROBE_EXE, ["fs", winpath(self.path("cwd"))])
        self.assertEqual(res.status, 0, res.stderr)
        r = res.json()
        # Creation of nested folders, also when they exist.
        self.assertEqual((r["mkdirs"], r["mkdirsAgain"], r["deepIsDir"]), (None, None, True))
        # A rename replaces an existing file.
        self.assertEqual((r["renameOverExisting"], r["renamedContent"], r["tmpAfterRename"]),
                         (None, "new", "missing"))
        # No owner-write bit: written through, then read-only, so a second write fails.
        self.assertEqual((r["createReadOnly"], r["readOnlyContent"], r["readOnlyAttr"]),
                         (None, "data", True))
        if os.geteuid() != 0:
            # Wine keeps the attribute as missing write permission, which root overrides.
            self.assertTrue(r["rewriteReadOnly"])
        # An existing file is truncated and keeps its own attributes.
        self.assertEqual((r["truncateWithReadOnlyPerm"], r["truncatedContent"],
                          r["existingKeepsWritable"]), (None, "short", True))
        self.assertEqual((r["statMissing"], r["statMissingParent"], r["statFileIsRegular"]),
                         ("missing", "missing", True))
        self.assertTrue(r["mkdirOverFile"])
        self.assertTrue(r["createInMissingDir"])
        self.assertEqual((r["mkdirsChinese"], r["writeChinese"], r["readChinese"]),
                         (None, None, "内容"))
        self.assertEqual((r["remove"], r["afterRemove"], r["removeMissing"]),
                         (None, "missing", True))
        self.assertEqual((r["renameDir"], r["movedContent"]), (None, "kept"))
        # The download's temporary file is only ever created where nothing stands.
        self.assertEqual((r["exclusiveNew"], r["exclusiveOverExisting"], r["exclusiveLeftItAlone"]),
                         (None, True, "short"))
        # What extraction checks before it moves files into place, and its clearing up.
        self.assertEqual((r["writableMissing"], r["writableFile"], r["writableDir"]), (None, None, True))
        if os.geteuid() != 0:
            self.assertTrue(r["writableReadOnly"])
        self.assertEqual((r["removeTree"], r["afterRemoveTree"], r["removeTreeMissing"]),
                         (None, "missing", None))
        with open(self.path("cwd", "中文 目录", "文件.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "内容")


class FsLinksAndSharingTest(Sandbox):
    """What the file system parts do with links, junctions, folders and handles held open.
    Wine makes file links and junctions only in part: a case it cannot set up is reported
    and left out, never passed."""

    def probe(self, command):
        res = wine.wine(wine.PROBE_EXE, [command, winpath(self.path("cwd"))])
        self.assertEqual(res.status, 0, res.stderr)
        return res.json()

    def test_lock_over_whatever_stands_at_its_path(self):
        r = self.probe("lock")
        print("\nWine made a file link: %s, a junction: %s" % (r["fileLinkMade"], r["junctionMade"]),
              file=sys.stderr)
        free = {"held": False, "busy": False, "holder": "", "notRegular": True, "error": None}
        # An earlier run's longer id is replaced whole; a second attempt reads ours back.
        self.assertEqual((r["longer"]["held"], r["longer"]["error"]), (True, None), r)
        self.assertEqual(r["longerContent"], r["pid"])
        self.assertEqual((r["longerAgain"]["busy"], r["longerAgain"]["holder"]), (True, r["pid"]))
        self.assertEqual(r["folder"], free)
        if r["fileLinkMade"]:
            self.assertEqual(r["fileLink"], free)
        if r["junctionMade"]:
            self.assertEqual(r["junction"], free)
        self.assertEqual(r["targetContent"], "kept")

    def test_removals_never_go_through_a_link(self):
        r = self.probe("links")
        print("\nWine made a junction: %s, a file link: %s" % (r["junctionMade"], r["fileLinkMade"]),
              file=sys.stderr)
        if r["junctionMade"]:
            self.assertEqual(r["throughJunction"], "kept")  # the junction leads somewhere
        self.assertEqual((r["removeTree"], r["treeGone"], r["keptAfterTree"]), (None, True, True), r)
        for case in ("removeTreeOfJunction", "removeFileOfJunction", "removeFileOfLink"):
            self.assertIn(r[case], (None, "not made"), case)
        self.assertEqual((r["linksGone"], r["keptAfterLinks"]), (True, True), r)
        self.assertTrue(r["removeFileOfFolder"])

    def test_what_others_may_do_while_a_file_is_open(self):
        r = self.probe("share")
        self.assertEqual((r["create"], r["open"]), (None, None))
        # Being written: readers only. Being read (adb installs it): readers only, so what
        # was checked is what adb reads. Once closed, anything goes again.
        held = {"write": False, "read": True, "replace": False, "rename": False, "delete": False}
        self.assertEqual(r["whileWritten"], held)
        self.assertEqual(r["whileRead"], held)
        self.assertEqual(r["contentWhileRead"], "apk")
        self.assertEqual(r["afterClose"], {"write": True, "read": True, "replace": True, "rename": True,
                                           "delete": True})


class PlantedDllTest(Sandbox):
    """talvorn.exe saved to a folder (Downloads) where DLLs named like system ones were left:
    none of them may load into it."""

    NAMES = ("bcrypt.dll", "iphlpapi.dll", "crypt32.dll", "secur32.dll")

    def plant(self, folder):
        os.makedirs(folder, exist_ok=True)
        for name in self.NAMES:
            shutil.copy(wine.PLANTED_DLL, os.path.join(folder, name))

    def loaded(self, folder):
        return sorted(n[:-len(".loaded")] for n in os.listdir(folder) if n.endswith(".loaded"))

    def test_dlls_beside_the_program_are_never_loaded(self):
        downloads = self.path("downloads")
        self.plant(downloads)
        # Wine prefers a native DLL of these names where the search finds one (its loader
        # reads this from the Unix environment, not the Windows one).
        overrides = {"WINEDLLOVERRIDES": ",".join(n[:-4] for n in self.NAMES) + "=n,b"}
        # The plant works: a program there that loads iphlpapi.dll by the default search gets it.
        shutil.copy(wine.PROBE_EXE, downloads)
        control = wine.winrun(winpath(os.path.join(downloads, "win_probe.exe")), ["loadlib", "iphlpapi.dll"],
                              unix_env=overrides)
        self.assertEqual(control.status, 0, control.stderr)
        if self.loaded(downloads) != ["iphlpapi.dll"]:
            self.skipTest("Wine did not load the planted DLL even by the default search: %s"
                          % self.loaded(downloads))
        os.remove(os.path.join(downloads, "iphlpapi.dll.loaded"))

        # talvorn.exe from there, on a path that looks up the adb port's holder (iphlpapi),
        # runs as it does from anywhere else, and loads none of them.
        exe = os.path.join(downloads, "talvorn.exe")
        shutil.copy(wine.TALVORN_EXE, exe)
        with open(self.path("cwd", "talvorn.apk"), "wb") as f:
            f.write(b"local apk")
        rules = [ADB_VERSION, rule(["devices"], reply(exit=1, stderr=(
            "adb server version (32) doesn't match this client (41); killing...\r\n"
            "* failed to start daemon\r\nadb.exe: cannot connect to daemon\r\n")))]
        env = self.offline_env(self.path("local"), rules, default=reply(exit=1))
        res = wine.winrun(winpath(exe), env=env, cwd=winpath(self.path("cwd")), stdin=b"y\n" * 5,
                          unix_env=overrides)
        self.assertEqual(res.status, 0, res.text)
        self.assertIn("    原因：电脑上另一个程序占用了 adb 端口 5037", res.text)
        self.assertEqual(self.loaded(downloads), [])


def _bundle(entries):
    """A zip archive of (name, data, MS-DOS attributes) entries, made on Windows."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, attrs in entries:
            info = zipfile.ZipInfo(name)
            info.create_system, info.external_attr = 0, attrs
            z.writestr(info, data, zipfile.ZIP_DEFLATED)
    return buf.getvalue()


class ExtractTest(Sandbox):
    ENTRIES = [("platform-tools/", b"", 0x10), ("platform-tools/NOTICE.txt", b"read only", 0x01),
               ("platform-tools/adb.exe", b"MZ new adb" * 1000, 0x20)]

    def unzip(self, data):
        with open(self.path("bundle.zip"), "wb") as f:
            f.write(data)
        res = wine.wine(wine.PROBE_EXE, ["unzip", winpath(self.path("bundle.zip")), winpath(self.path("local"))])
        self.assertEqual(res.status, 0, res.stderr)
        return res.json()["error"]

    def test_all_or_nothing(self):
        tools = self.path("local", "platform-tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "adb.exe"), "wb") as f:
            f.write(b"MZ old adb")
        # The adb entry claims 1000 bytes fewer than it holds, after a read-only file was
        # unpacked: nothing moves into place and the staging folder goes, read-only file and all.
        good = _bundle(self.ENTRIES)
        bad = bytearray(good)
        for sig, name_at, size_at in ((b"PK\x03\x04", 30, 22), (b"PK\x01\x02", 46, 24)):
            at = bad.find(sig)
            while at >= 0:
                if bad[at + name_at:].startswith(b"platform-tools/adb.exe"):
                    struct.pack_into("<I", bad, at + size_at, struct.unpack_from("<I", bad, at + size_at)[0] - 1000)
                at = bad.find(sig, at + 4)
        error = self.unzip(bytes(bad))
        self.assertIn("platform-tools/adb.exe", error or "")
        self.assertEqual(os.listdir(self.path("local")), ["platform-tools"])
        self.assertEqual(os.listdir(tools), ["adb.exe"])
        with open(os.path.join(tools, "adb.exe"), "rb") as f:
            self.assertEqual(f.read(), b"MZ old adb")

        self.assertIsNone(self.unzip(good))
        self.assertEqual(os.listdir(self.path("local")), ["platform-tools"])
        self.assertEqual(sorted(os.listdir(tools)), ["NOTICE.txt", "adb.exe"])
        with open(os.path.join(tools, "adb.exe"), "rb") as f:
            self.assertEqual(f.read(), b"MZ new adb" * 1000)


    def test_bundle_replaced_while_an_adb_server_runs_from_it(self):
        # An adb server started from the old bundle runs from its adb.exe (the fake's lingering
        # process runs from the very same file). Whether the old folder can be moved aside or
        # not, the next start finds one whole bundle: the new one on success, else the old one.
        tools = self.path("local", "platform-tools")
        adb = self.put_adb("local", "platform-tools", "adb.exe")
        with open(os.path.join(tools, "NOTICE.txt"), "wb") as f:
            f.write(b"old notice")
        pid_file = self.path("server.pid")
        self.addCleanup(ProcessesTest.end_grandchild, pid_file)
        with open(self.path("scenario.json"), "w") as f:
            json.dump({"default": {"linger_ms": 600_000, "linger_pid_file": winpath(pid_file)}}, f)
        with open(self.path("request.json"), "w") as f:
            json.dump({"program": winpath(adb), "args": ["start-server"], "capture": "both"}, f)
        # Through our own runner, which does not wait for the server it leaves behind.
        started = wine.winrun(winpath(wine.PROBE_EXE), ["run", winpath(self.path("request.json"))],
                              env={"FAKE_ADB_SCENARIO": winpath(self.path("scenario.json"))})
        self.assertEqual(started.status, 0, started.stderr)
        self.assertTrue(os.path.exists(pid_file))

        def tree():
            return {n: open(os.path.join(tools, n), "rb").read() for n in sorted(os.listdir(tools))}
        old = tree()
        with open(self.path("bundle.zip"), "wb") as f:
            f.write(_bundle(self.ENTRIES))
        res = wine.wine(wine.PROBE_EXE, ["bundle", winpath(self.path("bundle.zip")), winpath(self.path("local"))])
        self.assertEqual(res.status, 0, res.stderr)
        error = res.json()["error"]
        new = {"NOTICE.txt": b"read only", "adb.exe": b"MZ new adb" * 1000}
        self.assertEqual(tree(), old if error else new, error)
        # Wine moves the folder aside (Windows itself refuses, and the old bundle stays); the
        # old folder cannot go while the server runs from it, and goes at a later start.
        self.assertIn(sorted(os.listdir(self.path("local"))), (["platform-tools"],
                                                              ["..platform-tools.old", "platform-tools"]))
        self.assertTrue(ProcessesTest.end_grandchild(pid_file), "the server still ran")
        res = wine.wine(wine.PROBE_EXE, ["bundle", winpath(self.path("bundle.zip")), winpath(self.path("local"))])
        self.assertIsNone(res.json()["error"])
        self.assertEqual(tree(), new)
        self.assertEqual(os.listdir(self.path("local")), ["platform-tools"])


class ConsoleTest(Sandbox):
    def test_pipe_gets_utf8_bytes_unchanged(self):
        text = "  Talvorn · 学生手机配置助手 ✔✘→★ ①\n    请输入设备序号 (1-2): ".encode("utf-8")
        res = wine.wine(wine.PROBE_EXE, ["write", text.hex()])
        self.assertEqual((res.status, res.stdout), (0, text))

    def test_lines_from_a_pipe(self):
        res = wine.wine(wine.PROBE_EXE, ["readlines"],
                        stdin="y\r\n\n中文 答案\n" .encode("utf-8") + b"x" * 5000 + b"\nlast")
        self.assertEqual(res.json(), ["y\r", "", "中文 答案", "x" * 5000, "last"])


class ConsoleWindowTest(Sandbox):
    """What the Console tells of its window, which decides the pause at the end of a run."""

    def facts(self, new_console, share=False):
        out = self.path("facts.json")
        args = ["console", winpath(out)] + (["share"] if share else [])
        res = wine.winrun(winpath(wine.PROBE_EXE), args, new_console=new_console)
        self.assertEqual(res.status, 0, res.stderr)
        with open(out, encoding="utf-8") as f:
            return json.load(f)

    def test_pipes(self):
        self.assertEqual(self.facts(new_console=False),
                         {"ownsWindow": False, "interactive": False, "inputInteractive": False})

    # Without a display Wine's new console answers no mode query, so only the window's owner
    # is told apart here; the streams' part of the rule is tested through the fakes.
    def test_a_console_of_its_own(self):
        self.assertTrue(self.facts(new_console=True)["ownsWindow"])

    def test_a_console_shared_with_the_program_that_started_it(self):
        self.assertFalse(self.facts(new_console=True, share=True)["ownsWindow"])


def _last_signature_byte(apk):
    """The offset of the last byte of the first signer's last signature (v3 block, else v2):
    the signer's fields are walked to the public key's length, which follows the signatures."""
    eocd = apk.rfind(b"PK\x05\x06")
    cd = struct.unpack_from("<I", apk, eocd + 16)[0]
    size = struct.unpack_from("<Q", apk, cd - 24)[0]
    pos, values = cd - size - 8 + 8, {}
    while pos < cd - 24:
        n, pid = struct.unpack_from("<QI", apk, pos)
        values.setdefault(pid, pos + 12)
        pos += 8 + n
    value = values.get(0xF05368C0, values.get(0x7109871A))
    signer = value + 8  # past the sequence's and the first signer's lengths
    signer_len = struct.unpack_from("<I", apk, value + 4)[0]
    at = signer
    sd_len = struct.unpack_from("<I", apk, at)[0]
    at += 4 + sd_len
    if value == values.get(0xF05368C0):
        at += 8  # minSdk, maxSdk
    sigs_len = struct.unpack_from("<I", apk, at)[0]
    at += 4 + sigs_len
    key_len = struct.unpack_from("<I", apk, at)[0]
    assert at + 4 + key_len == signer + signer_len
    return at - 1


class SystemTest(unittest.TestCase):
    def test_sha256_vectors(self):
        self.assertEqual(wine.wine(wine.PROBE_EXE, ["sha256"]).json(), {
            "empty": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            "abc": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            "millionA": "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"})

    def test_apk_signers_through_cng(self):
        # Every fixture gives what apksigner printed for it (tests/data/apk/expected.txt):
        # RSA PKCS#1 (SHA-256 and SHA-512), RSA-PSS, ECDSA P-256 and P-384 through CNG. Copies
        # with a changed signature or entry fail with the reason.
        apk_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "apk")
        expected = {}
        with open(os.path.join(apk_dir, "expected.txt")) as f:
            for line in f:
                name, scheme, signers, older = line.split()
                expected[name] = (int(scheme), [] if signers == "-" else signers.split(","),
                                  [] if older == "-" else older.split(","))
        tmp = tempfile.mkdtemp(prefix="talvorn-apk-")
        self.addCleanup(shutil.rmtree, tmp, True)
        changed = {}
        for name, at, reason in (("v2_rsa2048.apk", "signature", "APK 签名无效：签名不符（v2）"),
                                 ("v2_pss.apk", "signature", "APK 签名无效：签名不符（v2）"),
                                 ("v2v3_ec256.apk", "signature", "APK 签名无效：签名不符（v3）"),
                                 ("v2v3_ec384.apk", "entry", "APK 签名无效：内容摘要不符（v3）")):
            with open(os.path.join(apk_dir, name), "rb") as f:
                data = bytearray(f.read())
            flip = 200 if at == "entry" else _last_signature_byte(data)
            data[flip] ^= 1
            path = os.path.join(tmp, "changed-" + name)
            with open(path, "wb") as f:
                f.write(data)
            changed[winpath(path)] = reason
        files = {winpath(os.path.join(apk_dir, n)): n for n in expected}
        res = wine.wine(wine.PROBE_EXE, ["apk", *files, *changed], timeout=120)
        self.assertEqual(res.status, 0, res.stderr)
        got = res.json()
        for path, name in files.items():
            with open(os.path.join(apk_dir, name), "rb") as f:
                sha = hashlib.sha256(f.read()).hexdigest()
            self.assertEqual(got[path], {"error": None, "scheme": expected[name][0],
                                         "signers": expected[name][1],
                                         "olderSigners": expected[name][2], "sha256": sha}, name)
        for path, reason in changed.items():
            self.assertEqual(got[path]["error"], reason, path)

    def test_port_holder_from_the_tcp_table(self):
        # Wine (8.0) lists listeners in the TCP table with owning process 0, even its own
        # processes': the lookup then names nobody rather than a wrong program. Should Wine
        # report owners, the holder must be the probe itself.
        mine = wine.wine(wine.PROBE_EXE, ["ports"]).json()
        if mine["holder"] is not None:
            self.assertEqual((mine["holder"]["pid"], mine["holder"]["name"].lower()),
                             (mine["self"], "win_probe.exe"), mine)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            other = wine.wine(wine.PROBE_EXE, ["ports", str(s.getsockname()[1])]).json()
        self.assertIsNone(other["holder"], other)  # a Linux process is no Windows process
        print("\nWine's port holders: own listener %r, Linux listener %r" % (mine["holder"], other["holder"]),
              file=sys.stderr)

    def test_wine_counts_as_administrator(self):
        # So step 1 is silent under Wine; the relaunch itself needs real Windows.
        self.assertEqual(wine.wine(wine.PROBE_EXE, ["admin"]).json(), {"admin": True})


class TalvornTest(Sandbox):
    """talvorn.exe from the banner: work directory, step 1, the fatal error."""

    def run_talvorn(self, env=None, answers=b"", args=()):
        full = {"LOCALAPPDATA": winpath(self.path("local")),
                "USERPROFILE": winpath(self.path("home")),
                "PATH": winpath(self.path("bin")),
                "NoDefaultCurrentDirectoryInExePath": None,
                "FAKE_ADB_LOG": winpath(self.path("adb.jsonl"))}
        full.update(env or {})
        self.put_adb("bin", "adb.exe")
        return wine.winrun(winpath(wine.TALVORN_EXE), args, env=full, cwd=winpath(self.path("cwd")),
                           stdin=answers)

    def assert_first_steps(self, res):
        self.assertEqual(res.stderr.decode("utf-8", "replace").strip(), "")
        self.assertTrue(res.text.startswith(
            BANNER + "\n>>> 检查管理员权限\n\n>>> 准备 ADB（下载/缓存校验）\n"), res.text)
        # Closed input ends the run at the first question, or it runs to the end.
        self.assertTrue(res.text.endswith("已中止。\n") or res.text.endswith("\n==== 全部完成 ====\n"),
                        res.text)
        self.assertEqual(res.status, 0)

    def test_second_talvorn_on_the_same_work_directory_is_refused(self):
        # The first talvorn.exe waits at its first question, its input kept open; a second
        # one (a batch) must leave at once with the first one's process id, and start no adb.
        import select
        import subprocess
        import time
        env = {"LOCALAPPDATA": winpath(self.path("local")), "USERPROFILE": winpath(self.path("home")),
               "PATH": winpath(self.path("bin")), "FAKE_ADB_LOG": winpath(self.path("adb.jsonl"))}
        self.put_adb("bin", "adb.exe")
        request = self.path("first.json")
        with open(request, "w", encoding="utf-8") as f:
            json.dump({"program": winpath(wine.TALVORN_EXE), "args": [], "env": env,
                       "cwd": winpath(self.path("cwd")), "newConsole": False}, f, ensure_ascii=False)
        with tempfile.TemporaryFile() as err:
            first = subprocess.Popen(["wine", wine.WINRUN_EXE, winpath(request)], env=wine._env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err)
            try:
                out = b""
                deadline = time.monotonic() + wine.TIMEOUT
                while b"(y/n): " not in out:
                    self.assertLess(time.monotonic(), deadline, out.decode("utf-8", "replace"))
                    ready, _, _ = select.select([first.stdout], [], [], 1)
                    if ready:
                        chunk = os.read(first.stdout.fileno(), 65536)
                        self.assertTrue(chunk, out.decode("utf-8", "replace"))
                        out += chunk
                os.remove(self.path("adb.jsonl"))
                with open(self.path("local", "talvorn", "talvorn.lock")) as f:
                    pid = f.read().strip()
                self.assertTrue(pid.isdigit(), pid)
                second = self.run_talvorn(args=["--batch"])
                self.assertEqual(second.status, 1, second.text)
                self.assertTrue(second.text.endswith(
                    "错误: 另一个 talvorn（进程号 " + pid + "）正在使用工作目录 "
                    + winpath(self.path("local", "talvorn")) + "，请等它结束后再运行\n"), second.text)
                self.assertFalse(os.path.exists(self.path("adb.jsonl")), "the second run started adb")
            finally:
                first.stdin.close()
                first.wait(timeout=wine.TIMEOUT)
                first.stdout.close()
        # The first has ended: the file stays, and the next run goes ahead.
        self.assertTrue(os.path.exists(self.path("local", "talvorn", "talvorn.lock")))
        self.assert_first_steps(self.run_talvorn())

    def test_work_directory_under_localappdata(self):
        res = self.run_talvorn()
        self.assert_first_steps(res)
        self.assertTrue(os.path.isdir(self.path("local", "talvorn")))
        self.assertFalse(os.path.exists(self.path("home", ".talvorn")))

    def test_legacy_folder_is_moved_into_place(self):
        os.makedirs(self.path("local", "talvorne"))
        with open(self.path("local", "talvorne", "talvorn.apk"), "wb") as f:
            f.write(b"cached")
        self.assert_first_steps(self.run_talvorn())
        self.assertFalse(os.path.exists(self.path("local", "talvorne")))
        with open(self.path("local", "talvorn", "talvorn.apk"), "rb") as f:
            self.assertEqual(f.read(), b"cached")

    def test_userprofile_when_localappdata_is_unset(self):
        self.assert_first_steps(self.run_talvorn({"LOCALAPPDATA": None}))
        self.assertTrue(os.path.isdir(self.path("home", ".talvorn")))

    def test_relative_work_directory_without_any_user_folder(self):
        self.assert_first_steps(self.run_talvorn({"LOCALAPPDATA": None, "USERPROFILE": None}))
        self.assertTrue(os.path.isdir(self.path("cwd", ".talvorn")))

    def test_options_print_and_exit(self):
        # The arguments come from the UTF-16 command line, so a Chinese one is named intact.
        usage = self.run_talvorn(args=["--help"])
        self.assertEqual(usage.status, 0)
        self.assertTrue(usage.text.startswith("用法：talvorn\n"), usage.text)
        version = self.run_talvorn(args=["--version"])
        self.assertEqual((version.status, version.text), (0, "talvorn 1.0.0\nAPK 签名者：未固定（接受下载清单校验通过的 APK）\n"))
        refused = self.run_talvorn(args=["学生 手机.apk"])
        self.assertEqual((refused.status, refused.text),
                         (2, "无法识别的参数「学生 手机.apk」\n" + usage.text))
        self.assertEqual(os.listdir(self.path("local")), [])
        self.assertEqual(os.listdir(self.path("cwd")), [])
        self.assertFalse(os.path.exists(self.path("adb.jsonl")))

    def test_lock_file_that_is_a_folder_stops_the_run(self):
        lock = self.path("local", "talvorn", "talvorn.lock")
        os.makedirs(lock)
        res = self.run_talvorn(args=["--batch"])
        self.assertEqual((res.status, res.text), (1, BANNER[:-41] + "  批量模式 · 逐台配置新接入的手机\n"
                         + BANNER[-41:] + "错误: 工作目录中的 talvorn.lock 不是普通文件（" + winpath(lock)
                         + "），请删除后再运行\n"))
        self.assertEqual(os.listdir(self.path("local", "talvorn")), ["talvorn.lock"])
        self.assertFalse(os.path.exists(self.path("adb.jsonl")))

    def test_work_directory_that_cannot_be_created_is_fatal(self):
        with open(self.path("local", "talvorn"), "wb"):
            pass
        res = self.run_talvorn()
        prefix = BANNER + "错误: 创建工作目录失败: mkdir " + winpath(self.path("local", "talvorn")) + ": "
        self.assertTrue(res.text.startswith(prefix), res.text)
        self.assertTrue(res.text.endswith("\n"))
        self.assertNotIn(">>>", res.text)
        self.assertEqual(res.text.count("\n"), 4)
        self.assertEqual(res.status, 1)


class OfflineFlowTest(Sandbox):
    """Every step of talvorn.exe against the fake adb.exe, with the download server out of
    reach (a proxy on a closed loopback port), so the APK comes from a local copy."""

    def run_flow(self, local, rules, answers, default=None, args=()):
        env = self.offline_env(local, rules, default)
        log = self.path("adb.jsonl")
        res = wine.winrun(winpath(wine.TALVORN_EXE), args, env=env, cwd=winpath(self.path("cwd")),
                          stdin="".join(a + "\n" for a in answers).encode("utf-8"))
        calls = []
        if os.path.exists(log):
            with open(log, encoding="utf-8") as f:
                calls = [json.loads(line) for line in f if line.strip()]
        return res, calls

    def test_whole_run_with_a_cached_apk_under_a_path_with_blanks(self):
        local = self.path("local dir 本地")
        work = os.path.join(local, "talvorn")
        os.makedirs(work)
        with open(os.path.join(work, "talvorn.apk"), "wb") as f:
            f.write(b"cached apk")
        apk = winpath(work) + "\\talvorn.apk"
        dumpsys = "Packages:\r\n  Package [%s] (1a2b):\r\n    versionCode=215 minSdk=24\r\n" % PKG
        rules = [ADB_VERSION, rule(["devices"], listing("SER1\tdevice"))] + phone("SER1") + [
            rule(["-s", "SER1", "shell", "dumpsys package " + PKG], reply(dumpsys)),
            rule(["-s", "SER1", "install", "-r", apk], reply("Performing Streamed Install\r\nSuccess\r\n")),
            rule(["-s", "SER1", "shell", "am", "force-stop", PKG]),
            rule(["-s", "SER1", "shell", "am start -n com.talvorn.guard/com.talvorn.guard.ui.MainActivity"],
                 reply("Starting: Intent { cmp=com.talvorn.guard/.ui.MainActivity }\r\n")),
            rule(["-s", "SER1", "shell", "dpm set-device-owner com.talvorn.guard/.GuardAdmin"],
                 reply("Success: Device owner set\r\n")),
            rule(["-s", "SER1", "shell", "pm list packages " + PKG], reply("package:%s\r\n" % PKG)),
            rule(["-s", "SER1", "shell", "dpm list-owners"],
                 reply("User  0: admin=com.talvorn.guard/.GuardAdmin,DeviceOwner\r\n")),
        ]
        res, calls = self.run_flow(local, rules, ["y"])
        self.assertEqual(res.stderr.decode("utf-8", "replace").strip(), "")
        self.assertEqual(res.status, 0)
        self.assertEqual(res.text, BANNER
                         + header("检查管理员权限")
                         + header("准备 ADB（下载/缓存校验）")
                         + "    使用已缓存/系统 PATH 中的 adb\n"
                         + header("检测已连接设备")
                         + DEVICE_OK
                         + header("下载学生端 APK")
                         + "    无法访问官网，使用本地缓存 APK（版本未知）\n"
                         + header("安装 APK")
                         + "    手机已安装Talvorn，将覆盖更新（保留原有数据）\n"
                         + "    adb -s SER1 install -r " + apk + "\n"
                         + INSTALL_HINT
                         + "    安装成功\n" + RESTART
                         + header("激活设备所有者（深度模式）")
                         + OWNER_PROMPT
                         + "    深度模式已激活（绝对锁定 + 绝对防卸载）\n"
                         + header("配置校验")
                         + VERIFY_OK + VERIFY_TAIL
                         + "\n==== 全部完成 ====\n")
        self.assertEqual({c["exe"] for c in calls}, {winpath(self.path("bin", "adb.exe"))})
        self.assertIn(["-s", "SER1", "install", "-r", apk], [c["argv"] for c in calls])

    def test_no_phone_chosen_sends_an_empty_serial(self):
        # The phone never gets authorised: after the 45-second wait the operator declines to
        # retry and carries on, so every later adb call names an empty serial.
        with open(self.path("cwd", "talvorn.apk"), "wb") as f:
            f.write(b"local apk")
        # An empty serial is no serial to adb: every call reaches the one phone, which is
        # unauthorized (Windows' adb writes its lines with CR LF).
        def crlf(text):
            return text.replace("\n", "\r\n")
        install = reply(exit=255, writes=[(s, crlf(t)) for s, t in ADB_UNAUTHORIZED_INSTALL])
        rules = [ADB_VERSION, rule(["devices"], listing("SER1\tunauthorized")),
                 rule(["-s", "", "install"], install, prefix=True)]
        res, calls = self.run_flow(self.path("local"), rules, ["n", "y", "y", "y", "y", "y"],
                                   default=reply(stderr=crlf(ADB_UNAUTHORIZED), exit=1))
        self.assertEqual(res.status, 0)
        self.assertTrue(res.text.endswith("\n==== 全部完成 ====\n"), res.text)
        argvs = [c["argv"] for c in calls]
        self.assertIn(["-s", "", "shell", "dumpsys package " + PKG], argvs)
        self.assertIn(["-s", "", "install", "-r", "talvorn.apk"], argvs)
        self.assertIn(["-s", "", "shell", "dpm set-device-owner com.talvorn.guard/.GuardAdmin"], argvs)
        self.assertIn("    [失败] 安装失败: " + crlf("".join(t for _, t in ADB_UNAUTHORIZED_INSTALL)).strip()
                      + "\n", res.text)
        self.assertIn("    [1/3] APP 已安装:        ✘\n    [2/3] Device Owner 激活: ✘\n", res.text)

    def test_refusals_named_from_standard_error(self):
        # adb.exe's words on standard error (CR LF): the listing's first line and the adb port,
        # whose holder Wine cannot name; then dpm's refusal, read apart from its answer.
        with open(self.path("cwd", "talvorn.apk"), "wb") as f:
            f.write(b"local apk")
        def crlf(text):
            return text.replace("\n", "\r\n")
        rules = [ADB_VERSION,
                 rule(["devices"], reply(exit=1, stderr=crlf(
                     "adb server version (32) doesn't match this client (41); killing...\n"
                     "* failed to start daemon\nadb.exe: cannot connect to daemon\n"))),
                 rule(["-s", "", "shell", "dpm set-device-owner com.talvorn.guard/.GuardAdmin"],
                      reply(exit=255, stderr=crlf(
                          "Exception occurred while executing 'set-device-owner':\n"
                          "java.lang.IllegalStateException: Unexpected @ProvisioningPreCondition 99.\n"
                          "\tat com.android.server.devicepolicy.DevicePolicyManagerService.setDeviceOwner\n")))]
        res, _ = self.run_flow(self.path("local"), rules, ["y"] * 5, default=reply(exit=1))
        self.assertEqual(res.status, 0)
        self.assertIn("    [失败] 执行 adb devices 失败: adb server version (32) doesn't match this client (41); "
                      "killing...\n"
                      "    原因：电脑上另一个程序占用了 adb 端口 5037（手机助手、安卓模拟器等自带的 adb 服务），"
                      "与本助手的 adb 冲突\n"
                      "    处理：请退出手机助手、安卓模拟器等程序（包括任务栏托盘中的图标）后重试\n", res.text)
        self.assertIn("    [失败] 激活失败: ?\n"
                      "    原因：这个手机型号（OPPO/realme/一加的 ColorOS）只允许其白名单内的应用成为设备所有者"
                      "（手机答复：Unexpected @ProvisioningPreCondition 99.）\n"
                      "    处理：无法通过 USB 解决：这台手机保持标准模式\n", res.text)

    def test_batch_argument_reaches_the_program(self):
        # Two phones configured side by side, then the operator stops waiting: the batch's
        # banner, each phone's lines under its running number, and a summary file under its
        # Windows name.
        local = self.path("local")
        work = os.path.join(local, "talvorn")
        os.makedirs(work)
        with open(os.path.join(work, "talvorn.apk"), "wb") as f:
            f.write(b"cached apk")
        rules = [ADB_VERSION, rule(["devices"], listing("SER1\tdevice", "SER2\tdevice"))]
        for serial in ("SER1", "SER2"):
            rules += phone(serial) + [
                rule(["-s", serial, "shell", "dumpsys package " + PKG], reply("")),
                rule(["-s", serial, "install"], reply("Success\r\n"), prefix=True),
                rule(["-s", serial, "shell", "pm list packages " + PKG], reply("package:%s\r\n" % PKG)),
            ]
        res, calls = self.run_flow(local, rules, ["n", "n"], default=reply(), args=["--batch"])
        self.assertEqual(res.status, 0, res.text)
        self.assertTrue(res.text.startswith(BANNER[:-41] + "  批量模式 · 逐台配置新接入的手机\n" + BANNER[-41:]),
                        res.text)
        for label in ("#1 SER1", "#2 SER2"):
            self.assertLess(res.text.index("    [%s] 安装成功\n" % label), res.text.index("    [%s] 完成（用时 " % label))
        self.assertTrue(res.text.endswith("\n==== 本批结束：2 台全部完成 ====\n"), res.text)
        names = [n for n in os.listdir(work) if n.endswith(".csv")]
        self.assertEqual(len(names), 1, os.listdir(work))
        self.assertIn("    汇总表已保存: " + winpath(work) + "\\" + names[0] + "\n", res.text)
        with open(os.path.join(work, names[0]), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf" + "序号,序列号".encode("utf-8")), data)
        self.assertIn('\r\n2,"=""SER2""",Pixel 7,14,成功,标准模式,'.encode("utf-8"), data)
        argvs = [c["argv"] for c in calls]
        for serial in ("SER1", "SER2"):
            self.assertIn(["-s", serial, "install", "-r", winpath(work) + "\\talvorn.apk"], argvs)

class BatchInterruptTest(Sandbox):
    """Ctrl-C in a batch, as Wine delivers it: Wine turns a SIGINT of the program's Unix process
    into the console's CTRL_C_EVENT, which reaches the program's console control handler."""

    def interrupt(self, install, when, expected_row, closing, answer=None, then=None):
        local = self.path("local")
        work = os.path.join(local, "talvorn")
        os.makedirs(work)
        with open(os.path.join(work, "talvorn.apk"), "wb") as f:
            f.write(b"cached apk")
        rules = [ADB_VERSION, rule(["devices"], listing("SER1\tdevice"))] + phone("SER1") + [
            rule(["-s", "SER1", "shell", "dumpsys package " + PKG], reply("")),
            rule(["-s", "SER1", "install"], install, prefix=True),
            rule(["-s", "SER1", "shell", "pm list packages " + PKG], reply("package:%s\r\n" % PKG)),
        ]
        env = self.offline_env(local, rules, default=reply())
        run = wine.Started(winpath(wine.TALVORN_EXE), ["--batch"], env, winpath(self.path("cwd")))
        try:
            run.read_until("确认本批每台手机都执行 set-device-owner？ (y/n): ")
            run.write("n\n")  # standard mode; standard input stays open
            run.read_until(when)
            if answer is not None:
                run.write(answer)
                run.read_until(when + then)
            pids = run.unix_pids()
            self.assertEqual(len(pids), 1, pids)
            os.kill(pids[0], signal.SIGINT)
        finally:
            res = run.finish()
        self.assertEqual((res.status, res.stderr), (130, b""), res.text)
        self.assertIn("\n    已收到中断，本批结束：进行中的手机记为「已中断」\n", res.text)
        self.assertTrue(res.text.endswith(closing), res.text)
        names = [n for n in os.listdir(work) if n.endswith(".csv")]
        self.assertEqual(len(names), 1, os.listdir(work))
        self.assertIn("    汇总表已保存: " + winpath(work) + "\\" + names[0] + "\n", res.text)
        with open(os.path.join(work, names[0]), encoding="utf-8-sig", newline="") as f:
            rows = list(csv.reader(f))
        self.assertEqual([row[:6] for row in rows[1:]], [expected_row])
        self.assertEqual([n for n in os.listdir(work) if n.endswith(".tmp")], [])

    # Not at a question: Wine's SIGINT also breaks the pending read of a pipe, which the
    # program then sees as the end of its input, before the handler has run.
    def test_ctrl_c_while_the_batch_waits_for_the_next_phone(self):
        self.interrupt(reply("Success\r\n"), "继续等待下一台手机？（输入 n 结束本批并显示汇总） (y/n): ",
                       ["1", '="SER1"', "Pixel 7", "14", "成功", "标准模式"],
                       "\n==== 本批已中断：完成 1 台，未完成 0 台 ====\n", answer="y\n", then=".")

    def test_ctrl_c_during_an_install_that_does_not_end(self):
        self.interrupt(dict(reply("Success\r\n"), sleep_ms=60000), "    [#1 SER1] 正在安装Talvorn...\n",
                       ["1", '="SER1"', "Pixel 7", "14", "已中断", "已中断"],
                       "\n==== 本批已中断：完成 0 台，未完成 1 台 ====\n"
                       "    未完成的手机：\n    #1 SER1  配置中途被中断，请另开一批重新配置这台手机\n")

if __name__ == "__main__":
    unittest.main()
