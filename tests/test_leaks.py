"""Memory stays flat: every public function and method, called thousands of
times on its successful path and on each of its error paths, leaves neither
the interpreter's traced allocations (tracemalloc: Python objects, so lost
references) nor the process's resident memory (native allocations) growing.

Each case runs in chunks: the first warms caches up, the growth is measured
window by window from the end of the second chunk to the end of the last."""

import ctypes
import gc
import io
import itertools
import os
import pathlib
import shutil
import tracemalloc
from types import MappingProxyType

import pytest

from sanitizer import asan_loaded

import kivo_native as kn

CHUNKS = 6
TRACED_LIMIT = 64 * 1024  # bytes of growth allowed over all measured calls
RSS_LIMIT = 2 * 1024 * 1024
PAGE = os.sysconf("SC_PAGE_SIZE")
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim  # glibc
except AttributeError:  # pragma: no cover - other C libraries
    _malloc_trim = None


def rss():
    """Resident size, after the C library has handed its free heap pages back:
    otherwise pages freed by earlier tests would absorb a leak unseen."""
    if _malloc_trim is not None:
        _malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE




# --- inputs -------------------------------------------------------------------

DOC = (
    "# service description\n"
    "service\n"
    "  name billing-api\n"
    "  port(int)[min:1, max:65535] 8080\n"
    "  ratio 0.25\n"
    "  debug false\n"
    "  owner null\n"
    "  quoted '42'\n"
    "  nested\n"
    "    deeper\n"
    "      leaf value # trailing comment\n"
    "features\n"
    "  - invoices\n"
    "  - 2\n"
    "  - 3.5\n"
    "  - name: x\n"
    "motd |\n"
    "  Welcome.\n"
    "  Twice.\n"
    "###\nblock comment\n###\n"
    "unicode h\u00e9llo w\u00f6rld \u2603\n"
) + "".join(f"k{i} v{i}\n" for i in range(20))
DOC2 = DOC.replace("8080", "9090").replace("k3 v3", "k3 changed") + "extra 1\n"
ACTIVE = (
    "!active\n"
    "!include inc.kivo\n"
    "host:env:default:localhost HOST\n"
    "port[min:1, max:65535]:env:default:8080 PORT\n"
    "workers:calc cpus * 2\n"
    "cpus 4\n"
    "bad:calc 1 / 0\n"
    "pin:secret 1234\n"
    "copy:ref service\n"
    "service\n  a 1\n  b two\n"
    "url http://{host}:{port}/{inc_key}\n"
    "limit[max:10] 12\n"
    "part:include inc.kivo\n"
    "missing:include nowhere.kivo\n"
)
TOOL = "!tool\nsearch\n  query cats\n  limit 5\n  tags\n    - a\n    - b\n"
SCHEMA = "!schema\nb 1\na\n  x 1\n  y\n    z 2\n"
JSON = '{"a": [1, 2.5, null, true, "x\\u00e9"], "b": {"c": {"d": "e"}}, "f": -3e5}'


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 1.5


class BadIndex:
    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")


OBJ = {
    "name": "demo",
    "ports": [80, 443, Index()],
    "tls": {"enabled": True, "ratio": Floaty(), "none": None},
    "pair": ("a", 1.25),
    "text": "line one\nline two",
    "u": "\u00e9\u2603",
}
CYCLE = [1]
CYCLE.append(CYCLE)
DEEP = []
_d = DEEP
for _ in range(200):
    _d.append([])
    _d = _d[0]

KIVOL = (
    "!kivol 1\n"
    "!fields id(int); name[required, min:1, max:5]; tags[block]; s[pattern:'^[a-z]+$']\n"
    "1; Ann; ; abc\n"
    "  tags\n"
    "    - a\n"
    "    - b\n"
    "x; 'Bo;b'; ; ABC\n"
    "!fields k; v(float)\n"
    "z; 2.5\n"
    "y; nope\n"
    "  orphan\n"
) + "".join(f"r{i}; {i}.5\n" for i in range(20))
KIVOL_MID_ERROR = "!kivol 1\n!fields a\n1\n2\n!oops\n3\n"
RECORDS = [{"id": i, "name": f"n{i}", "tags": ["a", {"b": 1}], "note": "x\ny"} for i in range(10)]
SPECS = ["id", {"name": "name", "type": "string"}, {"name": "tags", "block": True}, {"name": "note"}]
IMAGE = kn.compile(DOC)
HEX = IMAGE.hex()
with open(os.path.join(EXAMPLES, "active.kivo"), encoding="utf-8") as _f:
    WASM_DOC = _f.read()  # uses the example's WebAssembly marker package
BAD_IMAGE = b"KIVOB\x01\x00\x02\x00\x00\x00\x01\x02\x00\xfd\xff\x00\x09"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("leaks")
    (root / "inc.kivo").write_text("inc_key from-include\nnested\n  x 1\n")
    (root / "doc.kivo").write_text(DOC)
    (root / "active.kivo").write_text(ACTIVE)
    (root / "data.kivol").write_text(KIVOL)
    (root / "mid.kivol").write_bytes(b"!kivol 1\n!fields a\n1\n2\n\xff\xfe\n3\n")
    (root / "malformed.kivol").write_text("!kivol 3\n")
    shutil.copytree(os.path.join(EXAMPLES, "kivo_packages"), root / "kivo_packages")
    return root


# --- cases ---------------------------------------------------------------------


def raises(exc, fn, *args, **kwargs):
    """A call that must raise `exc` (or a subclass of it)."""

    def call():
        try:
            fn(*args, **kwargs)
        except exc:
            return
        raise AssertionError(f"{fn!r} did not raise {exc.__name__}")

    return call


def document_everything():
    doc = kn.kivol_parse(KIVOL, validate=True)
    assert len(doc.records) == 24 and doc.diagnostics
    doc.version, doc.field_lists, doc.record_field_lists, doc.record_lines
    doc.field_list_for(0), doc.field_list_for(2**70), doc.to_json(), doc.to_ndjson(), doc.to_kivol()
    len(doc), doc[0], doc[-1], list(doc), repr(doc)


def records_everything(stream):
    for i, rec in enumerate(stream):
        rec.values, rec.diagnostics, rec.index
        if i < 4:  # every accessor on a few records; the rest only made and dropped
            rec.line, rec.field_list, rec.to_dict(), rec.keys(), rec.items(), rec.get("k")
            rec.get("nope", 1), "k" in rec, len(rec), list(rec), repr(rec), rec[next(iter(rec))]
    stream.version, stream.field_lists, stream.trailing_diagnostics


def half_stream(open_stream):
    """Opens a stream, reads part of it and drops it."""
    stream = open_stream()
    next(stream), next(stream), stream.field_lists


def mid_error(open_stream):
    stream = open_stream()
    next(stream)
    try:
        for _ in stream:
            pass
    except (kn.KivolError, OSError):
        pass
    else:
        raise AssertionError("no error")
    assert next(stream, None) is None


def unique_field_names():
    """Field names never seen before on every call: the converter's cached
    key strs must go away with their documents."""
    counter = itertools.count()

    def call():
        i = next(counter)
        text = f"!kivol 1\n!fields f{i}; g{i}\n1; 2\n3; 4\n"
        assert kn.kivol_parse(text).records == [{f"f{i}": 1, f"g{i}": 2}, {f"f{i}": 3, f"g{i}": 4}]
        assert [r.values for r in kn.kivol_stream_records(text)][1] == {f"f{i}": 3, f"g{i}": 4}

    return call


def failing_records():
    yield {"a": 1}
    raise KeyError("from the iterable")


def cases(f):
    """(id, zero-argument call, iterations) for every path; f is the files root."""
    d = str(f)
    doc_path, active_path = str(f / "doc.kivo"), str(f / "active.kivo")
    kivol_path, missing = str(f / "data.kivol"), str(f / "missing.kivol")
    out_path = str(f / "out.kivo")
    env = {"PORT": "9000"}
    heavy, light = 3000, 4000
    return [
        # parsing and text
        ("parse", lambda: kn.parse(DOC), heavy),
        ("parse_to_json", lambda: kn.parse_to_json(DOC), heavy),
        ("parse_active", lambda: kn.parse_active(ACTIVE, env=env, base_path=d), heavy),
        ("parse_active_to_json", lambda: kn.parse_active_to_json(ACTIVE, env, d), heavy),
        ("parse_active_wasm", lambda: kn.parse_active(WASM_DOC, base_path=d), 600),
        ("parse_active_static", lambda: kn.parse_active(DOC), heavy),
        ("parse_tool", lambda: (kn.parse_tool(TOOL), kn.parse_tool(SCHEMA)), heavy),
        ("parse_tool_to_json", lambda: kn.parse_tool_to_json("!active\n" + TOOL, env={}), heavy),
        ("stringify", lambda: kn.stringify(OBJ), heavy),
        ("stringify_json", lambda: kn.stringify_json(JSON), heavy),
        ("from_json", lambda: kn.from_json(JSON), heavy),
        ("format", lambda: kn.format(DOC), heavy),
        ("to_prompt_block", lambda: kn.to_prompt_block(DOC, label="Core"), heavy),
        ("load", lambda: kn.load(doc_path), heavy),
        ("load_active", lambda: kn.load_active(active_path), heavy),
        ("save", lambda: kn.save(out_path, OBJ), 1200),
        ("check", lambda: (kn.check(DOC), kn.check(ACTIVE, env=env, base_path=d)), heavy),
        (
            "bytes_texts",
            lambda: (
                kn.parse(DOC.encode()),
                kn.parse_to_json(bytearray(DOC.encode())),
                kn.check(memoryview(DOC.encode())),
                kn.parse("".join(["k ", "é" * 50])),
                list(kn.kivol_stream(bytearray(KIVOL.encode()))),
                list(kn.kivol_stream(memoryview(KIVOL.encode()))),
            ),
            heavy,
        ),
        ("check_file", lambda: kn.check_file(active_path, env=env), heavy),
        # paths, file objects and mappings as arguments
        ("load_pathlike", lambda: kn.load(f / "doc.kivo"), heavy),
        ("load_file_objects", lambda: (kn.load(io.BytesIO(DOC.encode())), kn.load(io.StringIO(DOC))), heavy),
        ("load_active_mapping_env", lambda: kn.load_active(f / "active.kivo", f, env=MappingProxyType(env)), heavy),
        ("kivol_load_file_object", lambda: kn.kivol_load(io.BytesIO(KIVOL.encode())), heavy),
        ("strict", lambda: (kn.parse(DOC, strict=True), kn.load_active(doc_path, strict=True)), heavy),
        # binary and diff
        ("compile", lambda: (kn.compile(DOC), kn.compile(ACTIVE, resolved=True)), heavy),
        ("compile_hex", lambda: kn.compile_hex(DOC, True), heavy),
        ("decompile", lambda: kn.decompile(IMAGE), heavy),
        ("decompile_hex", lambda: kn.decompile_hex(HEX), heavy),
        ("is_kivob", lambda: (kn.is_kivob(IMAGE), kn.is_kivob_hex(HEX), kn.is_kivob_hex("4b49")), light),
        ("diff", lambda: kn.diff({"a": 1, "b": [1, {"c": 2}], "d": OBJ}, {"a": 2, "e": None, "d": OBJ}), heavy),
        ("diff_json", lambda: kn.diff_json(DOC, DOC2), heavy),
        # KIVOL
        ("kivol_parse", lambda: kn.kivol_parse(KIVOL).records, heavy),
        ("kivol_document", document_everything, 1200),
        ("kivol_load", lambda: kn.kivol_load(kivol_path, validate=True).records, heavy),
        ("kivol_stream", lambda: list(kn.kivol_stream(KIVOL)), heavy),
        ("kivol_stream_records", lambda: records_everything(kn.kivol_stream_records(KIVOL, validate=True)), 1500),
        ("kivol_stream_file", lambda: list(kn.kivol_stream_file(kivol_path)), heavy),
        ("kivol_stream_file_records", lambda: records_everything(kn.kivol_stream_file_records(kivol_path)), 1500),
        ("kivol_stream_dropped", lambda: half_stream(lambda: kn.kivol_stream_records(KIVOL)), heavy),
        ("kivol_stream_file_dropped", lambda: half_stream(lambda: kn.kivol_stream_file(kivol_path)), heavy),
        ("kivol_to_json", lambda: (kn.kivol_to_json(KIVOL), kn.kivol_to_ndjson(KIVOL, validate=True)), heavy),
        ("kivol_write", lambda: (kn.kivol_write(RECORDS), kn.kivol_write(iter(RECORDS), SPECS)), heavy),
        ("kivol_unique_field_names", unique_field_names(), heavy),
        ("kivol_class_getitem", lambda: (kn.KivolStream[int], kn.KivolFileStream[kn.KivolRecord]), light),
        # argument errors, shared by every function through one unpacker
        ("err_missing_argument", raises(TypeError, kn.parse), light),
        ("err_too_many_arguments", raises(TypeError, kn.parse, "a", "b"), light),
        ("err_unexpected_keyword", raises(TypeError, kn.parse, tex="a"), light),
        ("err_name_and_position", raises(TypeError, kn.parse_active, "a", text="b"), light),
        ("err_text_type", raises(TypeError, kn.parse, 1.5), light),
        ("err_buffer_layout", raises(TypeError, kn.parse, memoryview(b"a 1 b 2")[::2]), light),
        ("err_bad_utf8", raises(UnicodeDecodeError, kn.parse_to_json, bytearray(b"a \xff")), light),
        ("err_lone_surrogate", raises(UnicodeEncodeError, kn.parse_to_json, "a \ud800"), light),
        ("err_env_type", raises(TypeError, kn.parse_active, "a", env=[("a", "b")]), light),
        ("err_env_key", raises(TypeError, kn.parse_active, "a", env={"A": "1", 1: "x"}), light),
        ("err_env_value", raises(TypeError, kn.parse_active_to_json, "a", env={"A": "1", "B": 2}), light),
        ("err_env_surrogate", raises(UnicodeEncodeError, kn.parse_tool, "a", env={"A": "\ud800"}), light),
        ("err_base_path", raises(TypeError, kn.parse_tool_to_json, "a", None, 5), light),
        ("err_env_mapping_value", raises(TypeError, kn.parse_active, "a", MappingProxyType({"A": 1})), light),
        ("err_file_object_utf8", raises(UnicodeDecodeError, lambda: kn.load(io.BytesIO(b"a \xff"))), light),
        ("err_label", raises(TypeError, kn.to_prompt_block, "a", label=1), light),
        ("err_resolved", raises(TypeError, kn.compile_hex, "a", resolved=1), light),
        # conversion errors
        ("err_stringify_type", raises(TypeError, kn.stringify, {"a": [1, {2, 3}]}), light),
        ("err_stringify_key", raises(TypeError, kn.stringify, {"a": 1, 2: 3}), light),
        ("err_stringify_range", raises(ValueError, kn.stringify, [1, 2**70]), light),
        ("err_stringify_cycle", raises(ValueError, kn.stringify, CYCLE), 1000),
        ("err_stringify_deep", raises(ValueError, kn.stringify, DEEP), 1000),
        ("err_stringify_surrogate", raises(UnicodeEncodeError, kn.stringify, {"a": ["\udc80"]}), light),
        ("err_stringify_bad_number", raises(TypeError, kn.stringify, {"a": BadIndex()}), light),
        ("err_save_object", raises(TypeError, kn.save, out_path, {"a": object()}), light),
        ("err_diff_key", raises(TypeError, kn.diff, {"a": 1}, {1: 2}), light),
        ("err_diff_json_type", raises(TypeError, kn.diff_json, "a", 1), light),
        ("err_json", raises(ValueError, kn.from_json, '{"a": [1, 2,]}'), light),
        ("err_stringify_json", raises(ValueError, kn.stringify_json, '{"a": tru}'), light),
        # binary errors
        ("err_decompile_type", raises(TypeError, kn.decompile, "KIVOB"), light),
        ("err_decompile_short", raises(ValueError, kn.decompile, b"KIVOB"), light),
        ("err_decompile_tag", raises(ValueError, kn.decompile, BAD_IMAGE), light),
        ("err_decompile_truncated", raises(ValueError, kn.decompile, IMAGE[:-4]), light),
        ("err_decompile_hex_odd", raises(ValueError, kn.decompile_hex, HEX[:-1]), light),
        ("err_decompile_hex_digit", raises(ValueError, kn.decompile_hex, "zz" + HEX), light),
        ("err_decompile_hex_image", raises(ValueError, kn.decompile_hex, BAD_IMAGE.hex()), light),
        ("err_is_kivob_type", raises(TypeError, kn.is_kivob, bytearray(b"KIVOB")), light),
        ("err_is_kivob_hex", raises(ValueError, kn.is_kivob_hex, "4b49564f4201 0000"), light),
        # file errors
        ("err_load_missing", raises(FileNotFoundError, kn.load, missing), light),
        ("err_load_directory", raises(IsADirectoryError, kn.load, d), light),
        ("err_load_pathlike_missing", raises(FileNotFoundError, kn.load, f / "missing.kivo"), light),
        ("err_load_active_missing", raises(FileNotFoundError, kn.load_active, missing), light),
        ("err_load_active_base", raises(TypeError, kn.load_active, doc_path, base_path=1), light),
        ("err_check_file_missing", raises(FileNotFoundError, kn.check_file, missing), light),
        ("err_strict_load_missing", raises(FileNotFoundError, kn.load_active, missing, strict=True), light),
        ("err_save_directory", raises(FileNotFoundError, kn.save, str(f / "no" / "x.kivo"), {"a": 1}), light),
        # strict and input-limit errors
        ("err_strict_resolve", raises(kn.KivoResolveError, kn.parse_active, ACTIVE, env, d, strict=True), light),
        ("err_too_many_lines", raises(ValueError, kn.parse, "\n" * 2_000_001), 200),
        # KIVOL errors
        ("err_kivol_parse", raises(kn.KivolError, kn.kivol_parse, "!kivol 1\n1; 2\n"), light),
        ("err_kivol_validate", raises(TypeError, kn.kivol_parse, KIVOL, validate=1), light),
        ("err_kivol_positional", raises(TypeError, kn.kivol_parse, KIVOL, True), light),
        ("err_kivol_load_missing", raises(FileNotFoundError, kn.kivol_load, missing), light),
        ("err_kivol_load_utf8", raises(OSError, kn.kivol_load, str(f / "mid.kivol")), light),
        ("err_kivol_load_malformed", raises(kn.KivolError, kn.kivol_load, str(f / "malformed.kivol")), light),
        ("err_kivol_stream_prologue", raises(kn.KivolError, kn.kivol_stream, "!kivol 2\n"), light),
        ("err_kivol_stream_mid", lambda: mid_error(lambda: kn.kivol_stream(KIVOL_MID_ERROR)), light),
        ("err_kivol_stream_records_mid", lambda: mid_error(lambda: kn.kivol_stream_records(KIVOL_MID_ERROR)), light),
        ("err_kivol_stream_file_missing", raises(FileNotFoundError, kn.kivol_stream_file, missing), light),
        ("err_kivol_stream_file_directory", raises(OSError, kn.kivol_stream_file_records, d), light),
        ("err_kivol_stream_file_malformed", raises(kn.KivolError, kn.kivol_stream_file, str(f / "malformed.kivol")), light),
        ("err_kivol_stream_file_mid", lambda: mid_error(lambda: kn.kivol_stream_file_records(str(f / "mid.kivol"))), light),
        ("err_kivol_to_json", raises(kn.KivolError, kn.kivol_to_json, "!kivol 1\n!fields a(int)[block]\n"), light),
        ("err_kivol_to_ndjson", raises(kn.KivolError, kn.kivol_to_ndjson, ""), light),
        ("err_kivol_write_fields_str", raises(TypeError, kn.kivol_write, RECORDS, "id"), light),
        ("err_kivol_write_spec_name", raises(TypeError, kn.kivol_write, RECORDS, ["id", {"type": "int"}]), light),
        ("err_kivol_write_spec_type", raises(TypeError, kn.kivol_write, RECORDS, ["id", {"name": "a", "type": 1}]), light),
        ("err_kivol_write_spec_block", raises(TypeError, kn.kivol_write, RECORDS, [{"name": "a", "block": 1}]), light),
        ("err_kivol_write_spec_kind", raises(TypeError, kn.kivol_write, RECORDS, ["id", 3]), light),
        ("err_kivol_write_block_type", raises(kn.KivolError, kn.kivol_write, RECORDS, [{"name": "a", "block": True, "type": "int"}]), light),
        ("err_kivol_write_record", raises(TypeError, kn.kivol_write, [{"a": 1}, [1]]), light),
        ("err_kivol_write_value", raises(ValueError, kn.kivol_write, [{"a": 2**64}]), light),
        ("err_kivol_write_iterable", raises(KeyError, lambda: kn.kivol_write(failing_records())), light),
        ("err_kivol_write_not_iterable", raises(TypeError, kn.kivol_write, 5), light),
        ("err_kivol_write_unwritable", raises(kn.KivolError, kn.kivol_write, [{"a": [1]}]), light),
        ("err_document_index", lambda: _document_errors(), light),
        ("err_record_lookup", lambda: _record_errors(), light),
    ]


DOCUMENT = kn.kivol_parse(KIVOL)
RECORD = next(kn.kivol_stream_records(KIVOL))


def _document_errors():
    for exc, call in (
        (ValueError, lambda: DOCUMENT.field_list_for(-1)),
        (TypeError, lambda: DOCUMENT.field_list_for("0")),
        (IndexError, lambda: DOCUMENT[99]),
        (TypeError, lambda: DOCUMENT["a"]),
        (TypeError, lambda: kn.KivolDocument()),
    ):
        raises(exc, call)()


def _record_errors():
    for exc, call in (
        (KeyError, lambda: RECORD["nope"]),
        (TypeError, lambda: RECORD.get()),
        (TypeError, lambda: RECORD[[1]]),
        (TypeError, lambda: RECORD.get({})),
    ):
        raises(exc, call)()


def case_ids():
    return [c[0] for c in cases(pathlib.Path("."))]


@pytest.fixture(scope="module")
def tracing():
    # The collections between chunks then walk only what the cases make,
    # not everything the test session holds.
    gc.collect()
    gc.freeze()
    tracemalloc.start()
    yield
    tracemalloc.stop()
    gc.unfreeze()


def growing(marks, limit):
    """True when memory grew by more than `limit` in all but at most one of
    the windows between consecutive marks. A leak grows in every window; a
    table resized once (the interpreter's dict of interned strs, a malloc
    arena) shows up in one."""
    windows = [b - a for a, b in zip(marks, marks[1:])]
    return sum(w > limit for w in windows) >= len(windows) - 1


@pytest.mark.parametrize("name", case_ids())
def test_memory_stays_flat(name, files, tracing):
    _, call, iterations = next(c for c in cases(files) if c[0] == name)
    chunk = max(1, iterations // CHUNKS)
    traced, resident = [], []
    for i in range(CHUNKS):
        for _ in range(chunk):
            call()
        if i >= 1:  # the first chunk only warms up
            gc.collect()
            traced.append(tracemalloc.get_traced_memory()[0])
            resident.append(rss())
    windows = CHUNKS - 2
    growth = f"over {windows} windows of {chunk} calls"
    assert not growing(traced, TRACED_LIMIT // windows), f"traced memory {traced} {growth}"
    if asan_loaded():
        pytest.skip(
            f"traced memory flat ({traced[-1] - traced[0]} bytes {growth}); resident size is "
            "not comparable under AddressSanitizer, LeakSanitizer checks native memory at exit"
        )
    assert not growing(resident, RSS_LIMIT // windows), f"resident memory {resident} {growth}"


def test_the_measure_sees_a_leak(tracing):
    """The thresholds catch a leak of the size the cases would show: a lost
    Python object of 200 bytes per call, and 4 KiB of native memory per call."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    kept, blocks = [], []

    def leak():
        kept.append(b"x" * 160)
        block = libc.malloc(4096)
        ctypes.memset(block, 1, 4096)  # touched, so it counts as resident
        blocks.append(block)

    chunk = 3000 // CHUNKS
    traced, resident = [], []
    try:
        for i in range(CHUNKS):
            for _ in range(chunk):
                leak()
            if i >= 1:
                gc.collect()
                traced.append(tracemalloc.get_traced_memory()[0])
                resident.append(rss())
    finally:
        for block in blocks:
            libc.free(block)
    windows = CHUNKS - 2
    assert growing(traced, TRACED_LIMIT // windows), traced
    if asan_loaded():
        pytest.skip("resident size is not comparable under AddressSanitizer")
    assert growing(resident, RSS_LIMIT // windows), resident
