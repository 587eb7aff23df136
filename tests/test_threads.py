"""Many Python threads using the module at once: every result equals the one a
single thread computes, objects shared between threads (KIVOL documents and
streams) are neither corrupted nor handed out twice, the process-wide rate
limit counts exactly (also across subinterpreters running truly in
parallel), and nothing deadlocks (every join has a deadline)."""

import _interpreters
import json
import pathlib
import shutil
import threading
import time
import uuid

import pytest

import kivo_native as kn

THREADS = 8
DEADLINE = 60.0  # seconds for all threads of one test; far above the real time
ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_threads(worker, n=THREADS, deadline=DEADLINE):
    """Runs worker(i) on n threads released together; returns their results.
    Fails when a thread is still running at the deadline, and re-raises the
    first exception a worker raised."""
    barrier = threading.Barrier(n)
    results = [None] * n
    errors = []

    def target(i):
        try:
            barrier.wait(timeout=deadline)
            results[i] = worker(i)
        except BaseException as e:  # reported below, on the main thread
            errors.append(e)

    threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    end = time.monotonic() + deadline
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    alive = [t.name for t in threads if t.is_alive()]
    assert not alive, f"threads still running after {deadline}s (deadlock?): {alive}"
    if errors:
        raise errors[0]
    return results


DOC = (
    "service\n  name billing\n  port(int)[min:1] 8080\n  ratio 0.5\n"
    "tags\n  - a\n  - 2\n  - name: x\n"
    "motd |\n  hello\n  world\n"
) + "".join(f"k{i} value {i}\n" for i in range(50))
ACTIVE = (
    "!active\n"
    "host:env:default:localhost HOST\n"
    "port:env:default:8080 PORT\n"
    "workers:calc cpus * 2\n"
    "cpus 4\n"
    "pin:secret 1234\n"
    "copy:ref service\n"
    "service\n  a 1\n"
    "url http://{host}:{port}/\n"
    "part:include inc.kivo\n"
    "limit[max:10] 12\n"
)
KIVOL_BIG = "!kivol 1\n!fields id(int); name; score(float); tags[block]\n" + "".join(
    f"{i}; name {i}; {i}.25\n" + ("  tags\n    - a\n    - b\n" if i % 7 == 0 else "") for i in range(20000)
)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("threads")
    (root / "inc.kivo").write_text("x 1\ny two\n")
    (root / "doc.kivo").write_text(DOC)
    (root / "active.kivo").write_text(ACTIVE)
    (root / "big.kivol").write_text(KIVOL_BIG)
    shutil.copytree(ROOT / "examples" / "kivo_packages", root / "kivo_packages")
    (root / "wasm.kivo").write_text((ROOT / "examples" / "active.kivo").read_text())
    return root


def error_of(fn, *args, **kwargs):
    """The exception type and text a call raises, as a comparable result."""
    try:
        fn(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("no exception")


def test_module_functions_agree_with_a_single_thread(tree):
    d = str(tree)
    env = {"PORT": "9000"}
    obj = {"a": [1, 2.5, None, True, "x y"], "t": ("x", "y"), "b": {"c": "d\ne"}}
    image = kn.compile(DOC)
    wasm_text = (tree / "wasm.kivo").read_text()
    calls = [
        lambda: kn.parse(DOC),
        lambda: kn.parse_to_json(DOC),
        lambda: kn.parse_active(ACTIVE, env=env, base_path=d),
        lambda: kn.parse_active_to_json(ACTIVE, env=env, base_path=d),
        lambda: kn.parse_tool("!tool\nsearch\n  q cats\n"),
        lambda: kn.parse_tool_to_json("!schema\nb 1\na\n  x 1\n"),
        lambda: kn.stringify(obj),
        lambda: kn.stringify_json('{"a": [1, {"b": null}]}'),
        lambda: kn.from_json('{"z": 1, "a": "\\u00e9"}'),
        lambda: kn.format(DOC),
        lambda: kn.compile(DOC, resolved=True),
        lambda: kn.compile_hex(ACTIVE),
        lambda: kn.decompile(image),
        lambda: kn.decompile_hex(image.hex()),
        lambda: (kn.is_kivob(image), kn.is_kivob_hex(image.hex())),
        lambda: kn.diff(kn.parse(DOC), kn.parse(DOC.replace("8080", "1"))),
        lambda: kn.diff_json(DOC, "a 1\n"),
        lambda: kn.to_prompt_block(DOC, "Core"),
        lambda: kn.load(str(tree / "doc.kivo")),
        lambda: kn.load_active(str(tree / "active.kivo")),
        lambda: kn.parse_active(wasm_text, base_path=d),
        lambda: error_of(kn.from_json, "[1,"),
        lambda: error_of(kn.decompile, b"KIVOB\x07\x00\x03\x00\x00\x00\x03\x00"),
        lambda: error_of(kn.load, str(tree / "missing.kivo")),
        lambda: error_of(kn.stringify, {"a": {1, 2}}),
        lambda: error_of(kn.stringify, {"a": [("x", "y")]}),
        lambda: error_of(kn.parse, tex="a"),
    ]
    reference = [call() for call in calls]
    # The WebAssembly marker ran: its interpreter keeps stacks per thread.
    assert kn.parse_active(wasm_text, base_path=d)["service"]["path"] == "invoices-refunds"

    def worker(i):
        # Each thread starts at another call, so different functions overlap.
        for round_ in range(12):
            for j in range(len(calls)):
                k = (i + j) % len(calls)
                got = calls[k]()
                assert got == reference[k], f"call {k} differs in thread {i}, round {round_}"
            # Random type hints draw from a generator of each thread's own.
            drawn = kn.parse("r(random) 0\nf(random:float) 0\n")
            assert 0 <= drawn["r"] < 2147483647 and 0.0 <= drawn["f"] < 1.0
            path = str(tree / f"saved-{i}.kivo")
            kn.save(path, obj)
            assert kn.load(path) == kn.parse(kn.stringify(obj))

    run_threads(worker)


def test_kivol_functions_that_release_the_lock(tree):
    """kivol_parse, kivol_load and the projections run without the interpreter
    lock; meanwhile other threads keep using the interpreter."""
    path = str(tree / "big.kivol")
    ref_records = kn.kivol_parse(KIVOL_BIG).records
    ref_json = kn.kivol_to_json(KIVOL_BIG)
    ref_ndjson = kn.kivol_to_ndjson(KIVOL_BIG, validate=True)
    assert len(ref_json) > 1 << 20  # large enough for the unlocked copy into the str
    ref_parse = kn.parse(DOC)

    def worker(i):
        for round_ in range(3):
            kind = (i + round_) % 4
            if kind == 0:
                assert kn.kivol_parse(KIVOL_BIG, validate=True).records == ref_records
            elif kind == 1:
                assert kn.kivol_to_json(KIVOL_BIG) == ref_json
                assert kn.kivol_to_ndjson(KIVOL_BIG, validate=True) == ref_ndjson
            elif kind == 2:
                assert kn.kivol_load(path).records == ref_records
            else:
                for _ in range(100):
                    assert kn.parse(DOC) == ref_parse
            err = error_of(kn.kivol_parse, "!kivol 1\n!fields a\n1\n!bogus\n")
            assert err[0] is kn.KivolError and "UnknownDirective at line 4" in err[1]

    run_threads(worker)


def test_shared_document(tree):
    """One document read by every thread at once, also through the methods
    that release the lock."""
    doc = kn.kivol_parse(KIVOL_BIG[: len(KIVOL_BIG) // 4], validate=True)
    ref = (doc.to_json(), doc.to_ndjson(), doc.to_kivol(), doc.records, doc.diagnostics, doc.field_lists)
    n = len(doc)

    def worker(i):
        for _ in range(4):
            got = (doc.to_json(), doc.to_ndjson(), doc.to_kivol(), doc.records, doc.diagnostics, doc.field_lists)
            assert got == ref
            for j in range(i, n, 97):
                assert doc[j] == ref[3][j]
                assert doc.field_list_for(j) == ref[5][0]

    run_threads(worker)


STREAM_TEXT = "!kivol 1\n!fields i(int); s\n" + "".join(f"{i}; s{i}\n" for i in range(30000))


@pytest.mark.parametrize("opener", ["kivol_stream", "kivol_stream_records", "kivol_stream_file", "kivol_stream_file_records"])
def test_stream_shared_between_threads(opener, tree):
    """Every record reaches exactly one thread, intact; a thread may only be
    refused with the stream's own 'already executing' error, never see a
    corrupted record."""
    path = tree / "stream.kivol"
    if not path.exists():
        path.write_text(STREAM_TEXT)
    arg = str(path) if "file" in opener else STREAM_TEXT
    stream = getattr(kn, opener)(arg)
    records = "records" in opener

    def worker(i):
        seen, refused = [], None
        try:
            for item in stream:
                values = item.values if records else item
                seen.append(values["i"])
                assert values == {"i": values["i"], "s": f"s{values['i']}"}
                if records:
                    assert (item.index, item.line, item.field_list) == (values["i"], values["i"] + 3, 0)
                if len(seen) % 500 == 0:
                    assert len(stream.field_lists) == 1
        except ValueError as e:
            assert "already executing" in str(e)
            refused = e
        return seen, refused

    results = run_threads(worker)
    seen = [i for got, _ in results for i in got]
    assert len(seen) == len(set(seen)), "a record was handed out twice"
    if all(refused is None for _, refused in results):
        assert sorted(seen) == list(range(30000))
    assert next(stream, None) is None or any(refused for _, refused in results)


def test_stream_error_reaches_one_thread():
    text = "!kivol 1\n!fields a(int)\n" + "".join(f"{i}\n" for i in range(5000)) + "!oops\n9\n"
    stream = kn.kivol_stream(text)

    def worker(i):
        seen, errors = [], []
        while True:
            try:
                item = next(stream)
            except StopIteration:
                return seen, errors
            except kn.KivolError as e:
                errors.append((e.kind, e.line))
                continue
            seen.append(item["a"])

    results = run_threads(worker)
    assert sorted(i for seen, _ in results for i in seen) == list(range(5000))
    assert [e for _, errors in results for e in errors] == [("UnknownDirective", 5003)]


def test_inputs_mutated_by_another_thread_during_conversion():
    """Converting a list and a dict while another thread changes them (the
    elements' __index__ gives the interpreter away mid-conversion): each call
    gives the text of some consistent element sequence or raises cleanly."""
    shared_list = list(range(50))
    shared_dict = {f"k{i}": i for i in range(50)}
    stop = threading.Event()

    class Yielding:
        def __index__(self):
            time.sleep(0)  # lets the mutating thread run
            return 1

    def mutate():
        n = 0
        while not stop.is_set():
            n += 1
            shared_list.append(Yielding())
            shared_dict[f"y{n % 64}"] = Yielding()
            if len(shared_list) > 80:
                del shared_list[50:]
            if n % 3 == 0:
                shared_dict.pop(f"y{(n - 1) % 64}", None)
            time.sleep(0)

    mutator = threading.Thread(target=mutate, daemon=True)
    mutator.start()
    try:
        def worker(i):
            for _ in range(60):
                for value in ({"l": shared_list}, shared_dict, {"l": shared_list, "d": shared_dict}):
                    back = kn.parse(kn.stringify(value))
                    if "l" in value:
                        items = back["l"]
                        assert 50 <= len(items) <= 81 and items[:50] == list(range(50))
                        assert set(items[50:]) <= {1}
                    if value is shared_dict or "d" in value:
                        d = back if value is shared_dict else back["d"]
                        assert all(d[f"k{i}"] == i for i in range(50))
                        assert all(v == 1 for k, v in d.items() if k.startswith("y"))

        run_threads(worker)
    finally:
        stop.set()
        mutator.join(DEADLINE)
    assert not mutator.is_alive()


def test_spam_limit_is_exact_across_threads():
    """The rate-limit table is process-wide and locked: 100 resolutions of one
    key from 8 threads at once, limit 50 per minute, give exactly 50 passes."""
    key = f"t_{uuid.uuid4().hex}"
    text = f"!active\n{key}:spam:50:60 hello\n"
    refused = "SPAM_ERR: 'hello' exceeded 50 calls per 60s"
    per_thread = [13, 13, 13, 13, 12, 12, 12, 12]
    assert sum(per_thread) == 100

    def worker(i):
        own = f"o{i}_{key}"
        own_results = [kn.parse_active(f"!active\n{own}:spam:5:60 v\n")[own] for _ in range(8)]
        assert own_results == ["v"] * 5 + ["SPAM_ERR: 'v' exceeded 5 calls per 60s"] * 3
        return [kn.parse_active(text)[key] for _ in range(per_thread[i])]

    results = [v for got in run_threads(worker) for v in got]
    assert results.count("hello") == 50
    assert results.count(refused) == 50


SUBINTERPRETER_CODE = """
import json, sys
with open(PARAMS, encoding="utf-8") as f:
    params = json.load(f)
sys.path.insert(0, params["moddir"])
import kivo_native as kn
passes = 0
for round_ in range(params["rounds"]):
    assert kn.parse_to_json(params["doc"]) == params["doc_json"]
    assert kn.parse_active_to_json(params["active"], base_path=params["base"]) == params["active_json"]
    assert kn.parse_active_to_json(params["wasm"], base_path=params["base"]) == params["wasm_json"]
    assert kn.kivol_to_json(params["kivol"]) == params["kivol_json"]
    assert kn.decompile(kn.compile(params["doc"])) == params["decompiled"]
    if round_ < params["spam_calls"]:
        passes += kn.parse_active(params["spam"])[params["spam_key"]] == "hello"
with open(RESULT, "w", encoding="utf-8") as f:
    f.write(str(passes))
"""


def test_isolated_subinterpreters_in_parallel(tree):
    """Subinterpreters with a lock of their own run the core truly in
    parallel, each with its own copy of the module; results match the main
    interpreter's, and the rate-limit table, shared by the whole process,
    still counts exactly."""
    key = f"t_{uuid.uuid4().hex}"
    kivol = KIVOL_BIG[: len(KIVOL_BIG) // 20]
    wasm = (tree / "wasm.kivo").read_text()
    params = {
        "moddir": str(pathlib.Path(kn.__file__).parent.parent),
        "base": str(tree),
        "rounds": 40,
        "doc": DOC,
        "doc_json": kn.parse_to_json(DOC),
        "active": ACTIVE,
        "active_json": kn.parse_active_to_json(ACTIVE, base_path=str(tree)),
        "wasm": wasm,
        "wasm_json": kn.parse_active_to_json(wasm, base_path=str(tree)),
        "kivol": kivol,
        "kivol_json": kn.kivol_to_json(kivol),
        "decompiled": kn.decompile(kn.compile(DOC)),
        "spam": f"!active\n{key}:spam:50:60 hello\n",
        "spam_key": key,
        "spam_calls": 25,
    }
    params_path = tree / f"params-{key}.json"
    params_path.write_text(json.dumps(params))
    n = 4
    ids = [_interpreters.create() for _ in range(n)]
    try:
        def worker(i):
            code = f"PARAMS = {str(params_path)!r}\nRESULT = {str(tree / f'result-{key}-{i}')!r}\n"
            return _interpreters.run_string(ids[i], code + SUBINTERPRETER_CODE)

        failures = [r.errdisplay for r in run_threads(worker, n=n) if r is not None]
    finally:
        for iid in ids:
            _interpreters.destroy(iid)
    assert failures == []
    passes = [int((tree / f"result-{key}-{i}").read_text()) for i in range(n)]
    assert sum(passes) == 50, passes
