// The binary and diff functions: .kivob images as bytes or hexadecimal text,
// the magic test, and the key-by-key diff of two mappings.
#include "api.hpp"

#include <string>
#include <string_view>

#include "args.hpp"
#include "convert.hpp"
#include "core_call.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/diff/diff.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/json/reader.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/cast.hpp"
#include "kivo/text/format.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/text/serialize.hpp"
#include "kivo/text/tool.hpp"
#include "kivo/support/space.hpp"

namespace kivo::py {
namespace {

// Parameter names in positional order; each function's Signature points at one of these, and the
// index a parameter has here is its slot in the unpacked array.
constexpr const char* kCompileParams[] = {"text", "resolved"};
constexpr const char* kDataParam[] = {"data"};
constexpr const char* kHexParam[] = {"hex"};
constexpr const char* kDiffParams[] = {"a", "b"};
constexpr const char* kDiffJsonParams[] = {"text_a", "text_b"};

// An optional bool argument; absent keeps `out` as it is.
bool bool_arg(const Signature& sig, std::size_t index, PyObject* arg, bool& out) {
  // An absent argument leaves the caller's default in place, so `compiled` gets false when
  // `resolved` is not given.
  if (arg == nullptr) return true;
  // Only True and False pass: an int such as 1 or 0 is refused with a TypeError naming the
  // parameter.
  if (!PyBool_Check(arg)) {
    raise_bad_argument(sig, index, "bool", arg);
    return false;
  }
  out = arg == Py_True;
  return true;
}

// Only an exact bytes or bytes subclass is accepted; bytearray and memoryview fail here, and the
// view borrows the object's storage for the length of the call.
bool bytes_arg(const Signature& sig, std::size_t index, PyObject* arg, std::string_view& out) {
  if (!PyBytes_Check(arg)) {
    raise_bad_argument(sig, index, "bytes", arg);
    return false;
  }
  out = std::string_view(PyBytes_AS_STRING(arg), static_cast<std::size_t>(PyBytes_GET_SIZE(arg)));
  return true;
}

// The image of compile and compile_hex; false with an error set.
bool compiled(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
              std::string& image) {
  // Borrowed references from unpack_args; a[1] is null when `resolved` was not passed.
  PyObject* a[2];
  std::string_view text;
  bool resolved = false;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], text) ||
      !bool_arg(sig, 1, a[1], resolved)) {
    return false;
  }
  // Parsing (and resolving) touches no Python object; the text is a view of
  // an immutable str the caller holds.
  CoreCall call(CoreCall::Lock::Release);
  image = kivo::compile(text, resolved);
  // finish takes the lock back first, then returns false with KeyboardInterrupt or a signal
  // handler's exception set when the call was stopped.
  return call.finish();
}

PyObject* decompiled(std::string_view image) {
  std::expected<std::string, std::string> text;
  {
    // The block closes the CoreCall before any Python object is built; finish has already retaken
    // the lock.
    CoreCall call(CoreCall::Lock::Release);
    text = kivo::decompile(image);
    if (!call.finish()) return nullptr;
  }
  // A decoding failure becomes ValueError with the core's message; if that text cannot be made
  // into a str, the exception from text_to_py stays set instead.
  if (!text) {
    Ref message(text_to_py(text.error()));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return nullptr;
  }
  return text_to_py(*text);
}

// The argument as an Object; anything else counts as an empty mapping.
bool mapping_arg(PyObject* arg, Value& out) {
  // Depth 0 makes the argument itself the top level for the nesting limit. Types that cannot
  // convert still fail with TypeError, but a convertible non-dict such as None or a list is diffed
  // as {}: diff(None, {"x": 1}) compares {} with {"x": 1}.
  if (!py_to_value_at(arg, 0, out)) return false;
  if (!out.is_object()) out = Value::empty_object();
  return true;
}

}  // namespace

PyObject* compile(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"compile", kCompileParams, 1};
  std::string image;
  if (!compiled(sig, args, nargs, kwnames, image)) return nullptr;
  return PyBytes_FromStringAndSize(image.data(), static_cast<Py_ssize_t>(image.size()));
}

PyObject* compile_hex(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"compile_hex", kCompileParams, 1};
  std::string image;
  if (!compiled(sig, args, nargs, kwnames, image)) return nullptr;
  // Maxchar 127 gives a one-byte-per-character ASCII str, so the digits can be written straight
  // into its data. Each byte takes two lowercase digits: 0xA3 gives 'a' (0xA3 >> 4 = 10) then '3'
  // (0xA3 & 15 = 3), and an empty image gives "".
  PyObject* out = PyUnicode_New(static_cast<Py_ssize_t>(image.size() * 2), 127);
  if (out == nullptr) return nullptr;
  static constexpr char kDigits[] = "0123456789abcdef";
  auto* dst = static_cast<char*>(PyUnicode_DATA(out));
  for (unsigned char b : image) {
    *dst++ = kDigits[b >> 4];
    *dst++ = kDigits[b & 15];
  }
  return out;
}

PyObject* decompile(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"decompile", kDataParam, 1};
  PyObject* a[1];
  std::string_view data;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !bytes_arg(sig, 0, a[0], data)) return nullptr;
  return decompiled(data);
}

PyObject* decompile_hex(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"decompile_hex", kHexParam, 1};
  PyObject* a[1];
  std::string_view hex;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], hex)) return nullptr;
  std::string image;
  if (!decode_hex(hex, image)) return nullptr;
  return decompiled(image);
}

// A non-bytes argument raises TypeError rather than answering False.
PyObject* is_kivob(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"is_kivob", kDataParam, 1};
  PyObject* a[1];
  std::string_view data;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !bytes_arg(sig, 0, a[0], data)) return nullptr;
  return PyBool_FromLong(kivo::is_kivob(data));
}

PyObject* is_kivob_hex(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"is_kivob_hex", kHexParam, 1};
  PyObject* a[1];
  std::string_view hex;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], hex)) return nullptr;
  hex = trim(hex);
  if (hex.size() < 10) Py_RETURN_FALSE;
  // Only the first 8 bytes' worth of digits are read; what follows may be
  // anything. A character cut at byte 16 is no hex digit and is refused.
  std::string head;
  if (!decode_hex(hex.substr(0, 16), head)) return nullptr;
  return PyBool_FromLong(kivo::is_kivob(head));
}

PyObject* diff(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"diff", kDiffParams, 2};
  PyObject* a[2];
  Value first, second;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !mapping_arg(a[0], first) ||
      !mapping_arg(a[1], second)) {
    return nullptr;
  }
  // mapping_arg has made both values objects, so as_object holds on either side.
  return value_to_py(diff_to_value(kivo::diff(first.as_object(), second.as_object())));
}

PyObject* diff_json(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"diff_json", kDiffJsonParams, 2};
  PyObject* a[2];
  std::string_view text_a, text_b;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], text_a) ||
      !text_arg(sig, 1, a[1], text_b)) {
    return nullptr;
  }
  // The text views stay valid while the caller holds both str objects, and this parse runs with
  // the lock held, unlike compile's.
  const Object first = parse_root(text_a);
  const Object second = parse_root(text_b);
  std::string out;
  write_json_depth(out, diff_to_value(kivo::diff(first, second)), 0);
  return text_to_py(out);
}

}  // namespace kivo::py
