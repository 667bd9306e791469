#!/usr/bin/python3
"""The operator's guide renders as its Markdown says: the HTML page that packaging/render_guide.py
makes from docs/guide-zh.md is read back and held against the Markdown's own structure.

- Code stays code: every fenced block is one <pre><code>, in order, with the block's text
  (less the fence's indentation); a block indented under a list item sits inside that <li>.
  No fence marker is left in the page's text, and no inline <code> spans lines (a fenced block
  that fell out of its list comes out as inline code in a paragraph).
- Lists stay lists: each run of numbered items is one <ol> with that many items, the first
  item's text first; no paragraph starts a line with a list marker.
- Headings and tables: every heading, in order, at its level; every table with its columns and
  rows.

  check_guide_html.py [GUIDE.md]   (Debian's python3, with python3-markdown and python3-pymdownx)

Exit status 0 when the page matches; otherwise each difference is printed and the status is 1.
"""

import html.parser
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "packaging"))

import render_guide  # noqa: E402

FENCE = re.compile(r"^( *)(```+)\s*(\S*)\s*$")
NUMBERED = re.compile(r"^(\d+)\. +(.*)$")
HEADING = re.compile(r"^(#{1,6}) +(.*?)\s*$")
TABLE_RULE = re.compile(r"^\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?$")


class Source:
    """What the Markdown holds: fenced blocks, numbered lists, headings, tables."""

    def __init__(self, text):
        self.blocks = []    # (line number, indent, text)
        self.lists = []     # [(line number, item text), ...] per numbered list
        self.headings = []  # (level, text)
        self.tables = []    # (line number, columns, body rows)
        lines = text.split("\n")
        fence = None
        current = None      # the numbered list being read
        i = 0
        while i < len(lines):
            line = lines[i]
            if fence is not None:
                if line.strip() == fence[1] and line.startswith(" " * fence[0]):
                    self.blocks.append((fence[2], fence[0], "\n".join(body)))
                    fence = None
                else:
                    body.append(line[fence[0]:] if line.startswith(" " * fence[0]) else line.lstrip())
                i += 1
                continue
            m = FENCE.match(line)
            if m:
                fence, body = (len(m.group(1)), m.group(2), i + 1), []
                i += 1
                continue
            if line.startswith("<!--"):
                while "-->" not in lines[i]:
                    i += 1
                i += 1
                continue
            m = NUMBERED.match(line)
            if m:
                if current is None or int(m.group(1)) != len(current) + 1:
                    current = []
                    self.lists.append(current)
                current.append((i + 1, m.group(2)))
            elif line and not line.startswith(" "):
                current = None
            m = HEADING.match(line)
            if m:
                self.headings.append((len(m.group(1)), m.group(2)))
            if line.startswith("|") and i + 1 < len(lines) and TABLE_RULE.match(lines[i + 1].strip()):
                columns = len(split_row(line))
                rows = 0
                j = i + 2
                while j < len(lines) and lines[j].startswith("|"):
                    rows += 1
                    j += 1
                self.tables.append((i + 1, columns, rows))
                i = j
                continue
            i += 1


def split_row(line):
    # A "|" inside a code span does not split a cell.
    cells, cell, code = [], "", False
    for ch in line.strip().strip("|"):
        if ch == "`":
            code = not code
        if ch == "|" and not code:
            cells.append(cell)
            cell = ""
        else:
            cell += ch
    return cells + [cell]


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.walk()

    def ancestors(self):
        node = self.parent
        while node is not None:
            yield node
            node = node.parent

    def elements(self, *tags):
        return [c for c in self.children if isinstance(c, Node) and c.tag in tags]


class Page(html.parser.HTMLParser):
    VOID = {"meta", "br", "hr", "img", "link", "input"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", {}, None)
        self.node = self.root
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.node)
        self.node.children.append(node)
        if tag not in self.VOID:
            self.node = node

    def handle_endtag(self, tag):
        node = self.node
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.node = node.parent

    def handle_data(self, data):
        self.node.children.append(data)


def outside_code(node):
    """The page's text with <pre> and <code> left out, one string per text piece."""
    for c in node.children:
        if isinstance(c, str):
            yield node, c
        elif c.tag not in ("pre", "code", "style", "head"):
            yield from outside_code(c)


def check(markdown_text, page_html):
    src = Source(markdown_text)
    page = Page(page_html)
    problems = []
    nodes = list(page.root.walk())

    pres = [n for n in nodes if n.tag == "pre"]
    if len(pres) != len(src.blocks):
        problems.append("%d fenced blocks in the Markdown, %d <pre> in the page"
                        % (len(src.blocks), len(pres)))
    for (line, indent, want), pre in zip(src.blocks, pres):
        codes = pre.elements("code")
        got = pre.text()
        if len(codes) != 1 or got.rstrip("\n") != want.rstrip("\n"):
            problems.append("guide-zh.md:%d: the block comes out as %r" % (line, got[:120]))
        in_item = any(a.tag == "li" for a in pre.ancestors())
        if in_item != (indent > 0):
            problems.append("guide-zh.md:%d: the block is %s a list item in the page"
                            % (line, "inside" if in_item else "outside"))
    for n in nodes:
        if n.tag == "code" and n.parent.tag != "pre" and "\n" in n.text():
            problems.append("inline code spans lines: %r" % n.text()[:120])
    for parent, piece in outside_code(page.root):
        if "```" in piece:
            problems.append("a fence marker is left in the text: %r" % piece.strip()[:120])
        if parent.tag == "p" and re.search(r"(^|\n)\s*(\d+\.|[-*]) ", piece):
            problems.append("a list marker is left in a paragraph: %r" % piece.strip()[:120])

    ols = [n for n in nodes if n.tag == "ol"]
    for items in src.lists:
        line, first = items[0]
        # The first item's text as the page shows it: Markdown's emphasis and code marks gone.
        lead = re.sub(r"[`*\s]", "", first)[:12]
        matching = [ol for ol in ols if ol.elements("li") and
                    re.sub(r"\s", "", ol.elements("li")[0].text()).startswith(lead)]
        if not matching:
            problems.append("guide-zh.md:%d: no numbered list starts with %r" % (line, lead))
        elif len(matching[0].elements("li")) != len(items):
            problems.append("guide-zh.md:%d: the numbered list of %d items has %d in the page"
                            % (line, len(items), len(matching[0].elements("li"))))
        elif "start" in matching[0].attrs:
            problems.append("guide-zh.md:%d: the numbered list is a continuation" % line)

    got = [(int(n.tag[1]), n.text().strip()) for n in nodes if re.fullmatch(r"h[1-6]", n.tag)]
    want = [(level, re.sub(r"[`*]", "", t)) for level, t in src.headings]
    if got != want:
        problems.append("headings differ: page %r, Markdown %r" % (got, want))

    tables = [n for n in nodes if n.tag == "table"]
    if len(tables) != len(src.tables):
        problems.append("%d tables in the Markdown, %d in the page" % (len(src.tables), len(tables)))
    for (line, columns, rows), table in zip(src.tables, tables):
        body = [r for r in table.walk() if r.tag == "tr" and r.parent.tag == "tbody"]
        head = [c for c in table.walk() if c.tag == "th"]
        if (len(head), len(body)) != (columns, rows):
            problems.append("guide-zh.md:%d: a table of %d columns and %d rows has %d and %d"
                            % (line, columns, rows, len(head), len(body)))
    return problems


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "docs", "guide-zh.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    problems = check(text, render_guide.render(text))
    for p in problems:
        print(p)
    src = Source(text)
    print("guide page: %d blocks, %d numbered lists, %d headings, %d tables; %d problem(s)"
          % (len(src.blocks), len(src.lists), len(src.headings), len(src.tables), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
