// The parsing and text functions: each converts its arguments, calls the
// core's api layer once and converts the result back.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "args.hpp"
#include "convert.hpp"
#include "core_call.hpp"
#include "diagnostics.hpp"
#include "functions.hpp"
#include "kivo/api/check.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/api/files.hpp"
#include "kivo/api/input_limits.hpp"
#include "kivo/api/prompt.hpp"
#include "kivo/api/strict.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/format_comments.hpp"
#include "kivo/text/serialize.hpp"
#include "py_sink.hpp"
#include "py_stringify.hpp"

namespace kivo::py {
namespace {

// Parameter names in positional order; a name's index is its slot in the array that unpack_args
// fills and the index given to each argument converter.
constexpr const char* kTextParam[] = {"text"};
constexpr const char* kStrictTextParams[] = {"text", "strict"};
constexpr const char* kJsonParam[] = {"json_text"};
constexpr const char* kObjParam[] = {"obj"};
// The order matches the indices resolve_args converts: 0 text, 1 env, 2 base_path, 3 strict.
constexpr const char* kResolveParams[] = {"text", "env", "base_path", "strict"};
constexpr const char* kPromptParams[] = {"text", "label"};
constexpr const char* kLoadParams[] = {"file_path", "strict"};
// Unlike kResolveParams, base_path comes before env here, so load_active converts them from slots
// 1 and 2 in that order and cannot reuse resolve_args.
constexpr const char* kLoadActiveParams[] = {"file_path", "base_path", "env", "strict"};
constexpr const char* kSaveParams[] = {"file_path", "obj"};
constexpr const char* kCheckParams[] = {"text", "active", "env", "base_path"};
constexpr const char* kCheckFileParams[] = {"file_path", "active", "env", "base_path"};

// Arguments shared by the functions that parse and may resolve.
struct ResolveArgs {
  // Accepts str or bytes; its text() view is read inside the lock-free lambdas while this struct
  // is still alive in the caller's frame.
  TextArg text;
  Options options;
  // When the strict argument is not given, the flag stays false and resolved_text takes the
  // non-strict path.
  bool strict = false;
};

bool resolve_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  ResolveArgs& out) {
  PyObject* a[4];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return false;
  // The && chain stops at the first argument that fails, so later arguments are not converted once
  // one has raised.
  return text_or_bytes_arg(sig, 0, a[0], out.text) && env_arg(sig, 1, a[1], out.options.env) &&
         optional_path_arg(sig, 2, a[2], out.options.base_path) && bool_arg(sig, 3, a[3], out.strict);
}

// A strict read's value as a Python object (or its JSON in a str), or the
// exception of its failure; a file that was not read is named by `filename`.
template <class Result>
PyObject* strict_result_to_py(PyObject* module,
                              const std::optional<std::expected<Result, StrictFailure>>& result,
                              PyObject* filename = nullptr) {
  // An empty outer optional makes this return null without raising anything here.
  if (!result) return nullptr;
  if (!*result) {
    // A file that could not be read raises the file error, named by `filename` when one is given
    // (null for text input). Every other strict failure raises through the module's diagnostics
    // state.
    if (const auto* unread = std::get_if<FileError>(&result->error())) {
      raise_file_error(*unread, filename);
    } else {
      raise_strict_failure(diagnostics_state(module), result->error());
    }
    return nullptr;
  }
  // Decided at compile time: the JSON variants yield a std::string that becomes a str, and the
  // others yield a value that is converted to Python objects.
  if constexpr (std::is_same_v<Result, std::string>) {
    return text_to_py(**result);
  } else {
    return value_to_py(**result);
  }
}

// Parses and, for an active document, resolves; the result in `shape` as a
// Python object, or as its canonical JSON in a str. The resolution runs
// without_lock: the engine calls no Python code, and its process-wide state,
// the rate-limit table, has its own mutex.
PyObject* resolved_text(PyObject* module, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, ResultShape shape, bool as_json) {
  ResolveArgs in;
  if (!resolve_args(sig, args, nargs, kwnames, in)) return nullptr;
  // Strict reads return a single expected, so file, size and parse failures all go through
  // strict_result_to_py.
  if (in.strict) {
    if (as_json) {
      return strict_result_to_py(module, without_lock([&] {
                                   return resolve_text_to_json_strict(in.text.text(), in.options, shape);
                                 }));
    }
    return strict_result_to_py(
        module, without_lock([&] { return resolve_text_strict(in.text.text(), in.options, shape); }));
  }
  // Taken once, so the size check and the lambdas see the same view.
  const std::string_view text = in.text.text();
  // A text that ensure_fits rejects ends the call before the lock is released or any parsing
  // starts.
  if (!ensure_fits(text)) return nullptr;
  if (as_json) {
    // An empty result means the call failed and null is returned without a further exception.
    auto json = without_lock([&] { return resolve_text_to_json(text, in.options, shape); });
    return json ? text_to_py(*json) : nullptr;
  }
  auto value = without_lock([&] { return resolve_text(text, in.options, shape); });
  return value ? value_to_py(*value) : nullptr;
}

// One text argument, unpacked and checked.
bool single_text(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 std::string_view& text) {
  PyObject* a[1];
  return unpack_args(sig, args, nargs, kwnames, a) && text_arg(sig, 0, a[0], text);
}

// Raises ValueError naming the key path of a value the KIVO text cannot
// carry.
void raise_write_error(const WriteError& e) { raise_value_error(e.message); }

PyObject* json_to_kivo(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string_view json;
  if (!single_text(sig, args, nargs, kwnames, json)) return nullptr;
  auto text = kivo_text_from_json(json);
  if (!text) {
    raise_value_error(error_message(text.error()));
    return nullptr;
  }
  return text_to_py(*text);
}

// The parser feeds Python objects straight in, so the lock stays held; the
// signal handlers run between lines all the same.
PyObject* parse_to_py_interruptible(std::string_view text) {
  // The size check comes before CoreCall, so an oversized text never enters the parser.
  if (!ensure_fits(text)) return nullptr;
  // The lock is kept because the parser creates Python objects directly through the sink.
  CoreCall call(CoreCall::Lock::Keep);
  Ref out(parse_to_py(text));
  if (!call.finish()) return nullptr;
  return out.release();
}

// The same parse, strict: the objects built are dropped when the parse finds
// an error, and its exception raised instead.
PyObject* parse_to_py_strict(PyObject* module, std::string_view text) {
  CoreCall call(CoreCall::Lock::Keep);
  // Declared after `call`, so it is destroyed before `call` when the function returns.
  CollectorPause pause;
  PySink sink;
  // The parse feeds the sink even when it finds an error, so objects may already have been built
  // before the failure is known.
  auto parsed = parse_root_into_strict(text, sink);
  // finish() is called on every path, so whatever the sink built has a single owner in `out`.
  // Every early return below drops it.
  Ref out(sink.finish());
  // finish() is evaluated first, so a signal raised during the parse (such as KeyboardInterrupt)
  // takes precedence over the parse error, and a null from the sink ends the call too.
  if (!call.finish() || !out) return nullptr;
  // The exception is raised only after the partial result has been taken into `out`, and `out`
  // releases it on return.
  if (!parsed) {
    raise_strict_failure(diagnostics_state(module), parsed.error());
    return nullptr;
  }
  return out.release();
}

// Text and flag of parse.
bool strict_text_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      TextArg& text, bool& strict) {
  // Two slots: text at 0, the strict flag at 1.
  PyObject* a[2];
  return unpack_args(sig, args, nargs, kwnames, a) && text_or_bytes_arg(sig, 0, a[0], text) &&
         bool_arg(sig, 1, a[1], strict);
}

// The arguments of check and check_file after the text or path, from the
// unpacked `a`.
bool check_settings_args(const Signature& sig, PyObject* const* a, CheckSettings& settings) {
  // Indices start at 1 because slot 0 holds the text or path, which each caller converts to its
  // own type.
  return optional_bool_arg(sig, 1, a[1], settings.active) && env_arg(sig, 2, a[2], settings.options.env) &&
         optional_path_arg(sig, 3, a[3], settings.options.base_path);
}

}  // namespace

PyObject* parse(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse", kStrictTextParams, 1, 1};
  TextArg text;
  bool strict = false;
  if (!strict_text_args(sig, args, nargs, kwnames, text, strict)) return nullptr;
  // Strict mode raises the parse failure instead of returning the objects built.
  return strict ? parse_to_py_strict(module, text.text()) : parse_to_py_interruptible(text.text());
}

PyObject* parse_to_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_to_json", kTextParam, 1};
  PyObject* a[1];
  TextArg arg;
  // Str or bytes are accepted, as in parse, but there is no strict flag.
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_or_bytes_arg(sig, 0, a[0], arg)) return nullptr;
  const std::string_view text = arg.text();
  // The lock is released only after the size check has passed.
  if (!ensure_fits(text)) return nullptr;
  // No resolution here, so the JSON can come straight from the text without
  // the Value tree.
  auto json = without_lock([&] { return parse_root_to_json(text); });
  return json ? text_to_py(*json) : nullptr;
}

PyObject* parse_active(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The four resolving entry points share resolved_text and differ only in shape: Root gives the
  // document itself, Tool gives its tool form, and as_json chooses a str of JSON over Python
  // objects.
  static constexpr Signature sig{"parse_active", kResolveParams, 1, 3};
  return resolved_text(module, sig, args, nargs, kwnames, ResultShape::Root, /*as_json=*/false);
}

PyObject* parse_active_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_active_to_json", kResolveParams, 1, 3};
  return resolved_text(module, sig, args, nargs, kwnames, ResultShape::Root, /*as_json=*/true);
}

PyObject* load_active(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The four slots follow kLoadActiveParams order: path, base_path, env, strict.
  static constexpr Signature sig{"load_active", kLoadActiveParams, 1, 2};
  PyObject* a[4];
  PathArg path;
  Options options;
  bool strict = false;
  // A file object is refused: its includes would have no directory to
  // resolve against.
  if (!unpack_args(sig, args, nargs, kwnames, a) || !path_arg(sig, 0, a[0], path) ||
      !optional_path_arg(sig, 1, a[1], options.base_path) || !env_arg(sig, 2, a[2], options.env) ||
      !bool_arg(sig, 3, a[3], strict)) {
    return nullptr;
  }
  // The path object is passed along, so a file error names the path exactly as the caller gave it.
  if (strict) {
    return strict_result_to_py(
        module, without_lock([&] { return resolve_file_strict(path.text, std::move(options)); }),
        path.object.get());
  }
  // options is moved into the call, and nothing reads it afterwards.
  auto root = without_lock([&] { return resolve_file(path.text, std::move(options)); });
  // An empty outer optional means the call itself failed.
  if (!root) return nullptr;
  if (!*root) {
    // An oversized file raises ValueError with the core's message. Any other error is read as a
    // FileError.
    if (const auto* too_large = std::get_if<InputTooLarge>(&root->error())) {
      raise_value_error(too_large->message);
    } else {
      raise_file_error(std::get<FileError>(root->error()), path.object.get());
    }
    return nullptr;
  }
  // The resolved root leaves the lock-free call as a C++ value, and only now is it converted to
  // Python objects under the lock.
  return value_to_py(**root);
}

PyObject* parse_tool_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_tool_to_json", kResolveParams, 1, 3};
  return resolved_text(module, sig, args, nargs, kwnames, ResultShape::Tool, /*as_json=*/true);
}

PyObject* stringify_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"stringify_json", kJsonParam, 1};
  return json_to_kivo(sig, args, nargs, kwnames);
}

PyObject* parse_tool(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"parse_tool", kResolveParams, 1, 3};
  return resolved_text(module, sig, args, nargs, kwnames, ResultShape::Tool, /*as_json=*/false);
}

PyObject* stringify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"stringify", kObjParam, 1};
  PyObject* a[1];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return nullptr;
  // Walks the object straight to text with no intermediate value tree. The header promises the
  // same text and exceptions as converting with py_to_value_at and serializing.
  return stringify_to_py(a[0]);
}

PyObject* format(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* params[] = {"text", "keep_comments"};
  // Its parameter table is local because no other function shares it.
  static constexpr Signature sig{"format", params, 1, 1};
  PyObject* a[2];
  std::string_view text;
  bool keep_comments = false;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], text) ||
      !bool_arg(sig, 1, a[1], keep_comments) || !ensure_fits(text)) {
    return nullptr;
  }
  // keep_comments chooses between the two formatters. Both take the same checked text.
  return text_to_py(keep_comments ? format_document_keeping_comments(text) : format_document(text));
}

PyObject* to_prompt_block(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"to_prompt_block", kPromptParams, 1};
  PyObject* a[2];
  std::string_view text;
  // The label stays at this default when the second argument is absent (its slot left null).
  std::string_view label = DEFAULT_PROMPT_LABEL;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], text)) return nullptr;
  if (a[1] != nullptr && !text_arg(sig, 1, a[1], label)) return nullptr;
  if (!ensure_fits(text)) return nullptr;
  // The block is built under the lock, since there is no without_lock around prompt_block.
  return text_to_py(prompt_block(text, label));
}

PyObject* load(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Slot 0 may be a path or a file object, and slot 1 is the strict flag.
  static constexpr Signature sig{"load", kLoadParams, 1, 1};
  PyObject* a[2];
  SourceArg source;
  bool strict = false;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !path_or_file_arg(sig, 0, a[0], source) ||
      !bool_arg(sig, 1, a[1], strict)) {
    return nullptr;
  }
  // A file object has already been read into source.text, so it is parsed as is, with no file
  // read.
  if (!source.is_path()) {
    return strict ? parse_to_py_strict(module, source.text) : parse_to_py_interruptible(source.text);
  }
  // A path is read here before parsing. A read failure raises with the caller's path object as the
  // file name.
  auto text = read_document_file(source.path.text);
  if (!text) {
    raise_file_error(text.error(), source.path.object.get());
    return nullptr;
  }
  return strict ? parse_to_py_strict(module, *text) : parse_to_py_interruptible(*text);
}

PyObject* save(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"save", kSaveParams, 2};
  PyObject* a[2];
  PathArg path;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !path_arg(sig, 0, a[0], path)) return nullptr;
  Value value;
  // The conversion to a value happens before any file is touched, so an object that cannot be
  // converted leaves the target file alone.
  if (!py_to_value_at(a[1], 0, value)) return nullptr;
  // Serializing and writing both run with the lock held.
  auto saved = save_document(path.text, value);
  if (!saved) {
    // A value the text cannot carry raises ValueError. Any other failure is read as a FileError on
    // the given path.
    if (const auto* unwritable = std::get_if<WriteError>(&saved.error())) {
      raise_write_error(*unwritable);
    } else {
      raise_file_error(std::get<FileError>(saved.error()), path.object.get());
    }
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"from_json", kJsonParam, 1};
  return json_to_kivo(sig, args, nargs, kwnames);
}

PyObject* check(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"check", kCheckParams, 1, 1};
  PyObject* a[4];
  TextArg text;
  CheckSettings settings;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_or_bytes_arg(sig, 0, a[0], text) ||
      !check_settings_args(sig, a, settings)) {
    return nullptr;
  }
  // The text is checked without the lock, and the findings are converted under it through the
  // module's diagnostics state.
  auto findings = without_lock([&] { return check_text(text.text(), settings); });
  return findings ? findings_to_py(diagnostics_state(module), *findings) : nullptr;
}

PyObject* check_file(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"check_file", kCheckFileParams, 1, 1};
  PyObject* a[4];
  PathArg path;
  CheckSettings settings;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !path_arg(sig, 0, a[0], path) ||
      !check_settings_args(sig, a, settings)) {
    return nullptr;
  }
  // Qualified so the call reaches the core's check_file, not this binding of the same name.
  // settings is moved in and not used again.
  auto findings = without_lock([&] { return kivo::check_file(path.text, std::move(settings)); });
  if (!findings) return nullptr;
  // The outer optional was present but the file could not be read, so the file error is raised
  // with the caller's path object.
  if (!*findings) {
    raise_file_error(findings->error(), path.object.get());
    return nullptr;
  }
  return findings_to_py(diagnostics_state(module), **findings);
}

}  // namespace kivo::py
