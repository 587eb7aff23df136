"""Running out of memory inside a call raises MemoryError and leaves the
interpreter working: every entry point runs in the module's one guard, which
turns a failed C++ allocation into MemoryError instead of ending the process.

Each case runs in a child process whose address space is capped at what it
uses before the call, with the free memory inside taken up, so the call's own
allocations fail."""

import subprocess
import sys
import textwrap

import pytest
from sanitizer import asan_loaded

CHILD = textwrap.dedent(
    """
    import resource, sys
    import kivo_native as kn

    text = "".join(f"key{i} value number {i} with some padding\\n" for i in range(100_000))
    records = kn.kivol_write({"id": i, "name": f"n{i}"} for i in range(100_000))
    calls = {
        "parse": lambda: kn.parse(text),
        "parse_to_json": lambda: kn.parse_to_json(text),
        "parse_active": lambda: kn.parse_active("!active\\n" + text),
        "compile_hex": lambda: kn.compile_hex(text),
        "format": lambda: kn.format(text),
        "kivol_to_json": lambda: kn.kivol_to_json(records),
        "kivol_records": lambda: kn.kivol_parse(records).records,
    }
    call = calls[sys.argv[1]]

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    limit = address_space()
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    # Memory freed while the inputs were made could still serve the call:
    # take it all, large blocks first, then give a little back to start with.
    filler = []
    for size in (1 << 16, 1 << 12, 256, 32):
        try:
            while True:
                filler.append(bytearray(size))
        except MemoryError:
            pass
    del filler[-64:]
    try:
        call()
    except MemoryError:
        outcome = "MemoryError"
    else:
        outcome = "finished"
    filler.clear()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    # The module still works after the failure.
    assert kn.parse("a 1") == {"a": 1}
    print(outcome)
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.skipif(asan_loaded(), reason="address space limits do not work with AddressSanitizer")
@pytest.mark.parametrize(
    "call",
    ["parse", "parse_to_json", "parse_active", "compile_hex", "format", "kivol_to_json", "kivol_records"],
)
def test_out_of_memory_raises_memory_error(call):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, call], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "MemoryError"
