#!/usr/bin/env python3
"""Refuses a function of library/ that takes more than five parameters.

What a call is about travels as one request and what the run lends it as one
Run, so a new option is a member of a request, never one more parameter. The
scan reads declarations and definitions in the headers and sources (tests
and test doubles left out) as text: a name followed by a parenthesised list
of typed parameters, then a body, an initializer list or a semicolon.
Prints each function over the limit and exits 1 when there is one."""
import os, re, sys
root = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
tests = "--tests" in sys.argv
KEYWORDS = {"if", "while", "for", "switch", "return", "catch", "sizeof", "alignof", "decltype", "static_assert", "noexcept", "requires", "defined"}
def strip(text):
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(?:\\.|[^'\\\n])'", "''", text)
    return text
def split_top(s):
    parts, depth, cur = [], 0, ""
    for ch in s:
        if ch in "(<[{": depth += 1
        elif ch in ")>]}": depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur); cur = ""
        else: cur += ch
    if cur.strip(): parts.append(cur)
    return parts
results = []
for dirpath, _, names in os.walk(os.path.join(root, "library")):
    for n in names:
        if not n.endswith((".h", ".cc")): continue
        if not tests and (n.endswith("_test.cc") or "/testing" in dirpath): continue
        path = os.path.join(dirpath, n)
        text = strip(open(path, encoding="utf-8").read())
        # a name followed by a parenthesised list, then const/override/noexcept/-> then { or ; (a declaration or definition)
        for m in re.finditer(r"([A-Za-z_][A-Za-z_0-9:~]*)\s*\(", text):
            name = m.group(1).split("::")[-1]
            if name in KEYWORDS: continue
            # find matching paren
            i, depth = m.end(), 1
            while i < len(text) and depth:
                if text[i] == "(": depth += 1
                elif text[i] == ")": depth -= 1
                i += 1
            params = text[m.end():i-1]
            after = text[i:i+200]
            if not re.match(r"\s*(const\s*)?(override\s*)?(noexcept\s*)?(->[^;{]*)?(=\s*(0|default|delete)\s*)?(;|\{|:[^:])", after): continue
            before = text[max(0, m.start()-80):m.start()]
            # must be preceded by a type (a declaration), not an operator or a call in an expression
            prev = before.rstrip()
            if not prev or prev[-1] in "=(,!&|+-?:<" and not prev.endswith(("&", "*", ">")): continue
            if re.search(r"(return|=|\(|,)\s*$", prev): continue
            if not params.strip() or params.strip() == "void":
                count = 0
            else:
                ps = split_top(params)
                # a parameter has a type and (usually) a name: skip call-like lists of plain expressions
                def plain(p):
                    p = p.split("=")[0]
                    prev = None
                    while prev != p:
                        prev = p
                        p = re.sub(r"<[^<>]*>|\([^()]*\)", "", p)
                    return p.strip()
                if not all(re.match(r"^(const\s+)?[A-Za-z_][\w:]*(\s*[\*&]+\s*|\s+)([A-Za-z_]\w*)?(\[\w*\])?$", plain(p)) or re.match(r"^(const\s+|struct\s+)?[\w:]+\s+(const\s*)?[\*&]*\s*[A-Za-z_]\w*$", plain(p)) for p in ps): continue
                count = len(ps)
            line = text[:m.start()].count("\n") + 1
            results.append((count, os.path.relpath(path, root), line, name))
LIMIT = 5
results.sort(reverse=True)
over = [r for r in results if r[0] > LIMIT]
for r in over:
    print("%d parameters: %s:%d %s" % r)
print("most parameters of a function in library/:", results[0][0] if results else 0)
sys.exit(1 if over else 0)
