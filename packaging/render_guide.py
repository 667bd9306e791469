#!/usr/bin/python3
"""Renders the operator's guide (Markdown, the one source) as a standalone HTML page.

  render_guide.py docs/guide-zh.md guide-zh.html

Uses Debian's python3-markdown with the fences of python3-pymdownx (superfences): Markdown's
own fenced blocks are found only at the start of a line, so a block inside a numbered list
would end the list and come out as inline text. The page has its style inline and loads
nothing from outside, so it opens the same from a zip folder, a Windows desktop or
/usr/share/doc.
"""

import html
import re
import sys

try:
    import markdown
except ImportError:
    sys.exit("render_guide.py: the Markdown library is missing (Debian package python3-markdown)")
try:
    import pymdownx.superfences  # noqa: F401
except ImportError:
    sys.exit("render_guide.py: the fenced-block extension is missing (Debian package python3-pymdownx)")

STYLE = """
body { max-width: 60em; margin: 1em auto; padding: 0 1em; line-height: 1.6;
       font-family: "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", sans-serif; color: #222; }
h1 { border-bottom: 2px solid #ccc; padding-bottom: .3em; }
h2 { border-bottom: 1px solid #ddd; padding-bottom: .2em; margin-top: 2em; }
code, pre { font-family: "Cascadia Mono", Consolas, "Noto Sans Mono CJK SC", monospace; }
code { background: #f3f3f3; padding: 0 .2em; white-space: pre-wrap; }
pre { background: #f3f3f3; border: 1px solid #ddd; padding: .6em .8em; overflow-x: auto; }
pre code { background: none; padding: 0; white-space: pre; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #ccc; padding: .3em .6em; vertical-align: top; text-align: left; }
th { background: #f3f3f3; }
"""


def render(text):
    # Blocks stay plain <pre><code>: no syntax colouring, which would need Pygments' classes.
    body = markdown.markdown(text, extensions=["tables", "pymdownx.highlight", "pymdownx.superfences",
                                               "sane_lists"],
                             extension_configs={"pymdownx.highlight": {"use_pygments": False}},
                             output_format="html")
    m = re.search(r"^#\s+(.+)$", text, re.M)
    title = html.escape(m.group(1).strip()) if m else "Talvorn"
    return ("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            f"<title>{title}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            f"{body}\n</body>\n</html>\n")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: render_guide.py GUIDE.md OUT.html")
    with open(sys.argv[1], encoding="utf-8") as f:
        page = render(f.read())
    with open(sys.argv[2], "w", encoding="utf-8", newline="\n") as f:
        f.write(page)


if __name__ == "__main__":
    main()
