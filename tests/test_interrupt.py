"""Ctrl-C during long calls: a SIGINT raises KeyboardInterrupt within a
fraction of a second instead of after the call, an interrupted resolution
writes nothing, and other Python threads run while a resolution works."""

import os
import pathlib
import signal
import threading
import time

import pytest

import kivo_native as k

WASM = pathlib.Path(__file__).resolve().parent.parent / "core" / "tests" / "data" / "wasm"


def looping_document(base, keys=100):
    """A `once` key, then keys whose module call loops until its fuel (10M
    instructions) runs out: seconds of work in all."""
    root = base / "kivo_packages" / "@t" / "probe"
    (root / "src").mkdir(parents=True)
    (root / "kivo-pkg.kivo").write_text("type markers\n")
    (root / "src" / "main.wasm").write_bytes((WASM / "marker_probe.wasm").read_bytes())
    return "!active\n!use @t/probe\nid:once\n" + "".join(f"k{i}:probe:i v\n" for i in range(keys))


def interrupt_after(seconds, call):
    """Runs call() while a SIGINT is sent to the process after `seconds`.
    Returns whether the call was interrupted, and when it ended. The handler
    raises KeyboardInterrupt only while the call runs, so a signal handled
    after it (the module used to check only on return) cannot escape."""
    handled = []
    armed = [True]

    def handler(signum, frame):
        handled.append(time.monotonic())
        if armed[0]:
            raise KeyboardInterrupt

    old = signal.signal(signal.SIGINT, handler)
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        try:
            call()
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        armed[0] = False
        elapsed = time.monotonic() - start
        timer.join()
        while not handled:
            time.sleep(0.001)
    finally:
        armed[0] = False
        signal.signal(signal.SIGINT, old)
    return interrupted, elapsed


def test_looping_document_is_long_and_complete_when_left_alone(tmp_path):
    # The premise of the tests below, with few keys: each call runs out of fuel.
    doc = k.parse_active(looping_document(tmp_path, keys=3), base_path=str(tmp_path))
    assert doc["k2"] == "WASM_ERR: kivo_apply failed: out of fuel"
    assert (tmp_path / ".kivo.lock").read_text() == f"id {doc['id']}\n"


@pytest.mark.parametrize(
    "call",
    [
        lambda text, base: k.parse_active(text, base_path=base),
        lambda text, base: k.parse_active_to_json(text, base_path=base),
        lambda text, base: k.parse_tool(text, base_path=base),
    ],
    ids=["parse_active", "parse_active_to_json", "parse_tool"],
)
def test_ctrl_c_stops_a_long_resolution_promptly_and_writes_nothing(tmp_path, call):
    text = looping_document(tmp_path)
    interrupted, elapsed = interrupt_after(0.2, lambda: call(text, str(tmp_path)))
    assert interrupted and elapsed < 1.0, elapsed
    # The `once` value was made but never handed out: no lock file.
    assert not (tmp_path / ".kivo.lock").exists()


def test_other_threads_run_while_a_resolution_works(tmp_path):
    text = looping_document(tmp_path)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    worker = threading.Thread(target=tick, daemon=True)
    worker.start()
    time.sleep(0.05)
    # The call is cut short at 0.8 s; before, it held the interpreter lock
    # for all of its seconds and the worker could not tick at all.
    start = time.monotonic()
    interrupted, _ = interrupt_after(0.8, lambda: k.parse_active(text, base_path=str(tmp_path)))
    done.set()
    worker.join(10)
    during = [t for t in ticks if start + 0.1 < t < start + 0.7]
    assert interrupted and len(during) >= 3, during


def test_a_handler_that_does_not_raise_lets_the_call_finish(tmp_path):
    seen = []
    old = signal.signal(signal.SIGINT, lambda *_: seen.append(time.monotonic()))
    try:
        timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        doc = k.parse_active(looping_document(tmp_path, keys=20), base_path=str(tmp_path))
        timer.join()
        while not seen:
            time.sleep(0.001)
    finally:
        signal.signal(signal.SIGINT, old)
    assert doc["k19"] == "WASM_ERR: kivo_apply failed: out of fuel"
    assert (tmp_path / ".kivo.lock").read_text() == f"id {doc['id']}\n"
