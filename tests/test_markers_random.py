"""Random choice, one-time values kept in the lock file, and the rate limit,
through the Python API."""

import os
import re
import time
import uuid

import pytest

import kivo_native as k

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def active(body, base_path=None):
    return k.parse_active("!active\n" + body, base_path=base_path)


def fresh():
    """A key name no other test has used: the rate-limit table is process-wide."""
    return "s" + uuid.uuid4().hex[:12]


# ------------------------------------------------------------ after fork


def _draws(lock_dir):
    """A once UUID (its own lock file) and twenty picks out of a thousand."""
    body = "id:once\n" + "".join(
        f"p{i}:random\n" + "".join(f"  - {j}\n" for j in range(1000)) for i in range(20)
    )
    got = active(body, base_path=str(lock_dir))
    return [got["id"]] + [got[f"p{i}"] for i in range(20)]


def test_a_forked_child_draws_other_values_than_its_parent(tmp_path):
    # Seed this thread's generator before the fork, so the child inherits it.
    for name in ("before", "parent", "child"):
        (tmp_path / name).mkdir()
    _draws(tmp_path / "before")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.write(write, repr(_draws(tmp_path / "child")).encode())
        finally:
            os._exit(0)
    os.close(write)
    parent = _draws(tmp_path / "parent")
    with os.fdopen(read, "rb") as pipe:
        child = eval(pipe.read().decode())
    os.waitpid(pid, 0)
    assert UUID.match(parent[0]) and UUID.match(child[0])
    assert parent[0] != child[0]
    assert parent[1:] != child[1:]


# ------------------------------------------------------------ random


@pytest.mark.parametrize(
    "text, expected",
    [
        ("c:random 100 0\n  - red\n  - blue\n", "red"),
        ("c:random 0 100\n  - red\n  - blue\n", "blue"),
        # words that are not numbers are dropped, the numbers stay weights
        ("c:random x 0 y 100\n  - red\n  - blue\n", "blue"),
        # two zero weights over three items: the third gets the whole 100
        ("c:random 0 0\n  - red\n  - blue\n  - green\n", "green"),
        ("c:random\n  - only\n", "only"),
        ("c:random 5\n  - only\n", "only"),
        ("c:random nan\n  - only\n", "only"),
        # an empty list gives null and ends the key: the default never runs
        ("c:random:default:x\n", None),
        ("c:random:default:x 1 2\n", None),
    ],
)
def test_random_forced_picks(text, expected):
    assert active(text) == {"c": expected}


@pytest.mark.parametrize("weights", ["nan nan", "inf -inf", "inf 1", "-5 -5", "1e308 1e308 1e308", "-0"])
def test_random_hostile_weights_pick_an_item(weights):
    for _ in range(20):
        assert active(f"c:random {weights}\n  - a\n  - b\n")["c"] in ("a", "b")


def test_random_distribution_follows_filled_weights():
    # One weight 50 over three items: the other two get 25 each.
    counts = {"a": 0, "b": 0, "c": 0}
    for _ in range(2000):
        counts[active("c:random 50\n  - a\n  - b\n  - c\n")["c"]] += 1
    assert 850 <= counts["a"] <= 1150, counts
    assert 380 <= counts["b"] <= 620 and 380 <= counts["c"] <= 620, counts


# ------------------------------------------------------------ once


def _is_uuid(s):
    return UUID.match(s) is not None


def _is_draw(s):
    return s.isdigit() and int(s) < 4294967295


def _is_now(s):
    return s.isdigit() and abs(int(s) - time.time()) < 60


@pytest.mark.parametrize(
    "markers, check",
    [
        ("id:once", _is_uuid),
        ("id:once:uuid", _is_uuid),
        ("id:once:other", _is_uuid),
        # "random" names the kind here; it does not pick from the (empty) list
        ("id:once:random", _is_draw),
        ("id:once:timestamp", _is_now),
    ],
)
def test_once_generates_stores_and_repeats(tmp_path, markers, check):
    first = active(markers + "\n", base_path=str(tmp_path))["id"]
    assert isinstance(first, str) and check(first), first
    lock = tmp_path / ".kivo.lock"
    assert lock.read_bytes() == f"id {first}\n".encode()
    # The stored value wins, whatever kind is asked for now.
    for again in ("id:once:timestamp", "id:once:random", "id:once"):
        assert active(again + "\n", base_path=str(tmp_path)) == {"id": first}
    assert lock.read_bytes() == f"id {first}\n".encode()
    assert [p.name for p in tmp_path.iterdir()] == [".kivo.lock"]


def test_once_reads_and_extends_an_existing_lock_file(tmp_path):
    lock = tmp_path / ".kivo.lock"
    lock.write_bytes(b"# written by hand\r\nidx 1\nid   abc  \n")
    doc = active("id:once\nother:once:random\n", base_path=str(tmp_path))
    assert doc["id"] == "abc  "
    assert _is_draw(doc["other"])
    assert lock.read_bytes() == f"# written by hand\nidx 1\nid   abc  \nother {doc['other']}\n".encode()


def test_once_keys_share_one_entry_and_one_write(tmp_path):
    # Keys of one name share an entry, also within one resolution; many keys
    # cost one read and one write of the lock file, not one per key.
    body = "a\n  id:once\nb\n  id:once:random\n" + "".join(f"k{i}:once\n" for i in range(3000))
    start = time.monotonic()
    doc = active(body, base_path=str(tmp_path))
    assert time.monotonic() - start < 5
    assert doc["a"]["id"] == doc["b"]["id"] and _is_uuid(doc["a"]["id"])
    lines = (tmp_path / ".kivo.lock").read_text().splitlines()
    assert len(lines) == 3001
    assert lines[0] == f"id {doc['a']['id']}"
    assert lines[3000] == f"k2999 {doc['k2999']}"
    assert active(body, base_path=str(tmp_path)) == doc
    assert [p.name for p in tmp_path.iterdir()] == [".kivo.lock"]


def test_once_uses_the_working_directory_without_base_path(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    value = active("token:once\n")["token"]
    assert (tmp_path / ".kivo.lock").read_text() == f"token {value}\n"


def test_once_leaves_an_unreadable_lock_alone(tmp_path):
    (tmp_path / ".kivo.lock").mkdir()
    first = active("id:once\n", base_path=str(tmp_path))["id"]
    second = active("id:once\n", base_path=str(tmp_path))["id"]
    assert _is_uuid(first) and _is_uuid(second) and first != second
    assert (tmp_path / ".kivo.lock").is_dir()
    assert [p.name for p in tmp_path.iterdir()] == [".kivo.lock"]


def test_once_reports_an_oversized_lock_file(tmp_path):
    # Past 64 MiB a lock file is not read, so no value could be kept: every
    # resolution used to draw a new one.
    lock = tmp_path / ".kivo.lock"
    size = 64 * 1024 * 1024 + 1
    with open(lock, "wb") as f:
        f.truncate(size)  # sparse: no disk space needed
    err = "ONCE_ERR: lock file is larger than 67108864 bytes"
    for _ in range(2):
        assert active("id:once\nn:once:random\n", base_path=str(tmp_path)) == {"id": err, "n": err}
    assert lock.stat().st_size == size
    assert [p.name for p in tmp_path.iterdir()] == [".kivo.lock"]


# ------------------------------------------------------------ spam

INVALID = "SPAM_ERR: invalid limit, use :spam:MAX[:WINDOW_SEC]"


@pytest.mark.parametrize(
    "markers",
    [":spam", ":spam:0", ":spam:x", ":spam:+", ":spam:-1", ":spam:1.5", ":spam: 1", ":spam:0:default:5"],
)
def test_spam_invalid_limit(markers):
    key = fresh()
    assert active(f"{key}{markers} a\n") == {key: INVALID}


def test_spam_windows_buckets_and_expiry():
    key, other, zero, wide, huge = fresh(), fresh(), fresh(), fresh(), fresh()
    two = f"{key}:spam:2 a\n"
    assert active(two) == {key: "a"}
    assert active(two) == {key: "a"}
    assert active(two) == {key: "SPAM_ERR: 'a' exceeded 2 calls per 1s"}
    # Another value is another bucket; the same key and value in another
    # document share one.
    assert active(f"{key}:spam:2 b\n") == {key: "b"}
    assert active(f"x 1\n{key}:spam:2 a\n")[key] == "SPAM_ERR: 'a' exceeded 2 calls per 1s"
    # A window of 0 acts as one second but is reported as written; a window
    # past 64 bits does not read and gives 1; a limit past 64 bits saturates.
    assert active(f"{zero}:spam:1:0 v\n") == {zero: "v"}
    assert active(f"{zero}:spam:1:0 v\n") == {zero: "SPAM_ERR: 'v' exceeded 1 calls per 0s"}
    assert active(f"{wide}:spam:+1:{10**30} v\n") == {wide: "v"}
    assert active(f"{wide}:spam:1:{10**30} v\n") == {wide: "SPAM_ERR: 'v' exceeded 1 calls per 1s"}
    for _ in range(3):
        assert active(f"{huge}:spam:{10**30} v\n") == {huge: "v"}
    # A key written without a value holds an empty object, whose text form
    # (empty) is the target.
    assert active(f"{other}:spam:1\n") == {other: {}}
    assert active(f"{other}:spam:1\n") == {other: "SPAM_ERR: '' exceeded 1 calls per 1s"}

    time.sleep(1.1)
    assert active(two) == {key: "a"}
    assert active(f"{zero}:spam:1:0 v\n") == {zero: "v"}


def test_spam_value_names_a_path():
    a, b, c = fresh(), fresh(), fresh()
    doc = active(f"cfg\n  port 8080\n{a}:spam:5 cfg.port\n{b}:spam:5 cfg.nothing\nobj\n  p 1\n  {c}:spam:5 p\n")
    assert doc[a] == 8080
    assert doc[b] == "cfg.nothing"
    assert doc["obj"][c] == 1
