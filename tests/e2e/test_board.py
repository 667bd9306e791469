"""The batch's board on a real terminal: the program in tmux at 80x24 and 120x40, the screen
read back with capture-pane after every change. The board must never wrap, never leave a
stale copy behind, and show every phone that needs the teacher at once."""

import os
import shlex
import subprocess
import time
import unicodedata
import unittest

from distbench import sha256
from harness import ADB_VERSION, TALVORN_BIN, listing, reply, rule
from test_batch import REFUSED, batch_phone
from test_flow import APK, MANIFEST, BenchCase, manifest

BOARD = "  [本批] "


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


class BoardTest(BenchCase):
    def setUp(self):
        super().setUp()
        self.box.install_adb()
        self.bench.route(MANIFEST, body=manifest(sha256(APK), version_code=215))
        self.bench.route("/assets/talvorn.apk", body=APK)
        self.socket = "talvorn-board-%d" % os.getpid()
        self.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True,
                              text=True).stdout

    def screen(self):
        # -J joins what the terminal wrapped: a joined line wider than the window was wrapped.
        return self.tmux("capture-pane", "-p", "-J", "-t", "t").rstrip("\n").split("\n")

    def run_board(self, columns, rows):
        box = self.box
        # A1 is quick; U2 is never allowed; R3 refuses its install; H4's install takes 8 s.
        box.scenario([ADB_VERSION,
                      rule(["devices"], listing("A1\tdevice", "H4\tdevice", "R3\tdevice", "U2\tunauthorized"))]
                     + batch_phone("A1") + batch_phone("R3", install=[reply("", stderr=REFUSED, exit=1)])
                     + batch_phone("H4", install=[dict(reply("Success\n"), sleep_ms=8000)]))
        script = os.path.join(box.root, "board.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ncd %s\nexec env -i TERM=\"$TERM\" %s %s --batch\n" % (
                shlex.quote(box.cwd), " ".join(shlex.quote("%s=%s" % kv) for kv in box.env.items()),
                shlex.quote(TALVORN_BIN)))
        os.chmod(script, 0o755)
        self.tmux("new-session", "-d", "-s", "t", "-x", str(columns), "-y", str(rows),
                  "sh -c '%s; echo EXIT=$?; sleep 60'" % script)
        answers = {"确认本批每台手机都执行 set-device-owner？ (y/n):": "n",
                   "重新安装？ (y/n):": "n"}
        busiest, last, seen_end = None, None, False
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            lines = self.screen()
            if lines != last:
                last = lines
                # The program's own long lines wrap as any text does; the board's never.
                for line in lines:
                    if line.startswith((BOARD, "  #", "  进行中：", "  另有")):
                        self.assertLess(width(line), columns, "\n".join(lines))
                self.assertLessEqual(sum(l.startswith(BOARD) for l in lines), 1, "\n".join(lines))
                text = "\n".join(lines)
                if all(s in text for s in ("#4 U2  未就绪：", "#3 R3  等待回答", "进行中：#2 H4 安装")):
                    busiest = text
            bottom = next((l for l in reversed(lines) if l.strip()), "")
            if bottom.startswith("EXIT="):
                seen_end = True
                break
            for prompt, answer in list(answers.items()):
                if bottom.rstrip().endswith(prompt.rstrip()):
                    self.tmux("send-keys", "-t", "t", answer, "Enter")
                    del answers[prompt]
            # Once R3 has failed, the teacher ends the batch at the standing question: no new
            # phones, and H4 finishes.
            if not answers and bottom.rstrip().endswith("(y/n):") and "✘" in "\n".join(lines):
                self.tmux("send-keys", "-t", "t", "n", "Enter")
                time.sleep(0.5)
            time.sleep(0.1)
        self.assertTrue(seen_end, "\n".join(last or []))
        full = self.tmux("capture-pane", "-p", "-J", "-t", "t", "-S", "-200")
        self.assertIn("EXIT=0", full)
        self.assertIsNotNone(busiest, full)
        self.assertIn("    [#1 A1] ✔ Pixel 7 Android 14 用时", full)
        self.assertIn("    [#2 H4] ✔ Pixel 7 Android 14 用时", full)
        self.assertIn("本批不再接新手机", full)
        self.assertIn("==== 本批结束：完成 2 台，未完成 2 台 ====", full)
        return busiest

    def check(self, columns, rows):
        busiest = self.run_board(columns, rows)
        if os.environ.get("TALVORN_BOARD_CAPTURE"):  # for a person to look at
            with open("%s.%d" % (os.environ["TALVORN_BOARD_CAPTURE"], columns), "w") as f:
                f.write(busiest + "\n")

    def test_board_at_80_columns(self):
        self.check(80, 24)

    def test_board_at_120_columns(self):
        self.check(120, 40)


if __name__ == "__main__":
    unittest.main()
