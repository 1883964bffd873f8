#!/usr/bin/env python3
"""Fault injection: does the test suite notice small faults in the code?

Injects one small operator-level fault (a "mutant") at a time into the C++
sources and headers under src/ and platform/, rebuilds, runs the CTest suite
and restores the file. A mutant is caught when the suite fails (a failing
test, a crash, a hang past the timeout, or a test binary that can no longer
list its tests), survived when the suite passes, and "did not build" when the
compiler rejects it (those count as neither).

Faults injected:
  compare    < <= > >= swapped for the neighbouring boundary (< and <=) and
             for the opposite test (< and >=); == and != swapped
  boundary   the right-hand side of a < <= > >= comparison moved by one
             (the direction the operator swap does not cover)
  status     return 0 <-> return -1, return 1 -> return 0, true <-> false
  delete     one statement removed
  swap       two adjacent statements of one block in the other order
  constant   an integer literal changed (0 -> 1, 1 -> 0, n -> n + 1),
             true <-> false outside a return
Comments, string and character literals and preprocessor lines (includes,
macro definitions) are never touched.

The list of candidates is computed afresh from the tree each time (files come
and go), sorted by file and position; --sample N picks N of them with a
pseudo-random generator seeded by --seed, so a run is repeatable for one
seed and one version of the code. Each mutant has an ID that depends on the
lines it changes and not on their line numbers.

Known-equivalent mutants (faults that cannot change behaviour) are listed in
tools/mutate-equivalent.txt, one per line: the ID, then " -- " and the
reason. They still run, but are reported apart and not counted as survivors.

The source file is restored after every mutant, on a failure or Ctrl-C too;
at the end the script checks that src/ and platform/ are byte for byte as
they were at the start. Should the process be killed outright, the next run
restores the file from the journal it keeps in build/.mutate-journal.json.
"""

import argparse
import bisect
import difflib
import fcntl
import hashlib
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

DEFAULT_SAMPLE = 80
DEFAULT_SEED = 1
DEFAULT_PRESET = "bundled"
DEFAULT_EXCLUDE_LABELS = "lint|package"
SOURCE_DIRS = ("src", "platform")
SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp", ".hh", ".hxx")
KINDS = ("compare", "boundary", "status", "delete", "swap", "constant")

EPILOG = f"""
defaults: --preset {DEFAULT_PRESET} configured into build/mutate (the bundled
platform layer is compiled too, so platform/ mutants are exercised), --sample
{DEFAULT_SAMPLE}, --seed {DEFAULT_SEED}, --jobs 8. Tests labelled lint and package are left
out (formatting, packaging, symbol and ABI checks: slow, and they cannot see
a changed operator); the unit tests, the example and the benchmark smoke run
stay in. --exclude-label '' runs everything.

time: a default run took 12 and 14 minutes on a shared 15-core machine
(9-11 s a mutant: a 2-10 s rebuild, the headers that everything includes
being the slow ones, and a 5-6 s suite, most of it the benchmark smoke run;
a mutant that hangs the suite costs the timeout). --sample 0 runs every
candidate, about three times as long.

examples:
  tools/mutate.py                       # the default sample
  tools/mutate.py --list                # the default sample, without running it
  tools/mutate.py --list --sample 0     # every candidate
  tools/mutate.py --sample 20 --seed 7  # a quick run on another draw
  tools/mutate.py --id m-1a2b3c4d       # one mutant, e.g. to recheck a survivor
  tools/mutate.py --only src/ --kinds compare,boundary --sample 0
  tools/mutate.py --preset tsan --id m-1a2b3c4d   # the same fault under ThreadSanitizer
"""


# --------------------------------------------------------------------------
# Tokens


class Token:
    __slots__ = ("kind", "text", "start", "end", "fixed", "after_directive")

    def __init__(self, kind, text, start, end):
        self.kind = kind  # id, num, str, chr, punct
        self.text = text
        self.start = start
        self.end = end
        # Not to be mutated: inside a conditional-compilation branch (which
        # this build may not compile) or an __attribute__.
        self.fixed = False
        self.after_directive = False  # a preprocessor line lies just before

    def __repr__(self):
        return f"Token({self.kind}, {self.text!r}, {self.start})"


PUNCTUATORS = sorted(
    """<<= >>= <=> ... -> ->* :: << >> <= >= == != && || ++ -- += -= *= /= %= &= |= ^= .*
    { } [ ] ( ) ; : , . ? ~ ! + - * / % ^ & | = < > #""".split(),
    key=len,
    reverse=True,
)
NUMBER_RE = re.compile(
    r"(?:0[xX][0-9a-fA-F']+|0[bB][01']+|\d[\d']*(?:\.[\d']*)?(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?)"
    r"[uUlLfFzZ]*"
)
IDENT_RE = re.compile(r"[A-Za-z_]\w*")
DIRECTIVE_RE = re.compile(r"#[ \t]*(\w+)")
STRING_PREFIXES = ("u8R", "uR", "UR", "LR", "R", "u8", "u", "U", "L")


def tokenize(text):
    """Code tokens of a C++ source. Comments, preprocessor lines (with their
    continuations) and whitespace produce none; string and character
    literals are single tokens so that nothing inside them is touched."""
    tokens = []
    i, n = 0, len(text)
    line_start = True  # only whitespace since the last newline
    conditionals = []  # one entry per open #if: whether it is the include guard
    directive_seen = False
    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "#" and line_start:
            directive_seen = True
            m = DIRECTIVE_RE.match(text, i)
            name = m.group(1) if m else ""
            if name in ("if", "ifdef", "ifndef"):
                conditionals.append(name == "ifndef" and not conditionals and not tokens)
            elif name == "endif" and conditionals:
                conditionals.pop()
            while i < n:  # to the end of the line, following continuations
                j = text.find("\n", i)
                if j < 0:
                    i = n
                    break
                if text[j - 1] == "\\":
                    i = j + 1
                    continue
                i = j
                break
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        m = IDENT_RE.match(text, i)
        if m:
            word = m.group()
            end = m.end()
            if word in STRING_PREFIXES and end < n and text[end] in "\"'":
                i = _literal(text, i, end, tokens)
                directive_seen = _flag(tokens, conditionals, directive_seen)
                continue
            tokens.append(Token("id", word, i, end))
            i = end
            directive_seen = _flag(tokens, conditionals, directive_seen)
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            m = NUMBER_RE.match(text, i)
            tokens.append(Token("num", m.group(), i, m.end()))
            i = m.end()
            directive_seen = _flag(tokens, conditionals, directive_seen)
            continue
        if c in "\"'":
            i = _literal(text, i, i, tokens)
            directive_seen = _flag(tokens, conditionals, directive_seen)
            continue
        for p in PUNCTUATORS:
            if text.startswith(p, i):
                tokens.append(Token("punct", p, i, i + len(p)))
                i += len(p)
                break
        else:
            tokens.append(Token("punct", c, i, i + 1))
            i += 1
        directive_seen = _flag(tokens, conditionals, directive_seen)
    _fix_attributes(tokens)
    return tokens


def _flag(tokens, conditionals, directive_seen):
    t = tokens[-1]
    t.fixed = any(not guard for guard in conditionals)
    t.after_directive = directive_seen
    return False


def _fix_attributes(tokens):
    for k, t in enumerate(tokens):
        if t.text in ("__attribute__", "alignas", "static_assert") and k + 1 < len(tokens):
            depth = 0
            for u in tokens[k + 1 :]:
                u.fixed = True
                depth += u.text == "("
                depth -= u.text == ")"
                if depth == 0:
                    break


def _literal(text, start, quote_at, tokens):
    """Appends the string or character literal whose quote is at quote_at
    (its prefix starts at start); returns the index after it."""
    quote = text[quote_at]
    prefix = text[start:quote_at]
    if quote == '"' and prefix.endswith("R"):
        paren = text.index("(", quote_at)
        delim = text[quote_at + 1 : paren]
        end = text.index(")" + delim + '"', paren) + len(delim) + 2
    else:
        j = quote_at + 1
        while j < len(text) and text[j] != quote:
            j += 2 if text[j] == "\\" else 1
        end = j + 1
    tokens.append(Token("str" if quote == '"' else "chr", text[start:end], start, end))
    return end


# --------------------------------------------------------------------------
# Statements


class Frame:
    __slots__ = ("kind", "parent", "stmt_start", "prev", "end")

    def __init__(self, kind, parent=None):
        self.kind = kind  # code, scope, init, paren
        self.parent = parent
        self.stmt_start = None  # first token of the statement being read
        self.prev = None  # the statement just before, while adjacent
        self.end = None  # index of the closing token


class Statement:
    __slots__ = ("first", "last", "frame", "declares")

    def __init__(self, first, last, frame, declares):
        self.first = first  # token indexes; tokens[last] is the ';'
        self.last = last
        self.frame = frame
        self.declares = declares  # the name a declaration introduces, or None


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

    def starts_label(frame):
        return frame.stmt_start is not None and tokens[frame.stmt_start].text in ("case", "default")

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
                top.stmt_start = None  # a compound statement's header
                top.prev = None
            stack.append(Frame(kind, top))
            head_start = i + 1
        elif text == "}":
            if len(stack) > 1:
                popped = stack.pop()
                popped.end = i
                if popped.kind == "code" and stack[-1].kind == "code":
                    stack[-1].stmt_start = None
                    stack[-1].prev = None
            if stack[-1].kind != "init":
                head_start = i + 1
        elif text == ";":
            if top.kind == "code" and top.stmt_start is not None:
                first = top.stmt_start
                top.stmt_start = None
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
        elif text == ":" and top.kind == "code" and starts_label(top):
            if "?" not in {x.text for x in tokens[top.stmt_start : i]}:
                top.stmt_start = None  # a label, not a statement
                top.prev = None
    return found, pairs


def uses(tokens, name, first, last):
    return any(tokens[k].kind == "id" and tokens[k].text == name for k in range(first, last + 1))


# --------------------------------------------------------------------------
# Candidates


class Mutant:
    __slots__ = ("path", "kind", "start", "end", "replacement", "what", "line", "column", "id")

    def __init__(self, path, kind, start, end, replacement, what):
        self.path = path  # relative to the repository root, with /
        self.kind = kind
        self.start = start
        self.end = end
        self.replacement = replacement
        self.what = what
        self.line = 0
        self.column = 0
        self.id = ""

    def apply(self, text):
        return text[: self.start] + self.replacement + text[self.end :]


COMPARE_SWAPS = {
    "<": ("<=", ">="),
    "<=": ("<", ">"),
    ">": (">=", "<="),
    ">=": (">", "<"),
    "==": ("!=",),
    "!=": ("==",),
}
# The shift of a relational comparison's right-hand side that its operator
# swap does not already produce (a < b and a <= b - 1 are the same test).
BOUNDARY_SHIFT = {"<": " - 1", "<=": " + 1", ">": " + 1", ">=": " - 1"}
OPERAND_END = {")", "]", "}", ";", ",", "?", ":", "&&", "||", "==", "!=", "<", ">", "<=", ">="}


def right_operand_end(tokens, k):
    """Index of the last token of the operand right of tokens[k]."""
    depth = 0
    last = k
    for j in range(k + 1, len(tokens)):
        t = tokens[j].text
        if t in ("(", "[", "{"):
            depth += 1
        elif t in (")", "]", "}"):
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and t in OPERAND_END:
            break
        last = j
    return last


def int_value(literal):
    """(value, base, suffix) of an integer literal, or None for others."""
    digits = literal.rstrip("uUlLzZ")
    suffix = literal[len(digits) :]
    body = digits.replace("'", "").lower()
    try:
        if body.startswith("0x"):
            return int(body, 16), "hex", suffix
        if body.startswith("0b"):
            return int(body, 2), "bin", suffix
        if "." in body or "e" in body:
            return None  # floating point
        if len(body) > 1 and body.startswith("0"):
            return int(body, 8), "oct", suffix
        return int(body), "dec", suffix
    except ValueError:
        return None


def format_int(value, base, suffix):
    if base == "hex":
        return f"0x{value:x}{suffix}"
    if base == "bin":
        return f"0b{value:b}{suffix}"
    if base == "oct":
        return f"0{value:o}{suffix}"
    return f"{value}{suffix}"


def spaced(text, t):
    return t.start > 0 and text[t.start - 1].isspace() and t.end < len(text) and text[t.end].isspace()


def candidates_in(path, text):
    tokens = tokenize(text)
    out = []

    def add(kind, start, end, replacement, what):
        out.append(Mutant(path, kind, start, end, replacement, what))

    status_tokens = set()
    for k, t in enumerate(tokens):
        if t.fixed:
            continue
        if t.kind == "id" and t.text == "return" and k + 2 < len(tokens):
            a, b = tokens[k + 1], tokens[k + 2]
            if a.kind == "num" and b.text == ";":
                v = int_value(a.text)
                if v is not None:
                    new = "-1" if v[0] == 0 else "0"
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
                last = right_operand_end(tokens, k)
                if last > k:
                    operand = text[tokens[k + 1].start : tokens[last].end]
                    shift = BOUNDARY_SHIFT[t.text]
                    add(
                        "boundary",
                        tokens[k + 1].start,
                        tokens[last].end,
                        f"{operand}{shift}",
                        f"'{t.text} {operand}' -> '{t.text} {operand}{shift}'",
                    )
        elif t.kind == "num":
            v = int_value(t.text)
            if v is None:
                continue
            value, base, suffix = v
            new_value = 1 if value == 0 else 0 if value == 1 else value + 1
            new = format_int(new_value, base, suffix)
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
        if first == second:
            continue
        between = text[tokens[one.last].end : tokens[two.first].start]
        add(
            "swap",
            tokens[one.first].start,
            tokens[two.last].end,
            second + between + first,
            f"swapped '{squeeze(first)}' and '{squeeze(second)}'",
        )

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
        before = text[lo:hi]
        after = m.apply(text)[lo : hi + len(m.replacement) - (m.end - m.start)]
        key = "\0".join((path, m.kind, before, after))
        seen[key] = seen.get(key, 0) + 1
        digest = hashlib.sha1(f"{key}\0{seen[key]}".encode()).hexdigest()
        m.id = "m-" + digest[:8]
    out.sort(key=lambda m: (m.start, KINDS.index(m.kind), m.end, m.replacement))
    return out


def squeeze(s, limit=60):
    s = " ".join(s.split())
    return s if len(s) <= limit else s[: limit - 3] + "..."


def source_files(root):
    files = []
    for d in SOURCE_DIRS:
        base = root / d
        if base.is_dir():
            for p in base.rglob("*"):
                if p.is_file() and p.suffix in SOURCE_SUFFIXES:
                    files.append(p.relative_to(root).as_posix())
    return sorted(files)


def all_candidates(root, files):
    out = []
    for f in files:
        out.extend(candidates_in(f, (root / f).read_text(encoding="utf-8")))
    return out


# --------------------------------------------------------------------------
# Known-equivalent mutants


def read_equivalent(path):
    """{id: reason} from lines 'm-xxxxxxxx <anything> -- <reason>'."""
    known = {}
    if not path.is_file():
        return known
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        ident = line.split()[0]
        reason = line.split(" -- ", 1)[1].strip() if " -- " in line else ""
        if not re.fullmatch(r"m-[0-9a-f]{8}", ident) or not reason:
            sys.exit(f"{path.name}:{number}: expected 'm-xxxxxxxx <description> -- <reason>'")
        known[ident] = reason
    return known


# --------------------------------------------------------------------------
# Running


class Journal:
    """Keeps the original of the file under mutation on disk, so that a run
    killed outright (no finally) is repaired by the next one."""

    def __init__(self, root, path):
        self.root = root
        self.path = path

    def recover(self):
        if not self.path.is_file():
            return
        entry = json.loads(self.path.read_text(encoding="utf-8"))
        target = self.root / entry["file"]
        current = target.read_bytes() if target.is_file() else b""
        if hashlib.sha256(current).hexdigest() == entry["mutated_sha256"]:
            target.write_bytes(entry["original"].encode("utf-8"))
            print(f"restored {entry['file']} from an interrupted run")
        self.path.unlink()

    def record(self, rel, original, mutated):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        entry = {
            "file": rel,
            "original": original,
            "mutated_sha256": hashlib.sha256(mutated.encode("utf-8")).hexdigest(),
        }
        self.path.write_text(json.dumps(entry), encoding="utf-8")

    def clear(self):
        if self.path.is_file():
            self.path.unlink()


def run(cmd, timeout, cwd, env=None):
    """(returncode or None on timeout, output, seconds). The command runs in
    its own process group, which is killed as a whole on timeout."""
    started = time.monotonic()
    proc = subprocess.Popen(
        cmd,
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        out, _ = proc.communicate(timeout=timeout)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        code = None
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise
    return code, out.decode("utf-8", "replace"), time.monotonic() - started


def preset_environment(root, preset):
    """The environment of the test preset that tests `preset`, if any
    (sanitizer options, for instance)."""
    try:
        data = json.loads((root / "CMakePresets.json").read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    tests = {p["name"]: p for p in data.get("testPresets", [])}

    def resolve(name, seen=()):
        p = tests.get(name, {})
        env = {}
        inherits = p.get("inherits", [])
        for parent in [inherits] if isinstance(inherits, str) else inherits:
            if parent not in seen:
                env.update(resolve(parent, seen + (name,)))
        env.update(p.get("environment", {}))
        return env

    for name, p in tests.items():
        if p.get("configurePreset") == preset and not p.get("hidden"):
            return {k: v for k, v in resolve(name).items() if v is not None}
    return {}


FAILED_TEST_RE = re.compile(r"Test\s+#\d+: (\S+) \.*\s*\*+\s*(Failed|Exception|Timeout|Not Run)\b(.*)")


START_RE = re.compile(r"^\s*Start\s+(\d+): (\S+)", re.M)
DONE_RE = re.compile(r"Test\s+#(\d+): ")


def unfinished_tests(output):
    """Tests that had started and not finished when the suite was killed."""
    done = set(DONE_RE.findall(output))
    return [name for number, name in START_RE.findall(output) if number not in done]


def failing_tests(output):
    found = []
    for m in FAILED_TEST_RE.finditer(output):
        detail = m.group(2) + m.group(3).split(" sec")[0].rstrip("0123456789. ")
        found.append(f"{m.group(1)} ({detail.strip()})")
    return found


class Runner:
    def __init__(self, args, root, env):
        self.args = args
        self.root = root
        self.env = env
        self.build_dir = args.build_dir

    def ctest(self, timeout):
        # --timeout bounds the tests without a TIMEOUT of their own; run()
        # bounds the whole suite, those with a longer TIMEOUT included.
        cmd = ["ctest", "--test-dir", str(self.build_dir), "-j", str(self.args.jobs)]
        cmd += ["--timeout", str(max(1, int(timeout))), "--stop-on-failure", "--no-tests=error"]
        if self.args.exclude_label:
            cmd += ["-LE", self.args.exclude_label]
        return cmd

    def configure(self):
        # Warnings do not fail the build here: a fault whose only sign at
        # compile time is a warning (a parameter left unused by a deleted
        # statement) is still a fault the tests must catch.
        cmd = ["cmake", "--preset", self.args.preset, "-B", str(self.build_dir),
               "-DCALLBACKMANAGER_WERROR=OFF"]
        code, out, _ = run(cmd, 600, self.root, self.env)
        if code != 0:
            sys.exit(f"configure failed:\n{out}")

    def build(self):
        cmd = ["cmake", "--build", str(self.build_dir), "-j", str(self.args.jobs)]
        return run(cmd, self.args.build_timeout, self.root, self.env)

    def test(self, timeout=None):
        timeout = timeout or self.args.timeout
        return run(self.ctest(timeout), timeout, self.root, self.env)


def discovery_failed(output):
    return "gtest_discover_tests" in output or "Error running test executable" in output


def unified(rel, before, after):
    return "".join(
        difflib.unified_diff(
            before.splitlines(keepends=True),
            after.splitlines(keepends=True),
            fromfile=f"a/{rel}",
            tofile=f"b/{rel}",
            n=2,
        )
    )


def snapshot(root, files):
    return {f: hashlib.sha256((root / f).read_bytes()).hexdigest() for f in files}


def mutate_and_test(runner, journal, m, originals):
    """Outcome of one mutant: caught, survived or nobuild, with a detail."""
    root = runner.root
    target = root / m.path
    original = originals[m.path]
    mutated = m.apply(original)
    journal.record(m.path, original, mutated)
    try:
        target.write_text(mutated, encoding="utf-8")
        code, out, build_seconds = runner.build()
        if code is None:
            return "caught", f"build timed out after {build_seconds:.0f} s", build_seconds
        if code != 0:
            if discovery_failed(out):
                return "caught", "a test binary failed to list its tests", build_seconds
            return "nobuild", first_error(out), build_seconds
        code, out, test_seconds = runner.test()
        seconds = build_seconds + test_seconds
        if code is None:
            hung = ", ".join(unfinished_tests(out)[:3])
            return "caught", f"suite timed out after {test_seconds:.0f} s" + (f" in {hung}" if hung else ""), seconds
        if code != 0:
            failed = failing_tests(out)
            return "caught", ", ".join(failed[:3]) or f"ctest exit status {code}", seconds
        return "survived", "", seconds
    finally:
        target.write_text(original, encoding="utf-8")
        if target.read_text(encoding="utf-8") != original:
            raise SystemExit(f"could not restore {m.path}")
        journal.clear()


def first_error(output):
    for line in output.splitlines():
        if "error:" in line:
            return squeeze(line.split("error:", 1)[1], 100)
    return "build failed"


def repo_root():
    here = Path(__file__).resolve().parent
    try:
        out = subprocess.run(
            ["git", "-C", str(here), "rev-parse", "--show-toplevel"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
        if out:
            return Path(out)
    except (OSError, subprocess.CalledProcessError):
        pass
    return here.parent


def parse_args(root):
    p = argparse.ArgumentParser(
        prog="tools/mutate.py",
        description=__doc__.split("\n\n", 1)[0] + "\n\n" + __doc__.split("\n\n", 1)[1],
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument("--list", action="store_true", help="print the candidates (or the sample) and exit")
    p.add_argument(
        "--sample",
        type=int,
        default=DEFAULT_SAMPLE,
        metavar="N",
        help=f"how many mutants to draw from the candidates; 0: all (default {DEFAULT_SAMPLE})",
    )
    p.add_argument("--seed", type=int, default=DEFAULT_SEED, help=f"seed of the draw (default {DEFAULT_SEED})")
    p.add_argument(
        "--id", action="append", default=[], metavar="ID", help="run only this mutant (repeatable; ignores --sample)"
    )
    p.add_argument("--only", action="append", default=[], metavar="PREFIX", help="only files whose path starts so")
    p.add_argument("--kinds", default=",".join(KINDS), help="comma-separated kinds (default: all)")
    p.add_argument(
        "--preset", default=DEFAULT_PRESET, help=f"configure preset of the build (default {DEFAULT_PRESET})"
    )
    p.add_argument("--build-dir", type=Path, help="build folder (default build/mutate, or build/mutate-PRESET)")
    p.add_argument("--jobs", "-j", type=int, default=8, help="parallel build and test jobs (default 8)")
    p.add_argument(
        "--timeout",
        type=float,
        default=0,
        help="seconds the suite may take per mutant before it counts as hung (caught); "
        "default: 3 times the unmutated run plus 10",
    )
    p.add_argument("--build-timeout", type=float, default=600, help="seconds a rebuild may take (default 600)")
    p.add_argument(
        "--exclude-label",
        default=DEFAULT_EXCLUDE_LABELS,
        metavar="REGEX",
        help=f"CTest labels left out (default '{DEFAULT_EXCLUDE_LABELS}'; '' for none)",
    )
    p.add_argument(
        "--equivalent",
        type=Path,
        default=root / "tools" / "mutate-equivalent.txt",
        help="list of known-equivalent mutants (default tools/mutate-equivalent.txt)",
    )
    args = p.parse_args()
    if args.build_dir is None:
        name = "mutate" if args.preset == DEFAULT_PRESET else f"mutate-{args.preset}"
        args.build_dir = root / "build" / name
    elif not args.build_dir.is_absolute():
        args.build_dir = Path.cwd() / args.build_dir
    kinds = [k for k in args.kinds.split(",") if k]
    unknown = set(kinds) - set(KINDS)
    if unknown:
        p.error(f"unknown kinds: {', '.join(sorted(unknown))} (known: {', '.join(KINDS)})")
    args.kinds = kinds
    return args


def choose(args, candidates):
    pool = [m for m in candidates if m.kind in args.kinds and (not args.only or m.path.startswith(tuple(args.only)))]
    if args.id:
        by_id = {m.id: m for m in pool}
        missing = [i for i in args.id if i not in by_id]
        if missing:
            sys.exit(f"no such mutant: {', '.join(missing)}")
        return [by_id[i] for i in args.id], len(pool)
    if args.sample <= 0 or args.sample >= len(pool):
        return pool, len(pool)
    picked = sorted(random.Random(args.seed).sample(range(len(pool)), args.sample))
    return [pool[i] for i in picked], len(pool)


def describe(m):
    return f"{m.id}  {m.path}:{m.line}:{m.column}  {m.kind}  {m.what}"


def interrupt_on_termination():
    def handler(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, handler)


def lock_worktree(root, exclusive):
    """Keeps two runs in one worktree apart (each patches the same files),
    and a listing from reading a file while a run has it patched."""
    path = root / "build" / ".mutate-lock"
    path.parent.mkdir(parents=True, exist_ok=True)
    handle = open(path, "a+")
    try:
        fcntl.flock(handle, (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB)
    except OSError:
        sys.exit("tools/mutate.py: another run is patching this worktree; wait for it to finish")
    return handle


def main():
    root = repo_root()
    args = parse_args(root)
    os.chdir(root)
    _lock = lock_worktree(root, exclusive=not args.list)  # held until exit
    journal = Journal(root, root / "build" / ".mutate-journal.json")
    journal.recover()  # before anything reads the sources
    files = source_files(root)
    candidates = all_candidates(root, files)
    chosen, pool_size = choose(args, candidates)
    known = read_equivalent(args.equivalent)
    stale_entries = sorted(set(known) - {m.id for m in candidates})
    for ident in stale_entries:
        print(f"{args.equivalent.name}: {ident} matches no candidate any more; remove it", file=sys.stderr)

    if args.list:
        for m in chosen:
            note = "  [known equivalent]" if m.id in known else ""
            print(describe(m) + note)
        counts = {k: sum(1 for m in chosen if m.kind == k) for k in KINDS}
        summary = ", ".join(f"{v} {k}" for k, v in counts.items() if v)
        print(f"{len(chosen)} of {pool_size} candidates in {len(files)} files ({summary})")
        return 0

    interrupt_on_termination()
    env = dict(os.environ)
    env.update(preset_environment(root, args.preset))
    originals = {f: (root / f).read_text(encoding="utf-8") for f in files}
    before = snapshot(root, files)
    git_before = git_status(root)
    runner = Runner(args, root, env)

    print(f"tools/mutate.py: {len(chosen)} of {pool_size} candidates, seed {args.seed}, preset {args.preset}")
    runner.configure()
    code, out, seconds = runner.build()
    if code != 0:
        sys.exit(f"the unmutated tree does not build:\n{out}")
    code, out, seconds = runner.test(timeout=1800)
    if code != 0:
        sys.exit(f"the unmutated suite fails; fix that first:\n{out}")
    if not args.timeout:
        args.timeout = 3 * seconds + 10
    print(f"unmutated suite: passed in {seconds:.1f} s; timeout per mutant {args.timeout:.0f} s")
    compiled = compiled_files(runner.build_dir, root)

    tally = {"caught": 0, "survived": 0, "nobuild": 0, "equivalent": 0, "skipped": 0}
    survivors, stale = [], []
    started = time.monotonic()
    status = 0
    try:
        for n, m in enumerate(chosen, 1):
            prefix = f"[{n:>{len(str(len(chosen)))}}/{len(chosen)}]"
            if compiled is not None and m.path not in compiled:
                tally["skipped"] += 1
                print(f"{prefix} not in this build  {describe(m)}", flush=True)
                continue
            outcome, detail, secs = mutate_and_test(runner, journal, m, originals)
            if m.id in known:
                if outcome == "survived":
                    tally["equivalent"] += 1
                    print(f"{prefix} equivalent  {describe(m)}  ({known[m.id]})", flush=True)
                    continue
                stale.append(m)
            if outcome == "nobuild":
                tally["nobuild"] += 1
                print(f"{prefix} did not build  {describe(m)}  ({detail})", flush=True)
            elif outcome == "caught":
                tally["caught"] += 1
                print(f"{prefix} caught    {describe(m)}  by {detail}  [{secs:.1f} s]", flush=True)
            else:
                tally["survived"] += 1
                survivors.append(m)
                print(f"{prefix} SURVIVED  {describe(m)}  [{secs:.1f} s]", flush=True)
                original = originals[m.path]
                print(unified(m.path, original, m.apply(original)), end="", flush=True)
    except KeyboardInterrupt:
        print("\ninterrupted; figures cover the mutants run so far", flush=True)
        status = 130
    finally:
        after = snapshot(root, files)
        changed = [f for f in files if before[f] != after[f]]
        for f in changed:
            (root / f).write_text(originals[f], encoding="utf-8")
        if changed:
            print(f"restored files that differed from the start: {', '.join(changed)}")
            status = status or 1
        git_after = git_status(root)
        if git_after != git_before:
            print(f"git status of src/ and platform/ differs from the start:\n{git_after}")
            status = status or 1

    elapsed = time.monotonic() - started
    judged = tally["caught"] + tally["survived"]
    clean = "as at the start" if status in (0, 130) else "NOT as at the start"
    print()
    print(f"mutants run: {sum(tally.values())} in {elapsed / 60:.1f} min; src/ and platform/ are {clean}")
    print(f"did not build: {tally['nobuild']}", end="")
    print(f"; known equivalent (survived): {tally['equivalent']}", end="")
    if tally["skipped"]:
        print(f"; not compiled by this build: {tally['skipped']}", end="")
    print()
    for m in stale:
        print(f"listed as equivalent but did not survive; remove it from the list: {m.id}")
    if survivors:
        print("survivors: " + " ".join(m.id for m in survivors))
    if judged:
        print(f"score: {100.0 * tally['caught'] / judged:.1f}% of the mutants that built and are not known equivalent")
    print(f"mutants: {tally['caught']} caught, {tally['survived']} survived")
    return status


def git_status(root):
    try:
        return subprocess.run(
            ["git", "-C", str(root), "status", "--porcelain", "--", *SOURCE_DIRS],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def compiled_files(build_dir, root):
    """Files of src/ and platform/ that this build compiles (sources from the
    compilation database, headers from Ninja's dependency log), or None when
    that cannot be told."""
    files = set()
    try:
        db = json.loads((build_dir / "compile_commands.json").read_text(encoding="utf-8"))
        for entry in db:
            files.add(Path(entry["directory"], entry["file"]).resolve())
        deps = subprocess.run(
            ["ninja", "-C", str(build_dir), "-t", "deps"], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, ValueError, KeyError, subprocess.CalledProcessError):
        return None
    for line in deps.splitlines():
        if line.startswith("    "):
            files.add((build_dir / line.strip()).resolve())
    out = set()
    for f in files:
        try:
            out.add(f.relative_to(root.resolve()).as_posix())
        except ValueError:
            pass
    return out


if __name__ == "__main__":
    sys.exit(main())
