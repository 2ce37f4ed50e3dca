#!/usr/bin/python3
"""Finds, in the service's sources, the coroutine forms g++ 12 miscompiles
(docs/coroutines.md): an await inside a condition or as an operand of && or
||, an await in an arm of ?:, and a braced temporary inside an await.

    scripts/check-coroutines.py [DIR ...]      (default: src)
    scripts/check-coroutines.py --self-test SAMPLE

Prints each place as FILE:LINE: what, and exits 1 when there is any. The
self-test reads SAMPLE, whose lines marked with the comment "flagged" must
be found and no others, and exits 1 when that is not so.
"""
import os
import re
import sys

AWAIT = re.compile(r"\bco_await\b")


def strip(text):
    """The text with comments, string and character literals blanked out,
    line breaks kept, so positions and line numbers stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def closing(text, open_at):
    """The index of the bracket that closes the one at `open_at`."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(open_at, len(text)):
        c = text[i]
        if c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return i
    return len(text)


def top_level_semicolon(text, start, end):
    depth = 0
    for i in range(start, end):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == ";" and depth == 0:
            return i
    return -1


def statement_end(text, start):
    """The end of the statement that holds `start`: its `;` at the same depth."""
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c == ";" and depth == 0:
            return i
    return len(text)


def findings(text):
    code = strip(text)
    line_of = lambda at: code.count("\n", 0, at) + 1
    found = []
    # Conditions of if, while and switch (the init-statement of an if or a
    # switch names its result, which is the sound form).
    for m in re.finditer(r"\b(if|while|switch)\s*(constexpr\s*)?\(", code):
        open_at = m.end() - 1
        close_at = closing(code, open_at)
        semi = top_level_semicolon(code, open_at + 1, close_at) if m.group(1) != "while" else -1
        cond_from = semi + 1 if semi >= 0 else open_at + 1
        a = AWAIT.search(code, cond_from, close_at)
        if a:
            found.append((line_of(a.start()), f"an await inside the condition of {m.group(1)}"))
    for a in re.finditer(r"(&&|\|\|)\s*(!\s*)?\(?\s*co_await\b", code):
        found.append((line_of(a.end() - 1), "an await as an operand of && or ||"))
    # ?: with an awaiting arm.
    for a in re.finditer(r"\?[^;?]*?\bco_await\b", code):
        found.append((line_of(a.start()), "an await in an arm of ?:"))
    # A braced temporary of a named type inside an await's call.
    for a in AWAIT.finditer(code):
        end = statement_end(code, a.end())
        seg = code[a.end():end]
        b = re.search(r"\b[A-Za-z_][\w:]*(<[^;]*?>)?\{", seg)
        if b and not re.match(r"\s*\[", seg):
            found.append((line_of(a.end() + b.start()), "a braced temporary inside an await"))
    first = {}
    for line, what in found:
        first.setdefault(line, what)
    return sorted(first.items())


def self_test(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    want = {i + 1 for i, line in enumerate(text.split("\n")) if line.rstrip().endswith("// flagged")}
    got = {line for line, _ in findings(text)}
    for line in sorted(want - got):
        print(f"{path}:{line}: not found")
    for line in sorted(got - want):
        print(f"{path}:{line}: found but not marked")
    return 0 if want == got else 1


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    roots = argv[1:] or ["src"]
    bad = 0
    for root in roots:
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".cc", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for line, what in findings(text):
                    print(f"{path}:{line}: {what}")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
