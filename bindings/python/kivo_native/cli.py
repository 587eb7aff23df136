"""The `kivo` command: format, check, convert, compile and compare KIVO files,
and project KIVOL files, from the shell.

Exit codes: 0 success, 1 findings or differences, 2 usage or input/output
errors, 130 interrupted (Ctrl-C), 141 output pipe closed. Errors go to
standard error as one line, `kivo: PATH: MESSAGE`, never as a traceback.
"""

from __future__ import annotations

import argparse
import difflib
import json
import os
import stat
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import IO

import kivo_native as kn

OK, FINDINGS, FAILED = 0, 1, 2
STDIN = "-"

# Inputs of at least this many bytes get a progress bar (on a terminal).
# KIVO_PROGRESS_MIN_BYTES overrides it (tests set it to 0).
PROGRESS_MIN_BYTES = 16 << 20


class Failure(Exception):
    """An error that ends one file's work: reported as `kivo: path: message`."""

    def __init__(self, path: str, message: str, code: int = FAILED) -> None:
        super().__init__(f"{path}: {message}")
        self.path = path
        self.message = message
        self.code = code


def report(path: str, message: str) -> None:
    print(f"kivo: {path}: {message}", file=sys.stderr)


def os_message(err: OSError) -> str:
    return err.strerror or str(err)


# --------------------------------------------------------------- input/output


def read_bytes(path: str) -> bytes:
    try:
        if path == STDIN:
            return sys.stdin.buffer.read()
        with open(path, "rb") as f:
            return f.read()
    except OSError as err:
        raise Failure(path, os_message(err)) from None


def read_text(path: str) -> str:
    data = read_bytes(path)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise Failure(path, f"not UTF-8 text (byte {data[err.start]:#04x} at offset {err.start})") from None


def write_stdout(data: str | bytes) -> None:
    sys.stdout.buffer.write(data.encode("utf-8") if isinstance(data, str) else data)
    sys.stdout.buffer.flush()


def replace_file(path: str, data: bytes) -> None:
    """Writes `data` to `path` atomically: a temporary file in the same
    directory, flushed to disk, then renamed over the original, whose
    permissions it takes. A symbolic link keeps pointing at the new file."""
    target = os.path.realpath(path)
    directory = os.path.dirname(target) or "."
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = 0o666 & ~current_umask()
    except OSError as err:
        raise Failure(path, os_message(err)) from None
    try:
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(target)}.", suffix=".tmp")
    except OSError as err:
        raise Failure(path, os_message(err)) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, target)
    except BaseException as err:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(err, OSError):
            raise Failure(path, os_message(err)) from None
        raise
    try:
        dir_fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(dir_fd)
    except OSError:
        pass
    finally:
        os.close(dir_fd)


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def write_output(output: str | None, data: str | bytes) -> None:
    """To standard output, or atomically to the file `output`."""
    if output is None or output == STDIN:
        write_stdout(data)
    else:
        replace_file(output, data.encode("utf-8") if isinstance(data, str) else data)


def kivo_files(paths: Sequence[str]) -> Iterator[str]:
    """The paths given, with directories walked (sorted, hidden ones skipped)
    for `*.kivo` files."""
    for path in paths:
        if path != STDIN and os.path.isdir(path):
            for root, dirs, files in os.walk(path):
                dirs[:] = sorted(d for d in dirs if not d.startswith("."))
                for name in sorted(files):
                    if name.endswith(".kivo") and not name.startswith("."):
                        yield os.path.join(root, name)
        else:
            yield path


def env_of(args: argparse.Namespace) -> dict[str, str] | None:
    """The environment markers read: the process's, then --env-file
    entries, then --set ones. None (the process's own) when neither is given."""
    files: list[str] = getattr(args, "env_file", None) or []
    sets: list[str] = getattr(args, "set", None) or []
    if not files and not sets:
        return None
    env = dict(os.environ)
    for path in files:
        env.update(read_env_file(path))
    for item in sets:
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise Failure("--set", f"expected KEY=VALUE, got {item!r}")
        env[key] = value
    return env


def read_env_file(path: str) -> dict[str, str]:
    """KEY=VALUE lines; blank lines, `#` comments and an `export ` prefix are
    allowed, and a value may be quoted with ' or "."""
    env: dict[str, str] = {}
    for number, raw in enumerate(read_text(path).splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("export "):
            line = line[len("export ") :].lstrip()
        key, sep, value = line.partition("=")
        key, value = key.strip(), value.strip()
        if not sep or not key:
            raise Failure(path, f"line {number}: expected KEY=VALUE")
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
            value = value[1:-1]
        env[key] = value
    return env


def diagnostic_line(path: str, d: kn.Diagnostic) -> str:
    return f"{path}:{d.line}:{d.column}: {d.severity} {d.code} {d.message}"


# --------------------------------------------------------------- progress


class Progress:
    """A one-line progress bar on standard error: percentage of the input's
    bytes and records per second. Shown only when standard error is a
    terminal, the input is a file of at least PROGRESS_MIN_BYTES and
    --quiet is not given."""

    def __init__(self, path: str, quiet: bool) -> None:
        self.total = 0  # 0: no bar
        self.shown = False
        self.start = time.monotonic()
        self.next_draw = 0.0
        if quiet or path == STDIN or not sys.stderr.isatty():
            return
        try:
            size = os.stat(path).st_size
            threshold = int(os.environ.get("KIVO_PROGRESS_MIN_BYTES", PROGRESS_MIN_BYTES))
        except (OSError, ValueError):
            return
        if size >= threshold:
            self.total = size

    def __call__(self, done: int, records: int) -> None:
        if not self.total:
            return
        now = time.monotonic()
        if now < self.next_draw and done < self.total:
            return
        self.next_draw = now + 0.1
        rate = records / max(now - self.start, 1e-9)
        percent = min(100.0, 100.0 * done / self.total)
        sys.stderr.write(
            f"\r\x1b[Kkivo: {percent:5.1f}% of {self.total / 1e6:.1f} MB, "
            f"{records:,} records, {rate:,.0f} records/s"
        )
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = False


# --------------------------------------------------------------- commands


def cmd_fmt(args: argparse.Namespace) -> int:
    code = OK
    for path in kivo_files(args.paths or [STDIN]):
        try:
            text = read_text(path)
            errors = [d for d in kn.check(text, active=False) if d.severity == "error"]
            if errors:
                # As formatters refuse invalid syntax: nothing is changed.
                for d in errors:
                    print(diagnostic_line(path, d), file=sys.stderr)
                report(path, f"not formatted: {len(errors)} error(s)")
                code = max(code, FINDINGS)
                continue
            formatted = kn.format(text, keep_comments=True)
            changed = formatted != text
            if args.diff and changed:
                name = "<stdin>" if path == STDIN else path
                lines = difflib.unified_diff(
                    text.splitlines(keepends=True), formatted.splitlines(keepends=True), name, name
                )
                write_stdout("".join(line if line.endswith("\n") else line + "\n" for line in lines))
            if args.check or args.diff:
                if changed:
                    if args.check and not args.diff:
                        write_stdout(f"would reformat {path}\n")
                    code = max(code, FINDINGS)
            elif path == STDIN:
                write_stdout(formatted)
            elif changed:
                replace_file(path, formatted.encode("utf-8"))
        except Failure as err:
            report(err.path, err.message)
            code = max(code, err.code)
    return code


def check_one(path: str, args: argparse.Namespace, env: dict[str, str] | None) -> list[kn.Diagnostic]:
    base = args.base
    if path == STDIN:
        return kn.check(read_text(path), active=args.active, env=env, base_path=base)
    try:
        return kn.check_file(path, active=args.active, env=env, base_path=base)
    except OSError as err:
        raise Failure(path, os_message(err)) from None
    except ValueError as err:
        raise Failure(path, str(err)) from None


def github_escape(text: str, property_value: bool = False) -> str:
    text = text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")
    if property_value:
        text = text.replace(":", "%3A").replace(",", "%2C")
    return text


def cmd_check(args: argparse.Namespace) -> int:
    code = OK
    found: list[tuple[str, kn.Diagnostic]] = []
    try:
        env = env_of(args)
    except Failure as err:
        report(err.path, err.message)
        return FAILED
    failing = {"error", "warning"} if args.strict else {"error"}
    for path in kivo_files(args.paths or [STDIN]):
        try:
            diagnostics = check_one(path, args, env)
        except Failure as err:
            report(err.path, err.message)
            code = max(code, err.code)
            continue
        found.extend((path, d) for d in diagnostics)
        if any(d.severity in failing for d in diagnostics):
            code = max(code, FINDINGS)
    if args.format == "json":
        items = [
            {
                "path": path,
                "line": d.line,
                "column": d.column,
                "end_column": d.end_column,
                "severity": d.severity,
                "code": d.code,
                "message": d.message,
                "key_path": d.path,
            }
            for path, d in found
        ]
        write_stdout(json.dumps(items, ensure_ascii=False, indent=2) + "\n")
    elif args.format == "github":
        out = []
        for path, d in found:
            level = "error" if d.severity == "error" else "warning"
            props = (
                f"file={github_escape(path, True)},line={d.line},col={d.column},"
                f"endColumn={d.end_column},title={github_escape(d.code, True)}"
            )
            out.append(f"::{level} {props}::{github_escape(d.message)}\n")
        write_stdout("".join(out))
    else:
        write_stdout("".join(diagnostic_line(path, d) + "\n" for path, d in found))
    return code


def reindent_json(text: str, indent: int) -> str:
    """Canonical JSON laid out with `indent` spaces, its tokens unchanged (so
    numbers keep their exact spelling)."""
    out: list[str] = []
    depth = 0
    i, n = 0, len(text)
    pad = " " * indent
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
            continue
        if c in "{[":
            close = "}" if c == "{" else "]"
            if i + 1 < n and text[i + 1] == close:
                out.append(c + close)
                i += 2
                continue
            depth += 1
            out.append(c + "\n" + pad * depth)
        elif c in "}]":
            depth -= 1
            out.append("\n" + pad * depth + c)
        elif c == ",":
            out.append(",\n" + pad * depth)
        elif c == ":":
            out.append(": ")
        else:
            out.append(c)
        i += 1
    return "".join(out)


def refuse_errors(path: str, text: str) -> None:
    errors = [d for d in kn.check(text, active=False) if d.severity == "error"]
    if errors:
        for d in errors:
            print(diagnostic_line(path, d), file=sys.stderr)
        raise Failure(path, f"{len(errors)} error(s)", FINDINGS)


def base_of(path: str, base: str | None) -> str | None:
    if base is not None or path == STDIN:
        return base
    return os.path.dirname(os.path.abspath(path))


def cmd_json(args: argparse.Namespace) -> int:
    path = args.file
    text = read_text(path)
    refuse_errors(path, text)
    if args.active:
        try:
            out = kn.parse_active_to_json(text, env_of(args), base_of(path, args.base), strict=True)
        except (kn.KivoSyntaxError, kn.KivoResolveError) as err:
            for d in err.diagnostics:
                if d.severity == "error":
                    print(diagnostic_line(path, d), file=sys.stderr)
            raise Failure(path, "not resolved: " + str(err).splitlines()[0], FINDINGS) from None
    else:
        out = kn.parse_to_json(text)
    if args.indent is not None:
        out = reindent_json(out, args.indent)
    write_output(args.output, out + "\n")
    return OK


def cmd_from_json(args: argparse.Namespace) -> int:
    path = args.file
    try:
        out = kn.from_json(read_text(path))
    except ValueError as err:
        raise Failure(path, str(err), FINDINGS) from None
    write_output(args.output, out if out.endswith("\n") else out + "\n")
    return OK


def cmd_compile(args: argparse.Namespace) -> int:
    path = args.file
    text = read_text(path)
    refuse_errors(path, text)
    try:
        image = kn.compile(text, resolved=args.resolved)
    except ValueError as err:
        raise Failure(path, str(err), FINDINGS) from None
    output = args.output
    if output is None:
        if path == STDIN:
            raise Failure(path, "-o is needed when the input is standard input")
        output = (path[: -len(".kivo")] if path.endswith(".kivo") else path) + ".kivob"
    write_output(output, image)
    return OK


def text_of_document(path: str) -> str:
    """A document's KIVO text, from a .kivo file or a .kivob image."""
    data = read_bytes(path)
    if kn.is_kivob(data):
        try:
            return kn.decompile(data)
        except ValueError as err:
            raise Failure(path, str(err), FINDINGS) from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise Failure(path, f"not UTF-8 text (byte {data[err.start]:#04x} at offset {err.start})") from None


def cmd_decompile(args: argparse.Namespace) -> int:
    path = args.file
    data = read_bytes(path)
    if not kn.is_kivob(data):
        raise Failure(path, "not a .kivob image", FINDINGS)
    try:
        out = kn.decompile(data)
    except ValueError as err:
        raise Failure(path, str(err), FINDINGS) from None
    write_output(args.output, out if out.endswith("\n") else out + "\n")
    return OK


def cmd_diff(args: argparse.Namespace) -> int:
    a, b = text_of_document(args.a), text_of_document(args.b)
    out = kn.diff_json(a, b)
    result = json.loads(out)
    differ = bool(result["added"] or result["removed"] or result["changed"])
    if args.json:
        write_stdout(out + "\n")
    else:
        lines = []
        for key, value in result["removed"].items():
            lines.append(f"- {key}: {json.dumps(value, ensure_ascii=False)}\n")
        for key, value in result["added"].items():
            lines.append(f"+ {key}: {json.dumps(value, ensure_ascii=False)}\n")
        for key, change in result["changed"].items():
            old = json.dumps(change["from"], ensure_ascii=False)
            new = json.dumps(change["to"], ensure_ascii=False)
            lines.append(f"~ {key}: {old} -> {new}\n")
        write_stdout("".join(lines))
    return FINDINGS if differ else OK


# --------------------------------------------------------------- KIVOL


def kivol_source(path: str) -> str:
    # The file stream reads a path; standard input is one too.
    return "/dev/stdin" if path == STDIN else path


def kivol_error(path: str, err: Exception) -> Failure:
    if isinstance(err, BrokenPipeError):
        raise err  # our reader went away, not the input: handled by main
    if isinstance(err, kn.KivolError):
        kind, line = getattr(err, "kind", ""), getattr(err, "line", 0)
        message = getattr(err, "message", str(err))
        return Failure(path, f"line {line}: {kind}: {message}", FINDINGS)
    if isinstance(err, OSError):
        return Failure(path, os_message(err))
    return Failure(path, str(err))


class OutputFile:
    """Output written piece by piece to standard output, or to a temporary
    file renamed over `output` once complete."""

    def __init__(self, output: str | None) -> None:
        self.output = None if output in (None, STDIN) else output
        self.tmp: str | None = None
        self.file: IO[bytes] = sys.stdout.buffer
        if self.output is not None:
            target = os.path.realpath(self.output)
            try:
                fd, self.tmp = tempfile.mkstemp(
                    dir=os.path.dirname(target) or ".", prefix=f".{os.path.basename(target)}.", suffix=".tmp"
                )
            except OSError as err:
                raise Failure(self.output, os_message(err)) from None
            self.file = os.fdopen(fd, "wb")

    def write(self, data: bytes) -> None:
        self.file.write(data)

    def commit(self) -> None:
        if self.output is None or self.tmp is None:
            self.file.flush()
            return
        try:
            self.file.flush()
            os.fsync(self.file.fileno())
            self.file.close()
            target = os.path.realpath(self.output)
            try:
                mode = stat.S_IMODE(os.stat(target).st_mode)
            except FileNotFoundError:
                mode = 0o666 & ~current_umask()
            os.chmod(self.tmp, mode)
            os.replace(self.tmp, target)
            self.tmp = None
        except OSError as err:
            raise Failure(self.output, os_message(err)) from None

    def discard(self) -> None:
        if self.tmp is not None:
            self.file.close()
            try:
                os.unlink(self.tmp)
            except OSError:
                pass
            self.tmp = None


def cmd_kivol_project(args: argparse.Namespace) -> int:
    path = args.file
    progress = Progress(path, args.quiet)
    out = OutputFile(args.output)
    try:
        kn.kivol_file_to_json(
            kivol_source(path), out.write, lines=args.command == "to-ndjson", validate=args.validate,
            progress=progress if progress.total else None,
        )
        if args.command == "to-json":
            out.write(b"\n")
        out.commit()
    except (kn.KivolError, OSError) as err:
        raise kivol_error(path, err) from None
    finally:
        progress.close()
        out.discard()
    return OK


def cmd_kivol_check(args: argparse.Namespace) -> int:
    path = args.file
    progress = Progress(path, args.quiet)
    try:
        summary = kn.kivol_file_to_json(
            kivol_source(path), None, validate=args.validate, progress=progress if progress.total else None
        )
    except (kn.KivolError, OSError) as err:
        raise kivol_error(path, err) from None
    finally:
        progress.close()
    diagnostics = summary["diagnostics"]
    if args.format == "json":
        items = [{"path": path, **d} for d in diagnostics]
        write_stdout(json.dumps(items, ensure_ascii=False, indent=2) + "\n")
    else:
        write_stdout("".join(f"{path}:{d['line']}: {d['kind']} {d['message']}\n" for d in diagnostics))
        hidden = summary["diagnostic_count"] - len(diagnostics)
        if hidden > 0:
            print(f"kivo: {path}: {hidden} more diagnostic(s) not shown", file=sys.stderr)
    return FINDINGS if summary["diagnostic_count"] else OK


def ndjson_records(path: str, progress: Progress) -> Iterator[dict[str, object]]:
    records = 0
    try:
        f = sys.stdin.buffer if path == STDIN else open(path, "rb")
    except OSError as err:
        raise Failure(path, os_message(err)) from None
    with f:
        done = 0
        for number, raw in enumerate(f, 1):
            done += len(raw)
            if not raw.strip():
                continue
            try:
                record = json.loads(raw)
            except (ValueError, UnicodeDecodeError) as err:
                raise Failure(path, f"line {number}: not JSON: {err}", FINDINGS) from None
            if not isinstance(record, dict):
                raise Failure(path, f"line {number}: not a JSON object", FINDINGS)
            records += 1
            if records % 4096 == 0:
                progress(done, records)
            yield record
        progress(done, records)


# Records per kivol_write call: memory stays bounded by one batch.
FROM_NDJSON_BATCH = 20000


def batches(records: Iterable[dict[str, object]], size: int) -> Iterator[list[dict[str, object]]]:
    batch: list[dict[str, object]] = []
    for record in records:
        batch.append(record)
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def cmd_kivol_from_ndjson(args: argparse.Namespace) -> int:
    path = args.file
    fields = [f.strip() for f in args.fields.split(",")] if args.fields else None
    progress = Progress(path, args.quiet)
    out = OutputFile(args.output)
    prologue = f"!kivol {kn.KIVOL_VERSION}\n".encode()
    try:
        first = True
        for batch in batches(ndjson_records(path, progress), FROM_NDJSON_BATCH):
            text = kn.kivol_write(batch, fields, extra="ignore").encode("utf-8")
            # Each batch is a document of its own: later ones go on after
            # their prologue, with their `!fields` line in effect.
            if not first and text.startswith(prologue):
                text = text[len(prologue) :]
            out.write(text)
            first = False
        if first:
            out.write(kn.kivol_write([], fields or []).encode("utf-8"))
        out.commit()
    except kn.KivolError as err:
        raise kivol_error(path, err) from None
    finally:
        progress.close()
        out.discard()
    return OK


# --------------------------------------------------------------- parser


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kivo",
        description="Format, check, convert, compile and compare KIVO files; project KIVOL files.",
        epilog="Exit codes: 0 success, 1 findings or differences, 2 usage or input/output errors.",
    )
    parser.add_argument("--version", action="version", version=f"kivo {kn.__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def env_options(p: argparse.ArgumentParser, sets: bool) -> None:
        p.add_argument("--active", action="store_true", default=None, help="resolve as an !active document")
        p.add_argument("--env-file", action="append", metavar="F", help="KEY=VALUE lines added to the environment")
        if sets:
            p.add_argument("--set", action="append", metavar="KEY=VALUE", help="an environment entry (repeatable)")
        p.add_argument("--base", metavar="DIR", help="directory includes and files resolve against")

    p = sub.add_parser("fmt", help="rewrite files in canonical layout, keeping comments")
    p.add_argument("paths", nargs="*", metavar="FILES", help="files or directories (*.kivo), or - (default)")
    p.add_argument("--check", action="store_true", help="change nothing; exit 1 and list files that would change")
    p.add_argument("--diff", action="store_true", help="change nothing; print a unified diff")
    p.set_defaults(run=cmd_fmt)

    p = sub.add_parser("check", help="report mistakes as path:line:col: severity code message")
    p.add_argument("paths", nargs="*", metavar="FILES", help="files or directories (*.kivo), or - (default)")
    env_options(p, sets=False)
    p.add_argument("--format", choices=("text", "json", "github"), default="text", help="output format")
    p.add_argument("--strict", action="store_true", help="warnings fail too")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("json", help="print canonical JSON")
    p.add_argument("file", nargs="?", default=STDIN, metavar="FILE", help="a .kivo file, or - (default)")
    env_options(p, sets=True)
    p.add_argument("--indent", type=int, metavar="N", help="indent by N spaces (default: one line)")
    p.add_argument("-o", "--output", metavar="F", help="write to F instead of standard output")
    p.set_defaults(run=cmd_json)

    p = sub.add_parser("from-json", help="convert JSON to KIVO text")
    p.add_argument("file", nargs="?", default=STDIN, metavar="FILE", help="a JSON file, or - (default)")
    p.add_argument("-o", "--output", metavar="F", help="write to F instead of standard output")
    p.set_defaults(run=cmd_from_json)

    p = sub.add_parser("compile", help="compile to a .kivob image")
    p.add_argument("file", metavar="FILE", help="a .kivo file, or -")
    p.add_argument("-o", "--output", metavar="F", help="the image (default: FILE with .kivob; - for stdout)")
    p.add_argument("--resolved", action="store_true", help="resolve markers and drop metadata first")
    p.set_defaults(run=cmd_compile)

    p = sub.add_parser("decompile", help="print the KIVO text of a .kivob image")
    p.add_argument("file", metavar="FILE", help="a .kivob image, or -")
    p.add_argument("-o", "--output", metavar="F", help="write to F instead of standard output")
    p.set_defaults(run=cmd_decompile)

    p = sub.add_parser("diff", help="structural difference of two documents; exit 1 when they differ")
    p.add_argument("a", metavar="A", help="a .kivo file or .kivob image")
    p.add_argument("b", metavar="B", help="a .kivo file or .kivob image")
    p.add_argument("--json", action="store_true", help="print the difference as JSON")
    p.set_defaults(run=cmd_diff)

    kivol = sub.add_parser("kivol", help="KIVOL files, streamed in bounded memory")
    ksub = kivol.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def kivol_common(p: argparse.ArgumentParser) -> None:
        p.add_argument("file", metavar="FILE", help="the input file, or -")
        p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")

    for name, text in (("to-json", "a canonical JSON array"), ("to-ndjson", "canonical NDJSON")):
        p = ksub.add_parser(name, help=f"print {text}")
        kivol_common(p)
        p.add_argument("--validate", action="store_true", help="check declared constraints")
        p.add_argument("-o", "--output", metavar="F", help="write to F instead of standard output")
        p.set_defaults(run=cmd_kivol_project)

    p = ksub.add_parser("check", help="report diagnostics as path:line: kind message; exit 1 if any")
    kivol_common(p)
    p.add_argument("--validate", action="store_true", help="check declared constraints")
    p.add_argument("--format", choices=("text", "json"), default="text", help="output format")
    p.set_defaults(run=cmd_kivol_check)

    p = ksub.add_parser("from-ndjson", help="write NDJSON records as KIVOL")
    kivol_common(p)
    p.add_argument(
        "--fields", metavar="A,B,...", help="the columns and their order, other keys left out (default: every key, as met)"
    )
    p.add_argument("-o", "--output", metavar="F", help="write to F instead of standard output")
    p.set_defaults(run=cmd_kivol_from_ndjson)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    try:
        args = build_parser().parse_args(argv)
        run: Callable[[argparse.Namespace], int] = args.run
        try:
            return run(args)
        except Failure as err:
            report(err.path, err.message)
            return err.code
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`kivo ... | head`): nothing more to say. Point
        # standard output at nothing so the interpreter's last flush is quiet.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except OSError:
            pass
        return 141
    except SystemExit as exit_:
        return exit_.code if isinstance(exit_.code, int) else (0 if exit_.code is None else FAILED)
    except Exception as err:  # noqa: BLE001 - the command never shows a traceback
        print(f"kivo: {type(err).__name__}: {err}", file=sys.stderr)
        return FAILED


