"""The examples of the README run as written."""

import doctest
import pathlib
import re

import pytest

import kivo_native

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def python_blocks():
    text = README.read_text(encoding="utf-8")
    return [m.group(1) for m in re.finditer(r"```python\n(.*?)\n```\n", text, re.S)]


@pytest.mark.parametrize("index", range(len(python_blocks())))
def test_readme_example(index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    block = python_blocks()[index]
    parser = doctest.DocTestParser()
    test = parser.get_doctest(block, {"kv": kivo_native}, f"README block {index}", str(README), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert test.examples, "block without examples"
    assert runner.failures == 0
