"""The demo runs to the end with piped answers and prints the expected transcript."""

import os
import re
import subprocess
import sys
import unittest

from harness import FAKE_ADB_BIN, TALVORN_BIN

HERE = os.path.dirname(os.path.abspath(__file__))


class DemoTest(unittest.TestCase):
    def test_transcript(self):
        r = subprocess.run([sys.executable, os.path.join(HERE, "demo.py"), "--talvorn", TALVORN_BIN,
                            "--fake-adb", FAKE_ADB_BIN],
                           input=b"y\n", capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stderr, b"")
        out = r.stdout.decode("utf-8")
        # The temp work directory differs on every run.
        out = re.sub(r"/\S*/talvorn-demo-[^/]+/local/talvorn", "{WORKDIR}", out)
        with open(os.path.join(HERE, "demo_transcript.txt"), encoding="utf-8") as f:
            self.assertEqual(out, f.read())


if __name__ == "__main__":
    unittest.main()
