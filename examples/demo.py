"""Parse a configuration file, print it as canonical JSON, and round-trip it
through `stringify`; then resolve an active document whose markers include
two supplied by a WebAssembly marker package (examples/active.kivo with
examples/kivo_packages/@demo/text).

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
    resolved = show_active(pathlib.Path(__file__).with_name("active.kivo"))
    return 0 if same and resolved else 1


def show_active(path: pathlib.Path) -> bool:
    """Resolves an active document twice: as a file, and as text with an
    environment map. Its `slug` and `upper` markers run in the WebAssembly
    module of the package it names with `!use`."""
    print(f"\n== {path.name} resolved by load_active (markers, packages, placeholders)")
    config = kivo_native.load_active(str(path))
    print(json.dumps(config, indent=2, ensure_ascii=False))

    env = {"SERVICE_TITLE": "Accounts payable", "SERVICE_PORT": "9090"}
    print(f"\n== the same text through parse_active with env={env}")
    again = kivo_native.parse_active(path.read_text(encoding="utf-8"), env=env, base_path=str(path.parent))
    service = again["service"]
    print(f"title: {service['title']!r}, port: {service['port']!r}, url: {service['url']!r}")

    # Module markers report failures as "WASM_ERR: ..." values, not exceptions.
    ok = config["service"]["path"] == "invoices-refunds" and service["title"] == "ACCOUNTS PAYABLE"
    if not ok:
        print("the marker package did not run; is examples/kivo_packages/@demo/text/src/main.wasm built?")
    return ok


if __name__ == "__main__":
    sys.exit(main())
