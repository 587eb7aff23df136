"""The types as a user's checker sees them: mypy --strict and pyright must accept
user_script.py and report every marked line of type_errors.py, with the stubs found
as installed (the package's __init__.pyi and py.typed, in site-packages or in the
build tree on PYTHONPATH), with no configuration."""

import importlib.util
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import kivo_native as kn

HERE = pathlib.Path(__file__).parent
SOURCE_PACKAGE = HERE.parents[1] / "bindings" / "python" / "kivo_native"
USER_SCRIPT = HERE / "user_script.py"
TYPE_ERRORS = HERE / "type_errors.py"


def require(module):
    # The checkers come with requirements-dev.txt; CI must have them, a bare
    # environment only skips.
    if importlib.util.find_spec(module) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{module} is not installed (requirements-dev.txt)")
        pytest.skip(f"{module} is not installed (requirements-dev.txt)")


def marked_lines(path):
    return {n for n, line in enumerate(path.read_text().splitlines(), 1) if line.endswith("# error")}


def run_mypy(path, tmp_path):
    require("mypy")
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "mypy-cache"),
         "--python-executable", sys.executable, str(path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    if out.returncode not in (0, 1):
        pytest.fail(f"mypy did not run:\n{out.stdout}{out.stderr}")
    pattern = re.compile(re.escape(str(path)) + r":(\d+): error: ")
    errors = {int(m.group(1)): line for line in out.stdout.splitlines() if (m := pattern.match(line))}
    return errors, out.stdout


def run_pyright(path, tmp_path):
    require("pyright")
    # --outputjson also keeps the wrapper from asking PyPI for a newer version;
    # the pyright[nodejs] extra brings node as a wheel, so nothing is downloaded.
    out = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable, str(path)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    try:
        report = json.loads(out.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"pyright did not run:\n{out.stdout}{out.stderr}")
    errors = {
        d["range"]["start"]["line"] + 1: d["message"]
        for d in report["generalDiagnostics"]
        if d["severity"] == "error"
    }
    return errors, out.stdout


CHECKERS = {"mypy": run_mypy, "pyright": run_pyright}


def test_stubs_ship_beside_the_module():
    # What the checkers read: the stubs and the py.typed marker in the package,
    # as the wheel installs them (or the build tree copies them).
    package = pathlib.Path(kn.__file__).parent
    for name in ("__init__.pyi", "py.typed"):
        shipped = package / name
        assert shipped.is_file(), f"no {name} in {package}"
        assert shipped.read_bytes() == (SOURCE_PACKAGE / name).read_bytes()


@pytest.mark.parametrize("checker", CHECKERS)
def test_user_script_passes(checker, tmp_path):
    errors, output = CHECKERS[checker](USER_SCRIPT, tmp_path)
    assert errors == {}, output


@pytest.mark.parametrize("checker", CHECKERS)
def test_type_errors_are_reported(checker, tmp_path):
    errors, output = CHECKERS[checker](TYPE_ERRORS, tmp_path)
    assert set(errors) == marked_lines(TYPE_ERRORS), output


def test_stubs_match_the_module(tmp_path):
    # stubtest imports the module and compares every name, signature and type
    # the stubs declare with what the module has at run time.
    require("mypy")
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "kivo_native", "--mypy-config-file", os.devnull],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr
