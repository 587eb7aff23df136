// The image and diff functions: .kivob images as bytes or hexadecimal text,
// the magic test, and the key-by-key diff of two mappings or two texts.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "args.hpp"
#include "convert.hpp"
#include "core_call.hpp"
#include "functions.hpp"
#include "kivo/api/compare.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/api/hex_images.hpp"
#include "kivo/kivob/image.hpp"

namespace kivo::py {
namespace {

// Parameter names in position order; unpack_args matches keywords against them, and messages quote
// them as sig.params[index].
constexpr const char* kCompileParams[] = {"text", "resolved"};
constexpr const char* kDataParam[] = {"data"};
constexpr const char* kHexParam[] = {"hex"};
constexpr const char* kDiffParams[] = {"a", "b"};
constexpr const char* kDiffJsonParams[] = {"text_a", "text_b"};

// Text and flag of compile and compile_hex, unpacked and checked.
bool compile_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  std::string_view& text, bool& resolved) {
  // Each step sets its own error on failure and the chain stops there. The size check runs last,
  // on the text view just obtained.
  PyObject* a[2];
  return unpack_args(sig, args, nargs, kwnames, a) && text_arg(sig, 0, a[0], text) &&
         bool_arg(sig, 1, a[1], resolved) && ensure_fits(text);
}

// The text of a decompiled image, or ValueError with the reason.
template <class Error>
PyObject* decompiled(const std::optional<std::expected<std::string, Error>>& result) {
  // An empty optional means without_lock dropped the result after a signal handler raised; that
  // exception is already set, so only null is returned.
  if (!result) return nullptr;
  const auto& text = *result;
  // The core's own failure is a second level: its message becomes a ValueError.
  if (!text) {
    raise_value_error(text.error().message);
    return nullptr;
  }
  return text_to_py(*text);
}

}  // namespace

PyObject* compile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"compile", kCompileParams, 1};
  std::string_view text;
  bool resolved = false;
  if (!compile_args(sig, args, nargs, kwnames, text, resolved)) return nullptr;
  // The image work runs without_lock: the text is a view of an immutable str.
  auto image = without_lock([&] { return kivo::compile(text, resolved); });
  // No image means the work was interrupted and the handler's exception is set.
  if (!image) return nullptr;
  // The image is copied into a new bytes object; the C++ buffer goes when `image` leaves scope.
  return PyBytes_FromStringAndSize(image->data(), static_cast<Py_ssize_t>(image->size()));
}

PyObject* compile_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"compile_hex", kCompileParams, 1};
  std::string_view text;
  bool resolved = false;
  if (!compile_args(sig, args, nargs, kwnames, text, resolved)) return nullptr;
  // Runs the same way as compile; only the output form differs, str instead of bytes.
  auto hex = without_lock([&] { return kivo::compile_hex(text, resolved); });
  return hex ? text_to_py(*hex) : nullptr;
}

PyObject* decompile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"decompile", kDataParam, 1};
  PyObject* a[1];
  std::string_view data;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !bytes_arg(sig, 0, a[0], data)) return nullptr;
  // The view points into the bytes argument, which is immutable and held by the caller during the
  // call, so it stays valid without the lock.
  return decompiled(without_lock([&] { return kivo::decompile(data); }));
}

PyObject* decompile_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"decompile_hex", kHexParam, 1};
  PyObject* a[1];
  std::string_view hex;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], hex)) return nullptr;
  return decompiled(without_lock([&] { return kivo::decompile_hex(hex); }));
}

PyObject* is_kivob(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"is_kivob", kDataParam, 1};
  PyObject* a[1];
  std::string_view data;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !bytes_arg(sig, 0, a[0], data)) return nullptr;
  // This test runs with the lock held and cannot fail once the argument is read, so
  // PyBool_FromLong gets a plain bool.
  return PyBool_FromLong(kivo::is_kivob(data));
}

PyObject* is_kivob_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"is_kivob_hex", kHexParam, 1};
  PyObject* a[1];
  std::string_view hex;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], hex)) return nullptr;
  // The result is an expected: a bool when the text reads as hex, else an error whose message
  // becomes the ValueError.
  auto magic = kivo::is_kivob_hex(hex);
  if (!magic) {
    raise_value_error(hex_error_message(magic.error()));
    return nullptr;
  }
  return PyBool_FromLong(*magic);
}

PyObject* diff(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"diff", kDiffParams, 2};
  PyObject* a[2];
  // Both values are filled by converting Python objects, so this function keeps the interpreter
  // lock throughout; the comparison is not interruptible.
  Value first, second;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !py_to_value_at(a[0], 0, first) ||
      !py_to_value_at(a[1], 0, second)) {
    return nullptr;
  }
  return value_to_py(diff_mappings(first, second));
}

PyObject* diff_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"diff_json", kDiffJsonParams, 2};
  PyObject* a[2];
  std::string_view text_a, text_b;
  // Both texts pass the input-size check before any comparison starts; the comparison itself runs
  // with the lock held.
  if (!unpack_args(sig, args, nargs, kwnames, a) || !text_arg(sig, 0, a[0], text_a) ||
      !text_arg(sig, 1, a[1], text_b) || !ensure_fits(text_a) || !ensure_fits(text_b)) {
    return nullptr;
  }
  return text_to_py(diff_texts_to_json(text_a, text_b));
}

}  // namespace kivo::py
