"""kivo_native.dask: KIVOL files cut into pieces at record lines (with the
field list in effect, past block comments and blocks), read as a Dask
DataFrame equal to the whole-file read for every cut; a distributed cluster
of worker processes computing a groupby over a directory; to_kivol writing
partitions that read back the same; and the message when Dask is missing."""

import importlib
import importlib.util
import os
import subprocess
import sys

import pytest

import kivo_native as kn


def need(module):
    # Dask and its DataFrame stack come with requirements-dev.txt; CI must
    # have them, a bare environment only skips.
    if importlib.util.find_spec(module) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{module} is not installed (requirements-dev.txt)")
        pytest.skip(f"{module} is not installed (requirements-dev.txt)")
    return importlib.import_module(module)


@pytest.fixture(scope="module")
def kd():
    for module in ("dask", "pandas", "pyarrow"):
        need(module)
    return importlib.import_module("kivo_native.dask")


# Lines that a cut must not take for record lines: a block comment holding a
# field list and record-like lines, blocks holding `###` and `!fields`
# lines, comments, blank lines and CRLF endings; two field lists, one typed.
TRICKY = (
    "# leading comment\n"
    "!kivol 1\n"
    "!fields id(int); city; n\n"
    "1; Oslo; 3\n"
    "2; Bergen; 4\r\n"
    "###\n"
    "!fields nope(int)\n"
    "99; inside a comment\n"
    "  ###x\n"
    "###\n"
    "3; Oslo; 5\n"
    "  note |\n"
    "    ###\n"
    "    !fields fake\n"
    "\n"
    "// another comment\n"
    "!fields id(int); city; score(float); tags[block]\n"
    "4; T\u00f8nsberg; 1.5\n"
    "  tags\n"
    "    - a\n"
    "\n"
    "    - b\n"
    "5; Oslo; 2\n"
    "6; Bergen; \n"
)


def whole(path):
    """The file read whole, as kivol_read_arrow reads it, in pandas."""
    import pandas as pd
    import pyarrow as pa

    kd = importlib.import_module("kivo_native.dask")
    table = pa.table(kn.kivol_read_arrow(str(path)))
    return table.cast(kd._plain(table.schema)).to_pandas(types_mapper=pd.ArrowDtype)


def test_every_cut_reads_the_whole_file(kd, tmp_path):
    import dask

    path = tmp_path / "tricky.kivol"
    path.write_bytes(TRICKY.encode())
    expected = whole(path)
    assert len(expected) == 6
    sizes = [None, 1, 2, 5, 17, 40, 64, 100, len(TRICKY) // 2, len(TRICKY) * 2]
    npartitions = set()
    with dask.config.set(scheduler="synchronous"):
        for blocksize in sizes:
            ddf = kd.read_kivol(path, blocksize=blocksize)
            got = ddf.compute().reset_index(drop=True)
            assert got.equals(expected), blocksize
            assert list(ddf.dtypes) == list(expected.dtypes)
            npartitions.add(ddf.npartitions)
    # blocksize 1 cuts at every record line: one partition per record (the
    # first holds the lines before its record too).
    assert max(npartitions) == 6 and min(npartitions) == 1


def test_untyped_fields_take_the_sample_types(kd, tmp_path):
    import dask

    # `v` holds ints through the sample (the first 256 KiB); a string after
    # it does not fit. Declared, the field reads as its declared type.
    body = "".join(f"{i}\n" for i in range(60000)) + "x\n"
    assert len(body) > kd.SAMPLE_BYTES
    untyped, typed = tmp_path / "untyped.kivol", tmp_path / "typed.kivol"
    untyped.write_text("!kivol 1\n!fields v\n" + body)
    typed.write_text("!kivol 1\n!fields v(string)\n" + body)
    with dask.config.set(scheduler="synchronous"):
        with pytest.raises(ValueError, match="field `v`.*declare the field's type"):
            kd.read_kivol(untyped, blocksize="64KiB").compute()
        values = kd.read_kivol(typed, blocksize="64KiB").compute()["v"].tolist()
    assert values[:2] == ["0", "1"] and values[-1] == "x" and len(values) == 60001


def write_shards(directory, count=4, rows=60):
    """Shards with several field lists (`score` int, then float) and a
    failed cast; returns the records of all of them as kivol_load reads them."""
    directory.mkdir()
    records = []
    for s in range(count):
        lines = ["!kivol 1", "!fields id(int); city; score(int)"]
        for i in range(rows):
            if i == rows // 2:
                lines.append("!fields id(int); score(float); city; extra")
            city = ["Oslo", "Bergen", "T\u00f8nsberg"][(i + s) % 3]
            score = "oops" if i == 7 else (f"{i}.5" if i >= rows // 2 else str(i))
            lines.append(f"{s * 1000 + i}; {city}; {score}" if i < rows // 2
                         else f"{s * 1000 + i}; {score}; {city}; {i % 2}")
        path = directory / f"shard{s}.kivol"
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        records.extend(kn.kivol_load(path).records)
    return records


def test_local_cluster_groupby_equals_kivol_load(kd, tmp_path):
    distributed = need("distributed")
    import pandas as pd

    records = write_shards(tmp_path / "shards")
    expected = (pd.DataFrame(records).groupby("city")
                .agg(total=("score", "sum"), rows=("id", "count"), top=("id", "max")).sort_index())
    with distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        ddf = kd.read_kivol(tmp_path / "shards", blocksize="1KiB")
        assert ddf.npartitions > 4
        got = (ddf.groupby("city").agg(total=("score", "sum"), rows=("id", "count"), top=("id", "max"))
               .compute().sort_index())
    assert list(got.index) == list(expected.index)
    for column in ("total", "rows", "top"):
        assert got[column].astype(float).tolist() == pytest.approx(expected[column].astype(float).tolist())


def test_paths_globs_and_lists(kd, tmp_path):
    import dask

    write_shards(tmp_path / "shards", count=3, rows=10)
    shard = lambda s: str(tmp_path / "shards" / f"shard{s}.kivol")  # noqa: E731
    with dask.config.set(scheduler="synchronous"):
        by_dir = kd.read_kivol(tmp_path / "shards").compute()
        by_glob = kd.read_kivol(str(tmp_path / "shards" / "shard*.kivol")).compute()
        by_list = kd.read_kivol([shard(0), shard(1), shard(2)]).compute()
    assert len(by_dir) == 30 and by_dir.equals(by_glob) and by_dir.equals(by_list)
    assert by_dir["id"].tolist()[:3] == [0, 1, 2] and by_dir["id"].tolist()[-1] == 2009
    with pytest.raises(FileNotFoundError):
        kd.read_kivol(str(tmp_path / "none*.kivol"))
    with pytest.raises(ValueError, match="blocksize"):
        kd.read_kivol(tmp_path / "shards", blocksize=0)


def test_to_kivol_writes_partitions_that_read_back(kd, tmp_path):
    import dask
    import dask.dataframe as dd
    import pandas as pd

    frame = pd.DataFrame({
        "id": pd.array([1, 2, None, 4], dtype="Int64"),
        "name": ["Ann", "B\u00f6; two", None, "007"],
        "score": [1.5, float("nan"), 3.0, 4.0],
        "ok": [True, False, True, False],
        "note": ["one\nline two", "x", "y", "z"],
    })
    with dask.config.set(scheduler="synchronous"):
        paths = kd.to_kivol(dd.from_pandas(frame, npartitions=2), tmp_path / "out")
        assert [os.path.basename(p) for p in paths] == ["part-00000.kivol", "part-00001.kivol"]
        back = kd.read_kivol(tmp_path / "out").compute().reset_index(drop=True)
    records = [r for p in paths for r in kn.kivol_load(p).records]
    assert records == [
        {"id": 1, "name": "Ann", "score": 1.5, "ok": True, "note": "one\nline two"},
        {"id": 2, "name": "B\u00f6; two", "score": None, "ok": False, "note": "x"},
        {"id": None, "name": None, "score": 3.0, "ok": True, "note": "y"},
        {"id": 4, "name": "007", "score": 4.0, "ok": False, "note": "z"},
    ]
    assert back["name"].tolist()[3] == "007"  # declared string, not read as a number
    # `note` went to a block (a line break), so it reads back as JSON text.
    assert back["note"].tolist() == ['"one\\nline two"', '"x"', '"y"', '"z"']


def test_missing_dask_names_the_extra():
    # A child interpreter in which dask cannot be imported.
    code = (
        "import sys; sys.modules['dask'] = None\n"
        "try:\n"
        "    import kivo_native.dask\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert "pip install kivo_native[dask]" in out.stdout, out.stderr
