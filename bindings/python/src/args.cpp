/*
 * Turns the fastcall arguments of the module's functions into C++ values, raising TypeError and
 * ValueError messages worded like the interpreter's own. unpack_args runs first and maps
 * positional and keyword arguments onto a Signature's parameter slots, leaving null where nothing
 * was passed. The per-parameter converters then check each slot's type and fill an out-value,
 * returning false with a Python error set on failure. Text comes back as string_views into memory
 * owned by a Python object: the argument itself, a Ref kept in TextArg, PathArg or SourceArg, or a
 * held buffer view. That owner must outlive every use of the view.
 */
#include "args.hpp"

#include "frame.hpp"
#include "kivo/support/utf8.hpp"

namespace kivo::py {
namespace {

// Linear scan of the keyword names. kwvalues[j] is the value for kwnames[j], and the result is a
// borrowed reference, or null when the name is absent. Names that are not str never match.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, const char* name) {
  Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, j);
    if (PyUnicode_Check(kw) && PyUnicode_EqualToUTF8(kw, name)) return kwvalues[j];
  }
  return nullptr;
}

bool is_parameter(const Signature& sig, PyObject* keyword) {
  for (const char* p : sig.params) {
    if (PyUnicode_EqualToUTF8(keyword, p)) return true;
  }
  return false;
}

// The interpreter's own close-match suggestion for a mistyped keyword, so the
// message reads exactly like its built-ins'. Nothing when unavailable.
Ref suggest_keyword(const Signature& sig, PyObject* keyword) {
  // If the import fails, module and names stay null and the code reaches the PyErr_Clear below, so
  // the message simply goes without a hint.
  Ref module(PyImport_ImportModule("_suggestions"));
  Ref names(module ? PyList_New(0) : nullptr);
  Ref found;
  if (names) {
    bool ok = true;
    for (const char* p : sig.params) {
      Ref s(PyUnicode_FromString(p));
      if (!s || PyList_Append(names.get(), s.get()) < 0) {
        ok = false;
        break;
      }
    }
    if (ok) {
      found.reset(PyObject_CallMethod(module.get(), "_generate_suggestions", "OO", names.get(), keyword));
    }
  }
  // A failed call or any non-str result means no hint. Clearing the error leaves only the
  // TypeError raised next.
  if (!found || !PyUnicode_Check(found.get())) {
    PyErr_Clear();
    return Ref();
  }
  return found;
}

// Reports the first keyword that is not a parameter. A keyword name that is not a str is reported
// before any unknown name.
void raise_unexpected_keyword(const Signature& sig, PyObject* kwnames) {
  Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, j);
    if (!PyUnicode_Check(kw)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return;
    }
    if (is_parameter(sig, kw)) continue;
    if (Ref hint = suggest_keyword(sig, kw)) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                   sig.name, kw, hint.get());
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%S'", sig.name, kw);
    }
    return;
  }
  // Only reachable with a repeated keyword name, which the interpreter
  // refuses before the call; keep an error set all the same.
  PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for a keyword argument", sig.name);
}

}  // namespace

const char* type_name(PyObject* o) { return o == Py_None ? "None" : Py_TYPE(o)->tp_name; }

bool unpack_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out) {
  // out must have room for one slot per parameter. Unfilled slots are left null, which the
  // converters read as absent.
  const auto maxargs = static_cast<Py_ssize_t>(sig.params.size());
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < maxargs; ++i) out[i] = nullptr;
  // Too many in all is told first, then too many by position, as for the
  // interpreter's own functions with keyword-only parameters.
  if (sig.positional >= 0 && nargs > sig.positional && nargs + nkw <= maxargs) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %zd positional argument%s (%zd given)", sig.name,
                 sig.positional, sig.positional == 1 ? "" : "s", nargs);
    return false;
  }

  // Fast path for positional-only calls. Slots past nargs stay null.
  if (nkw == 0 && nargs >= sig.required && nargs <= maxargs) {
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    return true;
  }
  if (nargs + nkw > maxargs) {
    // "keyword " is added only for calls without positionals, as in "takes at most 2 keyword
    // arguments (3 given)".
    PyErr_Format(PyExc_TypeError, "%.200s() takes at most %zd %sargument%s (%zd given)", sig.name, maxargs,
                 nargs == 0 ? "keyword " : "", maxargs == 1 ? "" : "s", nargs + nkw);
    return false;
  }
  // Every parameter may be positional, so too many positionals were caught
  // above. Fill the rest from the keywords, in parameter order.
  PyObject* const* kwvalues = args + nargs;
  Py_ssize_t remaining = nkw;
  // After the positional slots, each parameter is looked up by name while keywords remain. Once
  // none remain, the remaining optional slots stay null, but a required slot with no value still
  // raises.
  for (Py_ssize_t i = 0; i < maxargs; ++i) {
    if (i < nargs) {
      out[i] = args[i];
      continue;
    }
    PyObject* current = nullptr;
    if (remaining > 0) {
      current = find_keyword(kwnames, kwvalues, sig.params[i]);
    } else if (i >= sig.required) {
      break;
    }
    out[i] = current;
    if (current != nullptr) {
      --remaining;
    } else if (i < sig.required) {
      // The position in the message counts from 1.
      PyErr_Format(PyExc_TypeError, "%.200s() missing required argument '%s' (pos %zd)", sig.name,
                   sig.params[i], i + 1);
      return false;
    }
  }
  // Leftover keywords either repeat a parameter already given by position or name no parameter.
  // The repeat is reported first: f(1, x=2) with x as the first parameter gives "given by name
  // ('x') and position (1)".
  if (remaining > 0) {
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      if (find_keyword(kwnames, kwvalues, sig.params[i]) != nullptr) {
        PyErr_Format(PyExc_TypeError, "argument for %.200s() given by name ('%s') and position (%zd)",
                     sig.name, sig.params[i], i + 1);
        return false;
      }
    }
    raise_unexpected_keyword(sig, kwnames);
    return false;
  }
  return true;
}

// index must be a valid index into sig.params.
void raise_bad_argument(const Signature& sig, std::size_t index, const char* expected, PyObject* arg) {
  PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be %.50s, not %.50s", sig.name,
               sig.params[index], expected, type_name(arg));
}

// The view points into the UTF-8 copy the interpreter caches on the str, so it is valid only while
// arg is alive.
bool text_arg(const Signature& sig, std::size_t index, PyObject* arg, std::string_view& out) {
  if (!PyUnicode_Check(arg)) {
    raise_bad_argument(sig, index, "str", arg);
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(arg, &len);  // fails for lone surrogates
  if (s == nullptr) return false;
  out = std::string_view(s, static_cast<std::size_t>(len));
  return true;
}

// The source is left with an empty Py_buffer, whose null obj keeps its release() from releasing
// the same buffer a second time.
TextArg::TextArg(TextArg&& other) noexcept
    : text_(other.text_), owner_(std::move(other.owner_)), view_(other.view_) {
  other.view_ = Py_buffer{};
  other.text_ = {};
}

// The current buffer and reference are released before the other's are taken. The self check keeps
// a self-move from dropping its own data.
TextArg& TextArg::operator=(TextArg&& other) noexcept {
  if (this != &other) {
    release();
    text_ = other.text_;
    owner_ = std::move(other.owner_);
    view_ = other.view_;
    other.view_ = Py_buffer{};
    other.text_ = {};
  }
  return *this;
}

// PyBuffer_Release nulls view_.obj, so a second call has nothing left to release.
void TextArg::release() noexcept {
  if (view_.obj != nullptr) PyBuffer_Release(&view_);
  owner_.reset();
  text_ = {};
}

namespace {

// The str's UTF-8 without caching one on it: its own data when it is compact
// ASCII, the copy it already carries, or a new bytes object in `owner`.
bool str_utf8(PyObject* str, Ref& owner, std::string_view& out) {
  // Compact ASCII data already is valid UTF-8, so it is viewed in place without a copy.
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
    owner = Ref::borrow(str);
    return true;
  }
  const auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(str);
  // Reads the UTF-8 copy already stored on the object instead of asking for one, which would
  // create and cache a copy on the str.
  if (PyUnicode_IS_COMPACT(str) && compact->utf8 != nullptr) {
    out = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
    owner = Ref::borrow(str);
    return true;
  }
  // Otherwise a new bytes object holds the encoding, and out keeps it alive.
  Ref encoded(PyUnicode_AsUTF8String(str));  // lone surrogates raise here
  if (!encoded) return false;
  out = std::string_view(PyBytes_AS_STRING(encoded.get()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  owner = std::move(encoded);
  return true;
}

// UnicodeDecodeError for bytes that are not UTF-8, as the interpreter's own
// decoder raises it: the offending position and its reason.
void raise_not_utf8(std::string_view data) {
  // Decoding again lets the interpreter's decoder raise UnicodeDecodeError with the failing
  // position. Its error stays set.
  Ref decoded(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
  // The decoder accepts what is_valid_utf8 refuses only if the two rules
  // parted ways; the text is refused all the same.
  if (decoded) {
    PyErr_SetString(PyExc_ValueError, "text is not valid UTF-8");
  }
}

}  // namespace

bool text_or_bytes_arg(const Signature& sig, std::size_t index, PyObject* arg, TextArg& out,
                       bool copy_mutable) {
  // Drops whatever out held from an earlier call before anything new is assigned.
  out.release();
  // A str returns here, before the UTF-8 check below, because its encoding is already UTF-8.
  if (PyUnicode_Check(arg)) return str_utf8(arg, out.owner_, out.text_);
  if (PyBytes_Check(arg)) {
    out.text_ = std::string_view(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
    out.owner_ = Ref::borrow(arg);
  } else if (PyObject_CheckBuffer(arg)) {
    // PyBUF_RECORDS_RO also reports format, strides and readonly, which the checks below and the
    // copy_mutable test use.
    if (PyObject_GetBuffer(arg, &out.view_, PyBUF_RECORDS_RO) < 0) {
      // A failed request leaves view_ empty, so a later release() does not touch it.
      out.view_ = Py_buffer{};
      return false;
    }
    if (out.view_.itemsize != 1 || !PyBuffer_IsContiguous(&out.view_, 'C')) {
      PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be a C-contiguous buffer of single bytes",
                   sig.name, sig.params[index]);
      out.release();
      return false;
    }
    out.text_ =
        std::string_view(static_cast<const char*>(out.view_.buf), static_cast<std::size_t>(out.view_.len));
    // A writable buffer such as a bytearray is copied into an immutable bytes object and then
    // released, so changes made to it later by Python code do not reach the text.
    if (copy_mutable && !out.view_.readonly) {
      Ref copy(PyBytes_FromStringAndSize(out.text_.data(), static_cast<Py_ssize_t>(out.text_.size())));
      PyBuffer_Release(&out.view_);
      out.view_ = Py_buffer{};
      if (!copy) return false;
      out.text_ = std::string_view(PyBytes_AS_STRING(copy.get()), out.text_.size());
      out.owner_ = std::move(copy);
    }
  } else {
    raise_bad_argument(sig, index, "str or a bytes-like object", arg);
    return false;
  }
  // Only bytes and buffers reach this check. On failure, out is emptied so it does not keep the
  // rejected data.
  if (!is_valid_utf8(out.text_)) {
    raise_not_utf8(out.text_);
    out.release();
    return false;
  }
  return true;
}

// A missing or None argument succeeds with an empty optional. The text is copied into a
// std::string, so it does not depend on arg staying alive.
bool optional_text_arg(const Signature& sig, std::size_t index, PyObject* arg,
                       std::optional<std::string>& out) {
  out.reset();
  if (arg == nullptr || arg == Py_None) return true;
  if (!PyUnicode_Check(arg)) {
    raise_bad_argument(sig, index, "str or None", arg);
    return false;
  }
  std::string_view text;
  if (!text_arg(sig, index, arg, text)) return false;
  out.emplace(text);
  return true;
}

// A missing argument leaves out unchanged, so the caller's default stands. PyBool_Check accepts
// only True and False, not 0 or 1.
bool bool_arg(const Signature& sig, std::size_t index, PyObject* arg, bool& out) {
  if (arg == nullptr) return true;
  if (!PyBool_Check(arg)) {
    raise_bad_argument(sig, index, "bool", arg);
    return false;
  }
  out = arg == Py_True;
  return true;
}

// A missing argument or None gives an empty optional. Any other value must be True or False.
bool optional_bool_arg(const Signature& sig, std::size_t index, PyObject* arg, std::optional<bool>& out) {
  out.reset();
  if (arg == nullptr || arg == Py_None) return true;
  if (!PyBool_Check(arg)) {
    raise_bad_argument(sig, index, "bool or None", arg);
    return false;
  }
  out = arg == Py_True;
  return true;
}

// Accepts bytes and its subclasses only. A bytearray or other buffer is refused here.
bool bytes_arg(const Signature& sig, std::size_t index, PyObject* arg, std::string_view& out) {
  if (!PyBytes_Check(arg)) {
    raise_bad_argument(sig, index, "bytes", arg);
    return false;
  }
  out = std::string_view(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
  return true;
}

namespace {

// The str an os.PathLike stands for, as os.fspath gives it; null without an
// error set when `arg` has no __fspath__, so the caller raises its own
// TypeError. A path of bytes is refused: the core's paths are UTF-8 text.
Ref fspath_of(const Signature& sig, std::size_t index, PyObject* arg) {
  PyObject* method = nullptr;
  // __fspath__ is looked up on the type, as os.fspath does. A result of 0 means it is missing and
  // no error is set; -1 leaves the error set for try_path to see.
  if (PyObject_GetOptionalAttrString(reinterpret_cast<PyObject*>(Py_TYPE(arg)), "__fspath__", &method) <= 0) {
    return Ref();
  }
  // Only the method's presence is needed here, since PyOS_FSPath makes the call itself.
  Py_DECREF(method);
  Ref path(PyOS_FSPath(arg));
  if (path && !PyUnicode_Check(path.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be a path of str, not of %.50s", sig.name,
                 sig.params[index], type_name(path.get()));
    return Ref();
  }
  return path;
}

// out.text views the UTF-8 cached on the str, and moving the str into out.object keeps that memory
// alive.
bool path_from_str(Ref str, PathArg& out) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str.get(), &len);  // fails for lone surrogates
  if (s == nullptr) return false;
  out.text = std::string_view(s, static_cast<std::size_t>(len));
  out.object = std::move(str);
  return true;
}

// A path from `arg`: true with `out` set, true with `out` empty when `arg`
// is neither a str nor an os.PathLike, false with an error set.
bool try_path(const Signature& sig, std::size_t index, PyObject* arg, PathArg& out) {
  // Returns true with out.object null when arg is neither a str nor an os.PathLike. Callers test
  // out.object to tell this case from a path.
  if (PyUnicode_Check(arg)) return path_from_str(Ref::borrow(arg), out);
  Ref path = fspath_of(sig, index, arg);
  if (!path) return !PyErr_Occurred();
  return path_from_str(std::move(path), out);
}

// The text of what a file object's read() returned: a str as it is, bytes
// as UTF-8 text.
bool read_file_object(const Signature& sig, std::size_t index, PyObject* file, SourceArg& out) {
  // read() is called once with no arguments, so the whole content is read into memory.
  Ref content(PyObject_CallMethod(file, "read", nullptr));
  if (!content) return false;
  if (PyUnicode_Check(content.get())) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(content.get(), &len);
    if (s == nullptr) return false;
    out.text = std::string_view(s, static_cast<std::size_t>(len));
  } else if (PyBytes_Check(content.get())) {
    std::string_view data(PyBytes_AS_STRING(content.get()),
                          static_cast<std::size_t>(PyBytes_GET_SIZE(content.get())));
    // Invalid bytes are decoded strictly only so the interpreter raises its own error. If that
    // decode succeeds anyway, the text becomes the UTF-8 of the decoded str.
    if (!is_valid_utf8(data)) {
      // The interpreter's own decoder names the offending position.
      Ref decoded(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict"));
      if (!decoded) return false;
      content = std::move(decoded);
      Py_ssize_t len = 0;
      const char* s = PyUnicode_AsUTF8AndSize(content.get(), &len);
      if (s == nullptr) return false;
      data = std::string_view(s, static_cast<std::size_t>(len));
    }
    out.text = data;
  } else {
    PyErr_Format(PyExc_TypeError, "%.200s() argument '%s': read() must return str or bytes, not %.50s",
                 sig.name, sig.params[index], type_name(content.get()));
    return false;
  }
  // content owns the memory that out.text views.
  out.content = std::move(content);
  return true;
}

// isinstance(arg, collections.abc.Mapping): 1, 0, or -1 with an error set.
int is_mapping(PyObject* arg) {
  // Imports the module on every call. Returns -1 if the import or the attribute lookup fails.
  Ref abc(PyImport_ImportModule("collections.abc"));
  Ref mapping(abc ? PyObject_GetAttrString(abc.get(), "Mapping") : nullptr);
  return mapping ? PyObject_IsInstance(arg, mapping.get()) : -1;
}

// Adds one entry of an env mapping; false with TypeError naming the argument
// when the key or value is not a str.
bool add_env_entry(const Signature& sig, std::size_t index, PyObject* key, PyObject* value, EnvMap& env) {
  // The key is checked before the value. For example, {1: "a"} gives "keys must be str, not int".
  const char* what = !PyUnicode_Check(key) ? "keys" : !PyUnicode_Check(value) ? "values" : nullptr;
  if (what != nullptr) {
    PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' %s must be str, not %.50s", sig.name,
                 sig.params[index], what, type_name(what[0] == 'k' ? key : value));
    return false;
  }
  Py_ssize_t klen = 0, vlen = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
  // The value is encoded only when the key succeeded, so a null v covers a failure of either one.
  const char* v = k != nullptr ? PyUnicode_AsUTF8AndSize(value, &vlen) : nullptr;
  if (v == nullptr) return false;
  // A key that appears again replaces the earlier value.
  env.insert_or_assign(std::string(k, static_cast<std::size_t>(klen)),
                       std::string(v, static_cast<std::size_t>(vlen)));
  return true;
}

// The entries of a mapping that is not a dict, through its items().
bool env_from_mapping(const Signature& sig, std::size_t index, PyObject* arg, EnvMap& env) {
  // PyMapping_Items returns a list, so it is read directly by index.
  Ref items(PyMapping_Items(arg));
  if (!items) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  env.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    // Each item must be a tuple of exactly two, so a two-element list is refused.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' items() must give (key, value) pairs", sig.name,
                   sig.params[index]);
      return false;
    }
    if (!add_env_entry(sig, index, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1), env)) return false;
  }
  return true;
}

}  // namespace

// Requires a str or os.PathLike. None is refused with the message "must be str".
bool path_arg(const Signature& sig, std::size_t index, PyObject* arg, PathArg& out) {
  if (!try_path(sig, index, arg, out)) return false;
  if (out.object) return true;
  raise_bad_argument(sig, index, "str", arg);
  return false;
}

bool optional_path_arg(const Signature& sig, std::size_t index, PyObject* arg,
                       std::optional<std::string>& out) {
  out.reset();
  if (arg == nullptr || arg == Py_None) return true;
  PathArg path;
  if (!try_path(sig, index, arg, path)) return false;
  if (!path.object) {
    raise_bad_argument(sig, index, "str or None", arg);
    return false;
  }
  out.emplace(path.text);
  return true;
}

// A path is tried first, and then the text is the path itself, not the file's content. Otherwise
// arg must have a read attribute. The error message names only str even though file objects are
// also accepted.
bool path_or_file_arg(const Signature& sig, std::size_t index, PyObject* arg, SourceArg& out) {
  if (!try_path(sig, index, arg, out.path)) return false;
  if (out.path.object) {
    out.text = out.path.text;
    return true;
  }
  PyObject* read = nullptr;
  if (PyObject_GetOptionalAttrString(arg, "read", &read) < 0) return false;
  if (read == nullptr) {
    raise_bad_argument(sig, index, "str", arg);
    return false;
  }
  Py_DECREF(read);
  return read_file_object(sig, index, arg, out);
}

// A dict, subclasses included, is iterated directly. Any other object is accepted only when it is
// a collections.abc.Mapping, and is then read through items().
bool env_arg(const Signature& sig, std::size_t index, PyObject* arg, std::optional<EnvMap>& out) {
  out.reset();
  if (arg == nullptr || arg == Py_None) return true;
  EnvMap env;
  if (!PyDict_Check(arg)) {
    const int mapping = is_mapping(arg);
    if (mapping < 0) return false;
    if (mapping == 0) {
      raise_bad_argument(sig, index, "dict or None", arg);
      return false;
    }
    if (!env_from_mapping(sig, index, arg, env)) return false;
    out.emplace(std::move(env));
    return true;
  }
  bool ok = false;
  // In the free-threaded build this locks the dict so other threads cannot change it during the
  // iteration; in other builds it does nothing.
  Py_BEGIN_CRITICAL_SECTION(arg);
  // No C++ exception may leave the critical section.
  ok = guard([&] {
         env.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(arg)));
         Py_ssize_t pos = 0;
         PyObject* key;
         PyObject* value;
         while (PyDict_Next(arg, &pos, &key, &value)) {
           // Returning -1 leaves the lambda with the TypeError already set, and ok becomes false.
           if (!add_env_entry(sig, index, key, value, env)) return -1;
         }
         return 0;
       }) == 0;
  Py_END_CRITICAL_SECTION();
  if (!ok) return false;
  out.emplace(std::move(env));
  return true;
}

}  // namespace kivo::py
