#!/usr/bin/env python3
"""Writes starting corpora for the fuzz targets: seeds.py <out-dir> makes <out-dir>/manifest,
<out-dir>/zip and <out-dir>/apk (the signed test APKs under 100 KB, and each one's signing block
alone, which the APK target also reads as a block). The zip seeds cover what extraction distinguishes: stored and deflated data,
directory entries by name and by attributes, UNIX and MS-DOS hosts, a symlink, names with
".." and a leading "/", and an archive without entries."""

import io
import json
import os
import shutil
import struct
import sys
import zipfile


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method, host, attrs in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.create_system = host
            info.external_attr = attrs
            z.writestr(info, data)
    return buf.getvalue()


def main(out):
    st, df = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
    zips = {
        "bundle": [("platform-tools/", b"", st, 3, (0o40755 << 16) | 0x10),
                   ("platform-tools/adb", b"\x7fELF" + b"adb" * 40, df, 3, 0o100755 << 16),
                   ("platform-tools/NOTICE.txt", b"notice\n" * 20, df, 3, 0o100644 << 16)],
        "msdos": [("dir\\", b"", st, 0, 0x10), ("dir/ro.txt", b"read only", st, 0, 0x01),
                  ("Dir/", b"", st, 11, 0x10), ("x.bin", b"\0" * 64, df, 14, 0x20)],
        "unix_kinds": [("link", b"target/file", st, 3, 0o120777 << 16),
                       ("fifo", b"", st, 3, 0o010644 << 16),
                       ("sub", b"", st, 3, 0o40700 << 16), ("sub/f", b"f", st, 19, 0o100444 << 16),
                       ("other", b"o", st, 10, 0)],
        "names": [("../up.txt", b"up", st, 3, 0o100644 << 16), ("a/../b", b"b", st, 3, 0o100644 << 16),
                  ("a..b", b"x", st, 3, 0o100644 << 16), ("/abs/x", b"abs", st, 3, 0o100644 << 16),
                  ("./dot//twice/", b"", st, 3, 0), ("./dot//twice/f", b"t", df, 3, 0o100600 << 16)],
        "empty": [],
    }
    manifests = {
        "full": {"files": {"talvorn.apk": {"url": "https://h/assets/t.apk", "sha256": "AB" * 32,
                                           "size": 123, "versionCode": 42},
                           "platform-tools-linux-amd64.zip": {"url": "https://h/p.zip", "sha256": "cd" * 32,
                                                               "size": -1, "versionCode": 0}}},
        "nulls": {"files": {"a": None, "b": {"url": None, "size": None}}, "other": [1, 2]},
        "empty": {},
    }
    texts = {
        "cases": b'{"Files":{"k":{"URL":"u","Sha256":"s","SIZE":9223372036854775807,"versionCode":-9223372036854775808,'
                 b'"url":null,"x":{"y":[true,false,1.5e3]}}}} trailing',
        "escapes": b'{"files":{"\\u00e9\\ud83d\\ude00":{"url":"\\n\\"\\\\\\/"}}}',
        "null": b"null",
        "numbers": b'{"meta":{"n":1e400,"m":[-0.5E-7,123456789012345678901234,0e0]},"files":{"k":{"size":7}}}',
    }
    os.makedirs(os.path.join(out, "zip"), exist_ok=True)
    os.makedirs(os.path.join(out, "manifest"), exist_ok=True)
    for name, entries in zips.items():
        with open(os.path.join(out, "zip", name + ".zip"), "wb") as f:
            f.write(zip_bytes(entries))
    for name, doc in manifests.items():
        with open(os.path.join(out, "manifest", name + ".json"), "w") as f:
            json.dump(doc, f)
    for name, body in texts.items():
        with open(os.path.join(out, "manifest", name + ".json"), "wb") as f:
            f.write(body)
    apk_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "apk")
    os.makedirs(os.path.join(out, "apk"), exist_ok=True)
    for name in sorted(os.listdir(apk_dir)):
        path = os.path.join(apk_dir, name)
        if not name.endswith(".apk") or os.path.getsize(path) > 100_000:
            continue
        shutil.copy(path, os.path.join(out, "apk", name))
        block = signing_block(open(path, "rb").read())
        if block:
            with open(os.path.join(out, "apk", name + ".block"), "wb") as f:
                f.write(block)


def signing_block(apk):
    """The signing block before the central directory, or None."""
    eocd = apk.rfind(b"PK\x05\x06")
    if eocd < 0:
        return None
    cd = struct.unpack_from("<I", apk, eocd + 16)[0]
    if cd < 24 or apk[cd - 16:cd] != b"APK Sig Block 42":
        return None
    size = struct.unpack_from("<Q", apk, cd - 24)[0]
    return apk[cd - size - 8:cd]


if __name__ == "__main__":
    main(sys.argv[1])
