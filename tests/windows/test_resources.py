"""What is linked into talvorn.exe: manifest, version record, icon, and the DLLs it imports.
Needs Debian's python3-pefile (run with /usr/bin/python3) and MinGW-w64's objdump."""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

import wine

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24

# Windows' own DLLs that a static MinGW build may import; anything else (libstdc++-6.dll,
# libwinpthread-1.dll, zlib1.dll, libcurl.dll ...) would have to ship beside the exe.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "bcrypt.dll", "crypt32.dll", "ws2_32.dll",
               "msvcrt.dll", "user32.dll", "shell32.dll", "secur32.dll", "winmm.dll",
               "iphlpapi.dll", "normaliz.dll", "wldap32.dll", "ole32.dll"}

# What an elevated talvorn.exe may import at start: DLLs that Windows 7 and Windows 10 both
# list under HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, which are
# always mapped from the system folder, and ntdll, which is in every process already. Any other
# DLL imported at start is looked for beside the executable first.
KNOWN_DLLS = {"advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll",
              "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
              "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll",
              "setupapi.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
              "ntdll.dll"}


def load_time_imports(exe):
    """The DLLs in the import table of `exe` as objdump -p reads it (lower case); the delay
    import table is another table and not among them."""
    objdump = shutil.which("x86_64-w64-mingw32-objdump") or shutil.which("objdump")
    if objdump is None:
        raise RuntimeError("no objdump: install binutils-mingw-w64-x86-64")
    out = subprocess.run([objdump, "-p", exe], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    found, in_imports = [], False
    for line in out.splitlines():
        if line.startswith("The "):
            in_imports = line.startswith("The Import Tables")
        elif in_imports:
            m = re.match(r"\s*DLL Name: (\S+)", line)
            if m:
                found.append(m.group(1).lower())
    return found


ASM1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"

SUPPORTED_OS = [
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
]


class ResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(wine.TALVORN_EXE):
            raise RuntimeError("missing %s: run scripts/build-windows.sh first" % wine.TALVORN_EXE)
        cls.pe = pefile.PE(wine.TALVORN_EXE)

    def resources(self, type_id):
        """{name id: data} of one resource type."""
        out = {}
        for t in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if t.id != type_id:
                continue
            for name in t.directory.entries:
                for lang in name.directory.entries:
                    rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                    out[name.id] = self.pe.get_data(rva, size)
        return out

    def test_console_program(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"])

    def test_imports_only_windows_dlls(self):
        imported = {e.dll.decode().lower() for e in self.pe.DIRECTORY_ENTRY_IMPORT}
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(imported - SYSTEM_DLLS, set())
        # shell32 is loaded on first use, never at start.
        self.assertNotIn("shell32.dll", imported)

    def test_load_time_imports_are_known_dlls(self):
        imported = load_time_imports(wine.TALVORN_EXE)
        print("\ntalvorn.exe imports at start: %s" % " ".join(imported), file=sys.stderr)
        self.assertIn("kernel32.dll", imported)
        self.assertEqual(sorted(set(imported) - KNOWN_DLLS), [],
                         "imported at start, from beside the executable first: %s" % imported)
        # The rest is still named, for loading on first use (GNU ld fills no delay-import
        # directory entry, so the names are looked for in the file): CNG, the TCP table, the
        # certificate store.
        with open(wine.TALVORN_EXE, "rb") as f:
            data = f.read().lower()
        for name in ("bcrypt.dll", "iphlpapi.dll", "crypt32.dll"):
            self.assertIn(b"\0" + name.encode() + b"\0", data, name)

    def test_manifest(self):
        manifests = self.resources(RT_MANIFEST)
        self.assertEqual(list(manifests), [1])
        root = ET.fromstring(manifests[1])
        self.assertEqual(root.tag, ASM1 + "assembly")
        self.assertEqual(root.get("manifestVersion"), "1.0")
        self.assertEqual([c.tag for c in root],
                         [ASM3 + "trustInfo", ASM3 + "application", COMPAT + "compatibility"])
        level = root.findall(".//%srequestedExecutionLevel" % ASM3)
        self.assertEqual([e.attrib for e in level], [{"level": "asInvoker", "uiAccess": "false"}])
        settings = root.find("%sapplication/%swindowsSettings" % (ASM3, ASM3))
        self.assertEqual([(c.tag, c.text) for c in settings],
                         [(WS2005 + "dpiAware", "true"), (WS2016 + "dpiAwareness", "system")])
        os_ids = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
        self.assertEqual(os_ids, SUPPORTED_OS)
        tags = {e.tag.split("}")[-1] for e in root.iter()}
        self.assertEqual(tags, {"assembly", "trustInfo", "security", "requestedPrivileges",
                                "requestedExecutionLevel", "application", "windowsSettings",
                                "dpiAware", "dpiAwareness", "compatibility", "supportedOS"})

    def test_version_record(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.FileOS, fixed.FileType, fixed.FileFlags), (0x40004, 1, 0))
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))
        tables, translations = [], []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                tables += [(t.LangID, t.entries) for t in info.StringTable]
            elif info.Key == b"VarFileInfo":
                translations += [v.entry for v in info.Var]
        self.assertEqual(tables, [(b"040904b0", {
            b"FileVersion": b"1,0,0,0",
            b"ProductName": "Talvorn 配置助手".encode("utf-8"),
            b"ProductVersion": b"1,0,0,0"})])
        self.assertEqual(translations, [{b"Translation": "0x0409 0x04b0"}])

    def test_icon_group_of_seven_png_images(self):
        groups = self.resources(RT_GROUP_ICON)
        self.assertEqual(list(groups), [1])
        data = groups[1]
        reserved, kind, count = struct.unpack_from("<HHH", data)
        self.assertEqual((reserved, kind, count), (0, 1, 7))
        images = self.resources(RT_ICON)
        sizes = []
        for i in range(count):
            w, h, colors, _, planes, bits, size, icon_id = struct.unpack_from(
                "<BBBBHHIH", data, 6 + 14 * i)
            self.assertEqual(bits, 32)
            png = images[icon_id]
            self.assertEqual(len(png), size)
            self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
            width, height, depth, color_type = struct.unpack_from(">IIBB", png, 16)
            self.assertEqual((depth, color_type), (8, 6))  # 8-bit RGBA: 32 bits a pixel
            self.assertEqual(width, height)
            self.assertEqual(w, width % 256)  # 0 stands for 256
            sizes.append(width)
        self.assertEqual(sizes, [256, 128, 64, 48, 32, 24, 16])


if __name__ == "__main__":
    unittest.main()
