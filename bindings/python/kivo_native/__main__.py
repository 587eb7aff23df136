"""`python -m kivo_native`: the `kivo` command."""

from kivo_native.cli import main

if __name__ == "__main__":
    raise SystemExit(main())
