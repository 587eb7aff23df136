"""The `kivo` command, driven as users run it: a separate process, through
`python -m kivo_native` (and the installed `kivo` script when there is one)."""

import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

import kivo_native as kn

KIVO = [sys.executable, "-m", "kivo_native"]

UNSORTED = "server\n  port 80\n  # about host\n  host x\n# about a\na 1 # trailing\n"
SORTED = "# about a\na 1 # trailing\nserver\n  # about host\n  host x\n  port 80\n"
BROKEN = "a 1\n  b\n"  # an error: 'b' under a key that has a value
KIVOL = "!kivol 1\n!fields id(int); name; score(float)\n1; Ann; 9.5\n2; Bo; x\n"


def kivo(*args, input=None, env=None, cwd=None, command=KIVO):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(
        [*command, *map(str, args)], input=input, capture_output=True, env=full_env, cwd=cwd, timeout=120
    )


def out(result):
    return result.stdout.decode()


def err(result):
    return result.stderr.decode()


def no_traceback(result):
    assert b"Traceback" not in result.stderr, err(result)


SUBCOMMANDS = [
    ["fmt"], ["check"], ["json"], ["from-json"], ["compile"], ["decompile"], ["diff"], ["kivol"],
    ["kivol", "to-json"], ["kivol", "to-ndjson"], ["kivol", "check"], ["kivol", "from-ndjson"],
]


@pytest.mark.parametrize("words", SUBCOMMANDS, ids=" ".join)
def test_every_subcommand_has_help(words):
    r = kivo(*words, "--help")
    assert r.returncode == 0 and out(r).startswith("usage: kivo " + " ".join(words))


def test_version_and_usage_errors():
    r = kivo("--version")
    assert (r.returncode, out(r)) == (0, f"kivo {kn.__version__}\n")
    for args in (["nope"], [], ["fmt", "--bogus"], ["diff", "only-one"]):
        r = kivo(*args)
        assert r.returncode == 2 and "usage: kivo" in err(r)
        no_traceback(r)


# ------------------------------------------------------------------ fmt


def test_fmt_rewrites_in_place_keeping_comments_and_permissions(tmp_path):
    f = tmp_path / "c.kivo"
    f.write_text(UNSORTED)
    f.chmod(0o640)
    r = kivo("fmt", f)
    assert (r.returncode, out(r), err(r)) == (0, "", "")
    assert f.read_text() == SORTED
    assert stat.S_IMODE(f.stat().st_mode) == 0o640
    assert [p.name for p in tmp_path.iterdir()] == ["c.kivo"]  # no temporary file left
    inode = f.stat().st_ino
    assert kivo("fmt", f).returncode == 0
    assert f.stat().st_ino == inode  # formatted already: not rewritten


def test_fmt_check_and_diff_change_nothing(tmp_path):
    f = tmp_path / "c.kivo"
    f.write_text(UNSORTED)
    r = kivo("fmt", "--check", f)
    assert (r.returncode, out(r)) == (1, f"would reformat {f}\n")
    r = kivo("fmt", "--diff", f)
    assert r.returncode == 1
    assert out(r).startswith(f"--- {f}\n+++ {f}\n@@ ")
    assert "+# about a\n" in out(r) and "-  port 80\n" in out(r)
    assert f.read_text() == UNSORTED
    f.write_text(SORTED)
    for flag in ("--check", "--diff"):
        r = kivo("fmt", flag, f)
        assert (r.returncode, out(r)) == (0, "")


def test_fmt_stdin_to_stdout():
    r = kivo("fmt", "-", input=UNSORTED.encode())
    assert (r.returncode, out(r)) == (0, SORTED)
    assert out(kivo("fmt", input=UNSORTED.encode())) == SORTED


def test_fmt_refuses_a_broken_file(tmp_path):
    f = tmp_path / "b.kivo"
    f.write_text(BROKEN)
    r = kivo("fmt", f)
    assert r.returncode == 1
    assert f.read_text() == BROKEN
    assert err(r).startswith(f"{f}:2:3: error unexpected-indent ")
    assert f"kivo: {f}: not formatted" in err(r)


def test_fmt_walks_directories_for_kivo_files(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / ".hidden").mkdir()
    files = [tmp_path / "a.kivo", tmp_path / "sub" / "b.kivo", tmp_path / ".hidden" / "c.kivo", tmp_path / "d.txt"]
    for f in files:
        f.write_text("b 1\na 2\n")
    r = kivo("fmt", "--check", tmp_path)
    assert out(r).splitlines() == [f"would reformat {files[0]}", f"would reformat {files[1]}"]
    assert kivo("fmt", tmp_path).returncode == 0
    assert [f.read_text() for f in files] == ["a 2\nb 1\n"] * 2 + ["b 1\na 2\n"] * 2


def test_io_errors_are_one_line_and_exit_2(tmp_path):
    missing = tmp_path / "missing.kivo"
    for args in (["fmt", missing], ["check", missing], ["json", missing], ["kivol", "to-ndjson", missing]):
        r = kivo(*args)
        assert r.returncode == 2, args
        assert re.fullmatch(rf"kivo: {re.escape(str(missing))}: No such file or directory.*\n", err(r)), err(r)
    (tmp_path / "bad.kivo").write_bytes(b"a \xff\n")
    r = kivo("fmt", tmp_path / "bad.kivo")
    assert r.returncode == 2 and "not UTF-8 text (byte 0xff at offset 2)" in err(r)


# ------------------------------------------------------------------ check


def test_check_text_json_and_github(tmp_path):
    f = tmp_path / "b.kivo"
    f.write_text(BROKEN + "(x\n")
    expected = kn.check(BROKEN + "(x\n")
    r = kivo("check", f)
    assert r.returncode == 1
    assert out(r) == "".join(f"{f}:{d.line}:{d.column}: {d.severity} {d.code} {d.message}\n" for d in expected)
    r = kivo("check", "--format", "json", f)
    assert r.returncode == 1
    got = json.loads(out(r))
    assert [(g["path"], g["line"], g["column"], g["end_column"], g["severity"], g["code"], g["message"],
             g["key_path"]) for g in got] == [(str(f), *d) for d in expected]
    r = kivo("check", "--format", "github", f)
    assert out(r).splitlines()[0].startswith(f"::error file={f},line=2,col=3,endColumn=4,title=unexpected-indent::")
    clean = tmp_path / "ok.kivo"
    clean.write_text("a 1\n")
    assert (kivo("check", clean).returncode, kivo("check", "--format", "json", clean).stdout) == (0, b"[]\n")


def test_check_warnings_fail_only_with_strict_and_env_file(tmp_path):
    f = tmp_path / "a.kivo"
    f.write_text("!active\nx:env KIVO_CLI_TEST_VAR\n")
    r = kivo("check", f)
    assert r.returncode == 0 and " warning missing-env " in out(r)
    assert kivo("check", "--strict", f).returncode == 1
    dotenv = tmp_path / ".env"
    dotenv.write_text("# set it\nexport KIVO_CLI_TEST_VAR='on'\n")
    r = kivo("check", "--strict", "--env-file", dotenv, f)
    assert (r.returncode, out(r)) == (0, "")


# ------------------------------------------------------------------ conversions


def test_json_static_active_indent_and_stdin(tmp_path):
    f = tmp_path / "a.kivo"
    f.write_text("b 1.50\na\n  x [1]\n")
    r = kivo("json", f)
    assert (r.returncode, out(r)) == (0, kn.parse_to_json(f.read_text()) + "\n")
    r = kivo("json", "--indent", "2", f)
    assert json.loads(out(r)) == kn.parse(f.read_text()) and '\n  "b": 1.5' in out(r)
    active = "!active\nport(int):env:default:1 KIVO_CLI_PORT\n"
    r = kivo("json", "--active", "--set", "KIVO_CLI_PORT=8080", "-", input=active.encode())
    assert json.loads(out(r)) == {"port": 8080}
    r = kivo("json", "-", input=BROKEN.encode())
    assert r.returncode == 1 and out(r) == ""


def test_from_json_compile_decompile_round_trip(tmp_path):
    data = {"name": "x", "ports": [1, 2], "db": {"host": "h"}}
    r = kivo("from-json", input=json.dumps(data).encode())
    assert r.returncode == 0 and kn.parse(out(r)) == data
    src = tmp_path / "c.kivo"
    src.write_text(out(r))
    assert kivo("compile", src).returncode == 0
    image = tmp_path / "c.kivob"
    assert kn.is_kivob(image.read_bytes())
    r = kivo("decompile", image)
    assert r.returncode == 0 and kn.parse(out(r)) == data
    r = kivo("compile", src, "-o", "-")
    assert r.stdout == image.read_bytes()
    r = kivo("decompile", src)
    assert (r.returncode, err(r)) == (1, f"kivo: {src}: not a .kivob image\n")
    r = kivo("from-json", input=b"{nope")
    assert r.returncode == 1 and err(r).startswith("kivo: -: ")


def test_diff_exit_codes_and_json(tmp_path):
    a, b = tmp_path / "a.kivo", tmp_path / "b.kivo"
    a.write_text("x 1\ny 2\n")
    b.write_text("x 1\ny 3\nz 4\n")
    r = kivo("diff", a, a)
    assert (r.returncode, out(r)) == (0, "")
    r = kivo("diff", a, b)
    assert (r.returncode, out(r)) == (1, "+ z: 4\n~ y: 2 -> 3\n")
    r = kivo("diff", "--json", a, b)
    assert r.returncode == 1 and json.loads(out(r)) == json.loads(kn.diff_json(a.read_text(), b.read_text()))
    image = tmp_path / "b.kivob"
    image.write_bytes(kn.compile(b.read_text()))
    assert kivo("diff", b, image).returncode == 0


# ------------------------------------------------------------------ KIVOL


def test_kivol_projections_match_the_library(tmp_path):
    f = tmp_path / "a.kivol"
    f.write_text(KIVOL)
    r = kivo("kivol", "to-ndjson", f)
    assert (r.returncode, out(r), err(r)) == (0, kn.kivol_to_ndjson(KIVOL), "")
    assert out(kivo("kivol", "to-json", "-", input=KIVOL.encode())) == kn.kivol_to_json(KIVOL) + "\n"
    target = tmp_path / "out.ndjson"
    assert kivo("kivol", "to-ndjson", f, "-o", target).returncode == 0
    assert target.read_text() == kn.kivol_to_ndjson(KIVOL)


def test_kivol_check_and_hard_errors(tmp_path):
    f = tmp_path / "a.kivol"
    f.write_text(KIVOL)
    r = kivo("kivol", "check", f)
    assert (r.returncode, out(r)) == (1, f"{f}:4: CastFailed field `score`: `x` is not a valid float\n")
    assert json.loads(out(kivo("kivol", "check", "--format", "json", f)))[0]["kind"] == "CastFailed"
    f.write_text(KIVOL.replace("; x", "; 7"))
    assert (kivo("kivol", "check", f).returncode, kivo("kivol", "check", f).stdout) == (0, b"")
    f.write_text("!kivol 1\n!fields a\n1\n!bogus\n")
    for sub in ("check", "to-ndjson"):
        r = kivo("kivol", sub, f)
        assert r.returncode == 1 and err(r).startswith(f"kivo: {f}: line 4: UnknownDirective: ")
        no_traceback(r)


def test_kivol_from_ndjson_round_trip(tmp_path):
    records = [{"id": i, "name": f"n{i}", "tags": ["a", "b"] if i % 2 else None} for i in range(5)]
    ndjson = "".join(json.dumps(r) + "\n" for r in records)
    r = kivo("kivol", "from-ndjson", "-", input=ndjson.encode())
    assert r.returncode == 0 and kn.kivol_parse(out(r)).records == records
    r = kivo("kivol", "from-ndjson", "--fields", "name,id", "-", input=ndjson.encode())
    assert kn.kivol_parse(out(r)).records == [{"name": r["name"], "id": r["id"]} for r in records]
    r = kivo("kivol", "from-ndjson", "-", input=b'{"a": 1}\n[1]\n')
    assert (r.returncode, err(r)) == (1, "kivo: -: line 2: not a JSON object\n")


def test_kivol_from_ndjson_in_batches_reads_back(tmp_path):
    # Many records: the output is written batch after batch.
    records = [{"i": i} for i in range(45000)]
    src = tmp_path / "r.ndjson"
    src.write_text("".join(json.dumps(r) + "\n" for r in records))
    r = kivo("kivol", "from-ndjson", src)
    assert r.returncode == 0 and kn.kivol_parse(out(r)).records == records


def run_on_pty(*args, env):
    """Runs the command with standard error on a terminal; gives (exit code,
    what the terminal showed)."""
    leader, follower = pty.openpty()
    proc = subprocess.Popen(
        [*KIVO, *map(str, args)], stdout=subprocess.DEVNULL, stderr=follower, env=dict(os.environ, **env)
    )
    os.close(follower)
    shown = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    return proc.wait(timeout=60), shown.decode()


def test_progress_bar_only_on_a_terminal(tmp_path):
    f = tmp_path / "a.kivol"
    f.write_text(KIVOL)
    small = {"KIVO_PROGRESS_MIN_BYTES": "0"}
    code, shown = run_on_pty("kivol", "to-ndjson", f, env=small)
    assert code == 0 and re.search(r"kivo: 100\.0% of 0\.0 MB, 2 records, [\d,]+ records/s", shown), shown
    assert run_on_pty("kivol", "to-ndjson", "--quiet", f, env=small) == (0, "")
    assert run_on_pty("kivol", "to-ndjson", f, env={}) == (0, "")  # too small for the default
    assert kivo("kivol", "to-ndjson", f, env=small).stderr == b""  # not a terminal


def test_closed_pipe_and_interrupt_are_quiet(tmp_path):
    f = tmp_path / "big.kivol"
    f.write_text("!kivol 1\n!fields n(int); s\n" + "".join(f"{i}; text {i}\n" for i in range(200000)))
    proc = subprocess.Popen([*KIVO, "kivol", "to-ndjson", f], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.read(10) == b'{"n":0,"s"'
    proc.stdout.close()
    assert (proc.wait(timeout=60), proc.stderr.read()) == (141, b"")
    proc.stderr.close()
    # Waiting on standard input that never ends, then Ctrl-C.
    proc = subprocess.Popen([*KIVO, "fmt", "-"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(2.0)  # started and reading (an earlier Ctrl-C is quiet too)
    proc.send_signal(signal.SIGINT)
    assert (proc.wait(timeout=60), proc.stderr.read()) == (130, b"")
    proc.stdin.close()
    proc.stderr.close()


def test_installed_script():
    # A wheel installed into a virtual environment puts `kivo` beside its python.
    script = shutil.which("kivo", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("no installed kivo script (a build tree on PYTHONPATH)")
    r = kivo("fmt", "-", input=UNSORTED.encode(), command=[script])
    assert (r.returncode, out(r)) == (0, SORTED)
    assert out(kivo("--version", command=[script])) == f"kivo {kn.__version__}\n"


def test_readme_command_line_session(tmp_path):
    # The README's session, run: each `$ kivo ...` line, then its output.
    readme = (pathlib.Path(__file__).parents[1] / "README.md").read_text()
    section = readme.split("## Command line", 1)[1]
    session = re.search(r"```console\n(.*?)```", section, re.S).group(1)
    steps = re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", session, re.M)
    assert steps
    for command, expected in steps:
        shell = f'kivo() {{ "{sys.executable}" -m kivo_native "$@"; }}; {command}'
        r = subprocess.run(
            ["bash", "-c", shell], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120
        )
        assert r.stdout.decode() == expected, command
