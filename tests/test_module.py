"""The module frame: import, registration order, signatures, docstrings and
argument errors."""

import importlib.metadata
import inspect
import pathlib
import tomllib

import pytest

import kivo_native as kn

FUNCTIONS = [
    (
        "parse",
        "(text, *, strict=False)",
        "Parse a KIVO string and return a Python dict.\n"
        "With `strict`, raise `KivoSyntaxError` at the first error in the text.",
    ),
    (
        "parse_to_json",
        "(text)",
        "Parse a KIVO string as JSON. Returns a JSON string (faster for large files).",
    ),
    (
        "parse_tool_to_json",
        "(text, env=None, base_path=None, *, strict=False)",
        "Same as `parse_tool` but returns **canonical JSON** string.",
    ),
    (
        "stringify_json",
        "(json_text)",
        "JSON text \u2192 KIVO text (boundary helper for string-only interop).",
    ),
    (
        "parse_tool",
        "(text, env=None, base_path=None, *, strict=False)",
        'Parse a `!tool` KIVO string. Returns `{ tool: "name", params: { ... } }` for calls,\n'
        "or `{ tools: [ { name, params } ] }` for schema definitions.\n"
        "If the text is also `!active`, markers are resolved before reshaping.",
    ),
    ("stringify", "(obj)", "Convert a Python dict/list/value back to a KIVO string."),
    (
        "format",
        "(text, *, keep_comments=False)",
        "Reformat a KIVO string into canonical form (sorted keys, normalized indentation).\n"
        "With `keep_comments`, comments are kept: a comment travels with the key line or\n"
        "item below it, a trailing ` # ...` stays on its line, and a comment that ends a\n"
        "block stays at the end of that block.",
    ),
    (
        "to_prompt_block",
        "(text, label='Memory')",
        "Wrap raw KIVO text in a labeled code block suitable for LLM system prompts.\n\n"
        "Returns a string like:\n  Core memory (KIVO):\n  ```kivo\n  <text>\n  ```",
    ),
    (
        "load",
        "(file_path, *, strict=False)",
        "Load and parse a .kivo file. Returns a Python dict.\n"
        "With `strict`, raise `KivoSyntaxError` at the first error in the text.\n"
        "`file_path` is a str or os.PathLike, or a file object open for reading\n"
        "(binary, read as UTF-8, or text), as for `tomllib.load`.",
    ),
    ("save", "(file_path, obj)", "Serialize a Python dict and save to a .kivo file."),
    ("from_json", "(json_text)", "Convert a JSON string to KIVO text."),
]


def test_module_identity():
    assert kn.__name__ == "kivo_native"
    assert kn.__doc__ == "KIVO Python module."


def test_version_and_licence_come_from_the_package_metadata():
    # pyproject.toml is the one source: the build compiles its version into the
    # module, and the installed distribution carries the same with the licence.
    root = pathlib.Path(__file__).parents[1]
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    assert kn.__version__ == project["version"]
    try:
        dist = importlib.metadata.distribution("kivo_native")
    except importlib.metadata.PackageNotFoundError:
        return  # a build tree on PYTHONPATH, not installed
    module = pathlib.Path(kn.__file__).resolve()
    if not any(pathlib.Path(dist.locate_file(f)).resolve() == module for f in dist.files or []):
        return  # another installed copy than the one imported
    assert dist.version == kn.__version__
    assert dist.metadata["License-Expression"] == "MIT"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    licence = next(f for f in dist.files if f.name == "LICENSE")
    assert "MIT License" in licence.read_text()


def test_functions_are_registered_in_table_order():
    names = [name for name, _, _ in FUNCTIONS]
    registered = [n for n, v in vars(kn).items() if callable(v) and not n.startswith("_")]
    assert [n for n in registered if n in names] == names


@pytest.mark.parametrize("name,signature,doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_signature_and_docstring(name, signature, doc):
    fn = getattr(kn, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    params = inspect.signature(fn).parameters.values()
    # Only the strict and keep_comments flags are keyword-only.
    keyword_only = inspect.Parameter.KEYWORD_ONLY
    either = inspect.Parameter.POSITIONAL_OR_KEYWORD
    flags = ("strict", "keep_comments")
    assert all(p.kind is (keyword_only if p.name in flags else either) for p in params)


def test_keywords_and_defaults():
    assert kn.parse(text="a 1") == {"a": 1}
    assert kn.to_prompt_block(label="L", text="x") == "L (KIVO):\n```kivo\nx\n```"
    assert kn.parse_tool("t", env={"A": "b"}, base_path=".") == kn.parse_tool("t")
    assert kn.parse_tool("t", None, None) == kn.parse_tool(text="t", base_path=None)


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: kn.parse(), "parse() missing required argument 'text' (pos 1)"),
        (lambda: kn.save("p"), "save() missing required argument 'obj' (pos 2)"),
        (lambda: kn.save(obj={}), "save() missing required argument 'file_path' (pos 1)"),
        (
            lambda: kn.to_prompt_block(label="x"),
            "to_prompt_block() missing required argument 'text' (pos 1)",
        ),
        (lambda: kn.parse("a", "b"), "parse() takes exactly 1 positional argument (2 given)"),
        (lambda: kn.parse("a", "b", "c"), "parse() takes at most 2 arguments (3 given)"),
        (lambda: kn.parse("a", text="b"), "argument for parse() given by name ('text') and position (1)"),
        (lambda: kn.parse(text="a", x=1), "parse() got an unexpected keyword argument 'x'"),
        (lambda: kn.parse(text="a", strict=1, x=1), "parse() takes at most 2 keyword arguments (3 given)"),
        (
            lambda: kn.parse_tool("a", None, None, None),
            "parse_tool() takes exactly 3 positional arguments (4 given)",
        ),
        (lambda: kn.format(x=1), "format() missing required argument 'text' (pos 1)"),
        (lambda: kn.parse_tool("a", x=1), "parse_tool() got an unexpected keyword argument 'x'"),
        (
            lambda: kn.parse_tool("a", bse_path=None),
            "parse_tool() got an unexpected keyword argument 'bse_path'. Did you mean 'base_path'?",
        ),
        (
            lambda: kn.parse_tool("a", text="b"),
            "argument for parse_tool() given by name ('text') and position (1)",
        ),
        (
            lambda: kn.to_prompt_block("a", text="b"),
            "argument for to_prompt_block() given by name ('text') and position (1)",
        ),
        (
            lambda: kn.save("p", file_path="q"),
            "save() missing required argument 'obj' (pos 2)",
        ),
    ],
)
def test_argument_count_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: kn.parse(None), "parse() argument 'text' must be str or a bytes-like object, not None"),
        (
            lambda: kn.parse_to_json(1),
            "parse_to_json() argument 'text' must be str or a bytes-like object, not int",
        ),
        (lambda: kn.format(["a"]), "format() argument 'text' must be str, not list"),
        (lambda: kn.from_json(b"{}"), "from_json() argument 'json_text' must be str, not bytes"),
        (
            lambda: kn.stringify_json(1.0),
            "stringify_json() argument 'json_text' must be str, not float",
        ),
        (lambda: kn.load(b"x"), "load() argument 'file_path' must be str, not bytes"),
        (lambda: kn.save(1, {}), "save() argument 'file_path' must be str, not int"),
        (
            lambda: kn.to_prompt_block("a", None),
            "to_prompt_block() argument 'label' must be str, not None",
        ),
        (
            lambda: kn.parse_tool("a", env=[("A", "b")]),
            "parse_tool() argument 'env' must be dict or None, not list",
        ),
        (
            lambda: kn.parse_tool_to_json("a", {"A": 1}),
            "parse_tool_to_json() argument 'env' values must be str, not int",
        ),
        (
            lambda: kn.parse_tool("a", {1: "b"}),
            "parse_tool() argument 'env' keys must be str, not int",
        ),
        (
            lambda: kn.parse_tool("a", base_path=b"."),
            "parse_tool() argument 'base_path' must be str or None, not bytes",
        ),
    ],
)
def test_argument_type_errors_name_the_argument(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_lone_surrogate_text_raises_instead_of_crashing():
    with pytest.raises(UnicodeEncodeError):
        kn.parse("a \ud800")
