// The parsing and text functions: each converts its arguments, calls the
// core once and converts the result back.
#include "api.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "convert.hpp"
#include "core_call.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/support/file_io.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/cast.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"
#include "kivo/text/tool.hpp"
#include "kivo/engine/markers.hpp"
#include "kivo/support/space.hpp"
#include "py_sink.hpp"

namespace kivo::py {
namespace {

// Files larger than this are refused: the parser reads far less, and the cap
// keeps an endless device from exhausting memory.
constexpr std::size_t kMaxLoadBytes = std::size_t{1} << 30;

constexpr const char* kTextParam[] = {"text"};
constexpr const char* kJsonParam[] = {"json_text"};
constexpr const char* kObjParam[] = {"obj"};
constexpr const char* kResolveParams[] = {"text", "env", "base_path"};
constexpr const char* kPromptParams[] = {"text", "label"};
constexpr const char* kLoadParams[] = {"file_path"};
constexpr const char* kLoadActiveParams[] = {"file_path", "base_path"};
constexpr const char* kSaveParams[] = {"file_path", "obj"};

ParseResult parse_text(std::string_view text) {
  return parse_with(text, /*directives=*/true, /*random_hints=*/true);
}

void resolve_if_active(ParseResult& doc, const Options& options) {
  if (doc.mode == Mode::Active) resolve(doc, options);
}

// Parses and, for an active document, resolves, without the interpreter
// lock: the text and the options are C++ data by now (the text a view of an
// immutable str the caller holds), and the engine calls no Python code; its
// process-wide state, the rate-limit table, has its own mutex. False, with
// the exception set, when a signal handler raised (Ctrl-C).
bool parse_and_resolve(std::string_view text, const Options& options, ParseResult& doc) {
  CoreCall call(CoreCall::Lock::Release);
  doc = parse_text(text);
  resolve_if_active(doc, options);
  return call.finish();
}

// The directory part of a file path, the default base of load_active: the
// path without its last component ("" for a bare file name), or nothing when
// the path has no parent ("/", "").
std::optional<std::string> directory_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  if (slash == 0) return std::string("/");
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return std::string(dir);
}

// Arguments shared by the functions that parse and may resolve.
struct ResolveArgs {
  std::string_view text;
  Options options;
};

bool resolve_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, ResolveArgs& out) {
  PyObject* a[3];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return false;
  return text_arg(sig, 0, a[0], out.text) && env_arg(sig, 1, a[1], out.options.env) &&
         optional_text_arg(sig, 2, a[2], out.options.base_path);
}

// The tool shape of a parsed (and, when active, resolved) document.
std::optional<Value> tool_value(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  ResolveArgs in;
  if (!resolve_args(sig, args, nargs, kwnames, in)) return std::nullopt;
  ParseResult doc;
  if (!parse_and_resolve(in.text, in.options, doc)) return std::nullopt;
  return reshape_tool_output(doc.root, doc.schema);
}

PyObject* json_of(const Value& v) {
  std::string out;
  out.reserve(2048);
  write_json_depth(out, v, 0);
  return text_to_py(out);
}

// Raises ValueError naming the key path of a value the KIVO text cannot
// carry.
void raise_write_error(const WriteError& e) {
  Ref text(text_to_py(e.message));
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
}

// The KIVO text of a value, or null with ValueError set.
PyObject* kivo_text(const Value& v) {
  auto text = serialize(v, 0);
  if (!text) {
    raise_write_error(text.error());
    return nullptr;
  }
  return text_to_py(*text);
}

// One text argument, unpacked and checked.
bool single_text(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::string_view& text) {
  PyObject* a[1];
  return unpack_args(sig, args, nargs, kwnames, a) && text_arg(sig, 0, a[0], text);
}

PyObject* json_to_kivo(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  std::string_view json;
  if (!single_text(sig, args, nargs, kwnames, json)) return nullptr;
  auto value = read_json(json);
  if (!value) {
    Ref text(text_to_py(value.error().message()));
    if (text) PyErr_SetObject(PyExc_ValueError, text.get());
    return nullptr;
  }
  return kivo_text(*value);
}

// The parser feeds Python objects straight in, so the lock stays held; the
// signal handlers run between lines all the same.
PyObject* parse_to_py_interruptible(std::string_view text) {
  CoreCall call(CoreCall::Lock::Keep);
  Ref out(parse_to_py(text));
  if (!call.finish()) return nullptr;
  return out.release();
}

}  // namespace

PyObject* parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse", kTextParam, 1};
  std::string_view text;
  if (!single_text(sig, args, nargs, kwnames, text)) return nullptr;
  return parse_to_py_interruptible(text);
}

PyObject* parse_to_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_to_json", kTextParam, 1};
  std::string_view text;
  if (!single_text(sig, args, nargs, kwnames, text)) return nullptr;
  // No resolution here, so the JSON can come straight from the text without
  // the Value tree.
  std::string json;
  {
    CoreCall call(CoreCall::Lock::Release);
    json = parse_to_canonical_json(text, /*random_hints=*/true);
    if (!call.finish()) return nullptr;
  }
  return text_to_py(json);
}

PyObject* parse_active(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_active", kResolveParams, 1};
  ResolveArgs in;
  if (!resolve_args(sig, args, nargs, kwnames, in)) return nullptr;
  ParseResult doc;
  if (!parse_and_resolve(in.text, in.options, doc)) return nullptr;
  return value_to_py(doc.root);
}

PyObject* parse_active_to_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_active_to_json", kResolveParams, 1};
  ResolveArgs in;
  if (!resolve_args(sig, args, nargs, kwnames, in)) return nullptr;
  ParseResult doc;
  if (!parse_and_resolve(in.text, in.options, doc)) return nullptr;
  return json_of(doc.root);
}

PyObject* load_active(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"load_active", kLoadActiveParams, 1};
  PyObject* a[2];
  std::string_view path;
  Options options;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], path) ||
      !optional_text_arg(sig, 1, a[1], options.base_path)) {
    return nullptr;
  }
  auto text = read_text_file(std::string(path), kMaxLoadBytes);
  if (!text) {
    raise_file_error(text.error());
    return nullptr;
  }
  if (!options.base_path) options.base_path = directory_part(path);
  ParseResult doc;
  if (!parse_and_resolve(*text, options, doc)) return nullptr;
  return value_to_py(doc.root);
}

PyObject* parse_tool_to_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_tool_to_json", kResolveParams, 1};
  auto shaped = tool_value(sig, args, nargs, kwnames);
  return shaped ? json_of(*shaped) : nullptr;
}

PyObject* stringify_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"stringify_json", kJsonParam, 1};
  return json_to_kivo(sig, args, nargs, kwnames);
}

PyObject* parse_tool(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_tool", kResolveParams, 1};
  auto shaped = tool_value(sig, args, nargs, kwnames);
  return shaped ? value_to_py(*shaped) : nullptr;
}

PyObject* stringify(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"stringify", kObjParam, 1};
  PyObject* a[1];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return nullptr;
  Value value;
  if (!py_to_value_at(a[0], 0, value)) return nullptr;
  return kivo_text(value);
}

PyObject* format(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"format", kTextParam, 1};
  std::string_view text;
  if (!single_text(sig, args, nargs, kwnames, text)) return nullptr;
  return text_to_py(format_document(text));
}

PyObject* to_prompt_block(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"to_prompt_block", kPromptParams, 1};
  PyObject* a[2];
  std::string_view text;
  std::string_view label = "Memory";
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], text)) return nullptr;
  if (a[1] != nullptr && !text_arg(sig, 1, a[1], label)) return nullptr;
  text = trim(text);
  std::string out;
  const std::size_t fence = kivo::engine::prompt_fence_length(text);
  out.reserve(label.size() + text.size() + 18 + 2 * fence);
  out += label;
  out += " (KIVO):\n";
  out.append(fence, '`');
  out += "kivo\n";
  out += text;
  out += '\n';
  out.append(fence, '`');
  return text_to_py(out);
}

PyObject* load(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"load", kLoadParams, 1};
  std::string_view path;
  if (!single_text(sig, args, nargs, kwnames, path)) return nullptr;
  auto text = read_text_file(std::string(path), kMaxLoadBytes);
  if (!text) {
    raise_file_error(text.error());
    return nullptr;
  }
  return parse_to_py_interruptible(*text);
}

PyObject* save(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"save", kSaveParams, 2};
  PyObject* a[2];
  std::string_view path;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], path)) return nullptr;
  Value value;
  if (!py_to_value_at(a[1], 0, value)) return nullptr;
  auto text = serialize(value, 0);
  if (!text) {
    raise_write_error(text.error());
    return nullptr;
  }
  auto written = write_file(std::string(path), *text);
  if (!written) {
    raise_file_error(written.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* from_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"from_json", kJsonParam, 1};
  return json_to_kivo(sig, args, nargs, kwnames);
}

}  // namespace kivo::py
