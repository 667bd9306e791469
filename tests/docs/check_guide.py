#!/usr/bin/env python3
"""Every console text that the operator's guide (docs/guide-zh.md) quotes is one the program prints.

What counts as a quote:
- each line of a fenced block without an info string: program output as the operator sees it
  (a block indented under a list item is read without that indentation);
- each inline code span that holds Chinese text.
Fenced blocks marked `sh` (commands to type) or `text` (what the phone or another program
prints) are not quotes. The block marked `transcript` is the program's part of a whole demo run,
from the banner to the closing line, and must stand as it is in tests/e2e/demo_transcript.txt
(the demo's work directory in place of {WORKDIR}).

A batch names the phone at the start of its lines: a quote that starts with the tag
"    [#<序号> <序列号>] " is the program's line with the tag in place of its four-space indent;
both the tag and the line must be printed.

In a quote, <…>, … and numbers stand for what varies (a serial number, a path, a count, the
system's own text).
Each piece between them must lie within one string literal of the program's sources, or be
such a piece followed by one whole literal (the " (y/n): " of a question, a ✔ or ✘ mark, the
"?" of a failed phone command, a step title after ">>> "), or be joined as the program joins
it: the end of one literal, one or more whole literals, the start of another (the batch's
closing line "==== " + "本批结束：" + "完成 " …). A whole literal in such a join holds more
than blanks and line ends, so that no two unrelated texts pass as one.

Exit status 0 when every quote is found; otherwise each missing one is printed and the status is 1.
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(ROOT, "docs", "guide-zh.md")
TRANSCRIPT = os.path.join(ROOT, "tests", "e2e", "demo_transcript.txt")
# Where the demo's work directory stands in the guide's transcript.
GUIDE_WORKDIR = "/home/teacher/.talvorn"

# A batch's phone tag at the start of a quoted line.
PHONE_TAG = re.compile(r"^    \[#<[^<>]*> <[^<>]*>\] ")

_TOKEN = re.compile(r'''//[^\n]*|/\*.*?\*/|'(?:[^'\\\n]|\\.)*'|(?:u8|u|U|L)?"((?:[^"\\\n]|\\.)*)"''',
                    re.S)
_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def _unescape(body):
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(0)), body)


def program_literals(src_dir):
    """Every string literal of the sources, adjacent literals joined as the compiler joins them."""
    literals = set()
    for folder, _, files in os.walk(src_dir):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
            joined, last_end = None, None
            for m in _TOKEN.finditer(text):
                if m.group(1) is None:  # a comment or a character literal
                    if joined is not None:
                        literals.add(joined)
                    joined = None
                    continue
                value = _unescape(m.group(1))
                if joined is not None and text[last_end:m.start()].strip() == "":
                    joined += value
                else:
                    if joined is not None:
                        literals.add(joined)
                    joined = value
                last_end = m.end()
            if joined is not None:
                literals.add(joined)
    return literals


def guide_quotes(markdown):
    """(line number, quote) for every quote, and the transcript block's text (or None)."""
    quotes, transcript = [], None
    fence, info, block, block_start, indent = None, None, [], 0, ""
    for number, line in enumerate(markdown.split("\n"), 1):
        if fence is None:
            # A block inside a list item is indented with it; its lines lose that indentation.
            m = re.match(r"^( *)(```+)\s*(\S*)\s*$", line)
            if m:
                indent, fence, info, block, block_start = m.group(1), m.group(2), m.group(3), [], number
                continue
            for span in re.findall(r"(?<!`)`([^`]+)`(?!`)", line):
                if re.search(r"[\u3000-\u9fff\uff00-\uffef]", span):
                    quotes.append((number, span))
        elif line.strip() == fence:
            if info == "transcript":
                transcript = "\n".join(block) + "\n"
            elif info == "":
                quotes.extend((block_start + 1 + i, l) for i, l in enumerate(block) if l.strip())
            fence = None
        else:
            block.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
    return quotes, transcript


def pieces(quote):
    return [p for p in re.split(r"<[^<>]*>|…|[0-9]+", quote) if p]


def printed(piece, literals):
    for lit in literals:
        if piece in lit:
            return True
    # A piece ending in a whole literal that the program appends.
    for tail in literals:
        if tail and piece.endswith(tail) and len(tail) < len(piece):
            head = piece[:-len(tail)]
            if any(head in lit for lit in literals):
                return True
    return joined(piece, literals)


def joined(piece, literals):
    """True when piece = (end of a literal) + (whole literals, one or more) + (start of a literal)."""
    wholes = {lit for lit in literals if lit.strip()}
    n = len(piece)
    # after[i]: positions j such that piece[i:j] is one or more whole literals.
    starts = [i for i in range(n) if i == 0 or any(lit.endswith(piece[:i]) for lit in literals)]
    for i in starts:
        reach, frontier = set(), {i}
        while frontier:
            k = frontier.pop()
            for lit in wholes:
                if piece.startswith(lit, k) and k + len(lit) not in reach:
                    reach.add(k + len(lit))
                    frontier.add(k + len(lit))
        for j in reach:
            if j == n or any(lit.startswith(piece[j:]) for lit in literals):
                return True
    return False


def main():
    with open(GUIDE, encoding="utf-8") as f:
        markdown = f.read()
    literals = program_literals(os.path.join(ROOT, "src"))
    quotes, transcript = guide_quotes(markdown)
    problems = []
    for number, quote in quotes:
        tag = PHONE_TAG.match(quote)
        if tag:
            quote = "    " + quote[tag.end():]
        missing = [p for p in pieces(quote) + (pieces(tag.group(0)) if tag else [])
                   if not printed(p, literals)]
        if missing:
            problems.append(f"guide-zh.md:{number}: {quote!r}: the program never prints {missing[0]!r}")
    if transcript is None:
        problems.append("guide-zh.md: no ```transcript block (a whole demo run)")
    else:
        with open(TRANSCRIPT, encoding="utf-8") as f:
            want = f.read().replace("{WORKDIR}", GUIDE_WORKDIR)
        whole_run = transcript.startswith("====") and transcript.endswith("==== 全部完成 ====\n")
        if not whole_run or transcript not in want:
            problems.append("guide-zh.md: the transcript block is not the program's part of "
                            "tests/e2e/demo_transcript.txt")
    for p in problems:
        print(p)
    print(f"guide: {len(quotes)} quotes checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
