"""Runs the ```python examples of a Markdown file as doctests.

Each fenced block is one doctest session with the module bound to `kv`; the
README's tests and the docs/ tests share this so both read examples the same
way."""

import doctest
import pathlib
import re

import kivo_native

ROOT = pathlib.Path(__file__).resolve().parent.parent

_BLOCK = re.compile(r"```python\n(.*?)\n```\n", re.S)


def _matches(path: pathlib.Path) -> list[re.Match[str]]:
    return list(_BLOCK.finditer(path.read_text(encoding="utf-8")))


def python_blocks(path: pathlib.Path) -> list[str]:
    """The bodies of the file's ```python blocks, in order."""
    return [m.group(1) for m in _matches(path)]


def run_block(path: pathlib.Path, index: int) -> None:
    """Runs block `index` of `path` and fails on any example whose output
    differs (a block without examples fails too: it would check nothing)."""
    match = _matches(path)[index]
    # The block's first line within the file, so a failure names the file's line.
    first_line = match.string.count("\n", 0, match.start(1))
    parser = doctest.DocTestParser()
    name = f"{path.name} block {index}"
    test = parser.get_doctest(match.group(1), {"kv": kivo_native}, name, str(path), first_line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert test.examples, f"{name}: block without examples"
    assert runner.failures == 0, f"{name}: {runner.failures} example(s) failed"
