"""Runs the cross-built programs under Wine for the Windows tests.

One fresh WINEPREFIX per test run, kept warm by a persistent wineserver that is stopped at
the end (Wine's helper processes would otherwise linger and hold the test's pipes open).
Every child has a hard timeout. Linux paths map to Wine's drive Z:.
"""

import json
import os
import select
import shutil
import subprocess
import tempfile
import time

BUILD = os.environ.get("TALVORN_WIN_BUILD", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build-win"))
TALVORN_EXE = os.path.join(BUILD, "talvorn.exe")
TOOLS = os.path.join(BUILD, "tests", "windows")
FAKE_ADB_EXE = os.path.join(TOOLS, "fake_adb.exe")
WINRUN_EXE = os.path.join(TOOLS, "winrun.exe")
PROBE_EXE = os.path.join(TOOLS, "win_probe.exe")
PLANTED_DLL = os.path.join(TOOLS, "planted.dll")

TIMEOUT = 120  # seconds for any one Wine process

_session = {}


def winpath(path):
    """The Windows name of a Linux path, through drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def _env(unix_env=None):
    env = dict(os.environ)
    env.update(unix_env or {})
    env["WINEDEBUG"] = "-all"
    env["WINEPREFIX"] = _session["prefix"]
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def start():
    """Makes the prefix and starts the wineserver (once per run)."""
    if _session:
        return
    for exe in (TALVORN_EXE, FAKE_ADB_EXE, WINRUN_EXE, PROBE_EXE, PLANTED_DLL):
        if not os.path.exists(exe):
            raise RuntimeError("missing %s: run scripts/build-windows.sh first" % exe)
    _session["root"] = tempfile.mkdtemp(prefix="talvorn-wine-")
    _session["prefix"] = os.path.join(_session["root"], "prefix")
    os.makedirs(_session["prefix"])
    env = _env()
    subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT, check=True)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)


def stop():
    if not _session:
        return
    try:
        subprocess.run(["wineserver", "-k"], env=_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
        subprocess.run(["wineserver", "-w"], env=_env(), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=TIMEOUT)
    finally:
        shutil.rmtree(_session["root"], ignore_errors=True)
        _session.clear()


class Completed:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout  # bytes
        self.stderr = stderr

    @property
    def text(self):
        return self.stdout.decode("utf-8")

    def json(self):
        return json.loads(self.text)


def wine(exe, args=(), stdin=b"", cwd=None, timeout=TIMEOUT, unix_env=None):
    """Runs a Windows program directly under Wine; `unix_env` adds to the Unix environment
    of the wine process (what Wine itself reads, such as WINEDLLOVERRIDES)."""
    # Standard error goes through a file, not a pipe: every Wine process started below this
    # one keeps the Unix standard error of the first, so a process that outlives the program
    # (the grandchild an adb call may leave) would hold a pipe open until it ends.
    with tempfile.TemporaryFile() as err:
        proc = subprocess.run(["wine", exe] + list(args), env=_env(unix_env), cwd=cwd, input=stdin,
                              stdout=subprocess.PIPE, stderr=err, timeout=timeout)
        err.seek(0)
        return Completed(proc.returncode, proc.stdout, err.read())


def _request(program, args, env, cwd, new_console=False, request_dir=None):
    """Writes winrun.exe's request file; its path (the caller removes it)."""
    request = {"program": program, "args": list(args), "env": env or {}, "newConsole": new_console}
    if cwd:
        request["cwd"] = cwd
    fd, request_path = tempfile.mkstemp(suffix=".json", dir=request_dir or _session["root"])
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(request, f, ensure_ascii=False)
    return request_path


def winrun(program, args=(), env=None, cwd=None, stdin=b"", timeout=TIMEOUT, request_dir=None,
           new_console=False, unix_env=None):
    """Runs a Windows program through winrun.exe, with `env` set (None: unset) and `cwd`
    as its current directory on the Windows side; with `new_console`, in a console of its own
    instead of on winrun's pipes."""
    request_path = _request(program, args, env, cwd, new_console, request_dir)
    try:
        return wine(WINRUN_EXE, [winpath(request_path)], stdin=stdin, timeout=timeout, unix_env=unix_env)
    finally:
        os.remove(request_path)


class Started:
    """A program started through winrun.exe and still running: its standard input stays open
    until closed, its output is read as it comes."""

    def __init__(self, program, args, env, cwd):
        self.request_path = _request(program, args, env, cwd)
        self.program = program
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["wine", WINRUN_EXE, winpath(self.request_path)], env=_env(),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.stdout = b""

    def write(self, text):
        self.proc.stdin.write(text.encode("utf-8"))
        self.proc.stdin.flush()

    def read_until(self, text, timeout=TIMEOUT):
        """Reads output until `text` has come; fails if the program ends or the time is up first."""
        want = text.encode("utf-8")
        deadline = time.monotonic() + timeout
        while want not in self.stdout:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r within %d s; output so far:\n%s"
                                     % (text, timeout, self.stdout.decode("utf-8", "replace")))
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    raise AssertionError("ended before %r; output:\n%s"
                                         % (text, self.stdout.decode("utf-8", "replace")))
                self.stdout += chunk

    def unix_pids(self):
        """The Unix processes that run the program itself (not winrun.exe, which started it):
        Wine puts the Windows command line in their argument list."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
            except OSError:
                continue
            if argv0 == self.program.encode("utf-8"):
                found.append(int(name))
        return found

    def finish(self, timeout=TIMEOUT):
        """Waits for the end; the whole output, standard error and exit status."""
        try:
            rest, _ = self.proc.communicate(timeout=timeout)
        finally:
            os.remove(self.request_path)
        self.err.seek(0)
        result = Completed(self.proc.returncode, self.stdout + rest, self.err.read())
        self.err.close()
        return result
