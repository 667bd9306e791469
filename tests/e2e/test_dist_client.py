"""The real HTTPS client, manifest fetch and verified download against the local bench.

Each test starts a DistBench and runs dist_probe (DIST_PROBE_BIN) with a hard timeout.
"""

import json
import os
import subprocess
import tempfile
import unittest

from distbench import DistBench, sha256

PROBE = os.environ.get("DIST_PROBE_BIN", "")
MANIFEST = "/assets/manifest.json"
BAD_BODY = "下载清单格式异常: "
SHA_FAILED = "SHA256 校验失败（可能被篡改或下载不完整）"


def setUpModule():
    if not PROBE or not os.access(PROBE, os.X_OK):
        raise RuntimeError("DIST_PROBE_BIN must name the built dist_probe (run through CTest)")


def probe(bench, *args, timeout=60, env=None):
    """Runs the probe against the bench; returns (exit status, stdout text)."""
    r = subprocess.run([PROBE, *args], env=env or bench.child_env(), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)

    def test_fetched_through_the_proxy_with_no_headers_of_our_own(self):
        doc = {"files": {"talvorn.apk": {"url": "https://x/a.apk", "sha256": "AB", "size": 9,
                                         "versionCode": 41}}}
        self.bench.route(MANIFEST, body=json.dumps(doc).encode())
        rc, out = probe(self.bench, "manifest", "30")
        self.assertEqual(out, "OK\nENTRY talvorn.apk|https://x/a.apk|AB|9|41\n")
        self.assertEqual(rc, 0)
        self.assertEqual(self.bench.connects, ["dl.talvorn.com:443"])
        [req] = self.bench.requests
        self.assertEqual((req.method, req.host, req.path), ("GET", "dl.talvorn.com", MANIFEST))
        self.assertNotIn("User-Agent", req.headers)

    def test_gzip_is_requested_and_undone(self):
        self.bench.route(MANIFEST, body=b'{"files":{"k":{"versionCode":5}}}', gzip=True)
        rc, out = probe(self.bench, "manifest", "30")
        self.assertEqual(out, "OK\nENTRY k|||0|5\n")
        self.assertIn("gzip", self.bench.requests[0].headers.get("Accept-Encoding", ""))

    def test_status_other_than_200(self):
        rc, out = probe(self.bench, "manifest", "30")  # no route: 404
        self.assertEqual(out, "ERROR: 下载清单 HTTP 404（请确认运行的是最新版助手，且网络可访问 "
                              "https://dl.talvorn.com/assets）\n")

    def test_login_page_is_a_format_error_wrapping_the_readers_complaint(self):
        self.bench.route(MANIFEST, body=b"<html>hotspot login</html>",
                         headers={"Content-Type": "text/html"})
        rc, out = probe(self.bench, "manifest", "30")
        first, cause = out.splitlines()
        self.assertTrue(first.startswith("ERROR: " + BAD_BODY), out)
        self.assertTrue(first.endswith("（可能是代理/热点登录页拦截，请检查网络）"), out)
        self.assertTrue(cause.startswith("CAUSE: "), out)
        self.assertIn(cause[len("CAUSE: "):], first)

    def test_nine_redirects_are_followed_the_tenth_is_an_error(self):
        self.bench.route(MANIFEST, body=b"{}", redirects=9)
        rc, out = probe(self.bench, "manifest", "30")
        self.assertEqual(out, "OK\n")
        self.assertEqual(len(self.bench.requests), 10)

        self.bench.requests.clear()
        self.bench.route(MANIFEST, body=b"{}", redirects=10)
        rc, out = probe(self.bench, "manifest", "30")
        self.assertTrue(out.startswith("ERROR: "), out)
        self.assertNotIn("CAUSE", out)  # the client's own error, not wrapped
        self.assertEqual(len(self.bench.requests), 10)  # the tenth redirect was not followed

    def test_redirect_to_plain_http_is_refused(self):
        self.bench.route(MANIFEST, body=b"{}", redirects=1, redirect_scheme="http")
        rc, out = probe(self.bench, "manifest", "30")
        self.assertTrue(out.startswith("ERROR: "), out)
        self.assertIn("http://dl.talvorn.com/", out)
        self.assertEqual(self.bench.paths(), [MANIFEST])
        self.assertEqual(self.bench.plain, [])


class TrustTest(unittest.TestCase):
    def test_roots_from_a_certificate_directory(self):
        with DistBench() as bench:
            bench.route(MANIFEST, body=b"{}")
            env = bench.child_env(SSL_CERT_FILE=None, SSL_CERT_DIR=bench.ca_dir)
            self.assertEqual(probe(bench, "manifest", "30", env=env), (0, "OK\n"))

    def test_untrusted_certificate_refused_before_any_request(self):
        with DistBench(trusted=False) as bench:
            bench.route(MANIFEST, body=b"{}")
            rc, out = probe(bench, "manifest", "30")
            self.assertTrue(out.startswith("ERROR: "), out)
            self.assertIn("certificate", out)
            self.assertEqual(bench.requests, [])
            # The bench logs the failed handshake after the client has seen it fail.
            self.assertNotEqual(bench.wait_for(lambda: bench.tls_errors), [])


class DownloadTest(unittest.TestCase):
    def setUp(self):
        self.bench = DistBench().start()
        self.addCleanup(self.bench.stop)
        tmp = tempfile.TemporaryDirectory(prefix="dist-e2e-")
        self.addCleanup(tmp.cleanup)
        self.dst = os.path.join(tmp.name, "talvorn.apk")
        self.tmp = self.dst + ".tmp"
        self.data = os.urandom(300_000)
        self.url = self.bench.url("/assets/talvorn.apk")

    def download(self, want=None, seconds="30", url=None):
        return probe(self.bench, "download", seconds, url or self.url,
                     sha256(self.data) if want is None else want, self.dst)

    def test_gzip_body_is_hashed_after_it_is_undone(self):
        write(self.dst, b"old")
        self.bench.route("/assets/talvorn.apk", body=self.data, gzip=True)
        rc, out = self.download(want=sha256(self.data).upper())
        self.assertEqual(out, "    下载 %s\nOK\n" % self.url)
        self.assertEqual(read(self.dst), self.data)
        self.assertFalse(os.path.exists(self.tmp))
        self.assertEqual(self.bench.requests[0].headers.get("Accept-Encoding"), "gzip")
        rc, out = probe(self.bench, "sha", self.dst)
        self.assertEqual(out, "SHA %s\n" % sha256(self.data))

    def test_status_404_touches_no_file(self):
        write(self.dst, b"old")
        write(self.tmp, b"stale")
        rc, out = self.download()
        self.assertEqual(out, "    下载 %s\nERROR: HTTP 404\n" % self.url)
        self.assertEqual(read(self.dst), b"old")
        self.assertEqual(read(self.tmp), b"stale")

    def test_broken_body_leaves_no_temporary_file(self):
        faults = {"shorter than Content-Length": {"short_by": 1000},
                  "reset mid-body": {"reset_after": 100_000}}
        for name, fault in faults.items():
            with self.subTest(name):
                write(self.dst, b"old")
                self.bench.route("/assets/talvorn.apk", body=self.data, **fault)
                rc, out = self.download()
                self.assertRegex(out, r"^    下载 \S+\nERROR: \S.*\n$")
                self.assertEqual(read(self.dst), b"old")
                self.assertFalse(os.path.exists(self.tmp))

    def test_wrong_digest_leaves_the_destination(self):
        write(self.dst, b"old")
        self.bench.route("/assets/talvorn.apk", body=self.data)
        rc, out = self.download(want=sha256(b"something else"))
        self.assertEqual(out, "    下载 %s\nERROR: %s\n" % (self.url, SHA_FAILED))
        self.assertEqual(read(self.dst), b"old")
        self.assertFalse(os.path.exists(self.tmp))

    def test_deadline_cuts_a_slow_body(self):
        write(self.dst, b"old")
        self.bench.route("/assets/talvorn.apk", body=self.data, slow=(1000, 0.5))
        rc, out = self.download(seconds="2")
        self.assertRegex(out, r"^    下载 \S+\nERROR: \S.*\n$")
        self.assertEqual(read(self.dst), b"old")
        self.assertFalse(os.path.exists(self.tmp))

    def test_address_that_does_not_parse(self):
        rc, out = self.download(url="not a url")
        self.assertRegex(out, r"^    下载 not a url\nERROR: \S.*\n$")
        self.assertFalse(os.path.exists(self.tmp))
        self.assertEqual(self.bench.requests, [])


if __name__ == "__main__":
    unittest.main()
