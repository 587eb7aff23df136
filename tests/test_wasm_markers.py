"""Markers supplied by WebAssembly modules of marker packages, through
parse_active: dispatch after the built-in markers, the name index shared by
the packages of one document, loading refusals, and hostile modules that must
end as an error value while the rest of the document still resolves."""

import ast
import pathlib
import subprocess
import sys

import pytest

from sanitizer import asan_loaded

import kivo_native as k

WASM = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "data" / "wasm"

# A function declaring 2^32 - 1 locals in one entry: a decoder that trusts the
# count would try to allocate them. wat2wasm cannot write this, hence bytes.
LOCALS_BOMB = bytes.fromhex(
    "0061736d01000000"  # magic, version 1
    "010401600000"  # type section: () -> ()
    "03020100"  # function section: one function of type 0
    "0a0a0108" "01ffffffff0f7f" "0b"  # code: 1 body, 4294967295 i32 locals, end
)


def module_bytes(source):
    return source if isinstance(source, bytes) else (WASM / source).read_bytes()


def package(base, name, source=None, manifest="type markers\n", module_path="src/main.wasm"):
    """Writes base/kivo_packages/@t/<name> with a manifest (None: none) and a module."""
    root = base / "kivo_packages" / "@t" / name
    root.mkdir(parents=True, exist_ok=True)
    if manifest is not None:
        (root / "kivo-pkg.kivo").write_text(manifest)
    if source is not None:
        (root / module_path).parent.mkdir(parents=True, exist_ok=True)
        (root / module_path).write_bytes(module_bytes(source))
    return root


def active(base, body, env=None):
    return k.parse_active("!active\n" + body, env=env, base_path=str(base))


def matches(value, expected):
    # An expected text ending in ": " stands for every message with that prefix:
    # the interpreter's own trap descriptions are not fixed.
    if isinstance(expected, str) and expected.endswith(": "):
        return isinstance(value, str) and value.startswith(expected)
    return value == expected


def echo(marker, value, *args):
    """What the echoing modules answer: the input they were sent."""
    return {"args": list(args), "marker": marker, "value": value}


def test_dispatch_of_module_markers(tmp_path):
    package(tmp_path, "probe", "marker_probe.wasm")
    package(tmp_path, "claims", "marker_claims.wasm")
    doc = active(
        tmp_path,
        "!use @t/probe\n!use @t/claims\n"
        "up:upper hello, world\n"
        "args:probe:x:y v\n"
        "after_env:env:upper NAME\n"
        "first_only:upper:probe after\n"
        "unknown_skipped:nosuch:probe:upper v\n"
        "int:probe 7\n"
        "secret:secret:probe pw\n"
        "list:probe:a v\n"
        "error:probe:b v\n"
        "not_object:probe:d v\n"
        # Reserved names a module declares still reach only the built-ins.
        "env:env:default:fb MISSING\n"
        "calc:calc 1 + 2\n"
        "default:default:5\n"
        # "sort", "replace" and "sum" are built in but may be claimed.
        "sort:sort:desc 3\n"
        "replace:replace:zz:y abc\n"
        "sum:sum x\n",
        env={"NAME": "from env"},
    )
    assert doc == {
        "up": "HELLO, WORLD",
        "args": echo("probe", "v", "x", "y"),
        "after_env": "FROM ENV",
        "first_only": "AFTER",
        "unknown_skipped": echo("probe", "v", "upper"),
        "int": echo("probe", "7"),
        "secret": echo("probe", "[SECRET]"),
        "list": [1, 2.5, "x"],
        "error": "WASM_ERR: WASM marker 'probe' error: bad",
        "not_object": "WASM_ERR: kivo_apply output missing 'value' field",
        "env": "fb",
        "calc": 3,
        "default": 5,
        "sort": echo("sort", "3", "desc"),
        "replace": echo("replace", "abc", "zz", "y"),
        "sum": echo("sum", "x"),
    }


def test_a_marker_name_belongs_to_the_first_module(tmp_path):
    package(tmp_path, "probe", "marker_probe.wasm")
    package(tmp_path, "conflict", "markers_conflict.wasm")  # declares "other", "upper"
    package(tmp_path, "dup", "markers_dup.wasm")  # declares "d" twice
    taken = "WASM_ERR: marker 'upper' already registered by another module"

    doc = active(tmp_path, "!use @t/probe\n!use @t/conflict\n!use @t/dup\na:upper hi\nb:other x\nc:d y\n")
    assert doc == {
        "a": "HI",
        "b": "x",  # nothing of the refused module is registered
        "c": "y",
        "conflict": taken,
        "dup": "WASM_ERR: marker 'd' already registered by another module",
    }

    # In the other order the probe is refused, and "upper" is the conflicting
    # module's, which cannot be called.
    doc = active(tmp_path, "!use @t/conflict\n!use @t/probe\na:upper hi\nb:probe:x v\n")
    assert doc["probe"] == taken
    assert matches(doc["a"], "WASM_ERR: missing kivo_alloc export: ")
    assert doc["b"] == "v"


@pytest.mark.parametrize(
    "manifest, module_path, expected",
    [
        ("type markers\n", "src/main.wasm", {"a": "HI"}),
        ("main lib/m.wasm\n", "lib/m.wasm", {"a": "HI"}),
        ("type markers\nwasm lib/m.wasm\npermissions fs_read, network\n", "lib/m.wasm", {"a": "HI"}),
        ("type markers\r\n  wasm  lib/m.wasm \r\n", "lib/m.wasm", {"a": "HI"}),
        # Without a manifest, or with a "wasm" line alone, it is a text
        # package: its text main is read and the module is not.
        (None, "src/main.wasm", {"a": "hi", "p": {"text": 1}}),
        ("wasm lib/m.wasm\n", "lib/m.wasm", {"a": "hi", "p": {"text": 1}}),
        # A marker package whose module file is missing contributes nothing.
        ("type markers\n", "elsewhere.wasm", {"a": "hi"}),
        ("type markers\nwasm lib/none.wasm\n", "lib/m.wasm", {"a": "hi"}),
    ],
)
def test_manifest_forms(tmp_path, manifest, module_path, expected):
    root = package(tmp_path, "p", "marker_probe.wasm", manifest, module_path)
    (root / "src").mkdir(exist_ok=True)
    (root / "src" / "main.kivo").write_text("text 1\n")
    assert active(tmp_path, "!use @t/p\na:upper hi\n") == expected


def test_included_documents_and_modules(tmp_path):
    package(tmp_path, "probe", "marker_probe.wasm")
    sub = tmp_path / "sub"
    package(sub, "claims", "marker_claims.wasm")
    (sub / "plain.kivo").write_text("!active\nv:upper hi\n")
    (sub / "own.kivo").write_text("!active\n!use @t/claims\nv:upper hi\nw:sum 1\n")
    # A text package only: the includer's modules stay in force.
    (sub / "kivo_packages" / "@t" / "cfg" / "src").mkdir(parents=True)
    (sub / "kivo_packages" / "@t" / "cfg" / "src" / "main.kivo").write_text("x 1\n")
    (sub / "text_pkg.kivo").write_text("!active\n!use @t/cfg\nv:upper hi\n")
    doc = active(
        tmp_path,
        "!use @t/probe\na:include sub/plain.kivo\nb:include sub/own.kivo\nc:include sub/text_pkg.kivo\n",
    )
    assert doc["a"] == {"v": "HI"}
    assert doc["b"] == {"v": "hi", "w": echo("sum", "1")}
    assert doc["c"] == {"v": "HI", "cfg": {"x": 1}}


def on_call(case_id, line, expected, source="marker_probe.wasm"):
    """A module that misbehaves when key k calls it."""
    return pytest.param(source, line, "k", expected, id=case_id)


def on_load(case_id, source, expected):
    """A module refused at load time: the error is under its alias."""
    return pytest.param(source, "", "hostile", expected, id=case_id)


# The probe module picks its misbehaviour by its first argument's letter.
HOSTILE = [
    on_call("endless-loop", "k:probe:i v", "WASM_ERR: kivo_apply failed: out of fuel"),
    on_call("endless-recursion", "k:probe:j v", "WASM_ERR: kivo_apply failed: call stack exhausted"),
    on_call("unreachable", "k:probe:m v", "WASM_ERR: kivo_apply failed: unreachable"),
    on_call("store-past-memory", "k:probe:n v", "WASM_ERR: kivo_apply failed: "),
    # Growing stops at the cap (memory.grow answers -1) and the call goes on.
    on_call("memory-grow-to-cap", "k:probe:k v", "grown"),
    on_call("result-out-of-bounds", "k:probe:f v", "WASM_ERR: kivo_apply returned out-of-bounds pointer"),
    on_call("zero-length", "k:probe:e v", "WASM_ERR: kivo_apply returned invalid length"),
    on_call("too-long", "k:probe:l v", "WASM_ERR: kivo_apply returned invalid length"),
    on_call("bad-utf8", "k:probe:g v", "WASM_ERR: kivo_apply returned invalid UTF-8"),
    on_call("alloc-negative", "k:bad v", "WASM_ERR: memory write failed: out of bounds memory access",
            source="marker_alloc_oob.wasm"),
    on_load("start-unreachable", "start_trap.wasm", "WASM_ERR: WASM instantiation error: unreachable"),
    on_load("import", "import.wasm", "WASM_ERR: WASM instantiation error: "),
    on_load("huge-table", "huge_table.wasm", "WASM_ERR: WASM instantiation error: "),
    on_load("huge-memory", "huge_memory.wasm", "WASM_ERR: WASM instantiation error: "),
    # 200 tables of 1 Mi elements: 1.6 GB per instance, 46 s for 20 calls.
    on_load("many-tables", "many_tables.wasm",
            "WASM_ERR: WASM instantiation error: tables of 209715200 elements in all exceed the limit of 1048576"),
    on_load("locals-bomb", LOCALS_BOMB, "WASM_ERR: WASM compile error: "),
    on_load("discovery-loop", "markers_loop.wasm", "WASM_ERR: kivo_markers() call failed: out of fuel"),
    on_load("markers-out-of-bounds", "markers_oob.wasm", "WASM_ERR: kivo_markers() returned out-of-bounds pointer"),
    on_load("too-large", b"\0" * 2_097_153, "WASM_ERR: WASM module too large (2097153 bytes, max 2097152)"),
    on_load("largest-allowed", b"\0" * 2_097_152, "WASM_ERR: WASM compile error: "),
]


@pytest.mark.parametrize("source, line, key, expected", HOSTILE)
def test_hostile_modules(tmp_path, source, line, key, expected):
    package(tmp_path, "hostile", source)
    package(tmp_path, "claims", "marker_claims.wasm")
    doc = active(tmp_path, f"!use @t/hostile\n!use @t/claims\n{line}\nnext:sum ok\n")
    assert matches(doc[key], expected), doc[key]
    assert doc["next"] == echo("sum", "ok")




# Run in a child whose address space is then limited to what it already uses
# plus 4 MiB: the 8 MiB table of big_table.wasm cannot be allocated.
TIGHT_MEMORY = """
import resource, sys
import kivo_native as k
base, doc, warm_up = sys.argv[1:]
k.parse_active(warm_up, base_path=base)  # the interpreter's stacks are made once per thread
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
print(repr(k.parse_active(doc, base_path=base)))
"""


@pytest.mark.skipif(asan_loaded(), reason="address space limits do not work with AddressSanitizer")
def test_an_allocation_failure_stays_in_its_key(tmp_path):
    package(tmp_path, "big", "big_table.wasm")
    package(tmp_path, "claims", "marker_claims.wasm")
    doc = "!active\n!use @t/claims\n!use @t/big\nk:t v\nnext:sum ok\n"
    # With memory to spare the table fits the caps.
    assert active(tmp_path, doc[len("!active\n"):]) == {"k": 1, "next": echo("sum", "ok")}

    warm_up = "!active\n!use @t/claims\nnext:sum ok\n"
    run = subprocess.run([sys.executable, "-c", TIGHT_MEMORY, str(tmp_path), doc, warm_up],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert ast.literal_eval(run.stdout) == {
        "big": "WASM_ERR: WASM instantiation error: out of memory",
        "k": "v",
        "next": echo("sum", "ok"),
    }


EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize(
    "line, expected",
    [
        ("v:upper Hello, wörld 2", "HELLO, WöRLD 2"),
        ('v:upper say "hi" \\ bye', 'SAY "HI" \\ BYE'),
        ("v:slug Hello, World 2!", "hello-world-2"),
        ("v:slug --Ünïcode--  x ", "n-code-x"),
        ('v:slug a "quoted" \\ value', "a-quoted-value"),
        ("v:slug tab\there", "tab-here"),
        ("v:slug :::", ""),
        ("v:slug 42", "42"),
    ],
)
def test_example_package(line, expected):
    # The committed module of examples/kivo_packages/@demo/text.
    assert k.parse_active(f"!active\n!use @demo/text\n{line}\n", base_path=str(EXAMPLES)) == {"v": expected}
