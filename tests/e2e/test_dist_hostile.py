"""Hostile and broken distribution servers against the real HTTPS client, manifest reader and
verified download (dist_probe), and damaged bundles against the whole assistant (talvorn).

Each test starts its own DistBench; every child has a hard timeout.
"""

import json
import os
import struct
import subprocess
import tempfile
import threading
import unittest
import zlib

from distbench import DistBench, sha256
from harness import Sandbox, header, step_text
from test_flow import MANIFEST, PT_KEY, manifest, platform_tools_zip

PROBE = os.environ.get("DIST_PROBE_BIN", "")
BAD_BODY = "下载清单格式异常: "
BAD_BODY_END = "（可能是代理/热点登录页拦截，请检查网络）"
TOO_LONG = "json: document longer than 4 MiB"
ADB_STEP = "准备 ADB（下载/缓存校验）"
PT_URL = "https://dl.talvorn.com/assets/" + PT_KEY


def setUpModule():
    if not PROBE or not os.access(PROBE, os.X_OK):
        raise RuntimeError("DIST_PROBE_BIN must name the built dist_probe (run through CTest)")


def probe(env, *args, timeout=90):
    """Runs dist_probe; returns (exit status, stdout text, peak resident memory in MiB)."""
    proc = subprocess.Popen([PROBE, *args], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    killer = threading.Timer(timeout, proc.kill)
    killer.start()
    try:
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        killer.cancel()
        proc.stdout.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out.decode("utf-8"), usage.ru_maxrss / 1024


def gzip_bomb(head, size):
    """A gzip body that inflates to `head` and then `size` bytes of "a" (about 1000:1)."""
    chunk = b"a" * (1 << 20)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    # After a full flush the compressor starts afresh, so one compressed chunk repeats.
    start = c.compress(head) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(chunk) + c.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(head)
    for _ in range(size // len(chunk)):
        crc = zlib.crc32(chunk, crc)
    total = len(head) + size // len(chunk) * len(chunk)
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + start + block * (size // len(chunk))
            + c.flush() + struct.pack("<II", crc & 0xFFFFFFFF, total & 0xFFFFFFFF))


class ManifestBoundsTest(unittest.TestCase):
    def setUp(self):
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)

    def test_endless_body_is_cut_after_a_few_mib(self):
        self.bench.route(MANIFEST, endless=b'{"files":{"k":{"url":"' + b"a" * 65536)
        rc, out, peak = probe(self.bench.child_env(), "manifest", "60")
        sent = self.bench.wait_sent(MANIFEST)
        print("\n    endless manifest: %.1f MiB went out before the cut, probe peak %.0f MiB"
              % (sent / (1 << 20), peak))
        self.assertEqual(out, "ERROR: " + BAD_BODY + TOO_LONG + BAD_BODY_END + "\nCAUSE: " + TOO_LONG + "\n")
        self.assertEqual(rc, 1)
        # 4 MiB read, plus what the socket buffers on both sides held.
        self.assertLess(sent, 32 << 20)
        self.assertLess(peak, 200)

    def test_gzip_bomb_is_cut_after_four_mib_decoded(self):
        bomb = gzip_bomb(b'{"files":{"k":{"url":"', 1 << 30)
        self.bench.route(MANIFEST, body=bomb, headers={"Content-Encoding": "gzip"})
        rc, out, peak = probe(self.bench.child_env(), "manifest", "60")
        self.assertEqual(out, "ERROR: " + BAD_BODY + TOO_LONG + BAD_BODY_END + "\nCAUSE: " + TOO_LONG + "\n")
        self.assertLess(peak, 200)  # the whole of it would be 1 GiB

    def test_documents_that_ask_too_much_of_the_reader(self):
        entry = '"k":{"url":"https://x/a","sha256":"ab","size":3}'
        cases = [  # (name, body, expected output)
            ("huge exponent in an ignored member",
             '{"meta":{"n":1e400},"files":{%s}}' % entry, "OK\nENTRY k|https://x/a|ab|3|0\n"),
            ("ten thousand digits in an ignored member",
             '{"files":{%s},"x":[%s]}' % (entry, "9" * 10000), "OK\nENTRY k|https://x/a|ab|3|0\n"),
            ("unterminated string of 3 MiB", '{"files":{"k":{"url":"' + "u" * (3 << 20), None),
        ]
        for name, body, want in cases:
            with self.subTest(name):
                self.bench.route(MANIFEST, body=body.encode())
                rc, out, _ = probe(self.bench.child_env(), "manifest", "60")
                if want is not None:
                    self.assertEqual(out, want)
                    continue
                first, cause = out.splitlines()
                self.assertTrue(first.startswith("ERROR: " + BAD_BODY), first[:300])
                self.assertTrue(first.endswith("u…'" + BAD_BODY_END), first[-300:])
                self.assertLess(len(first), 600)
                self.assertTrue(cause.startswith("CAUSE: "), cause[:300])


class ServerTextTest(unittest.TestCase):
    def test_long_address_and_redirect_target_are_clipped_in_the_error(self):
        with DistBench() as bench:
            path = "/assets/" + "p" * 5000
            bench.route(path, body=b"x", redirects=1, redirect_scheme="http")
            rc, out, _ = probe(bench.child_env(), "download", "30", bench.url(path), "ab", "/nonexistent/f")
            progress, error = out.splitlines()
            self.assertEqual(progress, "    下载 " + bench.url(path))  # the progress line is left whole
            self.assertEqual(error, "ERROR: GET https://dl.talvorn.com/assets/" + "p" * 170 + "…: refused redirect to "
                             "http://dl.talvorn.com/__hop/1/assets/" + "p" * 163 + "… (only https addresses are followed)")


class HandshakeTest(unittest.TestCase):
    def test_silent_tls_server_is_given_up_after_ten_seconds(self):
        # Through the proxy (timed from the tunnel) and straight to the server (timed from the
        # TCP connection), side by side.
        benches = [DistBench(silent=True, timeout=60).start() for _ in range(2)]
        for b in benches:
            self.addCleanup(b.stop)
        via_proxy, direct = benches
        tmp = tempfile.TemporaryDirectory(prefix="dist-e2e-")
        self.addCleanup(tmp.cleanup)
        url = "https://127.0.0.1:%d/assets/talvorn.apk" % direct.tls_port
        no_proxy = {k: None for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy")}
        runs = {
            "proxy": (via_proxy, via_proxy.child_env(), ["manifest", "120"]),
            "direct": (direct, direct.child_env(**no_proxy),
                       ["download", "120", url, "ab", os.path.join(tmp.name, "f")]),
        }
        outs = {}
        threads = [threading.Thread(target=lambda k=k, env=env, args=args: outs.__setitem__(k, probe(env, *args)))
                   for k, (_, env, args) in runs.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        for name, (bench, _, _) in runs.items():
            with self.subTest(name):
                rc, out, _ = outs[name]
                accepted, ended = bench.wait_silent()
                print("\n    silent TLS server (%s): given up %.1f s after the connection"
                      % (name, ended - accepted))
                self.assertIn(": TLS handshake not done within 10 seconds\n", out)
                self.assertNotIn("CAUSE", out)  # the client's own error, not a format error
                self.assertEqual(rc, 1)
                # The 30-second connect limit would only end it at 30 s.
                self.assertGreaterEqual(ended - accepted, 9.5)
                self.assertLess(ended - accepted, 25)
        self.assertFalse(os.path.exists(os.path.join(tmp.name, "f.tmp")))


class PlantedLinkTest(unittest.TestCase):
    def test_link_named_like_the_temporary_file_is_not_written_through(self):
        bench = DistBench().start()
        self.addCleanup(bench.stop)
        tmp = tempfile.TemporaryDirectory(prefix="dist-e2e-")
        self.addCleanup(tmp.cleanup)
        data = os.urandom(100_000)
        bench.route("/assets/" + PT_KEY, body=data)
        dst = os.path.join(tmp.name, "platform-tools.zip")
        victim = os.path.join(tmp.name, "victim")
        for want, ok in ((sha256(data), True), (sha256(b"other"), False)):
            with self.subTest(digest_matches=ok):
                with open(victim, "wb") as f:
                    f.write(b"precious")
                if os.path.lexists(dst + ".tmp"):
                    os.remove(dst + ".tmp")
                os.symlink(victim, dst + ".tmp")
                rc, out, _ = probe(bench.child_env(), "download", "30", bench.url("/assets/" + PT_KEY), want, dst)
                self.assertEqual(rc, 0 if ok else 1, out)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious")
                self.assertFalse(os.path.lexists(dst + ".tmp"))
                if ok:
                    with open(dst, "rb") as f:
                        self.assertEqual(f.read(), data)


def _entry_offsets(data, name):
    """Offsets of the local header and the central directory record of entry `name`."""
    local = central = None
    n = name.encode()
    at = data.find(b"PK\x03\x04")
    while at >= 0:
        if data[at + 30:at + 30 + len(n)] == n:
            local = at
        at = data.find(b"PK\x03\x04", at + 4)
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        if data[at + 46:at + 46 + len(n)] == n:
            central = at
        at = data.find(b"PK\x01\x02", at + 4)
    return local, central


def recorded_size(data, name, change):
    """The archive with the uncompressed size recorded for `name` changed by `change` bytes."""
    out = bytearray(data)
    local, central = _entry_offsets(data, name)
    for at, field in ((local, 22), (central, 24)):
        size = struct.unpack_from("<I", out, at + field)[0]
        struct.pack_into("<I", out, at + field, size + change)
    return bytes(out)


def damaged(data, name):
    """The archive with one byte inside the data of `name` flipped."""
    out = bytearray(data)
    local, _ = _entry_offsets(data, name)
    name_len, extra_len = struct.unpack_from("<HH", out, local + 26)
    out[local + 30 + name_len + extra_len + 1000] ^= 0x55
    return bytes(out)


class BrokenBundleTest(unittest.TestCase):
    """A failed extraction leaves none of its files, and the next run downloads again."""

    def setUp(self):
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)
        self.good = platform_tools_zip()

    def sandbox(self, bundle):
        box = Sandbox()
        self.addCleanup(box.close)
        box.env.update(self.bench.env())
        self.bench.route(MANIFEST, body=manifest(sha256(b""), pt=bundle))
        self.bench.route("/assets/" + PT_KEY, body=bundle)
        return box

    def run_twice(self, box, why):
        """Two runs that stop after step 2; both must download and fail at the extraction."""
        for run in (1, 2):
            self.bench.requests.clear()
            r = box.run(answers=["n"])
            step = step_text(r.stdout, ADB_STEP)
            prefix = (header(ADB_STEP) + "    本地无 adb，从官网下载 platform-tools ...\n"
                      + "    下载 " + PT_URL + "\n" + "    [失败] 解压失败: ")
            self.assertTrue(step.startswith(prefix), "run %d: %s" % (run, step))
            self.assertIn(why, step)
            self.assertTrue(step.endswith("\n是否继续后续步骤？ (y/n): 已中止。\n"), step)
            self.assertEqual(self.bench.paths(), [MANIFEST, "/assets/" + PT_KEY])
            self.assertFalse(os.path.exists(os.path.join(box.work_dir, "platform-tools", "adb")))
        return r

    def test_damaged_bundles(self):
        adb = "platform-tools/adb"
        cases = [  # (name, bundle, part of the error)
            ("data damaged", damaged(self.good, adb), "zip entry platform-tools/adb: "),
            ("adb longer than recorded", recorded_size(self.good, adb, -1000),
             "zip entry platform-tools/adb: data longer than the "),
            ("adb shorter than recorded", recorded_size(self.good, adb, 1000),
             "zip entry platform-tools/adb: data ends after "),
        ]
        for name, bundle, why in cases:
            with self.subTest(name):
                box = self.sandbox(bundle)
                self.run_twice(box, why)
                self.assertEqual(sorted(os.listdir(box.work_dir)), ["platform-tools.zip", "talvorn.lock"])

    def test_link_in_place_of_the_folder_is_not_followed(self):
        box = self.sandbox(self.good)
        elsewhere = os.path.join(box.root, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(box.work_dir)
        os.symlink(elsewhere, os.path.join(box.work_dir, "platform-tools"))
        self.run_twice(box, "a link stands there")
        self.assertEqual(os.listdir(elsewhere), [])
        self.assertEqual(sorted(os.listdir(box.work_dir)), ["platform-tools", "platform-tools.zip", "talvorn.lock"])

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "mounting a small disk needs root")
    def test_full_disk_midway(self):
        box = self.sandbox(self.good)
        # Room for the bundle and about half of what it unpacks to.
        adb_size = os.path.getsize(os.environ["FAKE_ADB_BIN"])
        size = (len(self.good) + adb_size // 2) // 4096 * 4096
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", box.local],
                                 capture_output=True, timeout=30)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", box.local], timeout=30)
        self.run_twice(box, "No space left on device")
        self.assertEqual(sorted(os.listdir(box.work_dir)), ["platform-tools.zip", "talvorn.lock"])


if __name__ == "__main__":
    unittest.main()
