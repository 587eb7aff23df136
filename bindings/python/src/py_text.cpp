/*
 * Turns UTF-8 text into a new str: ASCII is copied directly and invalid sequences are replaced
 * rather than raised.
 */
#include "py_text.hpp"

namespace kivo::py {

PyObject* text_to_py(std::string_view text) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  if (is_ascii(text.data(), text.size())) return ascii_to_py(text.data(), text.size());
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), n, nullptr);
  // Other failures, such as a memory error, pass through unchanged.
  if (s != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return s;
  PyErr_Clear();
  return PyUnicode_DecodeUTF8(text.data(), n, "replace");
}

}  // namespace kivo::py
