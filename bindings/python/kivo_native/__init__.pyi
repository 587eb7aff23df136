"""KIVO Python module."""

# The types of the package: everything kivo_native re-exports from its extension,
# kivo_native._core. py.typed beside this file tells checkers to read it.

import os
from _typeshed import SupportsRead
from collections.abc import Iterable, Iterator, Mapping
from types import GenericAlias
from typing import (
    Any,
    Final,
    Generic,
    Literal,
    Required,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    TypeVar,
    final,
    overload,
)

# What the module returns: plain data (str, int, float, bool, None, and lists and
# dicts of them). Typed as Any, as json.loads is: a recursive union would make every
# `cfg["service"]["port"]` an error under a strict checker until narrowed by hand.
_Value: TypeAlias = Any
# What it accepts for an object parameter: the above, tuples as lists, and
# any object offering __index__ or __float__. Containers are typed loosely
# because list and dict are invariant in their element types.
_Input: TypeAlias = (
    str | SupportsIndex | SupportsFloat | None | list[Any] | tuple[Any, ...] | dict[str, Any]
)

__version__: Final[str]

def parse(text: str, *, strict: bool = False) -> dict[str, _Value]:
    """Parse a KIVO string and return a Python dict.
    With `strict`, raise `KivoSyntaxError` at the first error in the text."""

def parse_to_json(text: str) -> str:
    """Parse a KIVO string as JSON. Returns a JSON string (faster for large files)."""

def parse_active_to_json(
    text: str,
    env: Mapping[str, str] | None = None,
    base_path: str | os.PathLike[str] | None = None,
    *,
    strict: bool = False,
) -> str:
    """Same as `parse_active` but returns **canonical JSON** (sorted keys) — eases non-Python callers (e.g. Mojo via `Python.import_module`)."""

def parse_active(
    text: str,
    env: Mapping[str, str] | None = None,
    base_path: str | os.PathLike[str] | None = None,
    *,
    strict: bool = False,
) -> dict[str, _Value]:
    """Parse with engine resolution (!active mode).
    Accepts optional env dict and base_path for :env and :include resolution.
    With `strict`, raise `KivoSyntaxError` at the first error in the text, or
    `KivoResolveError` listing every error value the resolution leaves."""

def parse_tool_to_json(
    text: str,
    env: Mapping[str, str] | None = None,
    base_path: str | os.PathLike[str] | None = None,
    *,
    strict: bool = False,
) -> str:
    """Same as `parse_tool` but returns **canonical JSON** string."""

def stringify_json(json_text: str) -> str:
    """JSON text → KIVO text (boundary helper for string-only interop)."""

def compile_hex(text: str, resolved: bool = False) -> str:
    """`.kivob` bytes as lowercase hex (no `0x` prefix) for environments without raw bytes (e.g. Mojo ↔ Python string bridge)."""

def decompile_hex(hex: str) -> str: ...
def is_kivob_hex(hex: str) -> bool:
    """True if decoding the **hex prefix** (up to 16 hex chars → 8 bytes) yields a `.kivob` magic header."""

def parse_tool(
    text: str,
    env: Mapping[str, str] | None = None,
    base_path: str | os.PathLike[str] | None = None,
    *,
    strict: bool = False,
) -> dict[str, _Value]:
    """Parse a `!tool` KIVO string. Returns `{ tool: "name", params: { ... } }` for calls,
    or `{ tools: [ { name, params } ] }` for schema definitions.
    If the text is also `!active`, markers are resolved before reshaping."""

def stringify(obj: _Input) -> str:
    """Convert a Python dict/list/value back to a KIVO string."""

def format(text: str) -> str:
    """Reformat a KIVO string into canonical form (sorted keys, normalized indentation)."""

def compile(text: str, resolved: bool = False) -> bytes:
    """Compile a KIVO string into compact binary .kivob format.
    If `resolved` is true, metadata/includes are stripped and values are resolved."""

def decompile(data: bytes) -> str:
    """Decompile a .kivob binary back into a KIVO string."""

def is_kivob(data: bytes) -> bool:
    """Check whether bytes start with the .kivob magic header."""

def to_prompt_block(text: str, label: str = "Memory") -> str:
    """Wrap raw KIVO text in a labeled code block suitable for LLM system prompts.

    Returns a string like:
      Core memory (KIVO):
      ```kivo
      <text>
      ```"""

# "from" is a keyword, so only the functional form can name it.
_Change = TypedDict("_Change", {"from": _Value, "to": _Value})

class _Diff(TypedDict):
    added: dict[str, _Value]
    removed: dict[str, _Value]
    changed: dict[str, _Change]
    unchanged: list[str]

def diff(a: _Input, b: _Input) -> _Diff:
    """Structural diff between two parsed KIVO dicts.
    Returns `{ "added": {...}, "removed": {...}, "changed": {...}, "unchanged": [...] }`."""

def diff_json(text_a: str, text_b: str) -> str:
    """Structural diff between two KIVO strings. Returns JSON."""

def load(
    file_path: str | os.PathLike[str] | SupportsRead[str] | SupportsRead[bytes],
    *,
    strict: bool = False,
) -> dict[str, _Value]:
    """Load and parse a .kivo file. Returns a Python dict.
    With `strict`, raise `KivoSyntaxError` at the first error in the text."""

def load_active(
    file_path: str | os.PathLike[str],
    base_path: str | os.PathLike[str] | None = None,
    *,
    env: Mapping[str, str] | None = None,
    strict: bool = False,
) -> dict[str, _Value]:
    """Load, parse and resolve a .kivo file with !active engine. Returns a Python dict.
    With `strict`, raise as `parse_active` does."""

def save(file_path: str | os.PathLike[str], obj: _Input) -> None:
    """Serialize a Python dict and save to a .kivo file."""

def from_json(json_text: str) -> str:
    """Convert a JSON string to KIVO text."""

# --- Diagnostics -----------------------------------------------------------------

@final
class Diagnostic(tuple[int, int, int, str, str, str, str | None]):
    """One finding about a KIVO document: where it is, how serious, a stable code and a message."""

    n_fields: Final[int]
    n_sequence_fields: Final[int]
    n_unnamed_fields: Final[int]
    __match_args__: Final = ("line", "column", "end_column", "severity", "code", "message", "path")
    def __replace__(self, /, **changes: Any) -> Diagnostic: ...
    @property
    def line(self) -> int:
        """1-based line; 0 when the diagnostic concerns no line"""
    @property
    def column(self) -> int:
        """1-based column, in characters"""
    @property
    def end_column(self) -> int:
        """the column just after the last character meant"""
    @property
    def severity(self) -> str:
        """'error' or 'warning'"""
    @property
    def code(self) -> str:
        """short, stable, kebab-case name of the mistake"""
    @property
    def message(self) -> str:
        """what is wrong"""
    @property
    def path(self) -> str | None:
        """dotted path of the key concerned, or None"""

class KivoSyntaxError(ValueError):
    """A strict read found a mistake in the text. Carries `msg`, `lineno`, `colno`, `line` (the text of
    that line) and `diagnostics` (every diagnostic of the parse, warnings included)."""

    msg: str
    lineno: int
    colno: int
    line: str
    diagnostics: list[Diagnostic]

class KivoResolveError(ValueError):
    """A strict read of an active document left errors in its values. Carries `diagnostics`, one per
    error, each with the path and line of its key."""

    diagnostics: list[Diagnostic]

def check(
    text: str,
    *,
    active: bool | None = None,
    env: Mapping[str, str] | None = None,
    base_path: str | os.PathLike[str] | None = None,
) -> list[Diagnostic]:
    """Every mistake found in a KIVO string, as a list of `Diagnostic` in line order.
    An active document (or any, with `active=True`) is also resolved, with `env`
    and `base_path` as for `parse_active`, and every error value is reported at
    the line of its key; `active=False` only parses."""

def check_file(
    file_path: str | os.PathLike[str],
    *,
    active: bool | None = None,
    env: Mapping[str, str] | None = None,
    base_path: str | os.PathLike[str] | None = None,
) -> list[Diagnostic]:
    """`check` over a .kivo file; `base_path` defaults to the file's directory,
    as for `load_active`."""

# --- KIVOL ---------------------------------------------------------------------

_T = TypeVar("_T")
_Item = TypeVar("_Item")
_Record: TypeAlias = dict[str, _Value]

class _Diagnostic(TypedDict):
    record_index: int
    line: int
    kind: str
    message: str

class _FieldDecl(TypedDict):
    name: str
    type: str | None
    block: bool
    required: bool
    readonly: bool
    min: float | None
    max: float | None
    pattern: str | None
    enum: list[str] | None

class _FieldList(TypedDict):
    line: int
    arity: int
    fields: list[_FieldDecl]

class _FieldSpec(TypedDict, total=False):
    name: Required[str]
    type: str | None
    block: bool

class KivolError(ValueError):
    """KIVOL hard error (KIVOL-1 §11.1). Carries `kind`, `line` and `message`."""

    kind: str
    line: int
    message: str

@final
class KivolDocument:
    """A fully parsed KIVOL document (§4–§10).

    Iterating the document yields the record dicts; `diagnostics` holds every
    §11.2 observation in record order."""

    @property
    def records(self) -> list[_Record]:
        """Records in document order, each a dict (§12.1)."""
    @property
    def version(self) -> int:
        """Format version from the prologue (§4.1)."""
    @property
    def diagnostics(self) -> list[_Diagnostic]:
        """Every §11.2 diagnostic, in record order."""
    @property
    def field_lists(self) -> list[_FieldList]:
        """Field lists in declaration order (§4.2)."""
    @property
    def record_field_lists(self) -> list[int]:
        """`records[i]` was parsed under `field_lists[record_field_lists[i]]`."""
    @property
    def record_lines(self) -> list[int]:
        """1-based source line of each record's record line."""
    def field_list_for(self, index: SupportsIndex) -> _FieldList | None:
        """The field list in effect for record `index`, or `None`."""
    def to_json(self) -> str:
        """Canonical JSON **array** projection (§12.1)."""
    def to_ndjson(self) -> str:
        """Canonical **NDJSON** projection (§12.2)."""
    def to_kivol(self) -> str:
        """Canonical KIVOL serialization (§14).

        Raises `KivolError` with kind `Unwritable` when a value has no KIVOL
        rendering (§14.3) — unreachable for a parsed document (§14.1)."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: SupportsIndex, /) -> _Record: ...
    def __iter__(self) -> Iterator[_Record]: ...

@final
class KivolRecord:
    """One record produced by `kivol_stream_records` — the values dict plus its
    position and its own diagnostics (§11.2)."""

    @property
    def values(self) -> _Record:
        """The record itself, as a plain dict."""
    @property
    def diagnostics(self) -> list[_Diagnostic]:
        """Diagnostics produced by this record alone (§11.2)."""
    @property
    def index(self) -> int:
        """0-based position in the document."""
    @property
    def line(self) -> int:
        """1-based source line of the record line."""
    @property
    def field_list(self) -> int:
        """Index into the reader's field lists."""
    def to_dict(self) -> _Record:
        """Alias for `values` — mirrors `dict(record)` usage."""
    def keys(self) -> list[str]: ...
    def items(self) -> list[tuple[str, _Value]]:
        """`(name, value)` pairs, like a dict.

        There is no matching `values()` method: `record.values` is already the
        record's dict (a getter), and shadowing it with a dict-style method
        would break every caller that reads the attribute."""
    @overload
    def get(self, key: str, default: None = None) -> _Value | None: ...
    @overload
    def get(self, key: str, default: _T) -> _Value | _T: ...
    def __getitem__(self, key: str, /) -> _Value: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...

# The streams yield record dicts, or KivolRecord objects in record mode; the
# type parameter says which.
@final
class KivolStream(Generic[_Item]):
    """Iterator over the records of an in-memory KIVOL document.

    Yields record dicts, or `KivolRecord` objects when built by
    `kivol_stream_records`. A hard error (§11.1) is raised from `__next__` and
    ends the iteration."""

    @property
    def version(self) -> int:
        """Format version from the prologue (§4.1)."""
    @property
    def field_lists(self) -> list[_FieldList]:
        """Field lists seen so far, in declaration order (§4.2)."""
    @property
    def diagnostics(self) -> list[_Diagnostic]:
        """Diagnostics met so far, the same dicts as
        `KivolDocument.diagnostics`: those of every record yielded, in order, then
        the trailing ones once iteration has ended. This is how a dict-mode stream
        reports a failed cast (`CastFailed`, the field's value is None). Keeps the
        first 1000; `diagnostic_count` counts them all."""
    @property
    def diagnostic_count(self) -> int:
        """Number of diagnostics met so far, including those past the 1000 that
        `diagnostics` keeps."""
    @property
    def trailing_diagnostics(self) -> list[_Diagnostic]:
        """Diagnostics found after the last record — `OrphanBlockLine` at end of
        input (§11.2). Empty until iteration finishes."""
    def __iter__(self) -> KivolStream[_Item]: ...
    def __next__(self) -> _Item: ...
    @classmethod
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

@final
class KivolFileStream(Generic[_Item]):
    """Iterator over the records of a KIVOL **file**, read incrementally (§15.1).

    The document is never held in memory: live memory is one record, bounded by
    `MAX_KIVOL_RECORD_BYTES` (§13). A malformed document raises `KivolError`; a
    failed read raises `OSError`."""

    @property
    def version(self) -> int:
        """Format version from the prologue (§4.1)."""
    @property
    def field_lists(self) -> list[_FieldList]:
        """Field lists seen so far, in declaration order (§4.2)."""
    @property
    def diagnostics(self) -> list[_Diagnostic]:
        """Diagnostics met so far, the same dicts as
        `KivolDocument.diagnostics`: those of every record yielded, in order, then
        the trailing ones once iteration has ended. This is how a dict-mode stream
        reports a failed cast (`CastFailed`, the field's value is None). Keeps the
        first 1000; `diagnostic_count` counts them all."""
    @property
    def diagnostic_count(self) -> int:
        """Number of diagnostics met so far, including those past the 1000 that
        `diagnostics` keeps."""
    @property
    def trailing_diagnostics(self) -> list[_Diagnostic]:
        """Diagnostics recorded after the last record (§11.2)."""
    def __iter__(self) -> KivolFileStream[_Item]: ...
    def __next__(self) -> _Item: ...
    @classmethod
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

def kivol_parse(text: str, *, validate: bool = False) -> KivolDocument:
    """Parse a whole KIVOL document (§4–§10).

    `validate=True` turns on the §8.4 validating mode, which reports declared
    constraint violations as `ConstraintViolation` diagnostics.
    Raises `KivolError` on any §11.1 hard error."""

def kivol_load(
    file_path: str | os.PathLike[str] | SupportsRead[str] | SupportsRead[bytes],
    *,
    validate: bool = False,
) -> KivolDocument:
    """Read a `.kivol` file and parse it (§4–§10)."""

def kivol_stream(text: str, *, validate: bool = False) -> KivolStream[_Record]:
    """Stream records without materialising the document (§15.1).

    Returns an iterator of record dicts: `for record in kivol_stream(text): ...`"""

def kivol_stream_records(text: str, *, validate: bool = False) -> KivolStream[KivolRecord]:
    """Like `kivol_stream`, but yields `KivolRecord` objects, which add `index`,
    `line`, `field_list` and per-record `diagnostics` (§11.2)."""

def kivol_stream_file(
    file_path: str | os.PathLike[str], *, validate: bool = False
) -> KivolFileStream[_Record]:
    """Stream records straight off disk, without loading the file (§15.1).

    Live memory is one record, bounded by `MAX_KIVOL_RECORD_BYTES` (§13) — use
    this instead of `kivol_load` for datasets that do not fit in memory. A
    malformed document raises `KivolError`; a read failure raises `OSError`."""

def kivol_stream_file_records(
    file_path: str | os.PathLike[str], *, validate: bool = False
) -> KivolFileStream[KivolRecord]:
    """Like `kivol_stream_file`, but yields `KivolRecord` objects, which add
    `index`, `line`, `field_list` and per-record `diagnostics` (§11.2)."""

def kivol_to_json(text: str, *, validate: bool = False) -> str:
    """KIVOL text → canonical JSON array (§12.1)."""

def kivol_to_ndjson(text: str, *, validate: bool = False) -> str:
    """KIVOL text → canonical NDJSON (§12.2), one object per line."""

def kivol_write(
    records: Iterable[dict[str, Any]],
    fields: Iterable[str | _FieldSpec | dict[str, Any]] | None = None,
    *,
    extra: Literal["raise", "ignore"] = "raise",
) -> str:
    """Serialize records to canonical KIVOL text (§14).

    `records` is any iterable of mappings. `fields` declares the columns and
    their order; when omitted, the field list is synthesized from the keys of
    the records in first-seen order. Values that have no inline form (objects,
    arrays, multi-line strings) are promoted to `[block]` automatically (§14.3).
    A record key that `fields` does not declare raises `KivolError` (kind
    `Unwritable`, naming the record's index and the keys), as with
    `csv.DictWriter`; `extra='ignore'` leaves such keys out instead.
    Raises `KivolError` with kind `Unwritable` when a value has no KIVOL
    rendering at all (§14.3)."""

KIVOL_VERSION: Final[int]
MAX_KIVOL_RECORD_BYTES: Final[int]
MAX_KIVOL_FIELDS: Final[int]
MAX_KIVOL_FIELD_NAME_BYTES: Final[int]
MAX_KIVOL_FIELD_LISTS: Final[int]
MAX_KIVOL_RECORDS: Final[int]
