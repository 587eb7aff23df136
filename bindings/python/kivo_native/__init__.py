"""KIVO Python module."""

# The extension, kivo_native._core, holds the whole API; the package re-exports it
# so `import kivo_native` gives what it always gave, and leaves room beside it for
# the pure-Python modules (the command line, the optional integrations).
from kivo_native._core import *  # noqa: F403
from kivo_native._core import __version__ as __version__


def _adopt_functions() -> None:
    # Functions report the package as their module, as the classes already do
    # (their names say kivo_native.X), so help() and reprs show the public name.
    from kivo_native import _core

    for value in vars(_core).values():
        if callable(value) and getattr(value, "__module__", None) == _core.__name__:
            try:
                value.__module__ = __name__
            except (AttributeError, TypeError):
                pass


_adopt_functions()
del _adopt_functions
