"""Document texts given as UTF-8 bytes, bytearray or memoryview: the same
results as the str, the interpreter's UnicodeDecodeError for bad UTF-8, no
UTF-8 copy left cached on a caller's str, and a buffer held exported while a
call that runs without the lock reads it."""

import sys
import threading

import pytest

import kivo_native as kn

DOC = "name café\nport 8080\ntags\n  - a\n  - b\n"
ACTIVE = "!active\nhost:env HOST\nport 8080\n"
KIVOL = "!kivol 1\n!fields id(int); name\n1; ünï\n2; b\n"

# Every function that reads a document text, with a text to read.
READERS = [
    (kn.parse, DOC),
    (lambda t: kn.parse(t, strict=True), DOC),
    (kn.parse_to_json, DOC),
    (lambda t: kn.parse_active(t, {"HOST": "h"}), ACTIVE),
    (lambda t: kn.parse_active_to_json(t, {"HOST": "h"}), ACTIVE),
    (kn.parse_tool, "!tool\ntool run\nparams\n  x 1\n"),
    (kn.parse_tool_to_json, "!tool\ntool run\nparams\n  x 1\n"),
    (kn.check, "a 1\nb(int) x\n"),
    (lambda t: kn.kivol_parse(t).records, KIVOL),
    (lambda t: list(kn.kivol_stream(t)), KIVOL),
    (lambda t: [(r.index, r.line, dict(r)) for r in kn.kivol_stream_records(t)], KIVOL),
    (kn.kivol_to_json, KIVOL),
    (kn.kivol_to_ndjson, KIVOL),
]


def buffers(text):
    data = text.encode()
    return [data, bytearray(data), memoryview(data), memoryview(bytearray(data)).toreadonly()]


@pytest.mark.parametrize("read,text", READERS)
def test_bytes_like_texts_read_as_the_str(read, text):
    expected = read(text)
    for buf in buffers(text):
        assert read(buf) == expected, type(buf).__name__


@pytest.mark.parametrize("read,text", READERS)
def test_bad_utf8_raises_the_decoders_error_with_the_byte_position(read, text):
    data = text.encode()
    bad = data[:12] + b"\xc3\x28" + data[12:]
    for buf in (bad, bytearray(bad), memoryview(bad)):
        with pytest.raises(UnicodeDecodeError) as err:
            read(buf)
        e = err.value
        assert (e.encoding, e.object, e.start, e.end) == ("utf-8", bad, 12, 13)
        assert e.reason == "invalid continuation byte"


@pytest.mark.parametrize(
    "arg,message",
    [
        (1, "parse() argument 'text' must be str or a bytes-like object, not int"),
        ([b"a 1"], "parse() argument 'text' must be str or a bytes-like object, not list"),
        (memoryview(b"a 1\n\nb 2")[::2], "parse() argument 'text' must be a C-contiguous buffer of single bytes"),
        (memoryview(b"a 1\n").cast("H"), "parse() argument 'text' must be a C-contiguous buffer of single bytes"),
    ],
)
def test_other_objects_are_refused(arg, message):
    with pytest.raises(TypeError) as err:
        kn.parse(arg)
    assert str(err.value) == message


def test_paths_stay_str_or_pathlike():
    # A bytes path was refused before bytes texts were taken; it still is.
    with pytest.raises(TypeError, match="must be str, not bytes"):
        kn.load(b"a.kivo")


@pytest.mark.parametrize(
    "read,head",
    [
        (kn.parse, "k "),
        (kn.parse_to_json, "k "),
        (kn.check, "k "),
        (kn.parse_active, "!active\nk "),
        (kn.kivol_to_json, "!kivol 1\n!fields k\n"),
        (lambda t: list(kn.kivol_stream(t)), "!kivol 1\n!fields k\n"),
    ],
)
def test_no_utf8_copy_is_left_on_the_callers_str(read, head):
    for char in "é€😀":
        text = "".join([head, char * 5000, "\n"])
        size = sys.getsizeof(text)
        read(text)
        assert sys.getsizeof(text) == size


def test_a_lone_surrogate_raises_as_before():
    with pytest.raises(UnicodeEncodeError):
        kn.parse("a \ud800\n")


def test_a_str_that_already_holds_utf8_is_read_through_it():
    text = "".join(["k ", "é" * 100, "\n"])
    size = sys.getsizeof(text)
    try:
        compile(text, "<text>", "exec")  # leaves the str's UTF-8 cached on it
    except SyntaxError:
        pass
    assert sys.getsizeof(text) > size
    assert kn.parse(text) == {"k": "é" * 100}


def test_a_stream_keeps_its_text_fixed():
    data = bytearray(KIVOL.encode())
    stream = kn.kivol_stream(data)
    data[:] = b"!kivol 1\n!fields x\n9\n"  # a writable buffer was copied at open
    assert list(stream) == [{"id": 1, "name": "ünï"}, {"id": 2, "name": "b"}]

    shared = bytearray(KIVOL.encode())
    stream = kn.kivol_stream(memoryview(shared).toreadonly())
    with pytest.raises(BufferError):
        shared.extend(b"3; c\n")  # a read-only view stays exported while the stream lives
    assert len(list(stream)) == 2
    del stream
    shared.extend(b"3; c\n")


def test_a_bytearray_cannot_be_resized_while_a_call_reads_it_unlocked():
    # parse_to_json runs without the interpreter lock; the buffer export it
    # holds makes every resize in the meantime fail instead of moving the
    # bytes under the parser.
    data = bytearray(("".join(f"k{i} {i}\n" for i in range(400_000))).encode())
    expected = kn.parse_to_json(bytes(data))
    refused = 0
    for _ in range(5):
        result = []
        worker = threading.Thread(target=lambda: result.append(kn.parse_to_json(data)))
        worker.start()
        while worker.is_alive():
            try:
                data.extend(b"x 1\n")
            except BufferError:
                refused += 1
            else:
                del data[-4:]
        worker.join()
        assert result == [expected]
        if refused:
            break
    assert refused > 0
