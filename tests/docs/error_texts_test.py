#!/usr/bin/env python3
"""docs/api.md's error tables and the texts the code makes are one list.

   error_texts_test.py SOURCE_DIR
   error_texts_test.py --check-the-checker   the matching, on small cases

The code's side is found by a convention: a text is made by a domain's
maker, `x11Error(ErrorCode::name, message)` or
`portalError(ErrorCode::name, message)`, or as `{kLibraryErrorDomain, code,
message}`. Of `message` its string literals count, joined where they are
adjacent; whatever else it holds (a variable, a call) stands for any text.
The documentation's side is each backquoted text of the tables under
"## Error texts", where `<what>` and `…` stand for any text and `[…]` for a
part that may be missing.

Each text the code makes must fit a text documented for its domain and code,
and each documented text must fit one the code makes; its fixed parts must
also be in the domain's string literals (reasons, step names and the like
are made apart from the maker's call). A new text: write it through the
maker and add its row (or its backquoted form to a row) in docs/api.md.
"""

import functools
import pathlib
import re
import sys

ANY = "\0"  # one wildcard in a pattern: any text, the empty one included

# domain: (its heading in docs/api.md, its sources, the enum's header, the maker)
DOMAINS = {
    "OrvantaCapture": ("OrvantaCapture", ["src/stream", "src/api", "src/platform/runtime"], None, None),
    "OrvantaCapture.X11": ("OrvantaCapture.X11", ["src/platform/x11", "src/platform/stream_life"],
                           "src/platform/x11/x11_connection.h", "x11Error"),
    "OrvantaCapture.Portal": ("OrvantaCapture.Portal",
                              ["src/platform/portal", "src/platform/stream_life"],
                              "src/platform/portal/portal_error.h", "portalError"),
}

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", '"': '"', "'": "'", "\\": "\\", "e": "\x1b"}


def literal_runs(source):
    """The string literals of `source`, adjacent ones joined as the compiler joins them."""
    runs, end = [], None
    for m in LITERAL.finditer(source):
        text = unescape(m.group(1))
        if end is not None and not source[end:m.start()].strip():
            runs[-1] += text
        else:
            runs.append(text)
        end = m.end()
    return runs


def unescape(body):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), body)


def strip_comments(source):
    """The source without comments, its string literals kept as they are."""
    return re.sub(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'|//[^\n]*|/\*.*?\*/',
                  lambda m: m.group(0) if m.group(0)[0] in "\"'" else " ", source, flags=re.S)


def argument_end(text, start):
    """Where the call's argument list that begins at `start` (after its "(") ends."""
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c == '"':
            i = LITERAL.match(text, i).end()
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        i += 1
    raise ValueError("unbalanced call")


def choices(expression):
    """The expression once for each branch of its conditional operators."""
    depth, opened, question = 0, [], None
    i = 0
    while i < len(expression):
        c = expression[i]
        if c == '"':
            i = LITERAL.match(expression, i).end()
            continue
        if c == "(":
            opened.append((i, None))
        elif c == "?" and opened:
            opened[-1] = (opened[-1][0], i)
        elif c == ":" and opened and opened[-1][1] is not None and expression[i + 1] != ":" \
                and expression[i - 1] != ":":
            start, question = opened[-1]
            end = argument_end(expression, start + 1)
            before, after = expression[:start], expression[end + 1:]
            return (choices(before + "(" + expression[question + 1:i] + ")" + after) +
                    choices(before + "(" + expression[i + 1:end] + ")" + after))
        elif c == ")":
            opened.pop()
        i += 1
    return [expression]


def pattern_of_expression(expression):
    """The pattern of what a message expression can make: its literals, ANY between."""
    pieces = []
    position = 0
    for m in LITERAL.finditer(expression):
        gap = expression[position:m.start()]
        # Only whitespace, '+' and the parentheses of std::string(...) join two literals.
        joined = re.sub(r"std::string\(|[\s+()]", "", gap) == ""
        if not joined:
            pieces.append(ANY)
        pieces.append(unescape(m.group(1)))
        position = m.end()
    if expression[position:].strip(" \n+()"):
        pieces.append(ANY)
    return collapse("".join(pieces) if pieces else ANY)


def collapse(pattern):
    return re.sub(ANY + "+", ANY, pattern)


def patterns_of_doc_text(text):
    """The patterns a documented text stands for: one per choice of its optional parts."""
    text = re.sub(r"<[^<>]*>|…", ANY, text)
    variants = [""]
    for part in re.split(r"(\[[^\[\]]*\])", text):
        if part.startswith("[") and part.endswith("]"):
            variants = [v + extra for v in variants for extra in ("", part[1:-1])]
        else:
            variants = [v + part for v in variants]
    return [collapse(v) for v in variants]


def intersect(p, q):
    """Whether two patterns (literal text and ANY) can stand for one same text."""

    @functools.lru_cache(maxsize=None)
    def fits(i, j):
        if i == len(p) and j == len(q):
            return True
        if i < len(p) and p[i] == ANY:
            return fits(i + 1, j) or (j < len(q) and fits(i, j + 1))
        if j < len(q) and q[j] == ANY:
            return fits(i, j + 1) or (i < len(p) and fits(i + 1, j))
        return i < len(p) and j < len(q) and p[i] == q[j] and fits(i + 1, j + 1)

    return fits(0, 0)


def shown(pattern):
    return pattern.replace(ANY, "…")


def enum_codes(header):
    body = re.search(r"enum class ErrorCode[^{]*\{(.*?)\};", header, re.S).group(1)
    return {name: int(value) for name, value in re.findall(r"(\w+)\s*=\s*(\d+)", body)}


def sources_of(root, folders):
    for folder in folders:
        for path in sorted((root / folder).glob("*")):
            if path.suffix in (".cpp", ".h"):
                yield path, strip_comments(path.read_text())


def code_texts(root, domain):
    """{code: [(pattern, where)]} of the texts the code makes, and every literal there."""
    _, folders, enum_header, maker = DOMAINS[domain]
    codes = enum_codes((root / enum_header).read_text()) if enum_header else {}
    made, literals = {}, []
    for path, source in sources_of(root, folders):
        literals += literal_runs(source)
        if maker:
            calls = re.finditer(r"\b%s\(\s*ErrorCode::(\w+)\s*," % maker, source)
            found = [(codes[m.group(1)], m.end(), argument_end(source, m.end())) for m in calls]
        else:
            calls = re.finditer(r"\{\s*kLibraryErrorDomain\s*,\s*(\d+)\s*,", source)
            found = [(int(m.group(1)), m.end(), argument_end(source, m.end())) for m in calls]
        for code, start, end in found:
            line = source.count("\n", 0, start) + 1
            where = "%s:%d" % (path.relative_to(root), line)
            for choice in choices(source[start:end]):
                made.setdefault(code, []).append((pattern_of_expression(choice), where))
    return made, literals


def documented_texts(api):
    """{domain: {code: [text]}} of the tables under "## Error texts"."""
    section = api.split("\n## Error texts", 1)[1].split("\n## ", 1)[0]
    documented = {}
    domain = None
    for line in section.splitlines():
        heading = re.match(r"### .*\(`([^`]+)`\)", line)
        if heading:
            domain = documented.setdefault(heading.group(1), {})
            continue
        row = re.match(r"\| (\d+) \| (.*?) \| .* \|$", line)
        if row and domain is not None:
            # What follows "e.g." are examples of what others say, not texts of ours.
            texts = re.findall(r"`([^`]+)`", row.group(2).split("e.g.")[0])
            domain.setdefault(int(row.group(1)), []).extend(texts)
    return documented


def check_the_checker():
    """The matching itself, on small cases: a fault here would let any text pass."""
    A = ANY
    cases = [
        (intersect("abc", "abc"), True),
        (intersect("abc", "abd"), False),
        (intersect("a" + A + "c", "abc"), True),
        (intersect("ab", "a" + A + "b" + A + "c"), False),
        (intersect("No memory for a frame of " + A + " bytes", "No memory for " + A + "x" + A +
                   " frames"), False),
        (intersect(A + ": no server", "Cannot connect (" + A + "): " + A), True),
        (intersect("a" + A, A + "b"), True),
        (pattern_of_expression(' "a (" + name + ") " "b"'), "a (" + A + ") b"),
        (pattern_of_expression(' std::string("x: ") + e.what()'), "x: " + A),
        (pattern_of_expression(' std::move(why)'), A),
        (pattern_of_expression(' requestFailure("GetImage", *error)'), A + "GetImage" + A),
        ([pattern_of_expression(c) for c in choices(' "d " + (gone ? "was removed" : "is not")')],
         ["d was removed", "d is not"]),
        (choices(' std::string("a") + ns::b'), [' std::string("a") + ns::b']),
        (patterns_of_doc_text("lost[ (<D>)]: the server"), ["lost: the server", "lost (" + A +
                                                             "): the server"]),
        (patterns_of_doc_text("… : reason"), [A + " : reason"]),
        (literal_runs('"a" "b" + x + "c"'), ["ab", "c"]),
    ]
    wrong = [i for i, (got, want) in enumerate(cases) if got != want]
    for i in wrong:
        print("case %d: %r, not %r" % (i, cases[i][0], cases[i][1]))
    return 1 if wrong else 0


def main():
    if sys.argv[1] == "--check-the-checker":
        return check_the_checker()
    root = pathlib.Path(sys.argv[1]).resolve()
    documented = documented_texts((root / "docs/api.md").read_text())
    faults = []
    for domain in DOMAINS:
        if domain not in documented:
            faults.append("docs/api.md has no table of %s" % domain)
            continue
        made, literals = code_texts(root, domain)
        docs = {code: [p for t in texts for p in patterns_of_doc_text(t)]
                for code, texts in documented[domain].items()}
        for code, texts in sorted(made.items()):
            for pattern, where in texts:
                if pattern == ANY:
                    continue  # a text made elsewhere and handed in
                if not any(intersect(pattern, d) for d in docs.get(code, [])):
                    faults.append("%s: %s code %d \"%s\" is not in docs/api.md" %
                                  (where, domain, code, shown(pattern)))
        for code, texts in sorted(documented[domain].items()):
            made_here = [p for p, _ in made.get(code, []) if p != ANY]
            handed_in = any(p == ANY for p, _ in made.get(code, []))
            for text in texts:
                patterns = patterns_of_doc_text(text)
                fits = any(intersect(d, p) for d in patterns for p in made_here)
                if not fits and not handed_in:
                    faults.append("docs/api.md: %s code %d `%s` is made nowhere" %
                                  (domain, code, text))
                    continue
                # A text handed to the maker, or a reason after "…", is made
                # apart: its fixed parts must be among the domain's literals.
                if fits and not patterns[-1].startswith(ANY):
                    continue
                for part in patterns[-1].split(ANY):
                    part = part.strip(" .,:;()")
                    if part and not any(part in literal for literal in literals):
                        faults.append("docs/api.md: %s code %d `%s`: \"%s\" is in no text of"
                                      " the code" % (domain, code, text, part))
    for fault in faults:
        print(fault)
    if faults:
        print("%d differences between docs/api.md's error texts and the code's" % len(faults))
        return 1
    print("docs/api.md's error texts and the code's agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
