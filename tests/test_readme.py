"""The examples of the README run as written."""

import pytest

from doc_examples import ROOT, python_blocks, run_block

README = ROOT / "README.md"


@pytest.mark.parametrize("index", range(len(python_blocks(README))))
def test_readme_example(index, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_block(README, index)
