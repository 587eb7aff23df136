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

// The UTF-8 text of a document argument: a str, or a bytes-like object
// (bytes, bytearray, memoryview; C-contiguous with one-byte items) that holds
// UTF-8. Owns what keeps the text alive for as long as it lives:
// - a compact ASCII str is its own UTF-8, and a str that already carries a
//   UTF-8 copy is read through it; any other str is encoded into a bytes
//   object owned here, so no call leaves a UTF-8 copy cached on the caller's
//   str (16 MB kept alive for a 16 MB document);
// - a buffer stays exported until this is destroyed: a core call that runs
//   without the interpreter lock cannot have a bytearray resized under it
//   (the resize fails with BufferError). With `copy_mutable`, a writable
//   buffer is copied instead and released at once, for readers that keep the
//   text past the call (streams), whose text must not change between reads.
class TextArg {
 public:
  TextArg() noexcept = default;
  TextArg(const TextArg&) = delete;
  TextArg& operator=(const TextArg&) = delete;
  TextArg(TextArg&& other) noexcept;
  TextArg& operator=(TextArg&& other) noexcept;
  ~TextArg() { release(); }

  std::string_view text() const noexcept { return text_; }

 private:
  friend bool text_or_bytes_arg(const Signature&, std::size_t, PyObject*, TextArg&, bool);
  void release() noexcept;

  std::string_view text_;
  Ref owner_;         // the str, or the bytes the text was encoded or copied into
  Py_buffer view_{};  // the exported buffer, when view_.obj is set
};

// A document text argument into `out`: a str or UTF-8 bytes-like object
// (TextArg). Other types fail with TypeError naming the argument; text that
// is not UTF-8 with the interpreter's UnicodeDecodeError (codec 'utf-8', the
// bytes, and the byte range of the first bad sequence); a str holding a lone
// surrogate with its UnicodeEncodeError.
bool text_or_bytes_arg(const Signature& sig, std::size_t index, PyObject* arg, TextArg& out,
                       bool copy_mutable = false);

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
