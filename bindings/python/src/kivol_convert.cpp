// KIVOL values, diagnostics and field lists as Python objects, and the
// mapping of KIVOL errors to exceptions.
#include "kivol_api.hpp"

#include <cstring>
#include <string>

#include "convert.hpp"

namespace kivo::py {
namespace {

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
            put(o, "block", PyBool_FromLong(f.block)) && put(o, "required", PyBool_FromLong(c.required)) &&
            put(o, "readonly", PyBool_FromLong(c.readonly)) && put(o, "min", optional_float(c.min)) &&
            put(o, "max", optional_float(c.max)) && put(o, "pattern", optional_text(c.pattern)) &&
            put(o, "enum", c.enum_values ? text_list(*c.enum_values) : Py_NewRef(Py_None));
  return ok ? d.release() : nullptr;
}

// Key sets kept at once; documents with more field lists than this in
// rotation rebuild a shape now and then.
constexpr std::size_t kMaxShapes = 8;
// Records with more fields take the general path: a shape's per-field
// caches stay small.
constexpr std::size_t kMaxShapeFields = 1024;
// String values longer than this are not cached: they rarely repeat.
constexpr std::size_t kMaxCachedValue = 32;
// A field's cache is judged over this many lookups; it stays on when at
// least one in eight hits. While off, one value in kProbeEvery is still
// looked up, so a field whose values start repeating gets it back.
constexpr std::uint32_t kStatsWindow = 512;
constexpr std::uint32_t kProbeEvery = 32;

std::size_t value_slot(std::string_view s) noexcept {
  std::uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    h ^= a * 0xC2B2AE3D27D4EB4Full;
    h ^= (b ^ (b >> 29)) * 0x165667B19E3779F9ull;
  } else {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ull;
  }
  h ^= h >> 32;
  h *= 0x9E3779B97F4A7C15ull;
  static_assert(RecordConverter::kValueSlots == 32);
  return static_cast<std::size_t>(h >> 59);
}

// A new str of UTF-8 text; ASCII is copied straight into a compact str.
PyObject* new_str(std::string_view s) {
  if (is_ascii(s.data(), s.size())) return ascii_to_py(s.data(), s.size());
  return text_to_py(s);
}

// Whether the ASCII str `k` holds exactly the bytes of `key`.
bool same_key(PyObject* k, std::string_view key) noexcept {
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(k)) == key.size() &&
         same_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(k)), key.data(), key.size());
}

}  // namespace

RecordConverter::~RecordConverter() {
  for (Shape& sh : shapes_) {
    for (PyObject* k : sh.keys) Py_XDECREF(k);
    Py_XDECREF(sh.templ);
    for (FieldStats& st : sh.stats) {
      if (st.slots) {
        for (PyObject* o : *st.slots) Py_XDECREF(o);
      }
    }
  }
}

PyObject* RecordConverter::convert(const Value& v, int depth) {
  if (depth == 0 && v.is_object()) return record(v.as_object());
  return general_.value(v, depth);
}

// The shape of the record's key set, made when new; null when the record
// does not fit one (too many fields, a key that is not ASCII) or on failure
// (with an error set).
RecordConverter::Shape* RecordConverter::shape_for(const Object& o) {
  const auto& e = o.entries();
  const auto fits = [&](const Shape& sh) {
    if (sh.keys.size() != e.size()) return false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      if (!same_key(sh.keys[i], e[i].first)) return false;
    }
    return true;
  };
  if (last_shape_ < shapes_.size() && fits(shapes_[last_shape_])) return &shapes_[last_shape_];
  for (std::size_t i = 0; i < shapes_.size(); ++i) {
    if (i != last_shape_ && fits(shapes_[i])) {
      last_shape_ = i;
      return &shapes_[i];
    }
  }
  if (e.size() > kMaxShapeFields) return nullptr;
  for (const auto& [key, val] : e) {
    if (!is_ascii(key.data(), key.size())) return nullptr;
  }

  Shape sh;
  sh.stats.resize(e.size());
  // On any failure below, the destructor of `sh`'s owner never sees it:
  // release what was made so far.
  const auto drop = [&] {
    for (PyObject* k : sh.keys) Py_DECREF(k);
    Py_XDECREF(sh.templ);
    return nullptr;
  };
  sh.templ = PyDict_New();
  if (sh.templ == nullptr) return drop();
  sh.keys.reserve(e.size());
  for (const auto& [key, val] : e) {
    PyObject* k = ascii_to_py(key.data(), key.size());
    if (k == nullptr) return drop();
    // Interned, so lookups with the same literal name compare by identity.
    PyUnicode_InternInPlace(&k);
    sh.keys.push_back(k);
    if (PyDict_SetItem(sh.templ, k, Py_None) < 0) return drop();
  }
  // Keys repeated in the object would leave the template short of a slot.
  if (static_cast<std::size_t>(PyDict_GET_SIZE(sh.templ)) != e.size()) {
    drop();
    return nullptr;
  }
  if (shapes_.size() < kMaxShapes) {
    shapes_.push_back(std::move(sh));
    last_shape_ = shapes_.size() - 1;
  } else {
    // Replace the slot after the last one used, round robin.
    last_shape_ = (last_shape_ + 1) % kMaxShapes;
    Shape& old = shapes_[last_shape_];
    for (PyObject* k : old.keys) Py_DECREF(k);
    Py_XDECREF(old.templ);
    for (FieldStats& st : old.stats) {
      if (st.slots) {
        for (PyObject* x : *st.slots) Py_XDECREF(x);
      }
    }
    old = std::move(sh);
  }
  return &shapes_[last_shape_];
}

PyObject* RecordConverter::field_string(const std::string& s, FieldStats& st) {
  if (s.size() > kMaxCachedValue || (!st.cache && ++st.skipped % kProbeEvery != 0)) {
    return new_str(s);
  }
  if (!is_ascii(s.data(), s.size())) return text_to_py(s);
  if (!st.slots) {
    st.slots = std::make_unique<std::array<PyObject*, kValueSlots>>();
    st.slots->fill(nullptr);
  }
  PyObject*& slot = (*st.slots)[value_slot(s)];
  ++st.lookups;
  PyObject* out;
  if (slot != nullptr && same_key(slot, s)) {
    ++st.hits;
    out = Py_NewRef(slot);
  } else {
    out = ascii_to_py(s.data(), s.size());
    if (out == nullptr) return nullptr;
    Py_XSETREF(slot, Py_NewRef(out));
  }
  if (st.lookups >= kStatsWindow) {
    st.cache = st.hits * 8 >= st.lookups;
    st.lookups = st.hits = st.skipped = 0;
  }
  return out;
}

PyObject* RecordConverter::record(const Object& o) {
  const auto& e = o.entries();
  // Consecutive records nearly always share the last shape: its keys are
  // checked while the values are converted, in one pass over the record.
  // Any other record finds or makes its shape first.
  Shape* sh = nullptr;
  bool checked = false;
  if (last_shape_ < shapes_.size() && shapes_[last_shape_].keys.size() == e.size()) {
    sh = &shapes_[last_shape_];
  } else {
    sh = shape_for(o);
    if (sh == nullptr) return PyErr_Occurred() ? nullptr : general_.object(o, 0);
    checked = true;
  }
  for (;;) {
    Ref dict(PyDict_Copy(sh->templ));
    if (!dict) return nullptr;
    std::size_t i = 0;
    for (; i < e.size(); ++i) {
      if (!checked && !same_key(sh->keys[i], e[i].first)) break;
      const Value& v = e[i].second;
      PyObject* item;
      switch (v.tag()) {
        case Tag::Null:
          continue;  // the copy holds None already
        case Tag::String:
          item = field_string(v.as_string(), sh->stats[i]);
          break;
        default:
          item = convert(v, 1);
          break;
      }
      if (item == nullptr) return nullptr;
      const int rc = PyDict_SetItem(dict.get(), sh->keys[i], item);
      Py_DECREF(item);
      if (rc < 0) return nullptr;
    }
    if (i == e.size()) return dict.release();
    // Another key set: start over with its own shape.
    sh = shape_for(o);
    if (sh == nullptr) return PyErr_Occurred() ? nullptr : general_.object(o, 0);
    checked = true;
  }
}

PyObject* RecordConverter::list(std::span<const Value> records) {
  CollectorPause pause;
  Ref list(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) return nullptr;
  // Each record's map and its entries are separate allocations, so the walk
  // waits on memory more than it computes: the map a few records ahead and
  // the entries of the next ones are fetched early.
  constexpr std::size_t kAheadMap = 8, kAheadEntries = 4;
  const auto prefetch_map = [&](std::size_t j) {
    if (j < records.size() && records[j].is_object()) __builtin_prefetch(&records[j].as_object());
  };
  const auto prefetch_entries = [&](std::size_t j) {
    if (j < records.size() && records[j].is_object()) {
      const auto& e = records[j].as_object().entries();
      __builtin_prefetch(e.data());
      __builtin_prefetch(reinterpret_cast<const char*>(e.data()) + 64);
    }
  };
  for (std::size_t j = 0; j < kAheadMap; ++j) prefetch_map(j);
  for (std::size_t j = 0; j < kAheadEntries; ++j) prefetch_entries(j);
  for (std::size_t i = 0; i < records.size(); ++i) {
    prefetch_map(i + kAheadMap);
    prefetch_entries(i + kAheadEntries);
    PyObject* item = convert(records[i], 0);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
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
      !put(d.get(), "arity", PyLong_FromSize_t(fl.arity)) || !put(d.get(), "fields", fields.release())) {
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

void raise_stream_error(const KivolState* st, const KivolStreamError& err, PyObject* filename) {
  if (const KivolError* k = err.kivol()) {
    raise_kivol_error(st, *k);
    return;
  }
  std::string text = "I/O error while reading KIVOL: ";
  text += err.io()->message();
  if (err.io()->code != 0) {
    raise_os_error(err.io()->code, text, filename);
    return;
  }
  Ref obj(text_to_py(text));
  if (obj) PyErr_SetObject(PyExc_OSError, obj.get());
}

}  // namespace kivo::py
