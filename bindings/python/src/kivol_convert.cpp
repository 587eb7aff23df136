// KIVOL values, diagnostics and field lists as Python objects, and the
// mapping of KIVOL errors to exceptions.
#include "kivol_api.hpp"

#include <string>

#include "convert.hpp"

namespace kivo::py {
namespace {

// Record values come from the reader, which bounds nesting far below this;
// the cap only keeps the recursion bounded.
constexpr int kMaxValueDepth = 1024;

PyObject* too_deep() {
  PyErr_SetString(PyExc_RecursionError, "KIVO value nests too deeply to convert");
  return nullptr;
}

// Stores `value` (a new reference, may be null) under `key`; false with an
// error set on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* optional_float(const std::optional<double>& v) {
  return v ? PyFloat_FromDouble(*v) : Py_NewRef(Py_None);
}

PyObject* optional_text(const std::optional<std::string>& v) {
  return v ? text_to_py(*v) : Py_NewRef(Py_None);
}

PyObject* text_list(const std::vector<std::string>& items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = text_to_py(items[i]);
    if (s == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

PyObject* field_to_py(const FieldDecl& f) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  auto type = f.declared_type();
  const Constraints& c = f.constraints;
  PyObject* o = d.get();
  bool ok = put(o, "name", text_to_py(f.name)) &&
            put(o, "type", type ? text_to_py(*type) : Py_NewRef(Py_None)) &&
            put(o, "block", PyBool_FromLong(f.block)) &&
            put(o, "required", PyBool_FromLong(c.required)) &&
            put(o, "readonly", PyBool_FromLong(c.readonly)) && put(o, "min", optional_float(c.min)) &&
            put(o, "max", optional_float(c.max)) && put(o, "pattern", optional_text(c.pattern)) &&
            put(o, "enum", c.enum_values ? text_list(*c.enum_values) : Py_NewRef(Py_None));
  return ok ? d.release() : nullptr;
}

}  // namespace

PyObject* RecordConverter::convert(const Value& v, int depth) {
  switch (v.tag()) {
    case Tag::String:
      return strings_.get(v.as_string());
    case Tag::Int:
      return PyLong_FromLongLong(v.as_int());
    case Tag::Float:
      return PyFloat_FromDouble(v.as_float());
    case Tag::Bool:
      return Py_NewRef(v.as_bool() ? Py_True : Py_False);
    case Tag::Null:
      return Py_NewRef(Py_None);
    case Tag::Array:
      return array(v.as_array(), depth);
    case Tag::Object:
      return object(v.as_object(), depth);
    case Tag::Secret:
      return PyUnicode_FromStringAndSize("[SECRET]", 8);
  }
  return Py_NewRef(Py_None);
}

PyObject* RecordConverter::object(const Object& o, int depth) {
  if (depth > kMaxValueDepth) return too_deep();
#if PY_VERSION_HEX < 0x030F0000
  Ref dict(_PyDict_NewPresized(static_cast<Py_ssize_t>(o.size())));
#else
  Ref dict(PyDict_New());
#endif
  if (!dict) return nullptr;
  for (const auto& [key, val] : o) {
    Ref k(keys_.get(key));
    if (!k) return nullptr;
    Ref item(convert(val, depth + 1));
    if (!item || PyDict_SetItem(dict.get(), k.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* RecordConverter::array(const Array& a, int depth) {
  if (depth > kMaxValueDepth) return too_deep();
  Ref list(PyList_New(static_cast<Py_ssize_t>(a.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const Value& el : a) {
    PyObject* item = convert(el, depth + 1);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

PyObject* RecordConverter::list(std::span<const Value> records) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const Value& rec : records) {
    PyObject* item = convert(rec, 0);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

PyObject* diagnostics_to_py(std::span<const Diagnostic> diags) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(diags.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const Diagnostic& dg : diags) {
    Ref d(PyDict_New());
    if (!d || !put(d.get(), "record_index", PyLong_FromSize_t(dg.record_index)) ||
        !put(d.get(), "line", PyLong_FromSize_t(dg.line)) ||
        !put(d.get(), "kind", text_to_py(diagnostic_kind_name(dg.kind))) ||
        !put(d.get(), "message", text_to_py(dg.message))) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), i++, d.release());
  }
  return list.release();
}

PyObject* field_list_to_py(const FieldList& fl) {
  Ref fields(PyList_New(static_cast<Py_ssize_t>(fl.fields.size())));
  if (!fields) return nullptr;
  Py_ssize_t i = 0;
  for (const FieldDecl& f : fl.fields) {
    PyObject* item = field_to_py(f);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(fields.get(), i++, item);
  }
  Ref d(PyDict_New());
  if (!d || !put(d.get(), "line", PyLong_FromSize_t(fl.line)) ||
      !put(d.get(), "arity", PyLong_FromSize_t(fl.arity)) ||
      !put(d.get(), "fields", fields.release())) {
    return nullptr;
  }
  return d.release();
}

PyObject* field_lists_to_py(std::span<const FieldList> lists) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const FieldList& fl : lists) {
    PyObject* item = field_list_to_py(fl);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), i++, item);
  }
  return list.release();
}

void raise_kivol_error(const KivolState* st, const KivolError& err) {
  Ref text(text_to_py(err.display()));
  if (!text) return;
  Ref exc(PyObject_CallOneArg(st->error, text.get()));
  if (!exc) return;
  Ref kind(text_to_py(kivol_error_kind_name(err.kind)));
  Ref line(PyLong_FromSize_t(err.line));
  Ref message(text_to_py(err.message));
  if (!kind || !line || !message || PyObject_SetAttrString(exc.get(), "kind", kind.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "line", line.get()) < 0 ||
      PyObject_SetAttrString(exc.get(), "message", message.get()) < 0) {
    return;
  }
  PyErr_SetRaisedException(exc.release());
}

void raise_stream_error(const KivolState* st, const KivolStreamError& err) {
  if (const KivolError* k = err.kivol()) {
    raise_kivol_error(st, *k);
    return;
  }
  std::string text = "I/O error while reading KIVOL: ";
  text += err.io()->message();
  Ref obj(text_to_py(text));
  if (obj) PyErr_SetObject(PyExc_OSError, obj.get());
}

}  // namespace kivo::py
