"""Mistakes a checker must report against kivo_native's types (test_checkers.py):
each line marked `# error` is one; the typing test fails if a checker misses any."""

import kivo_native as kn

line: str = kn.check("a: 1\n")[0].line  # error
kn.to_prompt_block(3)  # error
kn.kivol_write([{"a": 1}], extra="drop")  # error
kn.Diagnostic.nonexistent  # error
version: int = kn.__version__  # error
