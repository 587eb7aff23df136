"""examples/demo.py runs on the shipped examples and on other files: static
or active, with or without the keys of the examples, with env overrides."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "demo.py"


def demo(*args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    env.pop("DEMO_NAME", None)
    return subprocess.run([sys.executable, str(DEMO), *map(str, args)], capture_output=True,
                          text=True, env=env, timeout=120)


def run_demo(*args):
    done = demo(*args)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("name", sorted(p.name for p in (ROOT / "examples").glob("*.kivo")))
def test_demo_runs_on_every_example(name):
    out = run_demo(ROOT / "examples" / name)
    assert out.startswith(f"== {ROOT / 'examples' / name}: check\n")
    assert "round trip parse(stringify(config)) == config: True" in out


def test_demo_without_arguments_shows_both_examples():
    out = run_demo()
    # The active example's module markers ran (slug, upper), so it was
    # resolved, not merely parsed.
    assert '"path": "invoices-refunds"' in out
    assert '"title": "BILLING"' in out


@pytest.mark.parametrize("first_line", ["!active", "#!mode:active"])
@pytest.mark.parametrize("override", [["DEMO_NAME=from-cli"], ["--env", "DEMO_NAME=from-cli"]])
def test_demo_resolves_active_files_with_overrides(tmp_path, first_line, override):
    path = tmp_path / "other.kivo"
    path.write_text(f"{first_line}\nname:env:default:fallback DEMO_NAME\nport(int) 80\n", encoding="utf-8")
    assert '"name": "fallback"' in run_demo(path)
    out = run_demo(path, *override)
    assert '"name": "from-cli"' in out
    assert "resolved with DEMO_NAME set" in out


def test_demo_on_a_static_file_prints_check_findings_first(tmp_path):
    path = tmp_path / "plain.kivo"
    path.write_text("title hello\nitems\n- stray\nport(int) 80\n", encoding="utf-8")
    out = run_demo(path)
    check, _, rest = out.partition("\n== parsed")
    assert "plain.kivo:3:1: error skipped-line" in check
    assert '"title": "hello"' in rest and '"port": 80' in rest


def test_demo_refuses_bad_arguments(tmp_path):
    done = demo("--env", "novalue")
    assert done.returncode != 0 and "NAME=VALUE" in done.stderr
    done = demo(tmp_path / "missing.kivo")
    assert done.returncode == 2 and "cannot read" in done.stderr and "Traceback" not in done.stderr
