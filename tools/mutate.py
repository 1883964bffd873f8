#!/usr/bin/env python3
"""Fault injection: does the test suite notice small faults in the code?

Injects one small fault (a "mutant") at a time into the C++ sources and
headers under src/ and platform/ of a scratch copy of the tree, rebuilds it,
runs the suite and puts the file back. A mutant is caught when the suite
fails (a failing test, a crash, a hang past the timeout, or a test binary
that can no longer list its tests), survived when it passes, and "did not
build" when the compiler rejects it (those count as neither). The figures
are reported apart for the shipped sources and for the test-only code (the
checked library's invariant checker), so that neither hides the other. The
tree the script is run from is only read; see tools/README.md.
"""

import argparse
import bisect
import difflib
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE_DIRS = ("src", "platform")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".hxx")
KINDS = ("compare", "boundary", "status", "delete", "swap", "constant", "compare-any", "logic", "string")
# Code of src/ and platform/ that only tests are built with: the checked
# library's invariant checker, which the test library adds to the shipped
# sources. Its mutants are counted apart from the shipped sources'. A run
# compares this list with what the build puts into installed targets and
# says so when they differ.
TEST_ONLY = ("src/DerivedStateCheck.cpp", "src/DerivedStateInvariants.h")
GROUPS = ("shipped", "test-only")
GROUP_TITLES = {"shipped": "shipped sources", "test-only": "test-only code"}


def group_of(path):
    return "test-only" if path.startswith(TEST_ONLY) else "shipped"


EPILOG = """
examples:
  tools/mutate.py                       # the default sample
  tools/mutate.py --list                # the default sample, without running it
  tools/mutate.py --list --sample 0     # every candidate
  tools/mutate.py --sample 20 --seed 7  # a quick run on another draw
  tools/mutate.py --id m-1a2b3c4d       # one mutant, e.g. to recheck a survivor
  tools/mutate.py --only src/ --kinds compare,boundary --sample 0
  tools/mutate.py --group test-only     # the default sample's test-only mutants alone
  tools/mutate.py --only src/DerivedStateCheck.cpp --sample 40   # a draw from that file alone
  tools/mutate.py --preset tsan --id m-1a2b3c4d   # the same fault under ThreadSanitizer
"""

# --------------------------------------------------------------------------
# Tokens: comments, whitespace and preprocessor lines produce none; string
# and character literals are single tokens.

PUNCTUATORS = sorted(
    """<<= >>= <=> ... -> ->* :: << >> <= >= == != && || ++ -- += -= *= /= %= &= |= ^= .*
    { } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #""".split(),
    key=len,
    reverse=True,
)
TOKEN_RE = re.compile(
    r"""(?P<space>\s+)
    | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
    | (?P<directive>\#(?:[^\n]*\\\n)*[^\n]*)
    | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(]*)\(.*?\)(?P=delim)")
    | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\])*")
    | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\])*')
    | (?P<num>(?:0[xX][0-9a-fA-F']+|0[bB][01']+|\d[\d']*(?:\.[\d']*)?(?:[eE][+-]?\d+)?
              |\.\d+(?:[eE][+-]?\d+)?)[uUlLfFzZ]*)
    | (?P<id>[A-Za-z_]\w*)
    | (?P<punct>"""
    + "|".join(re.escape(p) for p in PUNCTUATORS)
    + r"|.)",
    re.X | re.S,
)


class Token:
    __slots__ = ("kind", "text", "start", "end", "fixed", "after_directive")

    def __init__(self, kind, text, start, end, fixed, after_directive):
        self.kind, self.text, self.start, self.end = kind, text, start, end  # kind: id num str chr punct
        self.fixed = fixed  # in a conditional-compilation branch (the build may skip it) or an attribute
        self.after_directive = after_directive  # a preprocessor line lies just before


def tokenize(text):
    tokens, conditionals, directive_seen, pos = [], [], False, 0
    while pos < len(text):
        m = TOKEN_RE.match(text, pos)
        kind, pos = m.lastgroup, m.end()
        if kind == "directive":
            if text[text.rfind("\n", 0, m.start()) + 1 : m.start()].strip():
                kind, pos = "punct", m.start() + 1  # a '#' inside a line
            else:
                directive_seen = True
                name = re.match(r"#[ \t]*(\w*)", m.group()).group(1)
                if name in ("if", "ifdef", "ifndef"):  # whether it is the include guard
                    conditionals.append(name == "ifndef" and not conditionals and not tokens)
                elif name == "endif" and conditionals:
                    conditionals.pop()
                continue
        if kind in ("space", "comment"):
            continue
        fixed = any(not guard for guard in conditionals)
        kind = "str" if kind == "raw" else kind
        tokens.append(Token(kind, text[m.start() : pos], m.start(), pos, fixed, directive_seen))
        directive_seen = False
    for k, t in enumerate(tokens):
        if t.text in ("__attribute__", "alignas", "static_assert"):
            depth = 0
            for u in tokens[k + 1 :]:
                u.fixed = True
                depth += (u.text == "(") - (u.text == ")")
                if depth == 0:
                    break
    return tokens


# --------------------------------------------------------------------------
# Statements


class Frame:
    __slots__ = ("kind", "parent", "stmt_start", "prev", "end")

    def __init__(self, kind, parent=None):
        self.kind, self.parent = kind, parent  # kind: code, scope, init, paren
        self.stmt_start = None  # first token of the statement being read
        self.prev = None  # the statement just before, while adjacent
        self.end = None  # index of the closing token


class Statement:
    __slots__ = ("first", "last", "frame", "declares")

    def __init__(self, first, last, frame, declares):
        self.first, self.last = first, last  # token indexes; tokens[last] is the ';'
        self.frame, self.declares = frame, declares  # declares: the name a declaration introduces


CODE_BEFORE_BRACE = {")", "const", "noexcept", "override", "final", "else", "do", "try", "mutable"}
SCOPE_WORDS = {"namespace", "class", "struct", "union", "enum"}
NOT_A_TYPE = {"return", "new", "delete", "throw", "goto", "case", "else", "co_return", "co_yield"}


def declared_name(tokens, first, last):
    """The name a declaration statement introduces ('T name = ...;',
    'T name(...);', 'using name = ...;'), or None for other statements."""
    depth = 0
    for k in range(first, last + 1):
        t = tokens[k].text
        if depth == 0 and t in ("=", "(", "{", "[", ";"):
            if k - first < 2 or tokens[first].text in NOT_A_TYPE:
                return None
            name, before = tokens[k - 1], tokens[k - 2]
            if name.kind != "id" or not (before.kind == "id" or before.text in (">", "*", "&", "&&")):
                return None
            return name.text
        if t == "<":
            depth += 1
        elif t == ">" and depth:
            depth -= 1
    return None


def statements(tokens):
    """Simple statements of function bodies, and the pairs of them that
    follow each other directly in one block. Compound statements are not
    candidates themselves; the simple statements inside them are."""
    found, pairs = [], []
    stack = [Frame("scope")]
    head_start = 0  # first token after the last ; { }
    for i, t in enumerate(tokens):
        top = stack[-1]
        text = t.text if t.kind == "punct" else None
        if top.kind == "code" and top.stmt_start is None and text not in ("}", ";"):
            top.stmt_start = i
            if t.after_directive:
                top.prev = None  # not adjacent across a preprocessor line
        if text in ("(", "["):
            stack.append(Frame("paren", top))
        elif text in (")", "]"):
            if stack[-1].kind == "paren":
                stack.pop().end = i
        elif text == "{":
            prev = tokens[i - 1] if i > 0 else None
            head = {x.text for x in tokens[head_start:i]}
            if prev is not None and prev.text in (";", "{", "}", ":") and top.kind == "code":
                kind = "code"  # a nested block, or a case's block
            elif prev is not None and prev.text in CODE_BEFORE_BRACE:
                kind = "code"  # a function, lambda, if/for/while/else body
            elif head & SCOPE_WORDS or (prev is not None and prev.kind == "str" and "extern" in head):
                kind = "scope"
            elif prev is None or prev.text in (";", "{", "}"):
                kind = "scope" if top.kind != "code" else "code"
            else:
                kind = "init"  # a braced initializer
            if kind == "code" and top.kind == "code":
                top.stmt_start = top.prev = None  # a compound statement's header
            stack.append(Frame(kind, top))
            head_start = i + 1
        elif text == "}":
            if len(stack) > 1:
                popped = stack.pop()
                popped.end = i
                if popped.kind == "code" and stack[-1].kind == "code":
                    stack[-1].stmt_start = stack[-1].prev = None
            if stack[-1].kind != "init":
                head_start = i + 1
        elif text == ";":
            if top.kind == "code" and top.stmt_start is not None:
                first, top.stmt_start = top.stmt_start, None
                if tokens[first].text in ("else", "case", "default") or any(
                    tokens[k].fixed for k in range(first, i + 1)
                ):
                    top.prev = None
                else:
                    stmt = Statement(first, i, top, declared_name(tokens, first, i))
                    found.append(stmt)
                    if top.prev is not None and top.prev.last == first - 1:
                        pairs.append((top.prev, stmt))
                    top.prev = stmt
            if top.kind != "paren":
                head_start = i + 1
        elif text == ":" and top.kind == "code" and top.stmt_start is not None:
            if tokens[top.stmt_start].text in ("case", "default") and "?" not in {
                x.text for x in tokens[top.stmt_start : i]
            }:
                top.stmt_start = top.prev = None  # a label, not a statement
    return found, pairs


def uses(tokens, name, first, last):
    return any(tokens[k].kind == "id" and tokens[k].text == name for k in range(first, last + 1))


# --------------------------------------------------------------------------
# Candidates


class Mutant:
    __slots__ = ("path", "kind", "start", "end", "replacement", "what", "line", "column", "id")

    def __init__(self, path, kind, start, end, replacement, what):
        self.path, self.kind, self.what = path, kind, what  # path: relative to the root, with /
        self.start, self.end, self.replacement = start, end, replacement

    def apply(self, text):
        return text[: self.start] + self.replacement + text[self.end :]

    def __str__(self):
        return f"{self.id}  {self.path}:{self.line}:{self.column}  {self.kind}  {self.what}"


COMPARISONS = ("<", "<=", ">", ">=", "==", "!=")
# compare: the neighbouring boundary (< and <=) and the opposite test (< and
# >=); compare-any: each of the others, but no ordering of a pointer or an
# iterator tested against nullptr or end(), which would not compile.
COMPARE_SWAPS = {"<": ("<=", ">="), "<=": ("<", ">"), ">": (">=", "<="), ">=": (">", "<"), "==": ("!=",), "!=": ("==",)}
# The shift of a relational comparison's right-hand side that its operator
# swap does not already produce (a < b and a <= b - 1 are the same test).
BOUNDARY_SHIFT = {"<": " - 1", "<=": " + 1", ">": " + 1", ">=": " - 1"}
OPERAND_END = {";", ",", "?", ":", "&&", "||", *COMPARISONS}
UNORDERED = re.compile(r"nullptr|.*\bc?end\(\)")
# What ends an operand of && (and of ||, without &&) on either side.
LOGIC_END = {";", ",", "?", ":", "{", "}", "=", "return", "||", "+=", "-=", "*=", "/=", "|=", "&=", "^="}


def operand_end(tokens, k, step, stops):
    """Index of the farthest token of the operand beside tokens[k], looking
    right (step 1) or left (step -1), at the same nesting depth."""
    opening, closing = (("(", "[", "{"), (")", "]", "}"))[:: step]
    depth, last, j = 0, k, k + step
    while 0 <= j < len(tokens):
        t = tokens[j].text
        if t in opening:
            depth += 1
        elif t in closing:
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and t in stops:
            break
        last, j = j, j + step
    return last


def int_value(literal):
    """(value, format) of an integer literal, or None for others."""
    digits = literal.rstrip("uUlLzZ")
    suffix = literal[len(digits) :]
    body = digits.replace("'", "").lower()
    try:
        if body.startswith("0x"):
            return int(body, 16), "0x{:x}" + suffix
        if body.startswith("0b"):
            return int(body, 2), "0b{:b}" + suffix
        if "." in body or "e" in body:
            return None  # floating point
        if len(body) > 1 and body.startswith("0"):
            return int(body, 8), "0{:o}" + suffix
        return int(body), "{}" + suffix
    except ValueError:
        return None


def spaced(text, t):
    return t.start > 0 and text[t.start - 1].isspace() and t.end < len(text) and text[t.end].isspace()


def squeeze(s, limit=60):
    s = " ".join(s.split())
    return s if len(s) <= limit else s[: limit - 3] + "..."


def candidates_in(path, text):
    tokens = tokenize(text)
    out = []

    def add(kind, start, end, replacement, what):
        out.append(Mutant(path, kind, start, end, replacement, what))

    status_tokens = set()
    for k, t in enumerate(tokens):
        if t.fixed or t.text != "return" or k + 2 >= len(tokens):
            continue
        a, b = tokens[k + 1], tokens[k + 2]
        if a.kind == "num" and b.text == ";" and int_value(a.text) is not None:
            new = "-1" if int_value(a.text)[0] == 0 else "0"
            add("status", a.start, a.end, new, f"return {a.text} -> return {new}")
            status_tokens.add(k + 1)
        elif a.text == "-" and b.kind == "num" and k + 3 < len(tokens) and tokens[k + 3].text == ";":
            add("status", a.start, b.end, "0", f"return -{b.text} -> return 0")
            status_tokens.update((k + 1, k + 2))
        elif a.text in ("true", "false") and b.text == ";":
            new = "false" if a.text == "true" else "true"
            add("status", a.start, a.end, new, f"return {a.text} -> return {new}")
            status_tokens.add(k + 1)

    for k, t in enumerate(tokens):
        if k in status_tokens or t.fixed:
            continue
        prev = tokens[k - 1] if k > 0 else None
        if t.kind == "punct" and t.text in COMPARE_SWAPS:
            if prev is not None and prev.text == "operator":
                continue
            if t.text in ("<", ">") and not spaced(text, t):
                continue  # a template's brackets; comparisons are spaced
            left = prev.text if prev is not None else ""
            right = tokens[k + 1].text if k + 1 < len(tokens) else ""
            for new in COMPARE_SWAPS[t.text]:
                add("compare", t.start, t.end, new, f"'{left} {t.text} {right}' -> '{left} {new} {right}'")
            if t.text in BOUNDARY_SHIFT:
                last = operand_end(tokens, k, 1, OPERAND_END)
                if last > k:
                    operand = text[tokens[k + 1].start : tokens[last].end]
                    shift = BOUNDARY_SHIFT[t.text]
                    what = f"'{t.text} {operand}' -> '{t.text} {operand}{shift}'"
                    add("boundary", tokens[k + 1].start, tokens[last].end, f"{operand}{shift}", what)
            operand = text[tokens[k + 1].start : tokens[operand_end(tokens, k, 1, OPERAND_END)].end]
            for new in COMPARISONS if operand else ():  # none: an operator passed to a macro
                if new == t.text or new in COMPARE_SWAPS[t.text] or (new[0] in "<>" and UNORDERED.fullmatch(operand)):
                    continue
                add("compare-any", t.start, t.end, new, f"'{left} {t.text} {right}' -> '{left} {new} {right}'")
        elif t.kind == "num":
            v = int_value(t.text)
            if v is not None:
                new = v[1].format(1 if v[0] == 0 else 0 if v[0] == 1 else v[0] + 1)
                add("constant", t.start, t.end, new, f"{t.text} -> {new}")
        elif t.kind == "id" and t.text in ("true", "false"):
            new = "false" if t.text == "true" else "true"
            add("constant", t.start, t.end, new, f"{t.text} -> {new}")

    # Deleting a declaration whose name is used later, or a function's
    # closing return of a value, or swapping a declaration with a statement
    # that uses it, cannot compile: such candidates are not listed.
    stmts, pairs = statements(tokens)
    for st in stmts:
        a, b = st.first, st.last
        frame_end = st.frame.end if st.frame.end is not None else len(tokens) - 1
        if st.declares and uses(tokens, st.declares, b + 1, frame_end):
            continue
        if (
            tokens[a].text == "return"
            and tokens[a + 1].text != ";"
            and b + 1 == st.frame.end
            and st.frame.parent is not None
            and st.frame.parent.kind in ("scope", "paren")
        ):
            continue
        start, end = tokens[a].start, tokens[b].end
        line_begin = text.rfind("\n", 0, start) + 1
        line_end = text.find("\n", end)
        line_end = len(text) if line_end < 0 else line_end
        if not text[line_begin:start].strip() and not text[end:line_end].strip():
            start, end = line_begin, min(line_end + 1, len(text))  # the whole lines
        add("delete", start, end, "", f"deleted '{squeeze(text[tokens[a].start : tokens[b].end])}'")
    for one, two in pairs:
        if one.declares and uses(tokens, one.declares, two.first, two.last):
            continue
        if two.declares and uses(tokens, two.declares, one.first, one.last):
            continue
        first = text[tokens[one.first].start : tokens[one.last].end]
        second = text[tokens[two.first].start : tokens[two.last].end]
        if first != second:
            between = text[tokens[one.last].end : tokens[two.first].start]
            what = f"swapped '{squeeze(first)}' and '{squeeze(second)}'"
            add("swap", tokens[one.first].start, tokens[two.last].end, second + between + first, what)

    for k, t in enumerate(tokens):
        if t.fixed:
            continue
        if t.text in ("&&", "||") and spaced(text, t):  # not a T&& reference
            stops = LOGIC_END if t.text == "||" else LOGIC_END | {"&&"}
            lo, hi = operand_end(tokens, k, -1, stops), operand_end(tokens, k, 1, stops)
            if lo < k < hi:
                left = text[tokens[lo].start : tokens[k - 1].end]
                right = text[tokens[k + 1].start : tokens[hi].end]
                whole = f"'{squeeze(left, 40)} {t.text} {squeeze(right, 40)}'"
                add("logic", tokens[lo].start, tokens[k + 1].start, "", f"{whole} -> '{squeeze(right, 40)}'")
                add("logic", tokens[k - 1].end, tokens[hi].end, "", f"{whole} -> '{squeeze(left, 40)}'")
        elif t.kind == "str" and not (k > 0 and tokens[k - 1].text == "extern"):
            prefix = t.text[: t.text.index('"')].rstrip("R")
            if t.text != prefix + '""':
                add("string", t.start, t.end, prefix + '""', f"{squeeze(t.text, 40)} -> {prefix}\"\"")

    # Line numbers and IDs. An ID hashes the changed lines before and after,
    # so it survives edits elsewhere in the file.
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
    seen = {}
    for m in out:
        m.line = bisect.bisect_right(line_starts, m.start)
        lo = line_starts[m.line - 1]
        m.column = m.start - lo + 1
        hi = text.find("\n", max(m.end - 1, m.start))
        hi = len(text) if hi < 0 else hi
        after = m.apply(text)[lo : hi + len(m.replacement) - (m.end - m.start)]
        key = "\0".join((path, m.kind, text[lo:hi], after))
        seen[key] = seen.get(key, 0) + 1
        m.id = "m-" + hashlib.sha1(f"{key}\0{seen[key]}".encode()).hexdigest()[:8]
    out.sort(key=lambda m: (m.start, KINDS.index(m.kind), m.end, m.replacement))
    return out


def source_files(root):
    found = (p for d in SOURCE_DIRS if (root / d).is_dir() for p in (root / d).rglob("*"))
    return sorted(p.relative_to(root).as_posix() for p in found if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def read_equivalent(path):
    """{id: reason} from lines 'm-xxxxxxxx <anything> -- <reason>'."""
    known = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines() if path.is_file() else [], 1):
        line = line.strip()
        if line and not line.startswith("#"):
            ident, reason = line.split()[0], line.partition(" -- ")[2].strip()
            if not re.fullmatch(r"m-[0-9a-f]{8}", ident) or not reason:
                sys.exit(f"{path.name}:{number}: expected 'm-xxxxxxxx <description> -- <reason>'")
            known[ident] = reason
    return known


# --------------------------------------------------------------------------
# Running


def run(cmd, timeout, cwd):
    """(returncode or None on timeout, output, seconds). The command runs in
    its own process group, which is killed as a whole on timeout."""
    started = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        out, code = proc.communicate(timeout=timeout)[0], proc.returncode
    except BaseException as e:
        os.killpg(proc.pid, signal.SIGKILL)
        out, code = proc.communicate()[0], None
        if not isinstance(e, subprocess.TimeoutExpired):
            raise
    return code, out.decode("utf-8", "replace"), time.monotonic() - started


# ctest's line of a failed test: "***Failed", "***Exception: SegFault", or
# "Subprocess aborted***Exception:" (an abort, as from a failed check).
FAILED_TEST_RE = re.compile(r"Test\s+#\d+: (\S+) \.*\s*([A-Za-z ]*?)\*+\s*(Failed|Exception|Timeout|Not Run)\b(.*)")
START_RE = re.compile(r"^\s*Start\s+(\d+): (\S+)", re.M)
DONE_RE = re.compile(r"Test\s+#(\d+): ")


def suite_outcome(code, out, seconds):
    """caught or survived, with the failing (or hung) tests."""
    if code is None:
        done = set(DONE_RE.findall(out))
        hung = ", ".join([name for number, name in START_RE.findall(out) if number not in done][:3])
        return "caught", f"suite timed out after {seconds:.0f} s" + (f" in {hung}" if hung else "")
    if code != 0:
        failed = []
        for m in FAILED_TEST_RE.finditer(out):
            detail = m.group(2).strip() or m.group(3) + m.group(4).split(" sec")[0].rstrip("0123456789. ")
            failed.append(f"{m.group(1)} ({detail.strip()})")
        return "caught", ", ".join(failed[:3]) or f"ctest exit status {code}"
    return "survived", ""


class Scratch:
    """A copy of the tree (its tracked and untracked files as they are now)
    in a temporary folder, built with one preset, where the mutants go."""

    def __init__(self, args, folder):
        self.args, self.dir = args, Path(folder)
        listed = subprocess.run(
            ["git", "-C", str(ROOT), "ls-files", "-z", "-co", "--exclude-standard"],
            capture_output=True, check=True,
        ).stdout.decode().split("\0")
        for rel in filter(None, listed):
            if (ROOT / rel).is_file():
                (self.dir / rel).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(ROOT / rel, self.dir / rel, follow_symlinks=False)

    def configure(self):
        # Warnings do not fail the build here: a fault whose only sign at
        # compile time is a warning (a parameter left unused by a deleted
        # statement) is still a fault the tests must catch.
        code, out, _ = run(["cmake", "--preset", self.args.preset, "-DCALLBACKMANAGER_WERROR=OFF"], 600, self.dir)
        found = re.search(r"Build files have been written to: (.*)", out)
        if code != 0 or not found:
            sys.exit(f"configure failed:\n{out}")
        self.build_dir = Path(found.group(1).strip())
        # CMake's file API then describes the targets (which are installed)
        # for shipped_files(); the query takes effect on the next configure.
        query = self.build_dir / ".cmake" / "api" / "v1" / "query" / "codemodel-v2"
        query.parent.mkdir(parents=True, exist_ok=True)
        query.touch()
        code, out, _ = run(["cmake", str(self.build_dir)], 600, self.dir)
        if code != 0:
            sys.exit(f"configure failed:\n{out}")

    def build(self):
        cmd = ["cmake", "--build", "--preset", self.args.preset, "-j", str(self.args.jobs)]
        return run(cmd, self.args.build_timeout, self.dir)

    def test(self, timeout):
        # --timeout bounds the tests without a TIMEOUT of their own; run()
        # bounds the whole suite, those with a longer TIMEOUT included.
        cmd = ["ctest", "--preset", self.args.preset, "-j", str(self.args.jobs), "--timeout", str(max(1, int(timeout)))]
        return run(cmd, timeout, self.dir)

    def outcome(self, m, original):
        """caught, survived or nobuild, with a detail and the seconds taken."""
        target = self.dir / m.path
        target.write_text(m.apply(original), encoding="utf-8")
        try:
            code, out, build_seconds = self.build()
            if code is None:
                return "caught", f"build timed out after {build_seconds:.0f} s", build_seconds
            if code != 0:
                if "gtest_discover_tests" in out or "Error running test executable" in out:
                    return "caught", "a test binary failed to list its tests", build_seconds
                errors = [line.split("error:", 1)[1] for line in out.splitlines() if "error:" in line]
                return "nobuild", squeeze(errors[0], 100) if errors else "build failed", build_seconds
            code, out, test_seconds = self.test(self.args.timeout)
            return (*suite_outcome(code, out, test_seconds), build_seconds + test_seconds)
        finally:
            target.write_text(original, encoding="utf-8")

    def compiled_files(self):
        """Files of src/ and platform/ that this build compiles (sources from
        the compilation database, headers from Ninja's dependency log), or
        None when that cannot be told."""
        try:
            db = json.loads((self.build_dir / "compile_commands.json").read_text(encoding="utf-8"))
            files = {Path(e["directory"], e["file"]).resolve() for e in db}
            deps = self.dependencies()
        except (OSError, ValueError, KeyError, subprocess.CalledProcessError):
            return None
        files |= {f for found in deps.values() for f in found}
        return self.relative(files)

    def relative(self, files):
        root = self.dir.resolve()
        return {f.relative_to(root).as_posix() for f in files if f.is_relative_to(root)}

    def dependencies(self):
        """{target name: the files its objects were compiled from, headers
        included}, from Ninja's dependency log."""
        out = subprocess.run(
            ["ninja", "-C", str(self.build_dir), "-t", "deps"], capture_output=True, text=True, check=True
        ).stdout
        found, target = {}, None
        for line in out.splitlines():
            if line.startswith("    "):
                if target is not None:
                    found[target].add((self.build_dir / line.strip()).resolve())
            elif line.strip():
                m = re.search(r"(?:^|/)CMakeFiles/([^/]+)\.dir/", line)
                target = m.group(1) if m else None
                if target is not None:
                    found.setdefault(target, set())
        return found

    def shipped_files(self):
        """Files of the tree compiled into a target that is installed (the
        library and its bundled platform libraries), or None when that
        cannot be told."""
        try:
            reply = self.build_dir / ".cmake" / "api" / "v1" / "reply"
            index = json.loads(max(reply.glob("index-*.json")).read_text(encoding="utf-8"))
            model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text(encoding="utf-8"))
            installed = set()
            for target in model["configurations"][0]["targets"]:
                detail = json.loads((reply / target["jsonFile"]).read_text(encoding="utf-8"))
                if "install" in detail:
                    installed.add(target["name"])
            deps = self.dependencies()
        except (OSError, ValueError, KeyError, IndexError, subprocess.CalledProcessError):
            return None
        if not installed & set(deps):
            return None
        return self.relative({f for name in installed for f in deps.get(name, ())})


def parse_args():
    p = argparse.ArgumentParser(
        prog="tools/mutate.py", description=__doc__, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    p.add_argument("--list", action="store_true", help="print the candidates (or the sample) and exit")
    p.add_argument("--sample", type=int, default=80, metavar="N", help="how many mutants to draw; 0: all (%(default)s)")
    p.add_argument("--seed", type=int, default=1, help="seed of the draw (%(default)s)")
    p.add_argument("--id", action="append", default=[], metavar="ID", help="run this mutant (repeatable; no draw)")
    p.add_argument("--only", action="append", default=[], metavar="PREFIX", help="only files whose path starts so")
    p.add_argument(
        "--group",
        choices=GROUPS,
        help="run only the drawn mutants of this group: shipped (compiled into the installed libraries) "
        f"or test-only ({', '.join(TEST_ONLY)}); the draw is the same as without it",
    )
    p.add_argument("--kinds", default=",".join(KINDS), help=f"comma-separated, of {', '.join(KINDS)} (default: all)")
    p.add_argument("--preset", default="mutate", help="configure, build and test preset (%(default)s)")
    # The presets leave the job count to the caller: by default every core
    # this process may run on, so that taskset narrows a run.
    p.add_argument(
        "--jobs",
        type=int,
        default=len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1,
        metavar="N",
        help="parallel compile and test jobs (default: the cores this process may use, %(default)s)",
    )
    p.add_argument(
        "--timeout",
        type=float,
        default=0,
        help="seconds the suite may take per mutant before it counts as hung (caught); "
        "default: 3 times the unmutated run plus 10",
    )
    p.add_argument("--build-timeout", type=float, default=600, help="seconds a rebuild may take (%(default)s)")
    p.add_argument("--equivalent", type=Path, default=ROOT / "tools" / "mutate-equivalent.txt",
                   help="known-equivalent mutants (default tools/mutate-equivalent.txt)")
    args = p.parse_args()
    if args.jobs < 1:
        p.error("--jobs must be at least 1")
    args.kinds = [k for k in args.kinds.split(",") if k]
    unknown = set(args.kinds) - set(KINDS)
    if unknown:
        p.error(f"unknown kinds: {', '.join(sorted(unknown))} (known: {', '.join(KINDS)})")
    return args


def choose(args, candidates):
    pool = [m for m in candidates if m.kind in args.kinds and (not args.only or m.path.startswith(tuple(args.only)))]
    if args.id:
        by_id = {m.id: m for m in pool}
        missing = [i for i in args.id if i not in by_id]
        if missing:
            sys.exit(f"no such mutant: {', '.join(missing)}")
        return [by_id[i] for i in args.id], len(pool), len(args.id)
    if args.sample <= 0 or args.sample >= len(pool):
        chosen = pool
    else:
        picked = sorted(random.Random(args.seed).sample(range(len(pool)), args.sample))
        chosen = [pool[i] for i in picked]
    # The group is taken from the draw, not from the pool: a group's mutants
    # are then the ones a run without --group counts for it.
    drawn = len(chosen)
    if args.group:
        chosen = [m for m in chosen if group_of(m.path) == args.group]
    return chosen, len(pool), drawn


def interrupt_on_termination():
    def handler(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, handler)


OUTCOMES = ("caught", "survived", "nobuild", "equivalent", "skipped")
COLUMNS = {"caught": "caught", "survived": "survived", "nobuild": "did not build",
           "equivalent": "known equivalent", "skipped": "not in this build"}


def check_groups(scratch, files):
    """Says where TEST_ONLY disagrees with the build: a file it counts as
    shipped that only test targets are built from, or the other way round."""
    shipped, compiled = scratch.shipped_files(), scratch.compiled_files()
    if shipped is None or compiled is None:
        print("groups: the build does not say which files its installed targets are built from; "
              "they follow TEST_ONLY in tools/mutate.py")
        return
    for f in sorted(compiled & set(files)):
        built = "shipped" if f in shipped else "test-only"
        if built != group_of(f):
            where = "an installed target" if built == "shipped" else "test targets only"
            print(f"groups: {f} is built into {where}, but TEST_ONLY in tools/mutate.py counts it as "
                  f"{GROUP_TITLES[group_of(f)]}; its figures go there until the list is corrected")


def report(tally, survivors, stale, minutes):
    """The figures of each group, then the closing line."""
    total = {o: sum(t[o] for t in tally.values()) for o in OUTCOMES}
    print(f"\nmutants run: {sum(total.values())} in {minutes:.1f} min")
    shown = [o for o in OUTCOMES if o != "skipped" or total[o]]
    rows = [("", *(COLUMNS[o] for o in shown), "caught of non-equivalent")]
    for group in GROUPS:
        t = tally[group]
        judged = t["caught"] + t["survived"]
        score = f"{100.0 * t['caught'] / judged:.1f}% ({t['caught']} of {judged})" if judged else "-"
        rows.append((GROUP_TITLES[group], *(str(t[o]) for o in shown), score))
    widths = [max(len(r[c]) for r in rows) for c in range(len(rows[0]))]
    for r in rows:
        print("  ".join([r[0].ljust(widths[0])] + [v.rjust(w) for v, w in zip(r[1:], widths[1:])]).rstrip())
    for m in stale:
        print(f"listed as equivalent but did not survive; remove it from the list: {m.id}")
    for group in GROUPS:
        ids = [m.id for m in survivors if group_of(m.path) == group]
        if ids:
            print(f"survivors, {GROUP_TITLES[group]}: " + " ".join(ids))
    print(f"mutants: {total['caught']} caught, {total['survived']} survived")


def main():
    args = parse_args()
    files = source_files(ROOT)
    originals = {f: (ROOT / f).read_text(encoding="utf-8") for f in files}
    candidates = [m for f in files for m in candidates_in(f, originals[f])]
    chosen, pool_size, drawn = choose(args, candidates)
    known = read_equivalent(args.equivalent)
    for ident in sorted(set(known) - {m.id for m in candidates}):
        print(f"{args.equivalent.name}: {ident} matches no candidate any more; remove it", file=sys.stderr)

    by_group = {g: sum(1 for m in chosen if group_of(m.path) == g) for g in GROUPS}
    groups = ", ".join(f"{by_group[g]} {GROUP_TITLES[g]}" for g in GROUPS)
    if args.group and not args.id:
        groups = f"the {GROUP_TITLES[args.group]} of a draw of {drawn}"
    if args.list:
        for m in chosen:
            print(f"{m}  [known equivalent]" if m.id in known else m)
        counts = {k: sum(1 for m in chosen if m.kind == k) for k in KINDS}
        summary = ", ".join(f"{v} {k}" for k, v in counts.items() if v)
        print(f"{len(chosen)} of {pool_size} candidates in {len(files)} files ({summary}); {groups}")
        return 0

    interrupt_on_termination()
    print(f"tools/mutate.py: {len(chosen)} of {pool_size} candidates ({groups}), seed {args.seed}, "
          f"preset {args.preset}")
    tally = {g: dict.fromkeys(OUTCOMES, 0) for g in GROUPS}
    survivors, stale = [], []
    status = 0
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="mutate-") as folder:
        scratch = Scratch(args, folder)
        scratch.configure()
        code, out, seconds = scratch.build()
        if code != 0:
            sys.exit(f"the unmutated tree does not build:\n{out}")
        print(f"unmutated tree: built in {seconds:.1f} s", end="")
        code, out, seconds = scratch.test(timeout=1800)
        if code != 0:
            sys.exit(f"the unmutated suite fails; fix that first:\n{out}")
        args.timeout = args.timeout or 3 * seconds + 10
        print(f", suite passed in {seconds:.1f} s; timeout per mutant {args.timeout:.0f} s", flush=True)
        check_groups(scratch, files)
        compiled = scratch.compiled_files()
        started = time.monotonic()
        try:
            for n, m in enumerate(chosen, 1):
                prefix = f"[{n:>{len(str(len(chosen)))}}/{len(chosen)}]"
                counts = tally[group_of(m.path)]
                if compiled is not None and m.path not in compiled:
                    counts["skipped"] += 1
                    print(f"{prefix} not in this build  {m}", flush=True)
                    continue
                outcome, detail, secs = scratch.outcome(m, originals[m.path])
                if m.id in known:
                    if outcome == "survived":
                        counts["equivalent"] += 1
                        print(f"{prefix} equivalent  {m}  ({known[m.id]})", flush=True)
                        continue
                    stale.append(m)
                counts[outcome] += 1
                if outcome == "nobuild":
                    print(f"{prefix} did not build  {m}  ({detail})", flush=True)
                elif outcome == "caught":
                    print(f"{prefix} caught    {m}  by {detail}  [{secs:.1f} s]", flush=True)
                else:
                    survivors.append(m)
                    print(f"{prefix} SURVIVED  {m}  [{secs:.1f} s]", flush=True)
                    before, after = originals[m.path], m.apply(originals[m.path])
                    diff = difflib.unified_diff(
                        before.splitlines(True), after.splitlines(True), f"a/{m.path}", f"b/{m.path}", n=2
                    )
                    print("".join(diff), end="", flush=True)
        except KeyboardInterrupt:
            print("\ninterrupted; figures cover the mutants run so far", flush=True)
            status = 130

    report(tally, survivors, stale, (time.monotonic() - started) / 60)
    return status


if __name__ == "__main__":
    sys.exit(main())
