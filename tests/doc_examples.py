"""Runs the ```python examples of a Markdown file as doctests.

Each fenced block is one doctest session with the module bound to `kv`; the
README's tests and the docs/ tests share this so both read examples the same
way."""

import doctest
import importlib.util
import os
import pathlib
import re

import pytest

import kivo_native

ROOT = pathlib.Path(__file__).resolve().parent.parent

_BLOCK = re.compile(r"```python\n(.*?)\n```\n", re.S)


def _matches(path: pathlib.Path) -> list[re.Match[str]]:
    return list(_BLOCK.finditer(path.read_text(encoding="utf-8")))


def python_blocks(path: pathlib.Path) -> list[str]:
    """The bodies of the file's ```python blocks, in order."""
    return [m.group(1) for m in _matches(path)]


_IMPORT = re.compile(r"^>>> (?:import ([\w., ]+)|from ([\w.]+) import)", re.M)


def _imported(body: str) -> set[str]:
    """The top-level packages a block's `import` and `from` lines name."""
    names = set()
    for plain, source in _IMPORT.findall(body):
        for part in (plain.split(",") if plain else [source]):
            names.add(part.split(" as ")[0].strip().split(".")[0])
    return names


def _skip_without_imports(body: str) -> None:
    """Skips a block whose examples import a package that is not installed
    (the optional consumers of requirements-dev.txt); CI must have them."""
    missing = sorted(m for m in _imported(body) if importlib.util.find_spec(m) is None)
    if missing:
        message = f"not installed (requirements-dev.txt): {', '.join(missing)}"
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)


def run_block(path: pathlib.Path, index: int) -> None:
    """Runs block `index` of `path` and fails on any example whose output
    differs (a block without examples fails too: it would check nothing)."""
    match = _matches(path)[index]
    _skip_without_imports(match.group(1))
    # The block's first line within the file, so a failure names the file's line.
    first_line = match.string.count("\n", 0, match.start(1))
    parser = doctest.DocTestParser()
    name = f"{path.name} block {index}"
    test = parser.get_doctest(match.group(1), {"kv": kivo_native}, name, str(path), first_line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert test.examples, f"{name}: block without examples"
    assert runner.failures == 0, f"{name}: {runner.failures} example(s) failed"
