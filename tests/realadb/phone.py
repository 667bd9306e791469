"""Emulated Android phones and a private adb server, for tests that drive the real adb client.

A Phone listens on 127.0.0.1 and speaks the device side of the adb transport protocol: the
CNXN handshake (with or without AUTH), OPEN/OKAY/WRTE/CLSE streams and the services the client
opens: `shell` (shell protocol v2 with stdout, stderr and exit status, or the plain byte stream),
the streamed install (`exec:cmd package 'install' ... -S SIZE` and `abb_exec:package\\0install...`),
and `sync:` with the `pm install` / `rm` pair of the pushed install, and with `adb pull` of a
pushed file or of an installed app's copy (the path `pm path` names). Each phone runs in threads
of the test process. What it is asked is recorded; waits on it are on that record, with a
hard timeout.

    from phone import AdbRig, Reply, Scenario

    with AdbRig() as rig:                                   # one private adb server
        a = rig.add(Scenario(model="Pixel 3", sdk=29, release="10"))   # listed as "device"
        b = rig.add(Scenario(auth="ask"))                   # "unauthorized" until allowed
        subprocess.run(["adb", "devices"], env=rig.child_env())   # or run the program so
        rig.allow(b)                                        # the user taps "Allow"
        a.shell_commands()      # ["getprop ro.product.model", ...]
        a.installs[0].data      # the APK's bytes as the phone received them
        a.pulls()               # ["/data/app/~~…==/com.talvorn.guard-…==/base.apk"]
    # leaving the `with`: `adb kill-server` on the rig's port, the phones closed, and a check
    # that no adb process of the rig is left.

    phones = rig.add_many([Scenario(model="Phone %d" % i) for i in range(10)])
    rig.detach(phones[3])                                   # unplugged while the program runs

The shell commands a phone knows: getprop NAME, dumpsys package PKG, am force-stop PKG,
am start -n COMPONENT, monkey -p PKG ..., dpm set-device-owner COMPONENT, dpm list-owners,
pm list packages [FILTER], pm path PKG, pm install ... (a pushed file) and rm; anything else gets
"/system/bin/sh: NAME: not found" and exit status 127, unless Scenario.replies answers it.

Scenario(...) — what one phone is and answers (keyword arguments, all optional):
  model, sdk, release, device     the properties getprop answers (sdk as a number)
  props                           more getprop properties {name: value}
  packages                        installed packages {package id: versionCode}
  owner                           the device-owner component already set, or None
  owner_reply                     Reply for `dpm set-device-owner ...`; None: the phone decides
                                  (success when the package is installed and no owner is set)
  install_replies                 the pm status line of each install in turn, the last one
                                  repeating ("Success", "Failure [INSTALL_FAILED_ABORTED: ...]")
  apk_package, apk_version        the package and versionCode that a successful install leaves
  installed_apk                   bytes: apk_package's installed copy, the file `pm path` names
                                  and `adb pull` reads (a planted app, signed or not); the
                                  package counts as installed, at its `packages` version or
                                  else apk_version. An app installed without these bytes reads
                                  as an empty zip archive; an install through adb leaves the
                                  bytes it was given.
  install_seconds                 how long pm takes over each install, as a real phone's does
                                  (benchmarks only: tests wait on records, never on time)
  auth                            "accept" (no AUTH), "ask" (unauthorized until allow()),
                                  "offline" (never answers the handshake)
  features                        the features offered in the banner; None: as an Android
                                  release with that SDK level offers them (shell_v2 and cmd from
                                  24, abb_exec from 29)
  replies                         {exact shell command: Reply} answered before anything built in
  hangs                           exact shell command lines that never return: the phone keeps
                                  the stream open without a byte until the host closes it (a
                                  "hang-ended" record) or the phone stops
Reply(stdout="", stderr="", exit=0) — one shell command's answer.

`pm path PKG` answers "package:/data/app/~~<random>==/PKG-<random>==/base.apk\\n" (SDK 30 and
later; "/data/app/PKG-<random>==/" from 26, "/data/app/PKG-1/" before) for an installed
package, and nothing with exit status 1 for any other, as pm does since it became a front
for `cmd package`. Splits are not modelled: one line, the base APK.

Phone(scenario)
  .start() / .stop()              listen on a free port of 127.0.0.1 / close everything
  .serial                         "127.0.0.1:PORT", the serial adb gives the phone
  .allow()                        lets an "ask" phone through (the user tapped "Allow")
  .attached_state                 the state adb gave it when AdbRig.add attached it
  .records                        every event: Record(kind, ...) with kind "connect", "auth",
                                  "online", "open", "shell", "install", "push", "pull",
                                  "hang-ended", "error"
  .services()                     the services opened on it, in order ("shell,v2,raw:...")
  .shell_commands()               the shell command lines received, in order
  .installs                       the install records: .service, .args, .size, .data,
                                  .sha256, .answer
  .files                          what was pushed through sync: and not removed {path: bytes}
  .apks                           the installed copies {package: Installed(path, data)}; path is
                                  the base.apk that `pm path` prints (a new directory on each
                                  install, shaped as that SDK level shapes it)
  .pulls()                        the paths asked for through sync: RECV, in order; the "pull"
                                  records also hold .data, the bytes sent (None: the phone
                                  answered FAIL, as for a path it does not have)
  .errors                         protocol errors seen (a test expects none)
  .wait_for(pred, timeout)        waits until pred(records) is true, else TimeoutError
  .packages, .owner               the phone's state as the commands left it

AdbServer(root) — one adb server of Debian's adb on a free port, its own HOME and log file,
USB, mDNS and the emulator port scan off (ADB_USB=0, ADB_MDNS=0, ADB_EMU=0; adb 29 reads them
at server start). .env() gives the variables a child needs to use it; .adb(*args) runs the
client; .connect(phone) attaches a phone (`adb connect 127.0.0.1:PORT`) and returns its state;
.devices() the listing as [(serial, state)]; .stop() is `adb kill-server` and waits for the
server process to end.

AdbRig(root=None) — a server plus phones: .add(scenario), .add_many(scenarios),
.allow(phone) (phone.allow(), then waits until the server has it online), .detach(phone)
(`adb disconnect`, then the phone is closed), .child_env(base) (base or os.environ, with the
server's variables), .stop(). The server process
becomes a child of the test process (PR_SET_CHILD_SUBREAPER), so that it can be waited for and
never outlives the rig.
"""

import base64
import collections
import ctypes
import hashlib
import os
import queue
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

ADB = shutil.which("adb") or "/usr/bin/adb"

A_SYNC = 0x434E5953
A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541
A_VERSION = 0x01000001
MAX_PAYLOAD = 256 * 1024
SYNC_DATA_MAX = 64 * 1024  # the most a sync: DATA block may hold; adb refuses a larger one
# What an app installed without given bytes reads as: an empty zip archive, so no signer.
EMPTY_ZIP = b"PK\x05\x06" + bytes(18)
AUTH_TOKEN, AUTH_SIGNATURE, AUTH_RSAPUBLICKEY = 1, 2, 3

# Shell protocol v2 packet ids.
SHELL_STDIN, SHELL_STDOUT, SHELL_STDERR, SHELL_EXIT, SHELL_CLOSE_STDIN = 0, 1, 2, 3, 4

DEFAULT_TIMEOUT = 20  # seconds; every wait has one

_NAMES = {A_SYNC: "SYNC", A_CNXN: "CNXN", A_OPEN: "OPEN", A_OKAY: "OKAY", A_CLSE: "CLSE",
          A_WRTE: "WRTE", A_AUTH: "AUTH"}


class Reply:
    """One shell command's answer."""

    def __init__(self, stdout="", stderr="", exit=0):
        self.stdout, self.stderr, self.exit = stdout, stderr, exit

    def __repr__(self):
        return "Reply(%r, %r, %d)" % (self.stdout, self.stderr, self.exit)


class Record:
    """One thing that happened to a phone; the fields depend on `kind`."""

    def __init__(self, kind, **fields):
        self.kind = kind
        self.__dict__.update(fields)

    def __repr__(self):
        fields = {k: (v if not isinstance(v, bytes) or len(v) < 40 else "<%d bytes>" % len(v))
                  for k, v in self.__dict__.items() if k != "kind"}
        return "Record(%s, %s)" % (self.kind, fields)


class Scenario:
    def __init__(self, model="Pixel 3", sdk=29, release="10", device="blueline", props=None,
                 packages=None, owner=None, owner_reply=None, install_replies=("Success",),
                 apk_package="com.talvorn.guard", apk_version=1, auth="accept", features=None,
                 replies=None, install_seconds=0, hangs=(), installed_apk=None):
        if auth not in ("accept", "ask", "offline"):
            raise ValueError("auth must be accept, ask or offline")
        if installed_apk is not None and not isinstance(installed_apk, bytes):
            raise TypeError("installed_apk must be bytes (the installed copy), not %s"
                            % type(installed_apk).__name__)
        self.model, self.sdk, self.release, self.device = model, int(sdk), release, device
        self.props = dict(props or {})
        self.packages = dict(packages or {})
        self.owner = owner
        self.owner_reply = owner_reply
        self.install_replies = list(install_replies)
        self.apk_package, self.apk_version = apk_package, apk_version
        self.install_seconds = install_seconds
        self.auth = auth
        self.features = list(features) if features is not None else features_for_sdk(self.sdk)
        self.replies = dict(replies or {})
        self.hangs = set(hangs)
        self.installed_apk = installed_apk
        if installed_apk is not None:
            self.packages.setdefault(apk_package, apk_version)


def features_for_sdk(sdk):
    """The features an adbd of that Android release offers (the ones adb 29 acts on)."""
    features = []
    if sdk >= 24:
        features += ["shell_v2", "cmd"]
    if sdk >= 26:
        features += ["stat_v2", "fixed_push_mkdir"]
    if sdk >= 28:
        features += ["fixed_push_symlink_timestamp"]
    if sdk >= 29:
        features += ["apex", "abb", "abb_exec", "remount_shell"]
    return features


def _header(cmd, arg0, arg1, data):
    return struct.pack("<6I", cmd, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF,
                       cmd ^ 0xFFFFFFFF)


def _recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf.extend(chunk)
    return bytes(buf)


class _Closed(Exception):
    pass


# One installed app's copy: the base.apk path `pm path` names, and its bytes.
Installed = collections.namedtuple("Installed", "path data")


class _Stream:
    """One adb stream on a connection: the host's id, our id, what the host wrote to it."""

    def __init__(self, conn, local_id, remote_id, service):
        self.conn, self.local_id, self.remote_id, self.service = conn, local_id, remote_id, service
        self.inbox = queue.Queue()
        self.buffer = bytearray()
        self.acked = threading.Event()  # the host's OKAY for our last WRTE
        self.acked.set()
        self.closed = threading.Event()  # the host closed the stream

    def write(self, data):
        """Writes `data` in packets of the connection's size, each after the host's OKAY."""
        step = self.conn.max_payload
        for i in range(0, len(data), step):
            if not self.acked.wait(DEFAULT_TIMEOUT) or self.closed.is_set():
                raise _Closed()
            self.acked.clear()
            self.conn.send(A_WRTE, self.local_id, self.remote_id, data[i:i + step])
        if not self.acked.wait(DEFAULT_TIMEOUT):
            raise _Closed()

    def _fill(self, timeout):
        try:
            chunk = self.inbox.get(timeout=timeout)
        except queue.Empty:
            raise _Closed()
        if chunk is None:
            self.inbox.put(None)  # stays closed for later reads
            return False
        self.buffer.extend(chunk)
        return True

    def read_exact(self, n, timeout=DEFAULT_TIMEOUT):
        """Exactly n bytes, or _Closed when the host closed first or nothing came in time."""
        while len(self.buffer) < n:
            if not self._fill(timeout):
                raise _Closed()
        data = bytes(self.buffer[:n])
        del self.buffer[:n]
        return data

    def close(self):
        if not self.closed.is_set():
            self.closed.set()
            self.conn.send(A_CLSE, self.local_id, self.remote_id, b"")


class _Connection:
    """One TCP connection from the adb server to a phone."""

    def __init__(self, phone, sock):
        self.phone, self.sock = phone, sock
        self.lock = threading.Lock()
        self.max_payload = 4096
        self.streams = {}
        self.next_id = 1
        self.online = False
        self.awaiting_allow = False

    def send(self, cmd, arg0, arg1, data):
        with self.lock:
            try:
                self.sock.sendall(_header(cmd, arg0, arg1, data) + data)
            except OSError:
                pass

    def go_online(self):
        s = self.phone.scenario
        banner = "device::ro.product.name=%s;ro.product.model=%s;ro.product.device=%s;features=%s" % (
            s.device, s.model, s.device, ",".join(s.features))
        self.online = True
        self.awaiting_allow = False
        self.send(A_CNXN, A_VERSION, MAX_PAYLOAD, banner.encode())
        self.phone._record(Record("online"))

    def run(self):
        try:
            while True:
                head = _recv_exact(self.sock, 24)
                cmd, arg0, arg1, length, _check, magic = struct.unpack("<6I", head)
                if magic != cmd ^ 0xFFFFFFFF:
                    self.phone._error("bad magic in %r" % head)
                    return
                data = _recv_exact(self.sock, length) if length else b""
                self.handle(cmd, arg0, arg1, data)
        except (EOFError, OSError):
            pass
        finally:
            for stream in list(self.streams.values()):
                stream.closed.set()
                stream.acked.set()
                stream.inbox.put(None)
            self.phone._forget(self)
            with self.lock:
                self.sock.close()

    def handle(self, cmd, arg0, arg1, data):
        phone = self.phone
        if cmd == A_CNXN:
            self.max_payload = min(arg1, MAX_PAYLOAD)
            phone._record(Record("connect", version=arg0, max_payload=arg1,
                                 banner=data.rstrip(b"\0").decode("utf-8", "replace")))
            auth = phone.scenario.auth
            if auth == "offline":
                return
            if auth == "accept" or phone.allowed.is_set():
                self.go_online()
            else:
                self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))
        elif cmd == A_AUTH:
            phone._record(Record("auth", type=arg0))
            with phone.lock:
                if phone.allowed.is_set():
                    self.go_online()
                elif arg0 == AUTH_SIGNATURE:
                    self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))  # no key known yet
                elif arg0 == AUTH_RSAPUBLICKEY:
                    self.awaiting_allow = True  # the "Allow USB debugging?" dialog is up
        elif not self.online:
            phone._error("%s before the handshake" % _NAMES.get(cmd, hex(cmd)))
        elif cmd == A_OPEN:
            service = data.rstrip(b"\0").decode("utf-8", "surrogateescape")
            phone._record(Record("open", service=service))
            handler = phone._service(service)
            if handler is None:
                self.send(A_CLSE, 0, arg0, b"")
                return
            local_id = self.next_id
            self.next_id += 1
            stream = _Stream(self, local_id, arg0, service)
            self.streams[local_id] = stream
            self.send(A_OKAY, local_id, arg0, b"")
            t = threading.Thread(target=self._serve, args=(handler, stream), daemon=True)
            phone._track(t)
            t.start()
        elif cmd == A_WRTE:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.inbox.put(data)
                self.send(A_OKAY, arg1, arg0, b"")
        elif cmd == A_OKAY:
            stream = self.streams.get(arg1)
            if stream is not None:
                stream.acked.set()
        elif cmd == A_CLSE:
            stream = self.streams.pop(arg1, None)
            if stream is not None:
                stream.closed.set()
                stream.acked.set()
                stream.inbox.put(None)
        else:
            phone._error("unexpected %s" % _NAMES.get(cmd, hex(cmd)))

    def _serve(self, handler, stream):
        try:
            handler(stream)
        except _Closed:
            pass
        except Exception as e:  # a fault of the emulator must show in the test, not hang it
            self.phone._error("service %r: %r" % (stream.service, e))
        finally:
            stream.close()
            self.streams.pop(stream.local_id, None)


class Phone:
    def __init__(self, scenario=None):
        self.scenario = scenario or Scenario()
        self.packages = dict(self.scenario.packages)
        self.owner = self.scenario.owner
        self.records = []
        self.installs = []
        self.files = {}  # pushed through sync: path -> bytes
        self.apks = {pkg: Installed(self._new_code_path(pkg), EMPTY_ZIP) for pkg in self.packages}
        if self.scenario.installed_apk is not None:
            pkg = self.scenario.apk_package
            self.apks[pkg] = self.apks[pkg]._replace(data=self.scenario.installed_apk)
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)
        self.allowed = threading.Event()
        self._connections = set()
        self._threads = []
        self._install_count = 0
        self._listener = None
        self.port = None

    @property
    def serial(self):
        return "127.0.0.1:%d" % self.port

    @property
    def errors(self):
        return [r.message for r in self.records if r.kind == "error"]

    def start(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        t = threading.Thread(target=self._accept, daemon=True)
        self._track(t)
        t.start()
        return self

    def stop(self):
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._listener.close()
            self._listener = None
        with self.lock:
            conns = list(self._connections)
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self.lock:
            threads = list(self._threads)
        for t in threads:
            if t is not threading.current_thread():
                t.join(DEFAULT_TIMEOUT)
        alive = [t.name for t in threads if t.is_alive()]
        if alive:
            raise RuntimeError("phone threads still running: %s" % alive)

    def allow(self):
        """The user allows USB debugging: a waiting connection completes its handshake."""
        with self.lock:
            self.allowed.set()
            for c in self._connections:
                if c.awaiting_allow:
                    c.go_online()

    def shell_commands(self):
        return [r.cmd for r in self.records if r.kind == "shell"]

    def services(self):
        return [r.service for r in self.records if r.kind == "open"]

    def pulls(self):
        return [r.path for r in self.records if r.kind == "pull"]

    def wait_for(self, pred, timeout=DEFAULT_TIMEOUT, what="condition"):
        """Waits until pred(records) is true; TimeoutError (with the records) after `timeout`."""
        with self.changed:
            if not self.changed.wait_for(lambda: pred(self.records), timeout):
                raise TimeoutError("phone %s: no %s within %ss; records: %r"
                                   % (self.serial, what, timeout, self.records))

    # Internals.

    def _record(self, rec):
        with self.changed:
            self.records.append(rec)
            self.changed.notify_all()

    def _error(self, message):
        self._record(Record("error", message=message))

    def _track(self, thread):
        with self.lock:
            self._threads.append(thread)

    def _forget(self, conn):
        with self.lock:
            self._connections.discard(conn)

    def _accept(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except (OSError, AttributeError):
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = _Connection(self, sock)
            with self.lock:
                self._connections.add(conn)
            t = threading.Thread(target=conn.run, daemon=True)
            self._track(t)
            t.start()

    def _service(self, service):
        """The handler of one service, or None when this phone does not offer it."""
        name, _, rest = service.partition(":")
        kind, *options = name.split(",")
        if kind == "shell":
            return lambda s: self._shell(s, rest, "v2" in options)
        if kind == "exec" and rest.startswith("cmd package "):
            return lambda s: self._streamed_install(s, shlex.split(rest)[2:])
        if kind == "abb_exec" and "abb_exec" in self.scenario.features:
            args = rest.split("\0")
            if args[:1] == ["package"]:
                return lambda s: self._streamed_install(s, args[1:])
        if kind == "sync" and rest == "":
            return self._sync
        return None

    # Shell.

    def _shell(self, stream, cmd, v2):
        if cmd in self.scenario.hangs:
            self._record(Record("shell", cmd=cmd, v2=v2, service=stream.service, reply=None))
            # Closed by the host (its client was ended) or by stop(), which closes every stream.
            stream.closed.wait()
            self._record(Record("hang-ended", cmd=cmd))
            return
        reply = self.run_shell(cmd)
        self._record(Record("shell", cmd=cmd, v2=v2, service=stream.service, reply=reply))
        # A reply given as bytes goes out as it is (text that is not UTF-8).
        out, err = (r if isinstance(r, bytes) else r.encode() for r in (reply.stdout, reply.stderr))
        if v2:
            data = b""
            for pid, chunk in ((SHELL_STDOUT, out), (SHELL_STDERR, err)):
                if chunk:
                    data += struct.pack("<BI", pid, len(chunk)) + chunk
            data += struct.pack("<BIB", SHELL_EXIT, 1, reply.exit & 0xFF)
        else:
            # Without the shell protocol adbd runs the command on a pty: one stream, CR LF.
            data = (out + err).replace(b"\n", b"\r\n")
        stream.write(data)

    def run_shell(self, cmd):
        """The phone's answer to one shell command line."""
        s = self.scenario
        if cmd in s.replies:
            reply = s.replies[cmd]
            self._apply_owner_reply(cmd, reply)
            return reply
        try:
            argv = shlex.split(cmd)
        except ValueError:
            return Reply(stderr="/system/bin/sh: syntax error: unterminated quoted string\n", exit=2)
        # Redirections are the shell's business, not the command's ("rm '...' </dev/null").
        argv = [a for a in argv if not a.startswith(("<", ">", "2>"))]
        if not argv:
            return Reply()
        with self.lock:
            return self._command(argv, cmd)

    def _props(self):
        s = self.scenario
        props = {"ro.product.model": s.model, "ro.build.version.sdk": str(s.sdk),
                 "ro.build.version.release": s.release, "ro.product.device": s.device,
                 "ro.product.name": s.device}
        props.update(s.props)
        return props

    def _command(self, argv, cmd):
        s = self.scenario
        if argv[0] == "getprop" and len(argv) == 2:
            return Reply(self._props().get(argv[1], "") + "\n")
        if argv[:2] == ["dumpsys", "package"] and len(argv) == 3:
            return Reply(self._dumpsys_package(argv[2]))
        if argv[:2] == ["am", "force-stop"] and len(argv) == 3:
            return Reply()
        if argv[:3] == ["am", "start", "-n"] and len(argv) == 4:
            pkg, _, cls = argv[3].partition("/")
            short = pkg + "/" + (cls[len(pkg):] if cls.startswith(pkg + ".") else cls)
            started = "Starting: Intent { cmp=%s }\n" % short
            if pkg not in self.packages:
                return Reply(started, "Error type 3\nError: Activity class {%s} does not exist.\n"
                             % argv[3])
            return Reply(started)
        if argv[0] == "monkey" and "-p" in argv:
            pkg = argv[argv.index("-p") + 1] if argv.index("-p") + 1 < len(argv) else ""
            if pkg not in self.packages:
                return Reply("** No activities found to run, monkey aborted.\n", exit=252)
            return Reply("Events injected: 1\n## Network stats: elapsed time=9ms (0ms mobile, "
                         "0ms wifi, 9ms not connected)\n")
        if argv[:2] == ["dpm", "set-device-owner"] and len(argv) == 3:
            if s.owner_reply is not None:
                self._apply_owner_reply(cmd, s.owner_reply)
                return s.owner_reply
            return self._set_owner(argv[2])
        if argv[:2] == ["dpm", "list-owners"]:
            if self.owner is None:
                return Reply("no owners\n")
            return Reply("1 owner:\nUser  0: admin=%s,DeviceOwner\n" % self.owner)
        if argv[:2] == ["pm", "path"] and len(argv) == 3:
            if argv[2] not in self.apks:
                return Reply(exit=1)
            return Reply("package:%s\n" % self.apks[argv[2]].path)
        if argv[:3] == ["pm", "list", "packages"]:
            flt = argv[3] if len(argv) > 3 else ""
            return Reply("".join("package:%s\n" % p for p in sorted(self.packages) if flt in p))
        if argv[:2] == ["pm", "install"]:
            path = argv[-1]
            if path not in self.files:
                return Reply("Failure [INSTALL_FAILED_INVALID_URI]\n")
            answer = self._install("shell", argv[1:], self.files[path], len(self.files[path]))
            return Reply(answer)
        if argv[0] == "rm":
            for path in argv[1:]:
                if not path.startswith("-"):
                    self.files.pop(path, None)
            return Reply()
        return Reply(stderr="/system/bin/sh: %s: not found\n" % argv[0], exit=127)

    def _dumpsys_package(self, pkg):
        if pkg not in self.packages:
            return ("Dexopt state:\n  Unable to find package: %s\n\n"
                    "Compiler stats:\n  Unable to find package: %s\n" % (pkg, pkg))
        return ("Activity Resolver Table:\n  Non-Data Actions:\n"
                "      android.intent.action.MAIN:\n        1a2b3c %s/.ui.MainActivity\n\n"
                "Packages:\n  Package [%s] (4d5e6f):\n    userId=10153\n"
                "    pkg=Package{4d5e6f %s}\n    codePath=%s\n"
                "    versionCode=%d minSdk=24 targetSdk=29\n    versionName=2.1.5\n"
                "    flags=[ HAS_CODE ALLOW_CLEAR_USER_DATA ALLOW_BACKUP ]\n"
                % (pkg, pkg, pkg, self.apks[pkg].path.rpartition("/")[0], self.packages[pkg]))

    def _new_code_path(self, pkg):
        """The base.apk of a fresh install of `pkg`, in the directory layout of the phone's
        Android release; each install gets a new directory, as on a phone."""
        def token():
            return base64.urlsafe_b64encode(os.urandom(16)).decode()  # 22 characters and "=="
        if self.scenario.sdk >= 30:
            return "/data/app/~~%s/%s-%s/base.apk" % (token(), pkg, token())
        if self.scenario.sdk >= 26:
            return "/data/app/%s-%s/base.apk" % (pkg, token())
        return "/data/app/%s-1/base.apk" % pkg

    def _set_owner(self, component):
        pkg = component.partition("/")[0]
        full = component if "/." not in component else component.replace("/.", "/" + pkg + ".")
        if pkg not in self.packages:
            return Reply(stderr="Exception occurred while executing:\njava.lang.IllegalArgumentException: "
                         "Unknown admin: ComponentInfo{%s}\n" % full, exit=255)
        if self.owner is not None:
            return Reply(stderr="Exception occurred while executing:\njava.lang.IllegalStateException: "
                         "Trying to set the device owner, but device owner is already set.\n", exit=255)
        self.owner = component
        return Reply("Success: Device owner set to package ComponentInfo{%s}\n"
                     "Active admin set to component {%s}\n" % (full, full))

    def _apply_owner_reply(self, cmd, reply):
        argv = cmd.split()
        if argv[:2] == ["dpm", "set-device-owner"] and len(argv) == 3 and reply.exit == 0 \
                and "Success" in reply.stdout:
            self.owner = argv[2]

    # Installs.

    def _install(self, service, args, data, declared):
        """Records one install and returns pm's status line."""
        if self.scenario.install_seconds:
            time.sleep(self.scenario.install_seconds)
        with self.lock:
            answers = self.scenario.install_replies
            answer = answers[min(self._install_count, len(answers) - 1)]
            self._install_count += 1
            if len(data) != declared:
                answer = "Failure [INSTALL_FAILED_INVALID_APK: received %d of %d bytes]" % (
                    len(data), declared)
            elif not data.startswith(b"PK\x03\x04"):
                answer = ("Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse "
                          "/data/app/vmdl1.tmp/base.apk: not a zip archive]")
            elif answer.startswith("Success"):
                pkg = self.scenario.apk_package
                self.packages[pkg] = self.scenario.apk_version
                self.apks[pkg] = Installed(self._new_code_path(pkg), data)
            rec = Record("install", service=service, args=list(args), size=declared, data=data,
                         sha256=hashlib.sha256(data).hexdigest(), answer=answer)
            self.installs.append(rec)
        self._record(rec)
        return answer + "\n"

    def _streamed_install(self, stream, args):
        size = None
        if "-S" in args and args.index("-S") + 1 < len(args):
            size = int(args[args.index("-S") + 1])
        if args[:1] != ["install"] or size is None:
            stream.write(b"Error: this emulator streams installs only (install ... -S SIZE)\n")
            return
        data = bytearray()
        try:
            data += stream.read_exact(size)
        except _Closed:
            data += stream.buffer
        answer = self._install(stream.service, args, bytes(data), size)
        stream.write(answer.encode())

    # sync: what a push and a pull need (STAT/STA2/LST2, SEND/DATA/DONE, RECV, QUIT). The
    # banner never offers sendrecv_v2 or ls_v2, so the client asks for nothing newer.

    def _remote_file(self, path):
        """The bytes of a regular file the phone has at `path`, or None."""
        with self.lock:
            if path in self.files:
                return self.files[path]
            for apk in self.apks.values():
                if apk.path == path:
                    return apk.data
        return None

    def _stat_reply(self, sid, path):
        data = self._remote_file(path)
        is_dir = data is None and path in ("/data/local/tmp", "/data/local/tmp/")
        mode = 0o100644 if data is not None else 0o40771 if is_dir else 0
        size = len(data) if data is not None else 0
        if sid == b"STAT":
            # v1 has no error field: a missing path is mode, size and time all zero.
            return b"STAT" + struct.pack("<III", mode, size, 0)
        error = 0 if mode else 2  # ENOENT
        return sid + struct.pack("<IQQIIIIQqqq", error, 0, 0, mode, 1, 0, 0, size, 0, 0, 0)

    def _sync(self, stream):
        while True:
            head = stream.read_exact(8)
            sid, length = head[:4], struct.unpack("<I", head[4:])[0]
            if sid == b"QUIT":
                return
            if sid in (b"STAT", b"STA2", b"LST2"):
                path = stream.read_exact(length).decode("utf-8", "surrogateescape")
                stream.write(self._stat_reply(sid, path))
            elif sid == b"RECV":
                path = stream.read_exact(length).decode("utf-8", "surrogateescape")
                data = self._remote_file(path)
                if data is None:
                    # adbd's words for a file it cannot open; it then ends the service.
                    why = b"open failed: No such file or directory"
                    self._record(Record("pull", path=path, data=None))
                    stream.write(b"FAIL" + struct.pack("<I", len(why)) + why)
                    return
                out = bytearray()
                for i in range(0, len(data), SYNC_DATA_MAX):
                    block = data[i:i + SYNC_DATA_MAX]
                    out += b"DATA" + struct.pack("<I", len(block)) + block
                # Recorded before it is sent: the client may be gone once it has it all.
                self._record(Record("pull", path=path, data=data))
                stream.write(bytes(out + b"DONE" + struct.pack("<I", 0)))
            elif sid == b"SEND":
                target = stream.read_exact(length).decode("utf-8", "surrogateescape")
                path = target.rpartition(",")[0]  # "<path>,<mode>"
                data = bytearray()
                while True:
                    h = stream.read_exact(8)
                    kid, n = h[:4], struct.unpack("<I", h[4:])[0]
                    if kid == b"DATA":
                        data += stream.read_exact(n)
                    elif kid == b"DONE":
                        break
                    else:
                        raise ValueError("sync: %r inside SEND" % kid)
                with self.lock:
                    self.files[path] = bytes(data)
                self._record(Record("push", path=path, data=bytes(data)))
                stream.write(b"OKAY" + struct.pack("<I", 0))
            else:
                raise ValueError("sync: unexpected request %r" % sid)


# The private adb server.

_PR_SET_CHILD_SUBREAPER = 36
_subreaper_set = False
_live_servers = set()  # pids of the servers that rigs still own


def _become_subreaper():
    """Makes orphaned descendants (the daemonised adb server) children of this process."""
    global _subreaper_set
    if not _subreaper_set:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        _subreaper_set = True


def _children():
    """{pid: argv} of this process's children."""
    me = os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(b")") + 2:].split()[1])
            if ppid != me:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        except (OSError, ValueError):
            continue
        found[int(entry)] = argv
    return found


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_pid(pid, timeout):
    """Reaps `pid`; True when it ended within `timeout` seconds."""
    done = threading.Event()
    status = {}

    def reap():
        try:
            status["s"] = os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        done.set()

    t = threading.Thread(target=reap, daemon=True)
    t.start()
    ended = done.wait(timeout)
    if not ended:
        os.kill(pid, signal.SIGKILL)
        done.wait(timeout)
    t.join(timeout)
    return ended


class AdbServer:
    def __init__(self, root, adb=ADB):
        self.root, self.adb_path = root, adb
        self.home = os.path.join(root, "adb-home")
        self.log_path = os.path.join(root, "adb-server.log")
        os.makedirs(self.home, exist_ok=True)
        self.port = None
        self.pid = None

    def env(self):
        """What a child needs to talk to this server and to none other."""
        return {"ANDROID_ADB_SERVER_PORT": str(self.port),
                "ADB_USB": "0", "ADB_MDNS": "0", "ADB_EMU": "0",
                "ANDROID_ADB_LOG_PATH": self.log_path}

    def _client_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ADB_", "ANDROID_"))}
        env.update(self.env())
        env["HOME"] = self.home
        return env

    def adb(self, *args, timeout=DEFAULT_TIMEOUT, check=True):
        r = subprocess.run([self.adb_path, *args], env=self._client_env(), capture_output=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise RuntimeError("adb %s: exit %d\n%s%s" % (" ".join(args), r.returncode,
                                                          r.stdout.decode(), r.stderr.decode()))
        return r

    def start(self):
        _become_subreaper()
        before = set(_children())
        failures = []
        for _ in range(5):
            # Another program may take the free port before the server does; then start-server
            # fails, or finds that program's server, which is none of ours: try another port.
            self.port = _free_port()
            r = self.adb("start-server", check=False)
            listen = "tcp:%d" % self.port
            servers = [pid for pid, argv in _children().items()
                       if pid not in before and "fork-server" in argv and listen in argv]
            if r.returncode == 0 and len(servers) == 1:
                self.pid = servers[0]
                _live_servers.add(self.pid)
                return self
            failures.append("port %d: exit %d, %s" % (self.port, r.returncode,
                                                       r.stderr.decode(errors="replace").strip()))
        raise RuntimeError("no adb server of our own could be started: %s" % "; ".join(failures))

    def stop(self):
        """`adb kill-server`, then the server process is waited for (killed if it lingers)."""
        if self.pid is None:
            return True
        self.adb("kill-server", check=False)
        ended = _wait_pid(self.pid, DEFAULT_TIMEOUT)
        _live_servers.discard(self.pid)
        self.pid = None
        return ended

    def devices(self):
        out = self.adb("devices").stdout.decode()
        rows = []
        for line in out.splitlines()[1:]:
            if line.strip():
                serial, _, state = line.partition("\t")
                rows.append((serial, state))
        return rows

    def state(self, serial):
        return dict(self.devices()).get(serial)

    def connect(self, phone):
        """`adb connect` for one phone; returns the state the server then gives it."""
        if phone.scenario.auth == "offline":
            # The client would wait 10 s for a handshake that never comes; the server lists
            # the phone as "offline" from the moment it has sent its CNXN.
            client = subprocess.Popen([self.adb_path, "connect", phone.serial],
                                      env=self._client_env(), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                phone.wait_for(lambda rs: any(r.kind == "connect" for r in rs),
                               what="CNXN from the adb server")
            finally:
                client.kill()
                client.wait(DEFAULT_TIMEOUT)
            return self.state(phone.serial)
        r = self.adb("connect", phone.serial, check=False)
        out = r.stdout.decode() + r.stderr.decode()
        # adb 29 waits for the handshake; a phone that asks for authorisation "fails" it.
        expected = {"accept": "connected to ", "ask": "failed to authenticate to "}[phone.scenario.auth]
        if expected + phone.serial not in out:
            raise RuntimeError("adb connect %s: %s" % (phone.serial, out))
        if phone.scenario.auth == "accept":
            # Online for certain before anyone uses it: the server waits on the transport.
            self.adb("-s", phone.serial, "wait-for-device", timeout=DEFAULT_TIMEOUT)
        return self.state(phone.serial)


class AdbRig:
    def __init__(self, root=None, adb=ADB):
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="realadb-")
        self.server = AdbServer(self.root, adb)
        self.phones = []
        self._started = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.server.start()
        self._started = True
        return self

    def add(self, scenario=None):
        """Starts a phone and attaches it to the server."""
        phone = Phone(scenario).start()
        self.phones.append(phone)
        phone.attached_state = self.server.connect(phone)
        return phone

    def add_many(self, scenarios):
        return [self.add(s) for s in scenarios]

    def allow(self, phone):
        """phone.allow(), and back once the server has the phone online."""
        phone.allow()
        self.server.adb("-s", phone.serial, "wait-for-device")

    def detach(self, phone):
        """The phone is unplugged: the server drops it, then it stops listening."""
        self.server.adb("disconnect", phone.serial)
        phone.stop()
        self.phones.remove(phone)

    def child_env(self, base=None):
        env = dict(os.environ if base is None else base)
        for k in list(env):
            if k.startswith(("ADB_", "ANDROID_")):
                del env[k]
        env.update(self.server.env())
        return env

    def stop(self):
        """Server first (so it does not reconnect to phones being closed), then the phones."""
        problems = []
        if self._started:
            if not self.server.stop():
                problems.append("the adb server did not end after kill-server")
            self._started = False
        for phone in self.phones:
            try:
                phone.stop()
            except RuntimeError as e:
                problems.append(str(e))
        # A server that a client started by itself would be a child of ours too (subreaper).
        strays = {pid: argv for pid, argv in _children().items()
                  if argv and os.path.basename(argv[0]) == "adb" and pid not in _live_servers}
        for pid in strays:
            os.kill(pid, signal.SIGKILL)
            _wait_pid(pid, DEFAULT_TIMEOUT)
        if strays:
            problems.append("adb processes outlived the rig: %r" % strays)
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)
        if problems:
            raise RuntimeError("; ".join(problems))
