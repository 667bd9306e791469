#!/usr/bin/env python3
"""Lists and checks the release packages.

  check_packages.py --deb dist/talvorn_1.0.0_amd64.deb
  check_packages.py --zip dist/talvorn-1.0.0-win64.zip
  check_packages.py --cpack-deb build      # runs `cpack -G DEB` in that build tree first

Exit status 0 when every package holds what it should, 1 otherwise (each problem is printed).
The .deb must also pass lintian without errors or warnings, and hardening-check.
"""

import argparse
import gzip
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "guide-zh.md")
BATCH_CMD = os.path.join(ROOT, "res", "windows", "talvorn-batch.cmd")
RENDER_GUIDE = os.path.join(ROOT, "packaging", "render_guide.py")
DEB_COPYRIGHT = os.path.join(ROOT, "packaging", "deb", "copyright")
# Debian's copyright file of the JSON library, which is compiled into both programs.
JSON_COPYRIGHT = "/usr/share/doc/nlohmann-json3-dev/copyright"
# The notices of what is linked into talvorn.exe, and a line each must hold.
WINDOWS_LICENSES = {
    "curl": "Upstream-Name: curl", "libzip": "libzip", "nghttp2": "Upstream-Name: nghttp2",
    "zlib": "Upstream-Name: zlib", "nlohmann-json": "Upstream-Name: nlohmann-json",
    "mingw-w64-runtime": "Upstream-Name: mingw-w64",
}
CMD_TIMEOUT = 240  # seconds; cpack strips, runs dpkg-shlibdeps and compresses

# Windows' own DLLs: anything else imported by talvorn.exe would have to ship beside it.
WINDOWS_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "shell32.dll", "advapi32.dll", "ole32.dll",
    "oleaut32.dll", "shlwapi.dll", "ws2_32.dll", "mswsock.dll", "crypt32.dll", "bcrypt.dll",
    "secur32.dll", "sspicli.dll", "ncrypt.dll", "wldap32.dll", "normaliz.dll", "iphlpapi.dll",
    "dnsapi.dll", "userenv.dll", "rpcrt4.dll", "version.dll", "ntdll.dll", "msvcrt.dll",
    "ucrtbase.dll", "comctl32.dll", "winhttp.dll", "wininet.dll",
}


class Report:
    def __init__(self):
        self.problems = []

    def check(self, ok, what):
        if not ok:
            self.problems.append(what)
            print("  PROBLEM: " + what)
        return ok


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, timeout=CMD_TIMEOUT, **kw)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*talvorn\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1) if m else None


def guide_bytes():
    with open(GUIDE, "rb") as f:
        return f.read()


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def batch_cmd_bytes():
    with open(BATCH_CMD, "rb") as f:
        return crlf(f.read())


def rendered_guide():
    """The guide's HTML page as the build renders it (Debian's Python has python3-markdown)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "guide-zh.html")
        run(["/usr/bin/python3", RENDER_GUIDE, GUIDE, out])
        with open(out, "rb") as f:
            return f.read()


def windows_text(data):
    """A text file as the zip carries it: CRLF line ends and a UTF-8 BOM."""
    return b"\xef\xbb\xbf" + crlf(data)


def expat_paragraph(text):
    """The stand-alone "License: Expat" paragraph of a Debian copyright file, or None."""
    m = re.search(r"^License: Expat\n(?:[ \t].*\n?)+", text.replace("\r\n", "\n"), re.M)
    return m.group(0).rstrip("\n") if m else None


def json_expat():
    with open(JSON_COPYRIGHT, encoding="utf-8") as f:
        return expat_paragraph(f.read())


# ---- .deb ----

def check_deb(path, rep):
    print(f"{path}  ({os.path.getsize(path)} bytes)")
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Recommends",
                 "Section", "Description"):
        out = subprocess.run(["dpkg-deb", "-f", path, name], capture_output=True, text=True,
                             timeout=CMD_TIMEOUT)
        fields[name] = out.stdout.strip() if out.returncode == 0 else ""
        print(f"  {name}: {fields[name]}")

    rep.check(fields["Package"] == "talvorn", "Package is not talvorn")
    want_version = project_version()
    rep.check(fields["Version"] == want_version,
              f"Version {fields['Version']!r}, the project says {want_version!r}")
    host_arch = run(["dpkg", "--print-architecture"], text=True).stdout.strip()
    rep.check(fields["Architecture"] == host_arch,
              f"Architecture {fields['Architecture']!r}, expected {host_arch!r}")
    rep.check(re.fullmatch(r".+ <[^<>@\s]+@[^<>@\s]+>", fields["Maintainer"]) is not None,
              "Maintainer is not 'Name <address>'")
    desc = fields["Description"].split("\n")
    rep.check(len(desc) >= 2 and desc[0].strip() and desc[1].strip(),
              "Description needs a synopsis and an extended description")
    depends = {d.strip().split(" ")[0] for d in re.split(r"[,|]", fields["Depends"]) if d.strip()}
    recommends = [r.strip().split(" ")[0] for r in fields["Recommends"].split(",") if r.strip()]
    rep.check("adb" in recommends, f"Recommends lacks adb: {fields['Recommends']!r}")

    print("  contents:")
    listing = run(["dpkg-deb", "-c", path], text=True).stdout.splitlines()
    files, dirs = {}, set()
    for line in listing:
        print("    " + line)
        parts = line.split(None, 5)
        mode, owner, name = parts[0], parts[1], parts[5]
        name = name.split(" -> ")[0]
        rep.check(owner == "root/root", f"{name} is owned by {owner}")
        if mode.startswith("d"):
            dirs.add(name.rstrip("/"))
        else:
            files[name] = mode
    doc = "./usr/share/doc/talvorn/"
    want_files = {"./usr/bin/talvorn": "-rwxr-xr-x",
                  "./usr/share/man/man1/talvorn.1.gz": "-rw-r--r--",
                  doc + "guide-zh.md": "-rw-r--r--", doc + "guide-zh.html": "-rw-r--r--",
                  doc + "copyright": "-rw-r--r--", doc + "changelog.gz": "-rw-r--r--"}
    rep.check(set(files) == set(want_files),
              f"files {sorted(files)}, expected {sorted(want_files)}")
    for name, mode in want_files.items():
        if name in files:
            rep.check(files[name] == mode, f"{name} has mode {files[name]}, expected {mode}")
    ancestors = {"."}
    for name in want_files:
        parts = name.split("/")
        ancestors.update("/".join(parts[:i]) for i in range(2, len(parts)))
    rep.check(dirs <= ancestors, f"unexpected directories {sorted(dirs - ancestors)}")

    with tempfile.TemporaryDirectory() as tmp:
        run(["dpkg-deb", "-x", path, tmp])
        exe = os.path.join(tmp, "usr/bin/talvorn")
        with open(exe, "rb") as f:
            is_elf = rep.check(f.read(4) == b"\x7fELF", "usr/bin/talvorn is not an ELF executable")
        if is_elf:
            # Every library the program links must come from a package that Depends names;
            # a gap means shlibdeps did not run or was overridden.
            for soname, owner in needed_packages(exe):
                rep.check(owner is not None and owner in depends,
                          f"talvorn needs {soname} (package {owner}), which Depends lacks")
            hard = subprocess.run(["hardening-check", "--nocfprotection", exe], capture_output=True,
                                  text=True, timeout=CMD_TIMEOUT)
            print("  " + hard.stdout.strip().replace("\n", "\n  "))
            rep.check(hard.returncode == 0, "hardening-check finds talvorn unhardened")
        docdir = os.path.join(tmp, "usr/share/doc/talvorn")

        def packaged(name, opener=open):
            path = os.path.join(docdir, name) if "/" not in name else os.path.join(tmp, name)
            if not os.path.exists(path):
                return None
            with opener(path, "rb") as f:
                return f.read()

        guide = packaged("guide-zh.md")
        if guide is not None:
            rep.check(guide == guide_bytes(), "the packaged guide differs from docs/guide-zh.md")
        html = packaged("guide-zh.html")
        if html is not None:
            rep.check(html == rendered_guide(), "guide-zh.html is not docs/guide-zh.md as rendered now")
        copyright_text = packaged("copyright")
        if copyright_text is not None:
            with open(DEB_COPYRIGHT, "rb") as f:
                rep.check(copyright_text == f.read(), "the copyright file differs from packaging/deb/copyright")
            rep.check(expat_paragraph(copyright_text.decode("utf-8")) == json_expat(),
                      "the copyright file lacks the JSON library's licence as Debian gives it")
        changelog = packaged("changelog.gz", gzip.open)
        if changelog is not None:
            rep.check(changelog.decode("utf-8").startswith(f"talvorn ({want_version}) "),
                      f"the changelog's latest entry is not version {want_version}")
        manual = packaged("usr/share/man/man1/talvorn.1.gz", gzip.open)
        if manual is not None:
            rep.check(f'"talvorn {want_version}"'.encode() in manual,
                      f"the manual page does not name version {want_version}")

    lint = subprocess.run(["lintian", "--fail-on", "error,warning", path], capture_output=True,
                          text=True, timeout=CMD_TIMEOUT)
    tags = [l for l in lint.stdout.splitlines() if l.strip()]
    print("  lintian: " + ("; ".join(tags) if tags else "no tags"))
    rep.check(lint.returncode == 0 and not any(l.startswith(("E:", "W:")) for l in tags),
              "lintian reports errors or warnings:\n" + lint.stdout + lint.stderr)


def needed_packages(exe):
    """(soname, owning package or None) for each library that exe names as NEEDED."""
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", run(["objdump", "-p", exe], text=True).stdout, re.M)
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", exe], text=True).stdout, re.M))
    result = []
    for soname in needed:
        owner = None
        path = resolved.get(soname)
        if path:
            # Merged /usr: dpkg knows each file under one of its two names.
            alt = path[4:] if path.startswith("/usr/") else "/usr" + path
            for candidate in (path, alt, os.path.realpath(path)):
                out = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True,
                                     timeout=CMD_TIMEOUT)
                if out.returncode == 0:
                    owner = out.stdout.split(":")[0].strip()
                    break
        result.append((soname, owner))
    return result


def cpack_deb(build_dir, rep):
    config = os.path.join(os.path.abspath(build_dir), "CPackConfig.cmake")
    if not rep.check(os.path.isfile(config), f"{config} is missing: configure the build first"):
        return
    out_dir = tempfile.mkdtemp(prefix="talvorn-deb-")
    try:
        proc = subprocess.run(["cpack", "-G", "DEB", "--config", config, "-B", out_dir],
                              cwd=build_dir, capture_output=True, text=True, timeout=CMD_TIMEOUT)
        if not rep.check(proc.returncode == 0, "cpack -G DEB failed:\n" + proc.stdout + proc.stderr):
            return
        debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
        if rep.check(len(debs) == 1, f"cpack made {debs}, expected one .deb"):
            check_deb(os.path.join(out_dir, debs[0]), rep)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


# ---- Windows .zip ----

def pe_facts(data):
    """Machine, subsystem and imported DLL names (lower case) of a PE image, or raises ValueError."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, nsections = struct.unpack_from("<HH", data, pe + 4)
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if magic != 0x20B:
        raise ValueError(f"optional header magic {magic:#x}, not PE32+")
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    ndirs = struct.unpack_from("<I", data, opt + 108)[0]
    dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
    sections = [struct.unpack_from("<IIII", data, opt + opt_size + 40 * i + 8)
                for i in range(nsections)]

    def offset(rva):
        for vsize, vaddr, rawsize, rawptr in sections:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} outside every section")

    def cstr(rva):
        start = offset(rva)
        return data[start:data.index(b"\0", start)].decode("ascii").lower()

    dlls = []
    # Import directory (index 1): 20-byte descriptors, the name RVA at +12.
    # Delay-load directory (index 13): 32-byte descriptors, the name RVA at +4.
    for index, size, name_at in ((1, 20, 12), (13, 32, 4)):
        if index >= len(dirs) or dirs[index][0] == 0:
            continue
        pos = offset(dirs[index][0])
        while any(data[pos:pos + size]):
            dlls.append(cstr(struct.unpack_from("<I", data, pos + name_at)[0]))
            pos += size
    return machine, subsystem, dlls


def check_zip(path, rep):
    print(f"{path}  ({os.path.getsize(path)} bytes)")
    with zipfile.ZipFile(path) as z:
        print("  contents:")
        for info in z.infolist():
            print(f"    {info.file_size:>10}  {info.filename}")
        files = [i.filename for i in z.infolist() if not i.is_dir()]
        tops = {f.split("/")[0] for f in files if "/" in f}
        rep.check(all("/" in f for f in files) and len(tops) == 1,
                  "the files must sit in one top folder")
        prefix = (tops.pop() + "/") if len(tops) == 1 else ""
        want = {prefix + "talvorn.exe", prefix + "guide-zh.html", prefix + "talvorn-batch.cmd"}
        want |= {prefix + "licenses/" + name + ".txt" for name in WINDOWS_LICENSES}
        rep.check(set(files) == want, f"files {sorted(files)}, expected {sorted(want)}")
        version = project_version()
        rep.check(version is not None and version in prefix,
                  f"top folder {prefix!r} does not name version {version}")

        if prefix + "talvorn.exe" in files:
            try:
                machine, subsystem, dlls = pe_facts(z.read(prefix + "talvorn.exe"))
            except (ValueError, struct.error) as err:
                rep.check(False, f"talvorn.exe is not a readable PE image: {err}")
            else:
                print(f"  talvorn.exe imports: {', '.join(dlls)}")
                rep.check(machine == 0x8664, f"talvorn.exe machine {machine:#x}, not x86-64")
                rep.check(subsystem == 3, f"talvorn.exe subsystem {subsystem}, not a console program")
                foreign = [d for d in dlls
                           if d not in WINDOWS_DLLS and not d.startswith(("api-ms-win-", "ext-ms-win-"))]
                rep.check(not foreign, f"talvorn.exe needs DLLs that Windows lacks: {foreign}")
        if prefix + "guide-zh.html" in files:
            rep.check(z.read(prefix + "guide-zh.html") == rendered_guide(),
                      "guide-zh.html is not docs/guide-zh.md as rendered now")
        for name, marker in WINDOWS_LICENSES.items():
            entry = prefix + "licenses/" + name + ".txt"
            if entry not in files:
                continue
            data = z.read(entry)
            rep.check(data.startswith(b"\xef\xbb\xbf") and b"\n" not in data.replace(b"\r\n", b""),
                      f"{entry} lacks its BOM or CRLF line ends")
            text = data[3:].decode("utf-8", "replace")
            rep.check(marker in text and "Copyright" in text and "License" in text,
                      f"{entry} is not the copyright file of {name}")
            if name == "nlohmann-json":
                # The same notice as in the .deb's copyright file.
                with open(JSON_COPYRIGHT, "rb") as f:
                    rep.check(data == windows_text(f.read()),
                              f"{entry} differs from Debian's {JSON_COPYRIGHT}")
                with open(DEB_COPYRIGHT, encoding="utf-8") as f:
                    rep.check(expat_paragraph(text) == expat_paragraph(f.read()),
                              f"{entry} and the .deb's copyright give different JSON licences")
        if prefix + "talvorn-batch.cmd" in files:
            cmd = z.read(prefix + "talvorn-batch.cmd")
            rep.check(cmd == batch_cmd_bytes(),
                      "talvorn-batch.cmd is not res/windows/talvorn-batch.cmd with CRLF line ends")
            # cmd.exe reads a script in the console's OEM code page and needs CRLF throughout.
            rep.check(cmd.isascii() and b"\n" not in cmd.replace(b"\r\n", b""),
                      "talvorn-batch.cmd must be ASCII with CRLF line ends only")
            rep.check(b'"%~dp0talvorn.exe" --batch' in cmd, "talvorn-batch.cmd does not start talvorn.exe --batch")
        bad = z.testzip()
        rep.check(bad is None, f"damaged entry {bad}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--deb", action="append", default=[], help="a .deb to check")
    ap.add_argument("--zip", action="append", default=[], help="a Windows .zip to check")
    ap.add_argument("--cpack-deb", metavar="BUILD_DIR", help="make the .deb in BUILD_DIR and check it")
    args = ap.parse_args()
    if not (args.deb or args.zip or args.cpack_deb):
        ap.error("nothing to check")

    rep = Report()
    for path in args.deb:
        check_deb(path, rep)
    for path in args.zip:
        check_zip(path, rep)
    if args.cpack_deb:
        cpack_deb(args.cpack_deb, rep)
    if rep.problems:
        print(f"{len(rep.problems)} problem(s)")
        return 1
    print("packages OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
