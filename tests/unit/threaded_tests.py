#!/usr/bin/env python3
"""The unit tests that start threads, and the check that ThreadSanitizer runs them all.

A threaded unit test is marked by its suite's name: it must match one of the patterns in
THREADED (the gtest filter that scripts/test.sh runs under ThreadSanitizer). A test counts
as threaded when its code, its fixture or a helper it calls in its file reaches one of
STARTS_THREADS: code that starts a thread, or a part of the program that does.

  threaded_tests.py --filter   prints the gtest filter
  threaded_tests.py            checks every test in tests/unit; names the unmarked ones
"""

import fnmatch
import glob
import os
import re
import sys

# Suites whose tests run under ThreadSanitizer (gtest patterns over "Suite.Test").
THREADED = ["Download*", "FileSha256*", "ApkSignature*", "Batch*", "*Console*", "Processes*",
            "RealProcesses*", "Step*", "Options*", "OwnWindow*", "FailureLine*", "*Diagnosis*",
            "PhoneCopy*", "AdbPort*", "*Threaded*"]

# What starts a thread: the standard library's threads, the real process runner and system,
# and the parts of the program that hand work to a worker (the digest of a download or an APK,
# the batch and its phones) or call those.
STARTS_THREADS = [
    r"std::thread", r"std::jthread", r"std::async", r"\bmakeProcesses\b", r"\bRealSystem\b",
    r"\bBackgroundDigest\b", r"\binspectApk\b", r"\bdownloadWithVerify\b", r"\bfileSha256\b",
    r"\brunBatch\b", r"\bconfigurePhone\b", r"\bPhoneHub\b", r"\bstepApk\b", r"\bstepAdb\b",
    r"\bstepOwner\b", r"\bstepInstall\b", r"\binstallApk\b", r"\bcheckApk\b",
    r"\bphoneCopyProblem\b", r"\brunProgram\b", r"\bLinePump\b", r"\brunPhone\b",
]

TEST_RE = re.compile(r"^TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)")
TYPE_RE = re.compile(r"^(?:template\s*<[^>]*>\s*)?(?:struct|class)\s+(\w+)")
FUNCTION_RE = re.compile(r"(\w+)\s*\(")


def chunks(text):
    """Top-level definitions of a file: (first line, text). One begins on a line at the left
    margin and ends at the next line that closes a brace there (the code is formatted so)."""
    out, start, lines = [], None, text.split("\n")
    for i, line in enumerate(lines):
        if start is None:
            if line and not line.startswith((" ", "\t", "#", "/", "}", "namespace", "using")):
                start = i
                one_line = line.rstrip().endswith("}") and line.count("{") == line.count("}")
                if one_line or line.rstrip().endswith(";"):  # all on one line
                    out.append((line, line))
                    start = None
        elif line.startswith("}"):
            out.append((lines[start], "\n".join(lines[start:i + 1])))
            start = None
    return out


def reaching(defs, markers):
    """The names of the helpers and fixtures among `defs` whose code reaches one of `markers`."""
    names, markers = set(), list(markers)
    changed = True
    while changed:
        changed = False
        for head, body in defs:
            if TEST_RE.match(head):
                continue
            m = TYPE_RE.match(head.strip()) or FUNCTION_RE.search(head)
            name = m and m.group(1)
            if not name or name in names:
                continue
            if any(p.search(body) for p in markers):
                names.add(name)
                markers.append(re.compile(r"\b%s\b" % re.escape(name)))
                changed = True
    return names


def threaded_tests(headers, sources):
    """(suite, test, threaded) for every test in `sources`. The helpers of `headers` are seen
    by every source; a source's own helpers by that source only."""
    def read(path):
        with open(path, encoding="utf-8") as f:
            return chunks(f.read())
    base = [re.compile(p) for p in STARTS_THREADS]
    shared = reaching([d for h in headers for d in read(h)], base)
    base += [re.compile(r"\b%s\b" % re.escape(n)) for n in shared]
    out = []
    for path in sources:
        defs = read(path)
        local = reaching(defs, base)
        markers = base + [re.compile(r"\b%s\b" % re.escape(n)) for n in local]
        for head, body in defs:
            m = TEST_RE.match(head)
            if m:
                suite, test = m.group(1), m.group(2)
                fixture = head.startswith("TEST_F") and (suite in local or suite in shared)
                out.append((suite, test, fixture or any(p.search(body) for p in markers)))
    return out


def marked(suite, test):
    return any(fnmatch.fnmatchcase("%s.%s" % (suite, test), p) for p in THREADED)


def main():
    if sys.argv[1:] == ["--filter"]:
        print(":".join(THREADED))
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    tests = threaded_tests(sorted(glob.glob(os.path.join(here, "*.h"))),
                           sorted(glob.glob(os.path.join(here, "*_test.cpp"))))
    unmarked = sorted("%s.%s" % (s, t) for s, t, threaded in tests if threaded and not marked(s, t))
    for name in unmarked:
        print("threaded but not run under ThreadSanitizer: %s (name its suite to match %s)"
              % (name, " or ".join(THREADED)))
    print("%d threaded tests, %d not marked" % (sum(1 for *_, t in tests if t), len(unmarked)))
    return 1 if unmarked else 0


if __name__ == "__main__":
    sys.exit(main())
