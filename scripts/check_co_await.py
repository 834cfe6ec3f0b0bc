#!/usr/bin/env python3
"""Fails when a statement that holds a `co_await` also holds a form g++ 12 compiles wrongly.

In a statement that contains `co_await`, g++ 12 moves every temporary into the coroutine frame
and destroys it there after the resumption, also a temporary the language elides: a prvalue
that initializes another object in place. That object is then destroyed twice (by its owner
and by the frame): a double free for a `std::string`, a reference given back twice for a
`py::object`, a coroutine frame destroyed twice for a `Task`. g++ 13 leaves elided temporaries
alone. Three forms make one (tests/unit/test_co_await_temporaries.cpp runs each, and the
temporaries that are safe: arguments by value or by reference, call results, `Task`s):

  capture     a lambda that captures by copy (`[x]`, `[x = ...]`, `[=]`, `[*this]`): each
              captured object initializes a member of the closure in place;
  conditional `c ? a : b`: a class-typed result is initialized in place by the chosen arm;
  braces      a braced list `T{...}` or `{...}`: an aggregate's members are initialized in place,
              also from their default initializers.

A script cannot see types, so it lets through only what cannot be of a class type: a capture
by reference, a capture of a name declared with an arithmetic or pointer type, a conditional
between literals. Anything else is named before the statement
(`const auto size_of = [s] {...}; co_await g(size_of);`). A default argument is not seen
here: a coroutine's parameter must not default to a braced aggregate or a conditional.

Usage: check_co_await.py [files or directories...]   (default: qm_antinuke/)
Exits 1 after listing each finding as file:line: form: text.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent

_TOKEN = re.compile(
    r"""
      (?P<ws>\s+)
    | (?P<comment>//[^\n]*|/\*.*?\*/)
    | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s"\\]*)\(.*?\)(?P=delim)")
    | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
    | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')
    | (?P<num>\.?\d(?:[eEpP][+-]|[\w.']+)*)
    | (?P<id>[A-Za-z_]\w*)
    | (?P<punct>::|->|\.\.\.|&&|\|\||[-+*/%^!=<>]=|[-+*/%&|^!=<>()\[\]{};,?:.~])
    """,
    re.S | re.X,
)
# A preprocessor line (with its continuations) is no part of any statement.
_DIRECTIVE = re.compile(r"^[ \t]*#(?:\\\n|[^\n])*", re.M)

_LITERAL_KINDS = {"str", "raw", "chr", "num"}
_LITERAL_WORDS = {"true", "false", "nullptr"}
# After one of these a `[` opens a lambda, not a subscript.
_EXPR_KEYWORDS = {"return", "co_return", "co_await", "co_yield", "case", "throw", "else", "do"}
# After one of these a `{` opens a block, not a braced list.
_BLOCK_AFTER = {")", "}", ";", ":", "else", "do", "try", "const", "noexcept", "override", "final",
                "mutable"}
_TYPE_DEFINERS = {"struct", "class", "union", "enum", "namespace", "extern"}
# Type names whose objects have no destructor: a closure member of such a type is harmless.
_SCALAR_WORDS = {"bool", "char", "short", "int", "long", "signed", "unsigned", "float", "double",
                 "size_t", "ssize_t", "ptrdiff_t", "intptr_t", "uintptr_t", "int8_t", "int16_t",
                 "int32_t", "int64_t", "uint8_t", "uint16_t", "uint32_t", "uint64_t"}
_QUALIFIERS = {"const", "constexpr", "static", "volatile", "inline", "thread_local"}


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line

    def __repr__(self):
        return self.text


def tokenize(source):
    source = _DIRECTIVE.sub(lambda m: "\n" * m.group(0).count("\n"), source)
    tokens, pos, line = [], 0, 1
    while pos < len(source):
        m = _TOKEN.match(source, pos)
        if not m:  # a stray character (`@`, `$`, a backslash): skipped
            pos += 1
            continue
        kind, text = m.lastgroup, m.group(0)
        if kind == "delim":
            kind = "raw"
        if kind not in ("ws", "comment"):
            tokens.append(Token(kind, text, line))
        line += text.count("\n")
        pos = m.end()
    return tokens


def _matches(tokens):
    """Index of the closing bracket for each opening one, and the other way round."""
    pairs, stack = {}, []
    closer = {")": "(", "]": "[", "}": "{"}
    for i, t in enumerate(tokens):
        if t.kind != "punct":
            continue
        if t.text in "([{":
            stack.append(i)
        elif t.text in closer:
            # Unbalanced source (a macro's half): resynchronise on the nearest matching opener.
            while stack and tokens[stack[-1]].text != closer[t.text]:
                stack.pop()
            if stack:
                j = stack.pop()
                pairs[j], pairs[i] = i, j
    return pairs


class Unit:
    """The tokens of one statement (a lambda's body left out: its statements are units too)."""

    def __init__(self):
        self.items = []  # token indices
        self.lambdas = []  # (index of `[`, index of its `]`)


def split_units(tokens):
    pairs = _matches(tokens)
    units = []

    def prev_text(unit):
        return tokens[unit.items[-1]] if unit.items else None

    def is_lambda_start(unit, i):
        if tokens[i + 1 : i + 2] and tokens[i + 1].text == "[":
            return False  # an attribute, [[...]]
        p = prev_text(unit)
        if p is None:
            return True
        if p.kind == "id":
            return p.text in _EXPR_KEYWORDS
        return p.kind == "punct" and p.text not in (")", "]", "}", ">")

    def is_block(unit, depth):
        if depth:
            return False
        p = prev_text(unit)
        if p is None or p.text in _BLOCK_AFTER:
            return True
        first = tokens[unit.items[0]].text
        if first in _TYPE_DEFINERS or first == "template":
            return True
        # `auto f(...) -> T {`: a function with a trailing return type.
        return first == "auto" and any(tokens[k].text == "->" for k in unit.items)

    def scan(i, stop):
        unit, depth = Unit(), 0

        def flush():
            nonlocal unit
            if unit.items:
                units.append(unit)
            unit = Unit()

        while i < stop:
            t = tokens[i]
            x = t.text if t.kind == "punct" else None
            if x == ";" and depth == 0:
                flush()
                i += 1
            elif x == "[" and i in pairs and is_lambda_start(unit, i):
                close = pairs[i]
                k = close + 1
                if k < stop and tokens[k].text == "(" and k in pairs:
                    k = pairs[k] + 1
                # Specifiers and a trailing return type, up to the body.
                while k < stop and tokens[k].text not in ("{", ";", ")", "]", ","):
                    k = pairs[k] + 1 if tokens[k].text == "(" and k in pairs else k + 1
                if k < stop and tokens[k].text == "{" and k in pairs:
                    unit.lambdas.append((i, close))
                    unit.items.extend(range(i, k))
                    end = pairs[k]
                    scan(k + 1, end)
                    i = end + 1
                else:  # not a lambda after all: a plain bracket
                    unit.items.append(i)
                    depth += 1
                    i += 1
            elif x == "{":
                if i in pairs and is_block(unit, depth):
                    flush()
                    end = pairs[i]
                    scan(i + 1, end)
                    i = end + 1
                else:
                    unit.items.append(i)
                    depth += 1
                    i += 1
            else:
                if x in ("(", "["):
                    depth += 1
                elif x in (")", "]", "}"):
                    depth = max(depth - 1, 0)
                unit.items.append(i)
                i += 1
                # `if (...)`, `while (...)`, `for (...)`, `switch (...)`: what follows the
                # parenthesis is a statement of its own.
                if x == ")" and depth == 0 and i - 1 in pairs and _opens_condition(tokens, pairs[i - 1]):
                    flush()
        flush()

    scan(0, len(tokens))
    return units


def _opens_condition(tokens, open_):
    k = open_ - 1
    if k >= 0 and tokens[k].text == "constexpr":
        k -= 1
    return k >= 0 and tokens[k].text in ("if", "while", "for", "switch", "catch")


def _capture_is_by_reference(capture):
    return capture and (capture[0].text in ("&", "&&") or [t.text for t in capture] == ["this"])


def _declared_scalar(tokens, before, name):
    """Whether the nearest declaration of `name` ahead of tokens[before] gives it an arithmetic
    or pointer type, whose copy in a closure has nothing to destroy."""
    for k in range(before - 1, 0, -1):
        t = tokens[k]
        if t.text != name or tokens[k + 1].text not in ("=", ";", ",", ")", "{", "("):
            continue
        j = k
        while j > 0 and (tokens[j - 1].kind == "id" or tokens[j - 1].text in ("::", "*", "&")):
            j -= 1
        spelled = tokens[j:k]
        # The type's own words: no qualifier, no namespace (`std::`, `py::`).
        words = [
            t.text
            for n, t in enumerate(spelled)
            if t.kind == "id" and t.text not in _QUALIFIERS and not (n + 1 < len(spelled) and spelled[n + 1].text == "::")
        ]
        if not words:
            continue  # a use of the name, not its declaration
        return any(t.text == "*" for t in spelled) or all(w in _SCALAR_WORDS for w in words)
    return False


def _capture_is_trivial(tokens, lambda_open, capture):
    """A by-copy capture of a plain name declared with a scalar type, or of a literal."""
    texts = [t.text for t in capture]
    if len(texts) == 1 and capture[0].kind == "id":
        return _declared_scalar(tokens, lambda_open, texts[0])
    if len(texts) >= 3 and capture[0].kind == "id" and texts[1] == "=":
        return _is_literal_arm(capture[2:])
    return False


def _split_top(tokens_):
    parts, cur, depth = [], [], 0
    for t in tokens_:
        if t.text in ("(", "[", "{"):
            depth += 1
        elif t.text in (")", "]", "}"):
            depth -= 1
        if t.text == "," and depth == 0:
            parts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        parts.append(cur)
    return parts


def _is_literal_arm(arm):
    arm = [t for t in arm if t.text not in ("(", ")")]
    while arm and arm[0].text in ("-", "+"):
        arm = arm[1:]
    return bool(arm) and all(t.kind in _LITERAL_KINDS or t.text in _LITERAL_WORDS for t in arm) and (
        len(arm) == 1 or all(t.kind in ("str", "raw") for t in arm)  # "a" "b" concatenates
    )


def _conditional_arms(seq, q):
    """The two arms of the conditional whose `?` is at seq[q]."""
    depth, nested, colon = 0, 0, None
    for k in range(q + 1, len(seq)):
        x = seq[k].text
        if x in ("(", "[", "{"):
            depth += 1
        elif x in (")", "]", "}"):
            depth -= 1
        elif depth == 0 and x == "?":
            nested += 1
        elif depth == 0 and x == ":":
            if nested:
                nested -= 1
            else:
                colon = k
                break
    if colon is None:
        return None
    depth, end = 0, len(seq)
    for k in range(colon + 1, len(seq)):
        x = seq[k].text
        if x in ("(", "[", "{"):
            depth += 1
        elif x in (")", "]", "}"):
            if depth == 0:
                end = k
                break
            depth -= 1
        elif depth == 0 and x in (",", ";"):
            end = k
            break
    return seq[q + 1 : colon], seq[colon + 1 : end]


def findings_in(tokens):
    """(line, form, text) for each faulty form in a statement holding `co_await`."""
    found = []
    for unit in split_units(tokens):
        seq = [tokens[k] for k in unit.items]
        if not any(t.kind == "id" and t.text == "co_await" for t in seq):
            continue
        lambda_brackets = set()
        for open_, close in unit.lambdas:
            lambda_brackets.update((open_, close))
            captures = _split_top(tokens[open_ + 1 : close])
            copied = [
                c for c in captures if not _capture_is_by_reference(c) and not _capture_is_trivial(tokens, open_, c)
            ]
            if copied:
                text = "[" + ", ".join(" ".join(t.text for t in c) for c in captures) + "]"
                found.append((tokens[open_].line, "capture", f"lambda {text} captures by copy"))
        for n, t in enumerate(seq):
            if t.kind != "punct":
                continue
            if t.text == "?":
                arms = _conditional_arms(seq, n)
                if arms and all(_is_literal_arm(a) for a in arms):
                    continue
                shown = " ".join(x.text for x in seq[max(n - 3, 0) : n + 6])
                found.append((t.line, "conditional", f"... {shown} ..."))
            elif t.text == "{" and unit.items[n] not in lambda_brackets:
                before = seq[n - 1].text if n else ""
                shown = " ".join(x.text for x in seq[n : n + 6])
                found.append((t.line, "braces", f"{before} {shown} ..."))
    return found


def check(paths):
    failures = []
    for path in paths:
        text = path.read_text(encoding="utf-8", errors="replace")
        for line, form, what in findings_in(tokenize(text)):
            try:
                shown = path.relative_to(ROOT)
            except ValueError:
                shown = path
            failures.append(f"{shown}:{line}: {form}: {what}")
    return failures


def sources(args):
    roots = [pathlib.Path(a) for a in args] or [ROOT / "qm_antinuke"]
    for root in roots:
        if root.is_dir():
            yield from sorted(p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp"))
        else:
            yield root


def main(argv):
    failures = check(list(sources(argv[1:])))
    for f in failures:
        print(f)
    sys.stdout.flush()
    if failures:
        print(
            f"{len(failures)} form(s) that g++ 12 destroys twice inside a statement holding co_await:"
            " name the object before that statement (see scripts/check_co_await.py)",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
