"""KIVO Python module."""

from typing import Any, SupportsFloat, SupportsIndex, TypeAlias

# What the module returns: plain data.
_Value: TypeAlias = str | int | float | bool | None | list[_Value] | dict[str, _Value]
# What it accepts for an object parameter: the above, tuples as lists, and
# any object offering __index__ or __float__. Containers are typed loosely
# because list and dict are invariant in their element types.
_Input: TypeAlias = (
    str | SupportsIndex | SupportsFloat | None | list[Any] | tuple[Any, ...] | dict[str, Any]
)

def parse(text: str) -> dict[str, _Value]:
    """Parse a KIVO string and return a Python dict."""

def parse_to_json(text: str) -> str:
    """Parse a KIVO string as JSON. Returns a JSON string (faster for large files)."""

def parse_tool_to_json(
    text: str, env: dict[str, str] | None = None, base_path: str | None = None
) -> str:
    """Same as `parse_tool` but returns **canonical JSON** string."""

def stringify_json(json_text: str) -> str:
    """JSON text → KIVO text (boundary helper for string-only interop)."""

def parse_tool(
    text: str, env: dict[str, str] | None = None, base_path: str | None = None
) -> dict[str, _Value]:
    """Parse a `!tool` KIVO string. Returns `{ tool: "name", params: { ... } }` for calls,
    or `{ tools: [ { name, params } ] }` for schema definitions.
    If the text is also `!active`, markers are resolved before reshaping."""

def stringify(obj: _Input) -> str:
    """Convert a Python dict/list/value back to a KIVO string."""

def format(text: str) -> str:
    """Reformat a KIVO string into canonical form (sorted keys, normalized indentation)."""

def to_prompt_block(text: str, label: str = "Memory") -> str:
    """Wrap raw KIVO text in a labeled code block suitable for LLM system prompts.

    Returns a string like:
      Core memory (KIVO):
      ```kivo
      <text>
      ```"""

def load(file_path: str) -> dict[str, _Value]:
    """Load and parse a .kivo file. Returns a Python dict."""

def save(file_path: str, obj: _Input) -> None:
    """Serialize a Python dict and save to a .kivo file."""

def from_json(json_text: str) -> str:
    """Convert a JSON string to KIVO text."""
