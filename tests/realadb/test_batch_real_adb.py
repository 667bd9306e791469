"""Batch mode against Debian's adb and sixteen emulated phones (phone.py), plugged in at once.

Sixteen is as many as a batch configures side by side. Two phones are unauthorized at first
and allowed as soon as the program names them; one refuses the first install and is retried
when it asks; one refuses the device owner; one has an older copy of the app; one never answers its `dumpsys package` (the first command after the property
queries, whose limit is 60 seconds), so the suite accepts that one minute rather than a
longer limit: install (10 minutes) and dpm (2 minutes) would cost more, and a hang on the
last command would test less, as the phone's other commands would have run. The operator's
lines interleave as the phones go; the test reads each phone's lines by its tag, the order
between phones only where the design promises it (a phone's question while the others run,
every other phone done before the hanging one ends), the summary table and the CSV file.
"""

import csv
import glob
import io
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from distbench import sha256  # noqa: E402
from harness import PKG, TALVORN_BIN  # noqa: E402
import phone as phone_module  # noqa: E402
from phone import Reply, Scenario  # noqa: E402
import test_real_adb as base  # noqa: E402
from test_real_adb import ABORTED, APK, VERSION  # noqa: E402

OWNER = PKG + "/.GuardAdmin"
OWNER_QUESTION = "    确认本批每台手机都执行 set-device-owner？ (y/n): "
RETRY_QUESTION = "已在手机上完成上述设置，重新安装？ (y/n): "
WAIT_QUESTION = "    继续等待下一台手机？（输入 n 结束本批并显示汇总） (y/n): "
UNAUTHORIZED_HINT = "手机尚未授权本电脑调试"
HANG_COMMAND = "dumpsys package " + PKG
STALLED = "手机无响应：shell %s 超过 1 分钟未返回" % HANG_COMMAND
ACCOUNTS_ACTION = ("在 设置 →「帐号与同步」（华为：「用户和帐户」；其他手机：「账户」）中删除所有账户（包括应用的账户），"
                   "然后重试")
NO_OWNER = Reply(stderr="java.lang.IllegalStateException: Not allowed to set the device owner "
                        "because there are already some accounts on the device\n", exit=255)
# An answer a trigger types later, while the question stays open.
LATER = object()
GIVE_UP_END = "：继续等待它们？（输入 n 放弃它们并显示汇总） (y/n): "
# A prompt: one question at a time, each answered once, in order, wherever it stands in the
# transcript (the batch goes on writing while a question is open).
PROMPT = re.compile(r"\(y/n\): ")


def converse(box, args, answer, triggers, timeout):
    """Runs talvorn in the sandbox to its end. At each prompt, `answer(transcript)` gives the
    line to type (None: close the input). `triggers` are (predicate(transcript), action) pairs
    in no order; each action runs once, as soon as its predicate holds. Returns (status,
    stdout, stderr, seconds)."""
    proc = subprocess.Popen([TALVORN_BIN] + list(args), cwd=box.cwd, env=dict(box.env),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    box.proc = proc  # for a trigger that types later or signals
    out, err = bytearray(), bytearray()
    streams = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
    pending = list(triggers)
    answered_at = -1
    start = time.monotonic()
    try:
        while streams:
            left = start + timeout - time.monotonic()
            if left <= 0:
                raise TimeoutError("talvorn did not finish in %ss; output so far:\n%s"
                                   % (timeout, out.decode("utf-8", "replace")))
            ready, _, _ = select.select(list(streams), [], [], min(left, 0.5))
            for fd in ready:
                chunk = os.read(fd, 65536)
                if chunk:
                    streams[fd].extend(chunk)
                else:
                    del streams[fd]
            text = out.decode("utf-8", "replace")
            for t in [t for t in pending if t[0](text)]:
                pending.remove(t)
                t[1]()
            asked = PROMPT.search(text, answered_at + 1)
            if asked and proc.stdin:
                line = answer(text[:asked.end()])  # the transcript up to the question
                if line is LATER:  # a trigger types the answer
                    answered_at = asked.end() - 1
                    continue
                answered_at = asked.end() - 1
                if line is None:
                    proc.stdin.close()
                    proc.stdin = None
                else:
                    proc.stdin.write((line + "\n").encode("utf-8"))
                    proc.stdin.flush()
        status = proc.wait(timeout=max(1, start + timeout - time.monotonic()))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            if f:
                f.close()
    return status, out.decode("utf-8"), err.decode("utf-8", "replace"), time.monotonic() - start


def screen_lines(stdout):
    """The transcript with a line end after each answered question: on a pipe the operator's
    Enter is not echoed, so whatever came next (often another phone's line) follows on."""
    return re.sub(r"\(y/n\): (?!\n|$)", "(y/n): \n", stdout)


def lines_of(stdout, serial):
    """{running number: [line text after the tag]} for the lines that name `serial`."""
    found = {}
    for m in re.finditer(r"^    \[#(\d+) " + re.escape(serial) + r"\] (.*)$", screen_lines(stdout), re.M):
        found.setdefault(int(m.group(1)), []).append(m.group(2))
    return found


def tag_at(stdout, serial, text):
    """Where the line of `serial` that starts with `text` begins in the transcript (-1: none)."""
    m = re.search(r"^    \[#\d+ " + re.escape(serial) + r"\] " + re.escape(text), screen_lines(stdout), re.M)
    return m.start() if m else -1


class BatchOfSixteenTest(base.RealAdbCase):
    def test_sixteen_phones_side_by_side(self):
        kinds = [(25, "7.1.2"), (28, "9"), (29, "10"), (33, "13")]
        scenarios = [Scenario(model="Phone %d" % i, sdk=kinds[i % 4][0], release=kinds[i % 4][1],
                              apk_version=VERSION) for i in range(16)]
        scenarios[2].auth = scenarios[9].auth = "ask"
        scenarios[5].install_replies = [ABORTED, "Success"]
        scenarios[7].owner_reply = NO_OWNER
        scenarios[12].hangs = {HANG_COMMAND}
        scenarios[14].packages = {PKG: VERSION - 1}
        rig, phones = self.rig(*scenarios)
        late = [phones[2], phones[9]]
        refused, no_owner, hung, old = phones[5], phones[7], phones[12], phones[14]
        self.assertEqual([p.attached_state for p in phones],
                         ["unauthorized" if p in late else "device" for p in phones])

        def answer(text):
            if text.endswith(OWNER_QUESTION):
                return "y"
            if text.endswith(RETRY_QUESTION):
                return "y"
            if text.endswith(WAIT_QUESTION):
                return "n"
            raise AssertionError("an unexpected question:\n" + text[-400:])

        # The user taps "Allow" on a phone once the program has named it.
        triggers = [(lambda text, p=p: tag_at(text, p.serial, UNAUTHORIZED_HINT) >= 0,
                     lambda p=p: rig.allow(p)) for p in late]
        status, stdout, stderr, seconds = converse(self.box, ["--batch"], answer, triggers, timeout=240)
        self.assertEqual((status, stderr), (0, ""), stdout)

        if os.environ.get("TALVORN_TRANSCRIPT"):
            with open(os.environ["TALVORN_TRANSCRIPT"], "w", encoding="utf-8") as f:
                f.write(stdout)
        # Each phone is known by one running number, all sixteen told apart; the two that
        # were unauthorized were numbered when first listed (their hint carries the number),
        # not when allowed.
        numbers = {}
        for p in phones:
            found = lines_of(stdout, p.serial)
            self.assertEqual(len(found), 1, (p.serial, found))
            numbers[p] = next(iter(found))
        self.assertEqual(sorted(numbers.values()), list(range(1, 17)))

        def lines(p):
            return lines_of(stdout, p.serial)[numbers[p]]

        for p in phones:
            s = p.scenario
            with self.subTest(phone=s.model):
                got = lines(p)
                if p in late:
                    self.assertTrue(got[0].startswith(UNAUTHORIZED_HINT), got)
                    got = got[1:]
                self.assertEqual(got[0], "目标设备: %s, Android %s (SDK %d)" % (s.model, s.release, s.sdk))
                if p is hung:
                    # Recorded as not answering, naming the command; nothing of it was installed,
                    # and nothing ran after the stall.
                    self.assertEqual(got[-2], "[失败] " + STALLED)
                    self.assertNotIn("正在安装Talvorn...", got)
                    self.assertNotIn("安装成功", got)
                    self.assertRegex(got[-1], r"^未完成（用时 \d+ 秒）$")
                    continue
                if p is no_owner:
                    # The shell protocol passes on the exit status, so the command's answer is "?".
                    self.assertIn("[失败] 激活失败: ?", got)
                    self.assertEqual(got[-3:-1], ["[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✘"])
                    self.assertRegex(got[-1], r"^未完成（用时 \d+ 秒）$")
                    continue
                self.assertRegex(got[-1], r"^完成（用时 \d+ 秒）$")
                if p is refused:
                    self.assertIn("安装成功", got[got.index(RETRY_QUESTION):])
                if p is old:
                    self.assertIn("检测到旧版Talvorn（versionCode=%d → %d），自动更新（保留原有数据）"
                                  % (VERSION - 1, VERSION), got)
                for want in ("安装成功", "深度模式已激活（绝对锁定 + 绝对防卸载）",
                             "[1/3] APP 已安装:        ✔", "[2/3] Device Owner 激活: ✔"):
                    self.assertIn(want, got)

        # No phone is held behind another: the refused phone's question came while phones were
        # still at work, and every other phone ended before the hanging one was given up.
        def end(p):
            return max(tag_at(stdout, p.serial, "完成"), tag_at(stdout, p.serial, "未完成"))

        for p in phones:
            if p is not hung:
                self.assertLess(end(p), end(hung), p.serial)
        self.assertLess(tag_at(stdout, refused.serial, RETRY_QUESTION[:10]),
                        max(end(p) for p in phones if p not in (hung, refused)))
        self.assertGreaterEqual(seconds, 60)

        # The closing lines: the counts, the file's full path, and no "all done".
        csv_files = glob.glob(os.path.join(self.box.work_dir, "talvorn-batch-*.csv"))
        self.assertEqual(len(csv_files), 1, os.listdir(self.box.work_dir))
        self.assertIn("\n    本批已处理 16 台手机：完成 14 台，未完成 2 台\n" + WAIT_QUESTION, stdout)
        # Under the closing line, the two phones not done, in the order of their numbers.
        not_done = sorted((hung, no_owner), key=lambda p: numbers[p])
        self.assertTrue(stdout.endswith("    共 16 台：完成 14 台，未完成 2 台\n"
                                        "    汇总表已保存: %s\n    日志已保存: %s\n"
                                        "\n==== 本批结束：完成 14 台，未完成 2 台 ====\n"
                                        % (csv_files[0], csv_files[0][:-4] + ".log") + "    未完成的手机：\n"
                                        + "".join("    #%d %s  %s\n" % (numbers[p], p.serial,
                                                                        STALLED if p is hung else
                                                                        "手机已登录账户：" + ACCOUNTS_ACTION)
                                                  for p in not_done)), stdout[-900:])
        self.assertNotIn("全部完成", stdout)

        # The summary table and the file: one row per phone in the order of the numbers.
        summary = stdout[stdout.index("\n>>> 批量汇总\n"):]
        with open(csv_files[0], "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
        self.assertEqual(rows[0], ["序号", "序列号", "型号", "Android 版本", "安装结果", "深度模式",
                                   "用时（秒）", "说明"])
        order = sorted(phones, key=lambda p: numbers[p])
        want = [[str(numbers[p]), '="%s"' % p.serial, p.scenario.model, p.scenario.release,
                 "未执行" if p is hung else "成功",
                 "未执行" if p is hung else "失败" if p is no_owner else "已激活",
                 STALLED if p is hung else "手机已登录账户：" + ACCOUNTS_ACTION if p is no_owner else ""]
                for p in order]
        self.assertEqual([r[:6] + r[7:] for r in rows[1:]], want)
        self.assertTrue(all(r[6].isdigit() for r in rows[1:]), rows)
        self.assertGreaterEqual(int(rows[numbers[hung]][6]), 60)
        positions = [summary.index(p.serial) for p in order]
        self.assertEqual(positions, sorted(positions))

        # What the phones received: the APK whole, the retry on the refused one, the owner;
        # the hanging phone nothing after its command, which the program ended.
        for p in phones:
            with self.subTest(phone=p.scenario.model):
                if p is hung:
                    self.assertEqual(p.shell_commands()[-1], HANG_COMMAND)
                    self.assertEqual(p.installs, [])
                    self.assertIn("hang-ended", [r.kind for r in p.records])
                    continue
                answers = [ABORTED, "Success"] if p is refused else ["Success"]
                self.assertEqual([(i.size, i.sha256, i.answer) for i in p.installs],
                                 [(len(APK), sha256(APK), a) for a in answers])
                self.assertEqual((p.packages, p.owner), ({PKG: VERSION}, None if p is no_owner else OWNER))
        # Nothing reached a late phone before it was allowed.
        for p in late:
            kinds = [r.kind for r in p.records]
            self.assertNotIn("open", kinds[:kinds.index("online")])


class QuestionOpenTest(base.RealAdbCase):
    def test_question_held_open_while_others_finish_and_four_arrive_then_a_hung_phone_given_up(self):
        # Sixteen phones; #4 refuses its first install and its question is left open for 20 s
        # and until four phones plugged in meanwhile are configured and on record; #11's dpm
        # never answers, and once it alone is left the teacher gives it up.
        scenarios = [Scenario(model="Phone %d" % i, sdk=33, release="13", apk_version=VERSION) for i in range(16)]
        scenarios[3].install_replies = [ABORTED, "Success"]
        scenarios[10].hangs = {"dpm set-device-owner " + OWNER}
        rig, phones = self.rig(*scenarios)
        refused, hung = phones[3], phones[10]
        late = []
        asked = {}

        def answer(text):
            if text.endswith(OWNER_QUESTION):
                return "y"
            if text.endswith(RETRY_QUESTION):
                return LATER
            if text.endswith(WAIT_QUESTION) or text.endswith(GIVE_UP_END):
                return "n"
            raise AssertionError("an unexpected question:\n" + text[-400:])

        def plug_four():
            asked["at"] = time.monotonic()
            late.extend(rig.add(Scenario(model="Late %d" % i, sdk=29, release="10", apk_version=VERSION))
                        for i in range(4))

        def csv_rows():
            files = glob.glob(os.path.join(self.box.work_dir, "talvorn-batch-*.csv"))
            if not files:
                return []
            with open(files[0], "rb") as f:
                return list(csv.reader(io.StringIO(f.read().decode("utf-8-sig"), newline="")))[1:]

        def others_on_record(text):
            if "at" not in asked or time.monotonic() - asked["at"] < 20:
                return False
            rows = csv_rows()
            return len(rows) == 18 and all(tag_at(text, p.serial, "完成") >= 0 for p in late)

        def retry():
            asked["rows"] = csv_rows()
            self.box.proc.stdin.write(b"y\n")
            self.box.proc.stdin.flush()

        triggers = [(lambda text: tag_at(text, refused.serial, RETRY_QUESTION[:10]) >= 0, plug_four),
                    (others_on_record, retry)]
        status, stdout, stderr, seconds = converse(self.box, ["--batch"], answer, triggers, timeout=300)
        self.assertEqual((status, stderr), (0, ""), stdout[-3000:])
        # While the question was open, the four new phones were numbered 17 to 20 as they were
        # plugged in, configured and recorded, with every other phone but the hung one.
        self.assertEqual(sorted(r[1] for r in asked["rows"]),
                         sorted('="%s"' % p.serial for p in phones + late if p not in (refused, hung)))
        for p in late:
            self.assertLessEqual(set(lines_of(stdout, p.serial)), set(range(17, 21)), p.serial)
        (refused_lines,) = lines_of(stdout, refused.serial).values()
        self.assertIn("安装成功", refused_lines[refused_lines.index(RETRY_QUESTION):])
        # The hung phone: named as making no progress, then given up by the teacher; its
        # adb client was ended (the rig finds none left).
        (number,) = lines_of(stdout, hung.serial)
        self.assertIn("    仍有 1 台手机无进展（#%d %s）%s" % (number, hung.serial, GIVE_UP_END), stdout)
        self.assertIn("    已放弃：#%d %s（记为未完成）\n" % (number, hung.serial), stdout)
        rows = {r[1]: r for r in csv_rows()}
        self.assertEqual(len(rows), 20)
        self.assertTrue(rows['="%s"' % hung.serial][7].startswith("已放弃（手机无响应，停在「激活设备所有者」）"),
                        rows['="%s"' % hung.serial])
        self.assertEqual(rows['="%s"' % refused.serial][4:6], ["成功", "已激活"])
        self.assertTrue(stdout.endswith("    #%d %s  %s\n" % (number, hung.serial, rows['="%s"' % hung.serial][7])),
                        stdout[-600:])


class InterruptTest(base.RealAdbCase):
    def test_sigterm_during_an_install_ends_its_adb_client(self):
        # pm takes 15 s (the emulated phone sleeps that long, whoever is gone), well past the signal.
        rig, phones = self.rig(Scenario(model="Slow", install_seconds=15, apk_version=VERSION))
        slow = phones[0]

        def answer(text):
            return "n" if text.endswith(OWNER_QUESTION) else None

        def terminate():
            os.kill(self.box.proc.pid, signal.SIGTERM)

        triggers = [(lambda text: tag_at(text, slow.serial, "正在安装Talvorn...") >= 0, terminate)]
        status, stdout, stderr, seconds = converse(self.box, ["--batch"], answer, triggers, timeout=120)
        self.assertEqual((status, stderr), (130, ""), stdout[-2000:])
        self.assertLess(seconds, 15)
        self.assertTrue(stdout.endswith("==== 本批已中断：完成 0 台，未完成 1 台 ====\n    未完成的手机：\n"
                                        "    #1 %s  配置中途被中断，请另开一批重新配置这台手机\n" % slow.serial), stdout[-600:])
        # No adb client of the batch is left: only the rig's server is a child of ours now.
        clients = [argv for pid, argv in phone_module._children().items()
                   if argv and os.path.basename(argv[0]) == "adb" and pid not in phone_module._live_servers]
        self.assertEqual(clients, [])


if __name__ == "__main__":
    unittest.main()
