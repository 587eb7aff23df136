// The kivo_native module: its state, definition, multi-phase initialisation
// and the table of functions, registered in the module's documented order.
#include <cstddef>
#include <type_traits>

#include "core_call.hpp"
#include "diagnostics.hpp"
#include "frame.hpp"
#include "functions.hpp"
#include "kivol_api.hpp"

namespace kivo::py {
namespace {

// The state of one kivo_native module object: made for each (nothing
// static), so every interpreter may load its own copy. It holds the KIVOL
// exception and classes, and the Diagnostic type with the exceptions of
// strict reads. The KIVOL part stays first: its own code reaches it straight
// from the state pointer the interpreter hands out.
struct KivoNativeState {
  KivolState kivol;
  DiagnosticsState diagnostics;
};
static_assert(std::is_standard_layout_v<KivoNativeState> && offsetof(KivoNativeState, kivol) == 0);

KivoNativeState* module_state(PyObject* module) {
  return static_cast<KivoNativeState*>(PyModule_GetState(module));
}

constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

// The module's functions in registration order. Positions whose functions
// are not built yet are marked where they belong; a later function is
// inserted at its marked place so the module keeps the documented order.
PyMethodDef kFunctions[] = {
    // 1
    {"parse", KIVO_ENTRY(parse), kFlags,
     "parse(text, *, strict=False)\n--\n\n"
     "Parse a KIVO string and return a Python dict.\n"
     "With `strict`, raise `KivoSyntaxError` at the first error in the text."},
    // 2
    {"parse_to_json", KIVO_ENTRY(parse_to_json), kFlags,
     "parse_to_json(text)\n--\n\n"
     "Parse a KIVO string as JSON. Returns a JSON string (faster for large files)."},
    // 3
    {"parse_active_to_json", KIVO_ENTRY(parse_active_to_json), kFlags,
     "parse_active_to_json(text, env=None, base_path=None, *, strict=False)\n--\n\n"
     "Same as `parse_active` but returns **canonical JSON** (sorted keys) \u2014 eases non-Python "
     "callers (e.g. Mojo via `Python.import_module`)."},
    // 4
    {"parse_tool_to_json", KIVO_ENTRY(parse_tool_to_json), kFlags,
     "parse_tool_to_json(text, env=None, base_path=None, *, strict=False)\n--\n\n"
     "Same as `parse_tool` but returns **canonical JSON** string."},
    // 5
    {"stringify_json", KIVO_ENTRY(stringify_json), kFlags,
     "stringify_json(json_text)\n--\n\n"
     "JSON text \u2192 KIVO text (boundary helper for string-only interop)."},
    // 6
    {"compile_hex", KIVO_ENTRY(compile_hex), kFlags,
     "compile_hex(text, resolved=False)\n--\n\n"
     "`.kivob` bytes as lowercase hex (no `0x` prefix) for environments without raw bytes (e.g. Mojo \u2194 Python string bridge)."},
    // 7
    {"decompile_hex", KIVO_ENTRY(decompile_hex), kFlags, "decompile_hex(hex)\n--\n\n"},
    // 8
    {"is_kivob_hex", KIVO_ENTRY(is_kivob_hex), kFlags,
     "is_kivob_hex(hex)\n--\n\n"
     "True if decoding the **hex prefix** (up to 16 hex chars \u2192 8 bytes) yields a `.kivob` magic header."},
    // 9
    {"parse_active", KIVO_ENTRY(parse_active), kFlags,
     "parse_active(text, env=None, base_path=None, *, strict=False)\n--\n\n"
     "Parse with engine resolution (!active mode).\n"
     "Accepts optional env dict and base_path for :env and :include resolution.\n"
     "With `strict`, raise `KivoSyntaxError` at the first error in the text, or\n"
     "`KivoResolveError` listing every error value the resolution leaves."},
    // 10
    {"parse_tool", KIVO_ENTRY(parse_tool), kFlags,
     "parse_tool(text, env=None, base_path=None, *, strict=False)\n--\n\n"
     "Parse a `!tool` KIVO string. Returns `{ tool: \"name\", params: { ... } }` for calls,\n"
     "or `{ tools: [ { name, params } ] }` for schema definitions.\n"
     "If the text is also `!active`, markers are resolved before reshaping."},
    // 11
    {"stringify", KIVO_ENTRY(stringify), kFlags,
     "stringify(obj)\n--\n\n"
     "Convert a Python dict/list/value back to a KIVO string."},
    // 12
    {"format", KIVO_ENTRY(format), kFlags,
     "format(text)\n--\n\n"
     "Reformat a KIVO string into canonical form (sorted keys, normalized indentation)."},
    // 13
    {"compile", KIVO_ENTRY(compile), kFlags,
     "compile(text, resolved=False)\n--\n\n"
     "Compile a KIVO string into compact binary .kivob format.\n"
     "If `resolved` is true, metadata/includes are stripped and values are resolved."},
    // 14
    {"decompile", KIVO_ENTRY(decompile), kFlags,
     "decompile(data)\n--\n\n"
     "Decompile a .kivob binary back into a KIVO string."},
    // 15
    {"is_kivob", KIVO_ENTRY(is_kivob), kFlags,
     "is_kivob(data)\n--\n\n"
     "Check whether bytes start with the .kivob magic header."},
    // 16
    {"to_prompt_block", KIVO_ENTRY(to_prompt_block), kFlags,
     "to_prompt_block(text, label='Memory')\n--\n\n"
     "Wrap raw KIVO text in a labeled code block suitable for LLM system prompts.\n"
     "\n"
     "Returns a string like:\n"
     "  Core memory (KIVO):\n"
     "  ```kivo\n"
     "  <text>\n"
     "  ```"},
    // 17
    {"diff", KIVO_ENTRY(diff), kFlags,
     "diff(a, b)\n--\n\n"
     "Structural diff between two parsed KIVO dicts.\n"
     "Returns `{ \"added\": {...}, \"removed\": {...}, \"changed\": {...}, \"unchanged\": [...] }`."},
    // 18
    {"diff_json", KIVO_ENTRY(diff_json), kFlags,
     "diff_json(text_a, text_b)\n--\n\n"
     "Structural diff between two KIVO strings. Returns JSON."},
    // 19
    {"load", KIVO_ENTRY(load), kFlags,
     "load(file_path, *, strict=False)\n--\n\n"
     "Load and parse a .kivo file. Returns a Python dict.\n"
     "With `strict`, raise `KivoSyntaxError` at the first error in the text.\n"
     "`file_path` is a str or os.PathLike, or a file object open for reading\n"
     "(binary, read as UTF-8, or text), as for `tomllib.load`."},
    // 20
    {"load_active", KIVO_ENTRY(load_active), kFlags,
     "load_active(file_path, base_path=None, *, env=None, strict=False)\n--\n\n"
     "Load, parse and resolve a .kivo file with !active engine. Returns a Python dict.\n"
     "With `strict`, raise as `parse_active` does.\n"
     "`env` is a mapping of str to str (os.environ, say) for :env, as for `parse_active`.\n"
     "`file_path` is a str or os.PathLike, not a file object: includes resolve against\n"
     "the file's directory, which a file object does not give; for one, pass its\n"
     "text to `parse_active` with a `base_path`."},
    // 21
    {"save", KIVO_ENTRY(save), kFlags,
     "save(file_path, obj)\n--\n\n"
     "Serialize a Python dict and save to a .kivo file."},
    // 22
    {"from_json", KIVO_ENTRY(from_json), kFlags,
     "from_json(json_text)\n--\n\n"
     "Convert a JSON string to KIVO text."},
    // 23
    {"check", KIVO_ENTRY(check), kFlags,
     "check(text, *, active=None, env=None, base_path=None)\n--\n\n"
     "Every mistake found in a KIVO string, as a list of `Diagnostic` in line order.\n"
     "An active document (or any, with `active=True`) is also resolved, with `env`\n"
     "and `base_path` as for `parse_active`, and every error value is reported at\n"
     "the line of its key; `active=False` only parses."},
    // 24
    {"check_file", KIVO_ENTRY(check_file), kFlags,
     "check_file(file_path, *, active=None, env=None, base_path=None)\n--\n\n"
     "`check` over a .kivo file; `base_path` defaults to the file's directory,\n"
     "as for `load_active`."},
    {nullptr, nullptr, 0, nullptr},
};

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  if (KivoNativeState* st = module_state(module)) {
    if (int r = diagnostics_traverse(&st->diagnostics, visit, arg)) return r;
  }
  return kivol_traverse(module, visit, arg);
}

int module_clear(PyObject* module) {
  if (KivoNativeState* st = module_state(module)) diagnostics_clear(&st->diagnostics);
  return kivol_clear(module);
}

void module_free(void* module) {
  if (KivoNativeState* st = module_state(static_cast<PyObject*>(module))) {
    diagnostics_clear(&st->diagnostics);
  }
  kivol_free(module);
}

int exec_module(PyObject* module) {
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  // The package version, compiled in from pyproject.toml by the build.
  if (PyModule_AddStringConstant(module, "__version__", KIVO_NATIVE_VERSION) < 0) return -1;
  if (note_main_thread() < 0) return -1;
  if (diagnostics_exec(module, &module_state(module)->diagnostics) < 0) return -1;
  // The KIVOL exception, classes, functions and constants register here,
  // after the functions above; a failure there fails the import.
  return kivol_exec(module);
}

// The module does not declare itself free of the GIL: its functions rely on the
// interpreter lock to serialise calls, as the process-wide state of later
// features (rate limits) expects.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "kivo_native._core",
    "KIVO Python module.",
    sizeof(KivoNativeState),
    nullptr,
    kSlots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

DiagnosticsState* diagnostics_state(PyObject* module) { return &module_state(module)->diagnostics; }

}  // namespace kivo::py

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&kivo::py::kModule); }
