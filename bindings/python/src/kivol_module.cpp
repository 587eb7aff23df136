// The KIVOL functions and their registration: the exception, the four
// classes, the nine functions and the six constants, made per module.
#include "kivol_api.hpp"

#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "convert.hpp"
#include "core_call.hpp"

namespace kivo::py {
namespace {

// Every function below reaches the module's exception class and heap types through this per-module
// state, never through globals, so each module object built from this code keeps its own.
KivolState* state(PyObject* module) { return static_cast<KivolState*>(PyModule_GetState(module)); }

// The reading functions take one positional-or-keyword argument and the
// keyword-only flag `validate`.
constexpr const char* kTextParams[] = {"text", "validate"};
// Used by kivol_stream_file and kivol_stream_file_records, which read off disk and take no
// `threads`.
constexpr const char* kPathParams[] = {"file_path", "validate"};
// The whole-document reads also take `threads`.
constexpr const char* kTextThreadsParams[] = {"text", "validate", "threads"};
// Used by kivol_load, whose first argument may also be a file object.
constexpr const char* kPathThreadsParams[] = {"file_path", "validate", "threads"};
// Only the first parameter may be passed by position; unpack_read_args enforces this before the
// general unpacking.
constexpr Py_ssize_t kPositional = 1;

// Filled by read_args and then passed whole to the core call, so the text view stays valid for as
// long as `text` lives.
struct ReadArgs {
  TextArg text;  // the text and what keeps it alive
  bool validate = false;
  KivolReadOptions read;  // threads, for the whole-document reads
};

// Unpacks (first, *, validate=False) into `a` with the interpreter's
// wording: too many arguments in all first, then too many given by
// position, then the rest as for any other function.
bool unpack_read_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** a) {
  // `kwnames` is null when no keywords were passed, which counts as zero keyword arguments.
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  // Only the "too many positional" case is caught here. Example: kivol_parse("x", True) gives
  // nargs 2 and nkw 0, and 2 <= 3 raises "takes exactly 1 positional argument (2 given)".
  // kivol_stream("x", True, validate=True) gives 2 + 1 = 3 > 2, so unpack_args reports it as too
  // many arguments in all.
  if (nargs > kPositional && nargs + nkw <= static_cast<Py_ssize_t>(sig.params.size())) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %zd positional argument%s (%zd given)", sig.name,
                 kPositional, kPositional == 1 ? "" : "s", nargs);
    return false;
  }
  // Every other mismatch (unknown, duplicate or missing arguments) is reported by unpack_args, and
  // it fills `a` in parameter order.
  return unpack_args(sig, args, nargs, kwnames, a);
}

// An absent argument leaves `validate` at the caller's default. Only a real bool passes, so 1 or 0
// is refused. The error always names parameter index 1.
bool validate_arg(const Signature& sig, PyObject* arg, bool& validate) {
  if (arg == nullptr) return true;
  if (!PyBool_Check(arg)) {
    raise_bad_argument(sig, 1, "bool", arg);
    return false;
  }
  // Py_True and Py_False are singletons, so comparing identity is enough once PyBool_Check has
  // passed.
  validate = arg == Py_True;
  return true;
}

// `threads`: None (or absent) for every core up to MAX_KIVOL_THREADS, else
// a positive int; 1 reads on the calling thread.
bool threads_arg(const Signature& sig, std::size_t index, PyObject* arg, KivolReadOptions& out) {
  // Reset first, so absent and None both leave 0 in the options. That 0 is the "None" value the
  // core receives.
  out.threads = 0;
  if (arg == nullptr || arg == Py_None) return true;
  // bool is a subclass of int, so without the PyBool_Check test `threads=True` would pass as 1.
  if (!PyLong_Check(arg) || PyBool_Check(arg)) {
    raise_bad_argument(sig, index, "int or None", arg);
    return false;
  }
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  // -1 is also a valid int, so only -1 together with a set error means failure, for example
  // OverflowError on a huge value.
  if (n == -1 && PyErr_Occurred()) return false;
  // Zero and negative counts raise ValueError. An ordinary -1 reaches this line and is refused
  // here.
  if (n < 1) {
    PyErr_Format(PyExc_ValueError, "%.200s() argument 'threads' must be at least 1 or None, not %zd",
                 sig.name, n);
    return false;
  }
  out.threads = static_cast<std::size_t>(n);
  return true;
}

// (text, *, validate=False), and `threads` when the signature has it.
bool read_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               ReadArgs& out, bool copy_mutable = false) {
  // Three slots fit the longest reading signature. The nulls mark arguments that were not passed.
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!unpack_read_args(sig, args, nargs, kwnames, a)) return false;
  // open_stream passes copy_mutable=true, because the stream keeps reading the text after this
  // call returns.
  if (!text_or_bytes_arg(sig, 0, a[0], out.text, copy_mutable)) return false;
  if (!validate_arg(sig, a[1], out.validate)) return false;
  // Signatures with two parameters (the stream functions) skip `threads`, and `out.read` keeps its
  // defaults.
  return sig.params.size() < 3 || threads_arg(sig, 2, a[2], out.read);
}

// (file_path, *, validate=False): a str or os.PathLike path.
bool path_read_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PathArg& path, bool& validate) {
  // Path signatures have exactly two parameters, so two slots are enough.
  PyObject* a[2];
  return unpack_read_args(sig, args, nargs, kwnames, a) && path_arg(sig, 0, a[0], path) &&
         validate_arg(sig, a[1], validate);
}

// The KivolDocument of a whole parse of `text`, or its KivolError.
PyObject* parse_text(PyObject* module, std::string_view text, bool validate, const KivolReadOptions& read) {
  // The optional lets the result be built inside the lock-released scope and then read after it,
  // once the lock is held again.
  std::optional<std::expected<KivolDocument, KivolError>> doc;
  {
    // The parse runs without the interpreter lock, so other Python threads keep running during a
    // long read.
    CoreCall call(CoreCall::Lock::Release);
    doc.emplace(parse_lines_with(text, validate, read));
    // When finish() reports failure, the result is dropped and null is returned.
    if (!call.finish()) return nullptr;
  }
  // A failed parse becomes a KivolError carrying `kind`, `line` and `message` attributes.
  if (!*doc) {
    raise_kivol_error(state(module), doc->error());
    return nullptr;
  }
  // The document is moved into the new Python object, not copied.
  return new_document(state(module), std::move(**doc));
}

PyObject* parse_document(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_parse", kTextThreadsParams, 1};
  ReadArgs in;
  if (!read_args(sig, args, nargs, kwnames, in)) return nullptr;
  return parse_text(module, in.text.text(), in.validate, in.read);
}

PyObject* load_document(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_load", kPathThreadsParams, 1};
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  SourceArg source;
  bool validate = false;
  KivolReadOptions read;
  if (!unpack_read_args(sig, args, nargs, kwnames, a) || !path_or_file_arg(sig, 0, a[0], source) ||
      !validate_arg(sig, a[1], validate) || !threads_arg(sig, 2, a[2], read)) {
    return nullptr;
  }
  // A file object's text parses as kivol_parse's.
  if (!source.is_path()) return parse_text(module, source.text, validate, read);
  // The path is copied into a std::string while the lock is still held. The core then reads only
  // the copy.
  const std::string path(source.path.text);
  std::optional<std::expected<KivolDocument, KivolStreamError>> doc;
  {
    CoreCall call(CoreCall::Lock::Release);
    doc.emplace(load_file(path, validate, read));
    if (!call.finish()) return nullptr;
  }
  if (!*doc) {
    const KivolStreamError& err = doc->error();
    // An I/O failure becomes the system error with the file's name attached. Anything else is a
    // format error from the text.
    if (const FileError* io = err.io()) {
      raise_file_error(*io, source.path.object.get());
    } else {
      raise_kivol_error(state(module), *err.kivol());
    }
    return nullptr;
  }
  return new_document(state(module), std::move(**doc));
}

// Shared by kivol_stream and kivol_stream_records. `records` picks whether the iterator yields
// plain dicts or KivolRecord objects.
PyObject* open_stream(PyObject* module, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, bool records) {
  ReadArgs in;
  // copy_mutable is true because the iterator outlives this call, and the text must not change
  // under it.
  if (!read_args(sig, args, nargs, kwnames, in, /*copy_mutable=*/true)) return nullptr;
  // The stream is opened with the lock held. A KivolError is raised here, before any record is
  // handed out.
  auto stream = KivolStream::open(in.text.text(), in.validate);
  if (!stream) {
    raise_kivol_error(state(module), stream.error());
    return nullptr;
  }
  // The stream keeps the text's owner alive (a str, bytes, or a read-only
  // buffer still exported): its text cannot change, so the reader walks it
  // without a copy.
  return new_stream(state(module), std::move(in.text), std::move(*stream), records);
}

PyObject* stream_dicts(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_stream", kTextParams, 1};
  return open_stream(module, sig, args, nargs, kwnames, false);
}

PyObject* stream_records(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_stream_records", kTextParams, 1};
  return open_stream(module, sig, args, nargs, kwnames, true);
}

// This is the disk counterpart of open_stream. No text owner is kept, because the stream reads the
// file itself.
PyObject* open_file_stream(PyObject* module, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, bool records) {
  PathArg path;
  bool validate = false;
  if (!path_read_args(sig, args, nargs, kwnames, path, validate)) return nullptr;
  // The path is copied into a std::string before opening.
  auto stream = KivolFileStream::open(std::string(path.text), validate);
  if (!stream) {
    const KivolStreamError& err = stream.error();
    // A file that cannot be opened fails like any other file function, with
    // the system's error number; a failure while reading up to the prologue
    // (a directory, text that is not UTF-8) is a failed read, which keeps
    // the number and the file's name too.
    if (err.is_io() && err.at_open) {
      raise_file_error(*err.io(), path.object.get());
    } else {
      raise_stream_error(state(module), err, path.object.get());
    }
    return nullptr;
  }
  // The returned iterator owns the open file stream.
  return new_file_stream(state(module), std::move(*stream), records);
}

PyObject* stream_file_dicts(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_stream_file", kPathParams, 1};
  return open_file_stream(module, sig, args, nargs, kwnames, false);
}

PyObject* stream_file_records(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_stream_file_records", kPathParams, 1};
  return open_file_stream(module, sig, args, nargs, kwnames, true);
}

using Projection = std::expected<std::string, KivolError> (*)(std::string_view, bool,
                                                              const KivolReadOptions&);

// Outputs from this size on are copied into their str without the lock.
constexpr std::size_t kUnlockedCopyFrom = std::size_t{1} << 20;

// A str of a projection's output. The str is made with the lock held, but
// ASCII output (nearly always) is copied into it with the lock released: the
// copy of a large output, and the first touch of its pages, would otherwise
// keep every other thread out of the interpreter meanwhile. Nothing else can
// reach the new str before it is returned.
PyObject* projection_to_py(const std::string& text, bool ascii) {
  // Below 1 MiB, or with any non-ASCII byte, the output goes through text_to_py with the lock
  // held. Example: a 3 MiB all-ASCII output takes the unlocked path, while a 500 KiB one does not.
  if (!ascii || text.size() < kUnlockedCopyFrom) return text_to_py(text);
  // A maximum character of 127 makes a compact ASCII str with one byte per character, so the raw
  // bytes can be copied straight into it.
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
  if (str == nullptr) return nullptr;
  {
    GilRelease unlocked;
    // Only the copy runs without the lock. The str was allocated before, and it is returned only
    // after the lock is taken back.
    std::memcpy(PyUnicode_1BYTE_DATA(str), text.data(), text.size());
  }
  return str;
}

// Shared by kivol_to_json and kivol_to_ndjson; they differ only in their name and the core
// projection they pass.
PyObject* project(PyObject* module, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames, Projection projection) {
  ReadArgs in;
  if (!read_args(sig, args, nargs, kwnames, in)) return nullptr;
  std::optional<std::expected<std::string, KivolError>> out;
  bool ascii = false;
  {
    CoreCall call(CoreCall::Lock::Release);
    out.emplace(projection(in.text.text(), in.validate, in.read));
    // The ASCII scan also runs while the lock is released, so a large output is scanned without
    // holding other threads back. Its result picks the copy path in projection_to_py.
    if (*out) ascii = is_ascii((*out)->data(), (*out)->size());
    if (!call.finish()) return nullptr;
  }
  if (!*out) {
    raise_kivol_error(state(module), out->error());
    return nullptr;
  }
  // The output string is copied into the str.
  return projection_to_py(**out, ascii);
}

PyObject* to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_to_json", kTextThreadsParams, 1};
  return project(module, sig, args, nargs, kwnames, &kivol_text_to_json);
}

PyObject* to_ndjson(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_to_ndjson", kTextThreadsParams, 1};
  return project(module, sig, args, nargs, kwnames, &kivol_text_to_ndjson);
}

// ---------------------------------------------------------------------------
// kivol_write

bool spec_type_error(const char* key, const char* expected, PyObject* got) {
  // The type name is cut at 50 characters so the message stays short.
  PyErr_Format(PyExc_TypeError, "field spec `%s` must be %s, not %.50s", key, expected, type_name(got));
  return false;
}

bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t len = 0;
  // The UTF-8 buffer belongs to the str, so it is copied into `out`, which stays valid after the
  // str is released.
  const char* s = PyUnicode_AsUTF8AndSize(str, &len);  // lone surrogates raise here
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(len));
  return true;
}

// One dict field spec: "name" (str, required), "block" (bool) and "type"
// (str or None, the type hint). Any other key is ignored.
bool dict_spec(const KivolState* st, PyObject* spec, FieldDecl& out) {
  // PyDict_GetItemStringRef returns -1 on error, 0 when the key is missing (with `raw` set to
  // null), and 1 with a new reference.
  PyObject* raw = nullptr;
  int found = PyDict_GetItemStringRef(spec, "name", &raw);
  // The Ref takes ownership before `found` is checked, so every return below releases the
  // reference.
  Ref name(raw);
  if (found < 0) return false;
  if (found == 0) {
    PyErr_SetString(PyExc_TypeError, "field spec dict requires a `name` key");
    return false;
  }
  if (!PyUnicode_Check(name.get())) return spec_type_error("name", "str", name.get());
  std::string name_text;
  if (!utf8_of(name.get(), name_text)) return false;

  bool is_block = false;
  found = PyDict_GetItemStringRef(spec, "block", &raw);
  Ref block(raw);
  if (found < 0) return false;
  // A missing "block" key leaves the field inline. A non-bool value such as 1 is refused.
  if (found > 0) {
    if (!PyBool_Check(block.get())) return spec_type_error("block", "bool", block.get());
    is_block = block.get() == Py_True;
  }

  std::optional<std::string> type_hint;
  found = PyDict_GetItemStringRef(spec, "type", &raw);
  Ref type(raw);
  if (found < 0) return false;
  // `"type": None` is treated the same as leaving the key out.
  if (found > 0 && type.get() != Py_None) {
    if (!PyUnicode_Check(type.get())) return spec_type_error("type", "str or None", type.get());
    // emplace creates the empty string that utf8_of then fills, so `type_hint` is engaged only
    // when a hint is given.
    if (!utf8_of(type.get(), type_hint.emplace())) return false;
  }

  // declare_field checks the name and type hint itself. Any refusal there becomes a KivolError,
  // not a TypeError.
  auto field = declare_field(std::move(name_text), is_block, std::move(type_hint));
  if (!field) {
    raise_kivol_error(st, field.error());
    return false;
  }
  out = std::move(*field);
  return true;
}

bool field_specs(const KivolState* st, PyObject* specs, std::vector<FieldDecl>& out) {
  // A str is itself iterable. Without this check, "id" would be read as the two fields "i" and
  // "d".
  if (PyUnicode_Check(specs)) {
    PyErr_SetString(PyExc_TypeError,
                    "fields must be a sequence of field specs, not a single string; pass e.g. "
                    "[\"id\", \"name\"]");
    return false;
  }
  Ref it(PyObject_GetIter(specs));
  if (!it) return false;
  // PyIter_Next returns null both at the end and on error. The loop stops either way, and the
  // check after the loop tells the two apart.
  while (Ref spec{PyIter_Next(it.get())}) {
    FieldDecl field;
    if (PyUnicode_Check(spec.get())) {
      // A bare name fills only `name`, and skips the checks that declare_field applies to a dict
      // spec.
      if (!utf8_of(spec.get(), field.name)) return false;
    } else if (PyDict_Check(spec.get())) {
      if (!dict_spec(st, spec.get(), field)) return false;
    } else {
      PyErr_SetString(PyExc_TypeError, "field spec must be a str or a dict with a `name` key");
      return false;
    }
    out.push_back(std::move(field));
  }
  // An error raised by the iterator itself ends the loop like exhaustion does, and is caught here.
  return !PyErr_Occurred();
}

// (records, fields=None, *, extra="raise")
constexpr const char* kWriteParams[] = {"records", "fields", "extra"};
// `records` and `fields` may be passed by position; `extra` may only be passed by keyword.
constexpr Py_ssize_t kWritePositional = 2;

// `extra`: "raise" (the default) or "ignore", as csv.DictWriter's extrasaction.
bool extra_arg(const Signature& sig, PyObject* arg, ExtraKeys& out) {
  // An absent `extra` means "raise", that is, refusing undeclared keys.
  out = ExtraKeys::Refuse;
  if (arg == nullptr) return true;
  std::string_view text;
  // text_arg refuses anything that is not text, naming parameter index 2.
  if (!text_arg(sig, 2, arg, text)) return false;
  if (text == "raise") return true;
  if (text == "ignore") {
    out = ExtraKeys::Ignore;
    return true;
  }
  // %R puts the repr of the refused value into the message.
  PyErr_Format(PyExc_ValueError, "extra must be 'raise' or 'ignore', not %R", arg);
  return false;
}

PyObject* write(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_write", kWriteParams, 1};
  // The interpreter's wording, as read_args has it for the reading functions.
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  // Same wording rule as unpack_read_args. Example: kivol_write(r, f, "ignore") gives 3 > 2 and 3
  // <= 3, so it raises "takes at most 2 positional arguments (3 given)".
  if (nargs > kWritePositional && nargs + nkw <= static_cast<Py_ssize_t>(sig.params.size())) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd positional arguments (%zd given)", sig.name,
                 kWritePositional, nargs);
    return nullptr;
  }
  PyObject* a[3];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return nullptr;
  // Both an absent `fields` and `fields=None` mean the field list is built from the records' keys.
  const bool declared = a[1] != nullptr && a[1] != Py_None;
  ExtraKeys extra;
  // `extra` is checked before the records iterable is touched, so a bad value fails without
  // consuming a generator.
  if (!extra_arg(sig, a[2], extra)) return nullptr;

  // The records first, then the declared fields; without them the writer
  // makes the field list from the records' keys.
  std::vector<Value> records;
  Ref it(PyObject_GetIter(a[0]));
  if (!it) return nullptr;
  while (Ref item{PyIter_Next(it.get())}) {
    Value v;
    // Each record is converted at depth 0. Only values that convert to an object are kept, and
    // anything else raises TypeError.
    if (!py_to_value_at(item.get(), 0, v)) return nullptr;
    if (!v.is_object()) {
      PyErr_SetString(PyExc_TypeError, "each KIVOL record must be a mapping");
      return nullptr;
    }
    records.push_back(std::move(v));
  }
  // Tells an exception raised by the records iterator apart from its normal end.
  if (PyErr_Occurred()) return nullptr;
  std::vector<FieldDecl> fields;
  // Field specs are read only after every record, so a bad spec is reported after the records
  // iterable has been consumed.
  if (declared && !field_specs(state(module), a[1], fields)) return nullptr;

  // With no declared fields, `extra` plays no part, because the synthesized list covers every key.
  auto text = declared ? write_lines(fields, records, extra) : write_lines(records);
  if (!text) {
    raise_kivol_error(state(module), text.error());
    return nullptr;
  }
  return text_to_py(*text);
}

// _kivol_read_ranges(text, what, validate, threads, range_bytes): the tests'
// way to cut a small text into ranges of `range_bytes`, which the public
// functions only do for texts of megabytes. `what` is "parse", "json" or
// "ndjson".
PyObject* read_ranges(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parameter names serve only for argument errors, since every argument is positional.
  static constexpr const char* params[] = {"text", "what", "validate", "threads", "range_bytes"};
  static constexpr Signature sig{"_kivol_read_ranges", params, 5};
  // Exactly five positional arguments, and no keywords at all.
  if (nargs != 5 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "_kivol_read_ranges() takes exactly 5 positional arguments");
    return nullptr;
  }
  std::string_view text, what;
  bool validate = false;
  KivolReadOptions read;
  if (!text_arg(sig, 0, args[0], text) || !text_arg(sig, 1, args[1], what) ||
      !validate_arg(sig, args[2], validate) || !threads_arg(sig, 3, args[3], read)) {
    return nullptr;
  }
  // PyLong_AsSize_t refuses negatives and values above size_t with OverflowError, which is
  // signalled by the all-ones result.
  const std::size_t range_bytes = PyLong_AsSize_t(args[4]);
  if (range_bytes == static_cast<std::size_t>(-1) && PyErr_Occurred()) return nullptr;
  // Sets the range size that the public functions leave at its default.
  read.range_bytes = range_bytes;
  // "parse" reuses parse_text, so it has the same lock release and error mapping as kivol_parse.
  if (what == "parse") return parse_text(module, text, validate, read);
  // "json" gives the array form, and only "ndjson" is accepted besides it.
  const bool array = what == "json";
  if (!array && what != "ndjson") {
    PyErr_SetString(PyExc_ValueError, "what must be 'parse', 'json' or 'ndjson'");
    return nullptr;
  }
  std::optional<std::expected<std::string, KivolError>> out;
  {
    CoreCall call(CoreCall::Lock::Release);
    // Unlike project(), the output is later copied with the lock held, whatever its size.
    out.emplace(array ? kivol_text_to_json(text, validate, read)
                      : kivol_text_to_ndjson(text, validate, read));
    if (!call.finish()) return nullptr;
  }
  if (!*out) {
    raise_kivol_error(state(module), out->error());
    return nullptr;
  }
  return text_to_py(**out);
}

// Fast-call convention: positional arguments arrive as a C array, and keyword names arrive as a
// tuple in `kwnames`, which matches every entry's signature.
constexpr int kFlags = METH_FASTCALL | METH_KEYWORDS;

}  // namespace

// The all-null entry at the end terminates the table for PyModule_AddFunctions.
PyMethodDef kivol_functions[] = {
    {"kivol_parse", KIVO_ENTRY(parse_document), kFlags,
     "kivol_parse(text, *, validate=False, threads=None)\n--\n\n"
     "Parse a whole KIVOL document (\u00a74\u2013\u00a710).\n\n"
     "`validate=True` turns on the \u00a78.4 validating mode, which reports declared\n"
     "constraint violations as `ConstraintViolation` diagnostics.\n"
     "Raises `KivolError` on any \u00a711.1 hard error.\n\n"
     "`threads` is how many threads read the text: None uses every core (up to\n"
     "8), 1 reads on the calling thread. The result is the same either way; a\n"
     "text under 2 MiB is read on the calling thread."},
    {"kivol_load", KIVO_ENTRY(load_document), kFlags,
     "kivol_load(file_path, *, validate=False, threads=None)\n--\n\n"
     "Read a `.kivol` file and parse it (\u00a74\u2013\u00a710).\n\n"
     "`file_path` is a str or os.PathLike, or a file object open for reading\n"
     "(binary, read as UTF-8, or text), whose text is parsed as by `kivol_parse`.\n\n"
     "`threads` is how many threads read the text: None uses every core (up to\n"
     "8), 1 reads on the calling thread. The result is the same either way; a\n"
     "text under 2 MiB is read on the calling thread."},
    {"kivol_stream", KIVO_ENTRY(stream_dicts), kFlags,
     "kivol_stream(text, *, validate=False)\n--\n\n"
     "Stream records without materialising the document (\u00a715.1).\n\n"
     "Returns an iterator of record dicts: `for record in kivol_stream(text): ...`"},
    {"kivol_stream_records", KIVO_ENTRY(stream_records), kFlags,
     "kivol_stream_records(text, *, validate=False)\n--\n\n"
     "Like `kivol_stream`, but yields `KivolRecord` objects, which add `index`,\n"
     "`line`, `field_list` and per-record `diagnostics` (\u00a711.2)."},
    {"kivol_stream_file", KIVO_ENTRY(stream_file_dicts), kFlags,
     "kivol_stream_file(file_path, *, validate=False)\n--\n\n"
     "Stream records straight off disk, without loading the file (\u00a715.1).\n\n"
     "Live memory is one record, bounded by `MAX_KIVOL_RECORD_BYTES` (\u00a713) \u2014 use\n"
     "this instead of `kivol_load` for datasets that do not fit in memory. A\n"
     "malformed document raises `KivolError`; a read failure raises `OSError`."},
    {"kivol_stream_file_records", KIVO_ENTRY(stream_file_records), kFlags,
     "kivol_stream_file_records(file_path, *, validate=False)\n--\n\n"
     "Like `kivol_stream_file`, but yields `KivolRecord` objects, which add\n"
     "`index`, `line`, `field_list` and per-record `diagnostics` (\u00a711.2)."},
    {"kivol_to_json", KIVO_ENTRY(to_json), kFlags,
     "kivol_to_json(text, *, validate=False, threads=None)\n--\n\n"
     "KIVOL text \u2192 canonical JSON array (\u00a712.1).\n\n"
     "`threads` is how many threads read the text: None uses every core (up to\n"
     "8), 1 reads on the calling thread. The result is the same either way; a\n"
     "text under 2 MiB is read on the calling thread."},
    {"kivol_to_ndjson", KIVO_ENTRY(to_ndjson), kFlags,
     "kivol_to_ndjson(text, *, validate=False, threads=None)\n--\n\n"
     "KIVOL text \u2192 canonical NDJSON (\u00a712.2), one object per line.\n\n"
     "`threads` is how many threads read the text: None uses every core (up to\n"
     "8), 1 reads on the calling thread. The result is the same either way; a\n"
     "text under 2 MiB is read on the calling thread."},
    {"kivol_write", KIVO_ENTRY(write), kFlags,
     "kivol_write(records, fields=None, *, extra='raise')\n--\n\n"
     "Serialize records to canonical KIVOL text (\u00a714).\n\n"
     "`records` is any iterable of mappings. `fields` declares the columns and\n"
     "their order; when omitted, the field list is synthesized from the keys of\n"
     "the records in first-seen order. Values that have no inline form (objects,\n"
     "arrays, multi-line strings) are promoted to `[block]` automatically (\u00a714.3).\n"
     "A record key that `fields` does not declare raises `KivolError` (kind\n"
     "`Unwritable`, naming the record's index and the keys), as with\n"
     "`csv.DictWriter`; `extra='ignore'` leaves such keys out instead.\n"
     "Raises `KivolError` with kind `Unwritable` when a value has no KIVOL\n"
     "rendering at all (\u00a714.3)."},
    {"_kivol_read_ranges", KIVO_ENTRY(read_ranges), kFlags,
     "_kivol_read_ranges(text, what, validate, threads, range_bytes)\n--\n\n"
     "For tests: `kivol_parse` (`what` 'parse'), `kivol_to_json` ('json') or\n"
     "`kivol_to_ndjson` ('ndjson') with the text cut into ranges of about\n"
     "`range_bytes` bytes, as a large text is."},
    {nullptr, nullptr, 0, nullptr},
};

// Builds the state in order: the exception, the five classes, both function tables, then the
// constants. A failure returns -1 with an error set. Whatever was already stored in the state is
// released later by kivol_clear.
int kivol_exec(PyObject* module) {
  KivolState* st = state(module);
  // KivolError derives from ValueError, so `except ValueError` also catches it.
  st->error = PyErr_NewExceptionWithDoc(
      "kivo_native.KivolError",
      "KIVOL hard error (KIVOL-1 \u00a711.1). Carries `kind`, `line` and `message`.", PyExc_ValueError,
      nullptr);
  // PyModule_AddObjectRef takes a reference of its own, so the state keeps its reference too.
  if (st->error == nullptr || PyModule_AddObjectRef(module, "KivolError", st->error) < 0) return -1;

  // Pairs each type spec with the state slot that keeps the type made from it.
  struct {
    PyType_Spec* spec;
    PyTypeObject** slot;
  } classes[] = {
      {&kivol_document_spec, &st->document_type},
      {&kivol_record_spec, &st->record_type},
      {&kivol_stream_spec, &st->stream_type},
      {&kivol_file_stream_spec, &st->file_stream_type},
      {&kivol_arrow_reader_spec, &st->arrow_reader_type},
  };
  for (auto& c : classes) {
    *c.slot = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, c.spec, nullptr));
    // The type is stored in the state before it is added, so even on failure the slot is released
    // by kivol_clear.
    if (*c.slot == nullptr || PyModule_AddType(module, *c.slot) < 0) return -1;
  }

  if (PyModule_AddFunctions(module, kivol_functions) < 0) return -1;
  // The arrow functions are added from their own table, after the KIVOL ones.
  if (PyModule_AddFunctions(module, kivol_arrow_functions) < 0) return -1;

  // Each limit is exposed to Python as an int attribute of the module.
  const struct {
    const char* name;
    std::size_t value;
  } constants[] = {
      {"KIVOL_VERSION", KIVOL_VERSION},
      {"MAX_KIVOL_RECORD_BYTES", MAX_KIVOL_RECORD_BYTES},
      {"MAX_KIVOL_FIELDS", MAX_KIVOL_FIELDS},
      {"MAX_KIVOL_FIELD_NAME_BYTES", MAX_KIVOL_FIELD_NAME_BYTES},
      {"MAX_KIVOL_FIELD_LISTS", MAX_KIVOL_FIELD_LISTS},
      {"MAX_KIVOL_RECORDS", MAX_KIVOL_RECORDS},
  };
  for (const auto& c : constants) {
    // PyModule_Add takes over the new int even when it fails, and returns -1 when
    // PyLong_FromSize_t gave null.
    if (PyModule_Add(module, c.name, PyLong_FromSize_t(c.value)) < 0) return -1;
  }
  return 0;
}

// Reports every object the state holds, so the garbage collector can see the cycles between the
// module and its heap types.
int kivol_traverse(PyObject* module, visitproc visit, void* arg) {
  KivolState* st = state(module);
  // A null state has nothing to visit.
  if (st == nullptr) return 0;
  Py_VISIT(st->error);
  Py_VISIT(st->document_type);
  Py_VISIT(st->record_type);
  Py_VISIT(st->stream_type);
  Py_VISIT(st->file_stream_type);
  Py_VISIT(st->arrow_reader_type);
  return 0;
}

// Py_CLEAR sets each slot to null, so a second call, such as kivol_free after a clear, finds
// nothing left to release.
int kivol_clear(PyObject* module) {
  KivolState* st = state(module);
  if (st == nullptr) return 0;
  Py_CLEAR(st->error);
  Py_CLEAR(st->document_type);
  Py_CLEAR(st->record_type);
  Py_CLEAR(st->stream_type);
  Py_CLEAR(st->file_stream_type);
  Py_CLEAR(st->arrow_reader_type);
  return 0;
}

// Runs when the module is freed, and drops the same references as kivol_clear.
void kivol_free(void* module) { kivol_clear(static_cast<PyObject*>(module)); }

}  // namespace kivo::py
