#!/usr/bin/env python3
"""Benchmarks of the verified download and of the extraction against the tools a user would
otherwise use, printed side by side in one run:

  P1  verified download of a 512 MiB file over loopback HTTPS: ours against `curl -o` alone and
      `curl -o` followed by `sha256sum` (wall time, median of --runs). With --line-rate, also
      at each given rate (nginx `limit_rate` per request, e.g. 100m = 100 MiB/s): ours against
      `curl -o`, with a file sized to take about 5 seconds at that rate (at most 512 MiB).
  P2  peak resident memory while downloading 1 GiB (ours, curl for reference).
  P3  extraction of an archive shaped like the platform-tools bundle (~15 MB, ~30 files), of
      10,000 small files (0.2 to 4 KB) and of a 1 GiB / 10,000-entry archive: ours against
      `unzip -q -o` (median wall time; the small files, whose figures vary most from run to
      run, get twice the runs and one more).

    run_bench.py --download-driver build/bench/dl_bench --extract-driver build/bench/unzip_bench
                 [--data DIR] [--runs N] [--only p1,p2,p3] [--line-rate 100m,10m] [--smoke]

--smoke runs each driver once on small inputs (a few MiB) against the same servers and tools:
a check that the drivers build, start and succeed (scripts/test.sh), not a timing.

Usually started by `cmake --build build --target bench`. It installs what it measures against
and serves with (scripts/install-deps.sh bench): nginx-light is the HTTPS server, bound to
127.0.0.1 with a throwaway CA. curl and our client both connect to it directly (no proxy), both
trusting that CA, both offered the same protocols. Inputs are generated once and kept in DIR
(several GiB); outputs are written there too and removed. Every child has a hard timeout.
"""

import argparse
import hashlib
import io
import math
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import distbench  # noqa: E402  (the throwaway CA and leaf certificate of the test bench)

MiB = 1024 * 1024
GiB = 1024 * MiB
CHILD_TIMEOUT = 600


# ---------------------------------------------------------------------------------------------
# Running and measuring children

class Result:
    def __init__(self, wall, rss_kib, stdout=b""):
        self.wall = wall
        self.rss_kib = rss_kib
        self.stdout = stdout


def measure(argv, env=None, timeout=CHILD_TIMEOUT, on_the_second=False):
    """Runs argv once; its wall time and peak resident memory (KiB). Fails on a non-zero exit.

    The memory comes from GNU time, a small parent: a child forked from this Python process
    would carry Python's own peak through exec into its ru_maxrss.

    on_the_second: start 0.1 s after a whole second of the wall clock. nginx's limit_rate
    grants a request rate × (whole seconds since the second it started + 1) bytes, so the data
    comes in one burst at each tick of the clock and a run's length depends, by up to a second,
    on where in a second it started; started alike, curl and ours get the same schedule."""
    os.sync()  # earlier runs' dirty pages are not this run's cost
    if on_the_second:
        now = time.time()
        time.sleep(int(now) + 1.1 - now)
    with tempfile.NamedTemporaryFile("r", prefix="rss-") as rss:
        start = time.perf_counter()
        try:
            proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *argv], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError("%s: no end after %d s" % (" ".join(argv), timeout))
        wall = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), proc.returncode,
                                                       proc.stderr.decode(errors="replace").strip()))
        return Result(wall, int(rss.read().split()[-1]), proc.stdout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# Inputs (generated once, kept in the data directory)

def random_file(path, size):
    """A file of `size` random bytes; its SHA-256 is kept beside it."""
    sha_path = path + ".sha256"
    if os.path.exists(path) and os.path.getsize(path) == size and os.path.exists(sha_path):
        with open(sha_path) as f:
            return f.read().strip()
    print("  generating %s (%d MiB)" % (os.path.basename(path), size // MiB), flush=True)
    h = hashlib.sha256()
    with open(path + ".part", "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 16 * MiB))
            h.update(block)
            f.write(block)
            left -= len(block)
    os.replace(path + ".part", path)
    with open(sha_path, "w") as f:
        f.write(h.hexdigest())
    return h.hexdigest()


def content_pool(size, seed):
    """Bytes that deflate about as well as executables do (about 2.3:1)."""
    rng = random.Random(seed)
    vocab = [rng.randbytes(rng.randint(2, 12)) for _ in range(1024)]
    out = io.BytesIO()
    while out.tell() < size:
        if rng.random() < 0.1:
            out.write(rng.randbytes(rng.randint(16, 256)))
        else:
            out.write(b"".join(rng.choices(vocab, k=rng.randint(4, 32))))
    return out.getvalue()[:size]


def make_zip(path, entries, pool, seed):
    """entries: (name, size) pairs, directories named with a trailing "/"."""
    if os.path.exists(path):
        return
    print("  generating %s" % os.path.basename(path), flush=True)
    rng = random.Random(seed)
    with zipfile.ZipFile(path + ".part", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for name, size in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.create_system = 3
            if name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            info.external_attr = (0o100755 if rng.random() < 0.3 else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with z.open(info, "w", force_zip64=size > 1 << 31) as f:
                done = 0
                while done < size:
                    off = rng.randrange(len(pool))
                    piece = pool[off:off + min(size - done, len(pool) - off)]
                    f.write(piece)
                    done += len(piece)
    os.replace(path + ".part", path)


def bundle_entries():
    """~30 files, ~35 MB unpacked, ~15 MB packed: a few large executables, libraries, notices."""
    sizes = [("adb", 6_200_000), ("fastboot", 1_900_000), ("libc++.so", 1_100_000),
             ("sqlite3", 1_600_000), ("make_f2fs", 420_000), ("make_f2fs_casefold", 420_000),
             ("mke2fs", 680_000), ("mke2fs.conf", 1_500), ("etc1tool", 380_000),
             ("hprof-conv", 60_000), ("dmtracedump", 150_000), ("NOTICE.txt", 900_000),
             ("source.properties", 60), ("e2fsdroid", 800_000), ("sload_f2fs", 420_000),
             ("lib64/libc++.so", 1_100_000), ("lib64/libbase.so", 450_000),
             ("lib64/liblog.so", 120_000), ("lib64/libz.so", 130_000),
             ("lib64/libusb.so", 180_000), ("lib64/libcutils.so", 160_000),
             ("lib64/libziparchive.so", 210_000), ("lib64/libsparse.so", 110_000),
             ("lib64/libprotobuf.so", 4_600_000), ("lib64/libcrypto.so", 5_200_000),
             ("lib64/libssl.so", 1_100_000), ("lib64/libext2fs.so", 1_300_000),
             ("lib64/libf2fs.so", 900_000), ("systrace/systrace.py", 3_000_000),
             ("systrace/catapult.tar", 1_700_000)]
    dirs = ["platform-tools/", "platform-tools/lib64/", "platform-tools/systrace/"]
    return [(d, 0) for d in dirs] + [("platform-tools/" + n, s) for n, s in sizes]


def small_entries(count):
    """`count` files of 0.2 to 4 KB in 100 directories: where each file's own cost shows."""
    rng = random.Random(5)
    entries = [("small/d%02d/" % d, 0) for d in range(100)]
    for i in range(count):
        entries.append(("small/d%02d/f%05d.bin" % (i % 100, i), rng.randint(200, 4000)))
    return entries


def large_entries(total, count):
    """`count` files of varied size adding up to about `total`, in 100 directories."""
    rng = random.Random(7)
    weights = [rng.uniform(0.2, 1.8) for _ in range(count)]
    scale = total / sum(weights)
    entries = [("data/d%02d/" % d, 0) for d in range(100)]
    for i, w in enumerate(weights):
        entries.append(("data/d%02d/f%05d.bin" % (i % 100, i), int(w * scale)))
    return entries


# ---------------------------------------------------------------------------------------------
# The HTTPS server

class Nginx:
    """nginx on 127.0.0.1 serving `root` over TLS (HTTP/2 and HTTP/1.1 offered)."""

    def __init__(self, root, workdir, rates=()):
        self.root = root
        self.dir = workdir
        self.rates = rates
        self.proc = None

    def __enter__(self):
        distbench._make_ca(self.dir, "ca")
        distbench._make_leaf(self.dir, "ca", ["localhost"])
        self.ca = os.path.join(self.dir, "ca.pem")
        self.port = free_port()
        temp = os.path.join(self.dir, "temp")
        os.makedirs(temp, exist_ok=True)
        conf = os.path.join(self.dir, "nginx.conf")
        # /rate-100m/NAME serves root/NAME at 100 MiB/s a request.
        limited = "".join("    location /rate-%s/ { alias %s/; limit_rate %s; }\n" % (r, self.root, r)
                          for r in self.rates)
        with open(conf, "w") as f:
            f.write("""
daemon off;
worker_processes 1;
%(user)s
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path %(temp)s/body;
  proxy_temp_path %(temp)s/proxy;
  fastcgi_temp_path %(temp)s/fastcgi;
  sendfile on;
  server {
    listen 127.0.0.1:%(port)d ssl http2;
    ssl_certificate %(dir)s/leaf.pem;
    ssl_certificate_key %(dir)s/leaf.key;
    root %(root)s;
%(limited)s  }
}
""" % {"dir": self.dir, "temp": temp, "port": self.port, "root": self.root, "limited": limited,
                "user": "user root;" if os.geteuid() == 0 else ""})
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                                      "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    err = self.proc.stderr.read().decode(errors="replace")
                    self.__exit__()
                    raise RuntimeError("nginx did not start: " + err)
                time.sleep(0.05)

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def url(self, name):
        return "https://127.0.0.1:%d/%s" % (self.port, name)


# ---------------------------------------------------------------------------------------------
# The benchmarks

def direct_env(ca):
    """Our environment without proxies, trusting only the bench CA."""
    env = {k: v for k, v in os.environ.items() if k not in distbench._PROXY_VARS}
    env["SSL_CERT_FILE"] = ca
    return env


def after_last_block(runs):
    """The median of what our driver reports: milliseconds from the body's last block to the
    verified file in place."""
    ms = []
    for r in runs:
        for line in r.stdout.decode(errors="replace").splitlines():
            if line.startswith("after-last-block-ms "):
                ms.append(float(line.split()[1]))
    return "%.1f" % statistics.median(ms) if ms else ""


def row(table, label, tool, runs, ref_runs, goal=""):
    """One tool's line: median and best wall time, each against the reference tool's, the
    highest peak memory, and for ours the time the check took after the last byte. The best
    run is the one least disturbed by other load."""
    med = statistics.median(r.wall for r in runs)
    best = min(r.wall for r in runs)
    ref_med = statistics.median(r.wall for r in ref_runs)
    ref_best = min(r.wall for r in ref_runs)
    table.add(label, tool, "%.3f" % med, "%.3f" % best, "%.2f" % (med / ref_med),
              "%.2f" % (best / ref_best), fmt_mib(max(r.rss_kib for r in runs)),
              after_last_block(runs), goal)


def fmt_mib(kib):
    return "%.1f MiB" % (kib / 1024)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, *cells):
        self.rows.append([str(c) for c in cells])

    def print(self):
        head = ["benchmark", "tool", "median s", "best s", "× ref (median)", "× ref (best)",
                "peak RSS", "ms after last byte", "goal"]
        rows = [head] + self.rows
        widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
        for n, r in enumerate(rows):
            print("  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
            if n == 0:
                print("  ".join("-" * w for w in widths))


def bench_download(server, driver, work, name, sha, runs, table, label, rss_only=False,
                   goal="≤ 1.15 × curl", line_rate=False):
    url = server.url(name)
    out = os.path.join(work, "download.out")
    env = direct_env(server.ca)
    curl = ["curl", "-sS", "--fail", "--cacert", server.ca, "-o", out, url]
    ours = [driver, url, sha, out]

    def clean():
        for p in (out, out + ".tmp"):
            if os.path.exists(p):
                os.remove(p)

    got = {"curl": [], "curl+sha": [], "ours": []}
    clean()
    measure(curl, env)  # warm-up: the served file into the page cache, the connection paths hot
    for _ in range(runs):
        for tool in (("curl", "ours", "curl+sha") if not (line_rate or rss_only) else ("curl", "ours")):
            clean()
            if tool == "curl":
                got[tool].append(measure(curl, env, on_the_second=line_rate))
            elif tool == "ours":
                got[tool].append(measure(ours, env, on_the_second=line_rate))
            else:
                a = measure(curl, env)
                b = measure(["sha256sum", out])
                got[tool].append(Result(a.wall + b.wall, max(a.rss_kib, b.rss_kib)))
    clean()
    row(table, label, "curl -o", got["curl"], got["curl"])
    if not (line_rate or rss_only):
        row(table, "", "curl -o + sha256sum", got["curl+sha"], got["curl"])
    row(table, "", "talvorn", got["ours"], got["curl"], "peak RSS ≤ 16 MiB" if rss_only else goal)
    return got


def bench_extract(driver, work, archive, runs, table, label):
    dest = os.path.join(work, "extract.out")
    unzip = ["unzip", "-q", "-o", archive, "-d", dest]
    ours = [driver, archive, dest]

    def fresh():
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)

    got = {"unzip": [], "ours": []}
    fresh()
    measure(unzip)  # warm-up: the archive into the page cache
    for _ in range(runs):
        for tool in ("unzip", "ours"):
            fresh()
            got[tool].append(measure(unzip if tool == "unzip" else ours))
    shutil.rmtree(dest, ignore_errors=True)
    row(table, label, "unzip -q -o", got["unzip"], got["unzip"])
    row(table, "", "talvorn", got["ours"], got["unzip"], "≤ 0.70 × unzip")


def parse_rate(text):
    """nginx's notation: 100m is 100 MiB/s, 500k 500 KiB/s, a bare number bytes a second."""
    t = text.strip().lower()
    scale = {"k": 1024, "m": MiB}.get(t[-1:], 1)
    number = t[:-1] if scale != 1 else t
    if not number.isdigit() or int(number) == 0:
        raise argparse.ArgumentTypeError("not a rate: %r (e.g. 100m, 10m, 500k)" % text)
    return t, int(number) * scale


def line_rate_size(rate):
    """A file that takes about 5 seconds at `rate`: the power of two MiB nearest to it, at most
    the 512 MiB of P1 (whose file it then shares)."""
    mib = max(1, rate * 5 // MiB)
    return min(512, 1 << round(math.log2(mib))) * MiB


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--download-driver", required=True, help="the dl_bench program")
    ap.add_argument("--extract-driver", required=True, help="the unzip_bench program")
    ap.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "talvorn-bench"),
                    help="where inputs are kept between runs (several GiB)")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per tool (median shown)")
    ap.add_argument("--only", default="p1,p2,p3", help="comma-separated subset of p1,p2,p3")
    ap.add_argument("--line-rate", action="append", default=[], metavar="RATE[,RATE...]",
                    help="also run P1 with nginx limiting each request to RATE (e.g. 100m,10m)")
    ap.add_argument("--no-install", action="store_true", help="do not call install-deps.sh bench")
    ap.add_argument("--smoke", action="store_true",
                    help="one run of each tool on small inputs: does everything work (not a timing)")
    args = ap.parse_args()
    # The smoke check's inputs are small enough for a test run; names carry the size, so a
    # data folder serves both kinds of run.
    p1_size, p2_size, large_total, large_count = 512 * MiB, GiB, GiB, 10_000
    if args.smoke:
        args.runs = 1
        p1_size, p2_size, large_total, large_count = 4 * MiB, 8 * MiB, 16 * MiB, 200
    only = set(args.only.split(","))
    try:
        rates = [parse_rate(r) for arg in args.line_rate for r in arg.split(",") if r.strip()]
    except argparse.ArgumentTypeError as e:
        ap.error(str(e))
    dl_driver = os.path.abspath(args.download_driver)
    zip_driver = os.path.abspath(args.extract_driver)

    if not args.no_install:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps.sh"), "bench"], check=True,
                       timeout=1800)
    args.data = os.path.abspath(args.data)
    www = os.path.join(args.data, "www")
    os.makedirs(www, exist_ok=True)
    work = os.path.join(args.data, "work")
    os.makedirs(work, exist_ok=True)

    print("Preparing inputs in %s" % args.data, flush=True)
    p1_name, p2_name = "file-%dM.bin" % (p1_size // MiB), "file-%dM.bin" % (p2_size // MiB)
    sha512 = random_file(os.path.join(www, p1_name), p1_size) if "p1" in only else None
    limited = {}  # rate's text: (file name, size, digest)
    if "p1" in only:
        for text, rate in rates:
            size = line_rate_size(rate)
            name = "file-%dM.bin" % (size // MiB)
            limited[text] = (name, size, random_file(os.path.join(www, name), size))
    sha1g = random_file(os.path.join(www, p2_name), p2_size) if "p2" in only else None
    if "p3" in only:
        pool = content_pool(8 * MiB, seed=3)
        bundle = os.path.join(args.data, "bundle.zip")
        large = os.path.join(args.data, "large-%d.zip" % large_count)
        make_zip(bundle, bundle_entries(), pool, seed=1)
        make_zip(large, large_entries(large_total, large_count), pool, seed=2)
        small = os.path.join(args.data, "small-%d.zip" % large_count)
        make_zip(small, small_entries(large_count), pool, seed=4)

    table = Table()
    with tempfile.TemporaryDirectory(prefix="nginx-", dir=work) as ndir:
        os.chmod(ndir, 0o755)
        if "p1" in only or "p2" in only:
            with Nginx(www, ndir, [t for t, _ in rates]) as server:
                if "p1" in only:
                    print("P1: verified download, %d MiB, %d runs" % (p1_size // MiB, args.runs), flush=True)
                    bench_download(server, dl_driver, work, p1_name, sha512, args.runs, table,
                                   "P1 download %d MiB" % (p1_size // MiB))
                    for text, (name, size, sha) in limited.items():
                        print("P1 at %s/s: verified download, %d MiB, %d runs" % (text, size // MiB, args.runs),
                              flush=True)
                        bench_download(server, dl_driver, work, "rate-%s/%s" % (text, name), sha, args.runs,
                                       table, "P1 at %s/s, %d MiB" % (text, size // MiB),
                                       goal="≤ 1.02 × curl", line_rate=True)
                if "p2" in only:
                    print("P2: peak memory, %d MiB download" % (p2_size // MiB), flush=True)
                    bench_download(server, dl_driver, work, p2_name, sha1g, max(1, args.runs // 2),
                                   table, "P2 download %d MiB" % (p2_size // MiB), rss_only=True)
    if "p3" in only:
        print("P3: extraction, %d runs" % args.runs, flush=True)
        bench_extract(zip_driver, work, bundle, args.runs, table,
                      "P3 bundle %.0f MB/%d files" % (os.path.getsize(bundle) / 1e6,
                                                     sum(1 for n, _ in bundle_entries() if not n.endswith("/"))))
        bench_extract(zip_driver, work, small, args.runs * 2 + 1, table,
                      "P3 %.0f MB/%d small files" % (os.path.getsize(small) / 1e6, large_count))
        bench_extract(zip_driver, work, large, max(1, args.runs // 2 + 1), table,
                      "P3 %d MiB/%d files" % (large_total // MiB, large_count))
    print()
    table.print()


if __name__ == "__main__":
    main()
