"""A local stand-in for the distribution server, for end-to-end tests.

    with DistBench(hosts=["mirror.example"]) as bench:
        bench.route("/assets/manifest.json", body=json.dumps(doc).encode())
        bench.route("/assets/talvorn.apk", body=apk, redirects=2)
        run([program], env=bench.child_env(), timeout=60)
        assert bench.paths() == ["/assets/manifest.json", ...]

What it runs, all on 127.0.0.1 and all ended by stop() (or leaving the `with`):
- a TLS server (HTTP/1.1) with a leaf certificate for "dl.talvorn.com", every name in
  `hosts` and 127.0.0.1, signed by a throwaway CA made with the openssl CLI at start;
- a proxy that answers CONNECT for any host by tunnelling to that TLS server, so the
  program's built-in host reaches the bench through HTTPS_PROXY. Plain-http requests sent
  to the proxy are logged (bench.plain) and answered 502; nothing is fetched from outside.

env() gives the variables that point a child at the bench (HTTPS_PROXY / https_proxy,
HTTP_PROXY / http_proxy, empty NO_PROXY / no_proxy, SSL_CERT_FILE = the CA);
child_env() is os.environ without any proxy or certificate settings, plus env(); bench.ca_dir
holds the CA as a hashed directory for SSL_CERT_DIR.
With trusted=False the leaf is signed by a second CA that env() does not hand out.
With silent=True the TLS server accepts connections and never answers the handshake;
bench.silent records (accepted, ended) monotonic times of each such connection, `ended` when
the client gave up (wait_silent() waits for the first). bench.tls_port is its port.

route(path, ...) says how one path is answered (on any host unless `host` is given):
  status, body (bytes), headers (dict, added to Content-Length / Content-Type),
  gzip=True     body sent gzip-compressed when the request accepts gzip,
  redirects=n   n redirects (302) before the answer, through /__hop/<k>/... paths;
                redirect_scheme="http" makes them point at plain http,
  short_by=n    Content-Length announces n bytes more than are sent, then the
                connection closes,
  reset_after=n n bytes of the body, then the connection is reset (RST),
  slow=(size, delay)  the body in pieces of `size` bytes, `delay` seconds apart,
  endless=chunk  no Content-Length; `chunk` sent over and over until the client stops
                reading (or 1 GiB went out), then the connection closes; the bytes that went
                out are recorded (wait_sent(path)).
Unknown paths get 404.

Logs: bench.requests (Request(method, host, path, headers) for every request that reached
the TLS server, hops included), bench.connects ("host:port" of each CONNECT),
bench.plain (plain-http requests at the proxy), bench.tls_errors (failed handshakes).
Requests, CONNECTs and plain requests are logged before they are answered; a failed
handshake only after the client has seen it fail, so read tls_errors through
bench.wait_for(lambda: bench.tls_errors).
"""

import collections
import gzip as gzip_module
import hashlib
import os
import selectors
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import http.server
from urllib.parse import urlsplit

DIST_HOST = "dl.talvorn.com"

Request = collections.namedtuple("Request", "method host path headers")
Route = collections.namedtuple(
    "Route",
    "status body headers gzip redirects redirect_scheme short_by reset_after slow endless")

_ENDLESS_CAP = 1 << 30

_PROXY_VARS = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
               "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR")


def sha256(data):
    """The digest text of `data`: 64 lower-case hex characters."""
    return hashlib.sha256(data).hexdigest()


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_ca(d, name):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
             "-subj", "/CN=" + name,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def _make_leaf(d, ca, names):
    san = ",".join(["DNS:" + n for n in names] + ["IP:127.0.0.1"])
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n")
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=" + names[0],
             cwd=d)
    _openssl("x509", "-req", "-in", "leaf.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "2",
             "-extfile", "leaf.ext", "-out", "leaf.pem", cwd=d)


def _reset(sock):
    """Closes `sock` with a TCP reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class _Aborted(Exception):
    pass


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, bench, handler):
        self.bench = bench
        super().__init__(("127.0.0.1", 0), handler)

    def handle_error(self, request, client_address):
        pass  # clients that give up (deadline, refused certificate) are part of the tests


class _TLSHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        bench = self.server.bench
        bench._track(self.request)
        self.request.settimeout(bench.timeout)
        if bench.silent:
            accepted = time.monotonic()
            try:
                while self.request.recv(4096):  # the client's hello, unanswered
                    pass
            except OSError:
                pass
            bench._record_silent(accepted, time.monotonic())
            raise _Aborted()
        try:
            self.request = bench._tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            bench._record(bench.tls_errors, str(e))
            raise _Aborted()
        bench._track(self.request)
        super().setup()

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        self.request.close()  # the TLS socket holds the connection, not the server's

    def log_message(self, *args):
        pass

    def do_GET(self):
        bench = self.server.bench
        host = (self.headers.get("Host") or "").split(":")[0]
        bench._record(bench.requests, Request("GET", host, self.path, dict(self.headers.items())))
        path, hops_left = self.path, None
        if path.startswith("/__hop/"):
            k, _, rest = path[len("/__hop/"):].partition("/")
            path, hops_left = "/" + rest, int(k)
        route = bench._find(host, path)
        if route is None:
            return self._send(404, b"not found", {})
        if hops_left is None:
            hops_left = route.redirects
        else:
            hops_left -= 1
        if hops_left > 0:
            location = "%s://%s/__hop/%d%s" % (route.redirect_scheme, host, hops_left, path)
            return self._send(302, b"", {"Location": location})
        if route.endless is not None:
            return self._send_endless(path, route)
        body, headers = route.body, dict(route.headers)
        if route.gzip and "gzip" in (self.headers.get("Accept-Encoding") or ""):
            body = gzip_module.compress(body)
            headers["Content-Encoding"] = "gzip"
        self._send(route.status, body, headers, route)

    def _send(self, status, body, headers, route=None):
        self.send_response(status)
        announced = len(body) + (route.short_by if route else 0)
        self.send_header("Content-Length", str(announced))
        if "Content-Type" not in headers:
            self.send_header("Content-Type", "application/octet-stream")
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if route is not None and route.reset_after is not None:
            self.wfile.write(body[:route.reset_after])
            self.rfile.close()
            _reset(self.request)
            self.close_connection = True
            return
        if route is not None and route.slow is not None:
            size, delay = route.slow
            stop = self.server.bench._stop
            for i in range(0, len(body), size):
                if i > 0 and stop.wait(delay):
                    break
                self.wfile.write(body[i:i + size])
        else:
            self.wfile.write(body)
        if route is not None and route.short_by:
            self.close_connection = True


    def _send_endless(self, path, route):
        bench = self.server.bench
        self.send_response(route.status)
        for k, v in route.headers.items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        sent = 0
        try:
            while sent < _ENDLESS_CAP and not bench._stop.is_set():
                self.wfile.write(route.endless)
                sent += len(route.endless)
        except OSError:
            pass
        with bench._recorded:
            bench.sent[path] = sent
            bench._recorded.notify_all()


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        bench = self.server.bench
        client = self.request
        bench._track(client)
        client.settimeout(bench.timeout)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk or len(head) > 65536:
                return
            head += chunk
        head, _, extra = head.partition(b"\r\n\r\n")
        method, target, _ = (head.split(b"\r\n")[0].decode("latin-1") + "  ").split(" ", 2)
        if method != "CONNECT":
            u = urlsplit(target)
            bench._record(bench.plain, Request(method, u.hostname or "", u.path or "/", {}))
            client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                           b"Connection: close\r\n\r\n")
            return
        bench._record(bench.connects, target)
        upstream = socket.create_connection(("127.0.0.1", bench._tls_port), timeout=bench.timeout)
        bench._track(upstream)
        try:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if extra:
                upstream.sendall(extra)
            self._pump(bench, client, upstream)
        finally:
            upstream.close()

    @staticmethod
    def _pump(bench, client, upstream):
        sel = selectors.DefaultSelector()
        sel.register(client, selectors.EVENT_READ, upstream)
        sel.register(upstream, selectors.EVENT_READ, client)
        try:
            while not bench._stop.is_set():
                for key, _ in sel.select(timeout=0.25):
                    src, dst = key.fileobj, key.data
                    try:
                        data = src.recv(65536)
                    except ConnectionResetError:
                        if src is upstream:
                            _reset(client)  # hand the reset on
                        return
                    if not data:
                        return
                    dst.sendall(data)
        except OSError:
            return
        finally:
            sel.close()


class DistBench:
    def __init__(self, hosts=(), trusted=True, timeout=30, silent=False):
        self.hosts = [DIST_HOST] + [h for h in hosts if h != DIST_HOST]
        self.trusted = trusted
        self.silent = silent
        self.timeout = timeout  # per socket operation on the bench's side
        self.requests, self.connects, self.plain, self.tls_errors = [], [], [], []
        self.sent = {}  # path -> bytes that went out of an endless route
        self.silent_conns = []  # (accepted, ended) of each unanswered connection
        self._routes = {}
        self._lock = threading.Lock()
        # Signalled whenever a handler thread records something that a test may wait for.
        self._recorded = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._sockets = []
        self._threads = []
        self._servers = []
        self._dir = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._dir = tempfile.mkdtemp(prefix="distbench-")
        _make_ca(self._dir, "ca")
        signer = "ca"
        if not self.trusted:
            _make_ca(self._dir, "rogue")
            signer = "rogue"
        _make_leaf(self._dir, signer, self.hosts)
        self.ca_file = os.path.join(self._dir, "ca.pem")
        # The same CA as an OpenSSL hashed directory, for SSL_CERT_DIR.
        self.ca_dir = os.path.join(self._dir, "cadir")
        os.mkdir(self.ca_dir)
        shutil.copy(self.ca_file, self.ca_dir)
        _openssl("rehash", self.ca_dir, cwd=self._dir)
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(os.path.join(self._dir, "leaf.pem"),
                                  os.path.join(self._dir, "leaf.key"))
        self._tls.set_alpn_protocols(["http/1.1"])
        tls = _Server(self, _TLSHandler)
        proxy = _Server(self, _ProxyHandler)
        self._tls_port = tls.server_address[1]
        self.proxy_port = proxy.server_address[1]
        for srv in (tls, proxy):
            self._servers.append(srv)
            t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1},
                                 daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        """Ends the servers, every open connection and every thread."""
        self._stop.set()
        for srv in self._servers:
            srv.shutdown()
            srv.server_close()
        with self._lock:
            socks, self._sockets = self._sockets, []
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=10)
        self._servers, self._threads = [], []
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def env(self):
        proxy = "http://127.0.0.1:%d" % self.proxy_port
        return {"HTTPS_PROXY": proxy, "https_proxy": proxy, "HTTP_PROXY": proxy,
                "http_proxy": proxy, "NO_PROXY": "", "no_proxy": "",
                "SSL_CERT_FILE": self.ca_file}

    def child_env(self, **extra):
        """os.environ without proxy or certificate settings, plus env(), plus `extra`
        (a value of None removes that variable)."""
        env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
        env.update(self.env())
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def route(self, path, body=b"", status=200, headers=None, gzip=False, redirects=0,
              redirect_scheme="https", short_by=0, reset_after=None, slow=None, host=None,
              endless=None):
        with self._lock:
            self._routes[(host, path)] = Route(status, bytes(body), dict(headers or {}), gzip,
                                               redirects, redirect_scheme, short_by,
                                               reset_after, slow, endless)

    @property
    def tls_port(self):
        return self._tls_port

    def wait_sent(self, path, timeout=30):
        """The bytes an endless route sent on `path`, once the server has recorded them."""
        with self._recorded:
            if not self._recorded.wait_for(lambda: path in self.sent, timeout):
                raise TimeoutError("no record of what was sent on " + path)
            return self.sent[path]

    def wait_silent(self, timeout=60):
        """(accepted, ended) of the first unanswered connection, once the client gave up."""
        with self._recorded:
            if not self._recorded.wait_for(lambda: self.silent_conns, timeout):
                raise TimeoutError("no unanswered connection ended")
            return self.silent_conns[0]

    def _record_silent(self, accepted, ended):
        with self._recorded:
            self.silent_conns.append((accepted, ended))
            self._recorded.notify_all()

    def url(self, path, host=DIST_HOST):
        return "https://%s%s" % (host, path)

    def wait_for(self, what, timeout=60):
        """Waits until what() is true and returns its value. The bench's threads record some
        things (a failed handshake) only after the client has seen the outcome and may have
        exited; reading those right away would race them. what() runs under the bench's lock."""
        with self._recorded:
            return self._recorded.wait_for(what, timeout)

    def paths(self):
        with self._lock:
            return [r.path for r in self.requests]

    def _find(self, host, path):
        with self._lock:
            return self._routes.get((host, path)) or self._routes.get((None, path))

    def _record(self, log, item):
        with self._recorded:
            log.append(item)
            self._recorded.notify_all()

    def _track(self, sock):
        with self._lock:
            self._sockets.append(sock)
            t = threading.current_thread()
            if t not in self._threads:
                self._threads.append(t)
