# pyright: strict
"""What a user writes against kivo_native, type-checked by mypy --strict and pyright
(test_checkers.py). Never run: it only has to type-check."""

import kivo_native as kn

version: str = kn.__version__

# Parse results are plain data typed as Any, as json.loads gives: indexing needs no cast.
cfg = kn.parse("service:\n  port: 8080\n")
port: int = cfg["service"]["port"]
active = kn.parse_active("!active\nhome: :env HOME\n", env={"HOME": "/root"}, strict=True)
home: str = active["home"]
doc: dict[str, object] = kn.load("service.kivo")
text: str = kn.stringify({"service": {"port": port, "hosts": ["a", "b"]}})
image: bytes = kn.compile(text, resolved=True)
is_image: bool = kn.is_kivob(image)
changes = kn.diff(cfg, doc)
removed_keys: list[str] = list(changes["removed"])
old_value = changes["changed"]["service"]["from"]

# Diagnostics keep their precise types.
diagnostics: list[kn.Diagnostic] = kn.check("a: 1\na: 2\n", active=False)
for d in diagnostics:
    where: tuple[int, int, int] = (d.line, d.column, d.end_column)
    severity: str = d.severity
    key: str | None = d.path
    summary = f"{d.code}: {d.message}"

try:
    kn.parse("a: [\n", strict=True)
except kn.KivoSyntaxError as e:
    lineno: int = e.lineno
    first: kn.Diagnostic = e.diagnostics[0]
except kn.KivoResolveError as e:
    codes = [d.code for d in e.diagnostics]

# KIVOL: the document, records and streams are precise classes.
document: kn.KivolDocument = kn.kivol_parse("KIVOL 1\n", validate=True)
count: int = len(document)
for record in document:
    name = record["name"]
field_list = document.field_list_for(0)
if field_list is not None:
    arity: int = field_list["arity"]
for rec in kn.kivol_stream_records("KIVOL 1\n"):
    index: int = rec.index
    value = rec.get("name", "")
stream: kn.KivolStream[dict[str, object]] = kn.kivol_stream("KIVOL 1\n")
try:
    kn.kivol_write([{"a": 1}], ["a"], extra="ignore")
except kn.KivolError as e:
    kind: str = e.kind
limit: int = kn.MAX_KIVOL_RECORDS
