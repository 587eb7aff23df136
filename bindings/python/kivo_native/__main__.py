"""`python -m kivo_native`: the `kivo` command."""

import sys

try:
    from kivo_native.cli import main
except KeyboardInterrupt:  # Ctrl-C while starting: as quiet as later
    sys.exit(130)

if __name__ == "__main__":
    sys.exit(main())
