"""scripts/check_co_await.py: it finds each form g++ 12 destroys twice in a statement holding
co_await, wherever in the statement it stands, and lets the safe forms and named objects
through (the extension's tree has none left, so a false finding would fail every run)."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_co_await.py"
_spec = importlib.util.spec_from_file_location("check_co_await", SCRIPT)
checker = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(checker)

# Each body is placed in a coroutine that declares `std::string s`, `std::int64_t id`,
# `const Foo* p` and `bool c`.
HEADER = "Task<void> f(std::string s, std::int64_t id, const Foo* p, bool c) {\n"


def forms(body):
    return [form for _line, form, _text in checker.findings_in(checker.tokenize(HEADER + body + "\n}\n"))]


@pytest.mark.parametrize(
    "body, expected",
    [
        ("co_await g([s] { return s.size(); });", ["capture"]),
        ("co_await g([t = std::string(\"x\")] { return t; });", ["capture"]),
        ("co_await g([=] { return s; });", ["capture"]),
        ("co_await g([&, s] { return s; });", ["capture"]),
        ("co_await g([*this] { return 1; });", ["capture"]),
        # Across lines, as the argument of a call inside the awaited one.
        ("auto r = co_await g(h(1,\n    [s]\n    (int n) -> std::size_t { return n; }));", ["capture"]),
        ("co_await g(c ? std::string(\"a\") : s);", ["conditional"]),
        ("co_await g(c ? s : s);", ["conditional"]),
        ("co_return co_await (c ? g(1) : g(2));", ["conditional"]),
        # Elsewhere in the statement than the awaited expression.
        ("const auto n = h(c ? a() : b()) + co_await g();", ["conditional"]),
        ("if (co_await g(c ? a() : b())) co_return;", ["conditional"]),
        ("for (auto& e : co_await g([s] { return s; })) use(e);", ["capture"]),
        ("co_await g(Pair{s, 1});", ["braces"]),
        ("co_await g({s, 1});", ["braces"]),
        ("co_await g(Landed{});", ["braces"]),
        # A statement of a coroutine lambda's body is checked as the lambda's own.
        ("auto t = [&]() -> Task<void> { co_await g(c ? a() : b()); };", ["conditional"]),
    ],
)
def test_a_form_destroyed_twice_is_found(body, expected):
    assert forms(body) == expected


@pytest.mark.parametrize(
    "body",
    [
        "co_await g(std::string(\"a\"), cat(\"x\", id), s);",
        "co_await g(c ? \"a\" : \"b\", c ? 1 : -1, c ? \"long \" \"text\" : nullptr);",
        "co_await g([&] { return s.size(); }, [this, &s] { return s; });",
        "co_await g([id, p] { return id + p->n; });",
        "co_await g([n = 3] { return n; });",
        "co_await g(Landed(), v[id], h(s)[0]);",
        "[[maybe_unused]] auto r = co_await g();",
        # Named first: the form is in a statement without co_await.
        "const auto size_of = [s] { return s.size(); };\nco_await g(size_of);",
        "std::string chosen = c ? a() : b();\nco_await g(chosen);",
        "Pair pair{s, 1};\nco_await g(std::move(pair));",
        # The body of an if is a statement of its own.
        "if (auto r = co_await g()) co_return c ? a() : b();",
        # Text that only looks like a form.
        "co_await g(\"[s] ? {\"); // [s] { c ? a() : b() }",
        "/* co_await g([s] {}); */ auto t = [s] { return s; };",
        # A coroutine lambda that captures: defined without co_await in its own statement.
        "auto t = [s]() -> Task<void> { co_await g(s); };",
    ],
)
def test_a_safe_or_named_form_passes(body):
    assert forms(body) == []


def test_the_command_names_each_finding_and_fails(tmp_path):
    source = tmp_path / "bad.cpp"
    source.write_text(HEADER + "    co_await g(1);\n    co_await g([s] { return s; });\n}\n")
    clean = tmp_path / "good.cpp"
    clean.write_text(HEADER + "    co_await g(s);\n}\n")

    bad = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert bad.returncode == 1
    assert bad.stdout.splitlines() == [f"{source}:3: capture: lambda [s] captures by copy"]

    good = subprocess.run([sys.executable, str(SCRIPT), str(clean)], capture_output=True, text=True)
    assert (good.returncode, good.stdout) == (0, "")


def test_it_finds_each_form_the_unit_test_shows_destroyed_twice_and_no_other():
    # tests/unit/test_co_await_temporaries.cpp runs the forms the extension uses, then (where
    # the compiler handles them) the elided forms inside the co_await statement.
    source = SCRIPT.parents[1] / "tests" / "unit" / "test_co_await_temporaries.cpp"
    lines = source.read_text().splitlines()
    start = next(n for n, line in enumerate(lines, 1) if line.startswith("const Case kElided[]"))
    end = next(n for n, line in enumerate(lines, 1) if n > start and line == "};")
    found = checker.findings_in(checker.tokenize(source.read_text()))
    assert all(start < line < end for line, _form, _text in found), found
    assert sorted(form for _line, form, _text in found) == ["braces", "capture", "conditional", "conditional"]
