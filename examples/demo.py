"""Parse a configuration file, print it as canonical JSON, and round-trip it
through `stringify`.

Usage: python examples/demo.py [path/to/file.kivo]
"""

import json
import pathlib
import sys

import kivo_native


def main() -> int:
    path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("service.kivo"))
    text = path.read_text(encoding="utf-8")

    config = kivo_native.load(str(path))
    print(f"== {path.name}: {len(config)} top-level keys, parsed without resolution")
    print(f"service port: {config['service']['port']!r}, features: {config['features']}")

    print("\n== canonical JSON (sorted keys)")
    canonical = kivo_native.parse_to_json(text)
    print(canonical)
    assert json.loads(canonical) == config

    print("\n== stringify (KIVO text written back from the dict)")
    written = kivo_native.stringify(config)
    print(written)
    again = kivo_native.parse(written)
    same = again == config
    print(f"round trip parse(stringify(config)) == config: {same}")

    print("\n== canonical layout of the source (format)")
    print(kivo_native.format(text))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
