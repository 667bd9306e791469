#!/usr/bin/env python3
"""Zips a folder the same way on every machine, so that the Windows package can be rebuilt bit
for bit:

    make_zip.py <folder> <out.zip>

The entries hold the folder's contents under its own name (one top folder), sorted by name,
stamped with SOURCE_DATE_EPOCH (required), modes 0755 for directories and programs (.exe,
.cmd) and 0644 for the rest, no owner, no extra fields; deflated at level 9.
"""

import os
import sys
import time
import zipfile


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_zip.py <folder> <out.zip>")
    folder, out = os.path.abspath(sys.argv[1]), sys.argv[2]
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        sys.exit("make_zip.py: SOURCE_DATE_EPOCH must be set to a time in seconds")
    # Zip times are local times of day with 2 s steps from 1980 on; UTC keeps them independent
    # of the builder's time zone.
    stamp = max(time.gmtime(int(epoch))[:6], (1980, 1, 1, 0, 0, 0))

    top = os.path.basename(folder)
    entries = []  # (name in the zip, path or None for a directory, executable)
    for dirpath, dirnames, filenames in os.walk(folder):
        rel = os.path.relpath(dirpath, folder)
        base = top if rel == "." else top + "/" + rel.replace(os.sep, "/")
        entries.append((base + "/", None, True))
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.isfile(path) or os.path.islink(path):
                sys.exit(f"make_zip.py: {path} is not a plain file")
            # By name, not by the staging folder's modes (which follow the builder's umask).
            entries.append((base + "/" + name, path, name.endswith((".exe", ".cmd"))))
    entries.sort(key=lambda e: e[0].encode("utf-8"))

    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, path, executable in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix: the modes below are read by unzip and kept on Linux
            mode = 0o755 if executable else 0o644
            if path is None:
                info.external_attr = (0o40000 | mode) << 16 | 0x10  # and MS-DOS's directory bit
                z.writestr(info, b"")
                continue
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
