"""Reads a KIVO file and shows what the module makes of it: first the
mistakes `check` finds, then the document parsed (static files) or resolved
(active files, those starting with `!active` or `#!mode:active`), as
canonical JSON, written back by `stringify`, and in canonical layout.

Usage: python examples/demo.py [FILE.kivo] [NAME=VALUE | --env NAME=VALUE]...

NAME=VALUE arguments override environment variables for the `env` markers of
an active file. Without a file the demo shows examples/service.kivo and then
examples/active.kivo, whose `slug` and `upper` markers come from the
WebAssembly marker package examples/kivo_packages/@demo/text.
"""

import json
import os
import pathlib
import re
import sys

import kivo_native

HERE = pathlib.Path(__file__).resolve().parent


OVERRIDE = re.compile(r"[A-Za-z_][A-Za-z0-9_]*=")


def is_active(text: str) -> bool:
    """True when the document ends up in active mode: an `!active` line turns
    it on, a `#!mode:` line turns it on or off, and the last such line wins."""
    active = False
    for line in text.splitlines():
        line = line.strip()
        if line == "!active":
            active = True
        elif line.startswith("#!mode:"):
            active = line[len("#!mode:"):].split(":", 1)[0].strip() == "active"
    return active


def parse_arguments(args: list[str]) -> tuple[list[pathlib.Path], dict[str, str]]:
    paths: list[pathlib.Path] = []
    overrides: dict[str, str] = {}
    it = iter(args)
    for arg in it:
        if arg == "--env":
            arg = next(it, "")
            if not OVERRIDE.match(arg):
                raise SystemExit(f"--env needs NAME=VALUE, got {arg!r}")
        if OVERRIDE.match(arg):
            name, _, value = arg.partition("=")
            overrides[name] = value
        else:
            paths.append(pathlib.Path(arg))
    return paths, overrides


def show(path: pathlib.Path, overrides: dict[str, str]) -> bool:
    text = path.read_text(encoding="utf-8")
    active = is_active(text)
    env = {**os.environ, **overrides}

    print(f"== {path}: check")
    findings = kivo_native.check_file(path, env=env)
    for d in findings:
        print(f"{path.name}:{d.line}:{d.column}: {d.severity} {d.code}: {d.message}")
    if not findings:
        print("no findings")

    if active:
        # load_active resolves markers; `load` would keep their raw arguments
        # (a variable's name where its value belongs).
        config = kivo_native.load_active(path, env=env)
        how = "resolved" + (f" with {', '.join(sorted(overrides))} set" if overrides else "")
    else:
        config = kivo_native.load(path)
        how = "parsed"
    print(f"\n== {how}: {len(config)} top-level key(s)")
    print(json.dumps(config, indent=2, ensure_ascii=False))

    print("\n== stringify (KIVO text written back from the dict)")
    same = True
    try:
        written = kivo_native.stringify(config)
    except ValueError as e:
        print(f"not writable as KIVO text: {e}")
    else:
        print(written, end="")
        same = kivo_native.parse(written) == config
        print(f"\nround trip parse(stringify(config)) == config: {same}")

    if not active:
        canonical = kivo_native.parse_to_json(text)
        same = same and json.loads(canonical) == config
    print("\n== canonical layout of the source (format)")
    print(kivo_native.format(text), end="")
    print()
    return same


def main(argv: list[str]) -> int:
    paths, overrides = parse_arguments(argv)
    if not paths:
        paths = [HERE / "service.kivo", HERE / "active.kivo"]
    ok = True
    for path in paths:
        try:
            ok = show(path, overrides) and ok
        except OSError as e:
            print(f"demo: cannot read {path}: {e.strerror or e}", file=sys.stderr)
            return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
