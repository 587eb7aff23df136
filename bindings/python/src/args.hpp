// Argument unpacking for the module's fastcall functions, with the
// interpreter's own wording for count and keyword errors, and the type checks
// that name the offending argument.
#pragma once

#include "py_ref.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::py {

// Name and parameters of one function; a parameter may be given by keyword,
// the first `positional` ones (all when negative) also by position, and the
// first `required` ones must be given.
struct Signature {
  const char* name;
  std::span<const char* const> params;
  Py_ssize_t required;
  Py_ssize_t positional = -1;
};

// Fills out[0 .. params.size()) with borrowed references, nullptr for an
// absent optional parameter. False with TypeError set on a count or keyword
// error.
bool unpack_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 PyObject** out);

// The type name an error message shows for `o` ("None" for None).
const char* type_name(PyObject* o);

// TypeError "name() argument 'param' must be <expected>, not <type>".
void raise_bad_argument(const Signature& sig, std::size_t index, const char* expected, PyObject* arg);

// A str argument, as a view of its UTF-8 text (kept alive by the object).
bool text_arg(const Signature& sig, std::size_t index, PyObject* arg, std::string_view& out);

// An optional str argument: absent and None give nothing.
bool optional_text_arg(const Signature& sig, std::size_t index, PyObject* arg,
                       std::optional<std::string>& out);

// An optional bool argument; absent keeps `out` as it is.
bool bool_arg(const Signature& sig, std::size_t index, PyObject* arg, bool& out);

// An optional bool argument that may be None: absent and None give nothing.
bool optional_bool_arg(const Signature& sig, std::size_t index, PyObject* arg, std::optional<bool>& out);

// A file or directory argument: a str, or an os.PathLike whose __fspath__
// gives a str. Other types fail with the TypeError of a str argument.
struct PathArg {
  Ref object;             // the path as a str: the filename an OSError names
  std::string_view text;  // its UTF-8 text, kept alive by `object`
};
bool path_arg(const Signature& sig, std::size_t index, PyObject* arg, PathArg& out);

// An optional directory argument (base_path): absent and None give nothing;
// otherwise a str or an os.PathLike, as path_arg.
bool optional_path_arg(const Signature& sig, std::size_t index, PyObject* arg,
                       std::optional<std::string>& out);

// What a reading function was given to read: a path, or the text a file
// object's read() returned (bytes are UTF-8; a UnicodeDecodeError otherwise).
struct SourceArg {
  PathArg path;           // path.object is null when a file object was given
  Ref content;            // the str or bytes read() returned
  std::string_view text;  // the content's UTF-8 text, kept alive by `content`

  bool is_path() const noexcept { return path.object.get() != nullptr; }
};
bool path_or_file_arg(const Signature& sig, std::size_t index, PyObject* arg, SourceArg& out);

// A bytes argument, as a view of its data (kept alive by the object).
bool bytes_arg(const Signature& sig, std::size_t index, PyObject* arg, std::string_view& out);

using EnvMap = std::unordered_map<std::string, std::string>;

// None (or absent) or a mapping (any collections.abc.Mapping, os.environ
// included) of str to str.
bool env_arg(const Signature& sig, std::size_t index, PyObject* arg, std::optional<EnvMap>& out);

}  // namespace kivo::py
