// The four KIVOL classes: a parsed document, one record of a record-mode
// stream, and the in-memory and file streams. None can be made from Python;
// the module's functions create them.
#include "kivol_api.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "args.hpp"
#include "kivo/kivol/arrow.hpp"
#include "convert.hpp"

namespace kivo::py {
namespace {

// Every type in this file gets these flags. Python code cannot call the type to build an instance,
// and the type's attributes cannot be set. Instances come only from `new_document`, `new_record`,
// `new_stream` and `new_file_stream`. The record type adds GC support in its spec.
constexpr unsigned long kFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;

// Builds a Python list of ints from the sizes, e.g. {3, 7} gives [3, 7]. On a failed allocation it
// returns nullptr with the Python error set, and `Ref` drops the partly filled list.
PyObject* size_list(std::span<const std::size_t> items) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (std::size_t n : items) {
    PyObject* o = PyLong_FromSize_t(n);
    if (o == nullptr) return nullptr;
    // SET_ITEM steals `o`'s reference and ignores the slot's old contents. That is correct only
    // because `PyList_New` left every slot empty.
    PyList_SET_ITEM(list.get(), i++, o);
  }
  return list.release();
}

// ---------------------------------------------------------------------------
// KivolDocument

struct DocumentObject {
  // Owned, and shared with the Arrow streams exported from it; never changes
  // after creation.
  PyObject_HEAD std::shared_ptr<KivolDocument>* doc;
};

// Two dereferences: the object's pointer to the heap `shared_ptr`, then the document itself. The
// pointer is set by `new_document` before the object reaches Python.
KivolDocument& doc_of(PyObject* self) { return **reinterpret_cast<DocumentObject*>(self)->doc; }

void document_dealloc(PyObject* self) {
  // The type is read before `tp_free` releases `self`. Each heap-type instance owns a reference to
  // its type, and that reference is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  // The last owner (this object or an exported stream) frees the document
  // through delete_kivol_document, which trims the heap after a large one.
  delete reinterpret_cast<DocumentObject*>(self)->doc;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* document_records(PyObject* self, void*) {
  // Each access converts every record anew, so two reads of `records` give two distinct lists of
  // dicts.
  return guard([&] { return RecordConverter().list(doc_of(self).records); });
}

PyObject* document_version(PyObject* self, void*) { return PyLong_FromUnsignedLong(doc_of(self).version); }

PyObject* document_diagnostics(PyObject* self, void*) {
  return guard([&] { return diagnostics_to_py(doc_of(self).diagnostics); });
}

PyObject* document_field_lists(PyObject* self, void*) {
  return guard([&] { return field_lists_to_py(doc_of(self).field_lists); });
}

PyObject* document_record_field_lists(PyObject* self, void*) {
  // One entry per record: the position in `field_lists` that record was parsed under.
  return size_list(doc_of(self).record_field_lists);
}

PyObject* document_record_lines(PyObject* self, void*) { return size_list(doc_of(self).record_lines); }

constexpr const char* kIndexParam[] = {"index"};

// Accepts any object with `__index__`. A negative index raises ValueError, and an index past the
// records gives None. Example: -1 gives overflow 0 and i = -1, so ValueError; -2**70 gives
// overflow -1, so ValueError; 2**70 gives overflow 1, so None without asking the document.
PyObject* document_field_list_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr Signature sig{"field_list_for", kIndexParam, 1};
  PyObject* a[1];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return nullptr;
  if (!PyIndex_Check(a[0])) {
    raise_bad_argument(sig, 0, "int", a[0]);
    return nullptr;
  }
  // Turns an `__index__` object, such as True, into an exact int (1), so the 64-bit read below
  // sees a plain int.
  Ref index(PyNumber_Index(a[0]));
  if (!index) return nullptr;
  int overflow = 0;
  long long i = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a valid value and the error marker, so only a pending exception marks failure.
  if (i == -1 && PyErr_Occurred()) return nullptr;
  if (overflow < 0 || (overflow == 0 && i < 0)) {
    PyErr_SetString(PyExc_ValueError, "field_list_for() argument 'index' must be non-negative");
    return nullptr;
  }
  // An index too large for 64 bits is past every record too.
  const FieldList* list = overflow > 0 ? nullptr : doc_of(self).field_list_for(static_cast<std::size_t>(i));
  // A null list from the document becomes None rather than an error.
  if (list == nullptr) Py_RETURN_NONE;
  return field_list_to_py(*list);
}

// The GIL is released while the immutable document is serialized, so other threads can run
// meanwhile. `out` lives outside the unlocked block because `text_to_py` needs the GIL back.
PyObject* document_to_json(PyObject* self, PyObject*) {
  return guard([&] {
    std::string out;
    {
      GilRelease unlocked;
      out = doc_of(self).to_json();
    }
    return text_to_py(out);
  });
}

PyObject* document_to_ndjson(PyObject* self, PyObject*) {
  return guard([&] {
    std::string out;
    {
      GilRelease unlocked;
      out = doc_of(self).to_ndjson();
    }
    return text_to_py(out);
  });
}

// The result is placed in `out` while the GIL is released and inspected only after it returns,
// since raising `KivolError` and building the str both need the GIL.
PyObject* document_to_kivol(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    std::optional<std::expected<std::string, KivolError>> out;
    {
      GilRelease unlocked;
      out.emplace(doc_of(self).to_kivol());
    }
    if (!*out) {
      // If the module state is gone, `kivol_state_of` has already set RuntimeError, so returning
      // nullptr is correct on both paths.
      if (const KivolState* st = kivol_state_of(Py_TYPE(self))) raise_kivol_error(st, out->error());
      return nullptr;
    }
    return text_to_py(**out);
  });
}

Py_ssize_t document_length(PyObject* self) { return static_cast<Py_ssize_t>(doc_of(self).records.size()); }

// Supports negative indexes from the end. With 3 records, -2 gives 1 and returns `records[1]`,
// while -4 gives -1 and raises IndexError. An int too big for `Py_ssize_t`, such as 10**30, is
// clamped to the maximum and also raises IndexError.
PyObject* document_item(PyObject* self, PyObject* key) {
  return guard([&]() -> PyObject* {
    if (!PyIndex_Check(key)) {
      PyErr_Format(PyExc_TypeError, "KivolDocument index must be int, not %.50s",
                   key == Py_None ? "None" : Py_TYPE(key)->tp_name);
      return nullptr;
    }
    // Clamped on overflow, which is out of range either way.
    Py_ssize_t i = PyNumber_AsSsize_t(key, nullptr);
    if (i == -1 && PyErr_Occurred()) return nullptr;
    const auto& records = doc_of(self).records;
    const auto n = static_cast<Py_ssize_t>(records.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
      PyErr_SetString(PyExc_IndexError, "KIVOL record index out of range");
      return nullptr;
    }
    return RecordConverter().value(records[static_cast<std::size_t>(i)]);
  });
}

// Converts all records into a list up front and iterates that list. The iterator is a snapshot,
// and its first step already paid for converting every record.
PyObject* document_iter(PyObject* self) {
  return guard([&]() -> PyObject* {
    Ref list(RecordConverter().list(doc_of(self).records));
    return list ? PyObject_GetIter(list.get()) : nullptr;
  });
}

PyObject* document_repr(PyObject* self) {
  const KivolDocument& doc = doc_of(self);
  // The version is cast to match `%lu`, and the sizes use `%zu`.
  return PyUnicode_FromFormat("<KivolDocument version=%lu records=%zu field_lists=%zu diagnostics=%zu>",
                              static_cast<unsigned long>(doc.version), doc.records.size(),
                              doc.field_lists.size(), doc.diagnostics.size());
}

// All getters are read-only (no setter), and the table ends with an all-null sentinel.
PyGetSetDef kDocumentGetters[] = {
    {"records", document_records, nullptr, "Records in document order, each a dict (\u00a712.1).", nullptr},
    {"version", document_version, nullptr, "Format version from the prologue (\u00a74.1).", nullptr},
    {"diagnostics", document_diagnostics, nullptr, "Every \u00a711.2 diagnostic, in record order.", nullptr},
    {"field_lists", document_field_lists, nullptr, "Field lists in declaration order (\u00a74.2).", nullptr},
    {"record_field_lists", document_record_field_lists, nullptr,
     "`records[i]` was parsed under `field_lists[record_field_lists[i]]`.", nullptr},
    {"record_lines", document_record_lines, nullptr, "1-based source line of each record's record line.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The Arrow entry points let Arrow consumers read the document. The exported streams share
// ownership of the document through its `shared_ptr`.
PyMethodDef kDocumentMethods[] = {
    {"field_list_for", KIVO_ENTRY(document_field_list_for), METH_FASTCALL | METH_KEYWORDS,
     "field_list_for($self, index)\n--\n\n"
     "The field list in effect for record `index`, or `None`."},
    {"to_json", document_to_json, METH_NOARGS,
     "to_json($self)\n--\n\n"
     "Canonical JSON **array** projection (\u00a712.1)."},
    {"to_ndjson", document_to_ndjson, METH_NOARGS,
     "to_ndjson($self)\n--\n\n"
     "Canonical **NDJSON** projection (\u00a712.2)."},
    {"to_kivol", document_to_kivol, METH_NOARGS,
     "to_kivol($self)\n--\n\n"
     "Canonical KIVOL serialization (\u00a714).\n\n"
     "Raises `KivolError` with kind `Unwritable` when a value has no KIVOL\n"
     "rendering (\u00a714.3) \u2014 unreachable for a parsed document (\u00a714.1)."},
    {"__arrow_c_stream__", KIVO_ENTRY(document_arrow_c_stream), METH_FASTCALL | METH_KEYWORDS,
     kDocumentArrowStreamDoc},
    {"__arrow_c_schema__", document_arrow_c_schema, METH_NOARGS, kDocumentArrowSchemaDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Both length slots use one function. There is no `sq_contains`, so `x in doc` falls back to
// `tp_iter` and compares against the converted record dicts.
PyType_Slot kDocumentSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("A fully parsed KIVOL document (\u00a74\u2013\u00a710).\n\n"
                       "Iterating the document yields the record dicts; `diagnostics` holds every\n"
                       "\u00a711.2 observation in record order.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(document_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(document_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(document_iter)},
    {Py_tp_getset, kDocumentGetters},
    {Py_tp_methods, kDocumentMethods},
    {Py_mp_length, reinterpret_cast<void*>(document_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(document_item)},
    {Py_sq_length, reinterpret_cast<void*>(document_length)},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// KivolRecord

struct RecordObject {
  // Because the dict is shared, changes made through `record.values` are seen by `record[key]`,
  // `get`, `len` and iteration.
  PyObject_HEAD PyObject* values;  // dict, the same object on every access
  PyObject* diagnostics;           // list
  // 0-based position in the document; `line` is 1-based, and `field_list` indexes the reader's
  // field lists.
  std::size_t index;
  std::size_t line;
  std::size_t field_list;
};

RecordObject* rec_of(PyObject* self) { return reinterpret_cast<RecordObject*>(self); }

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  // The type is visited because each heap-type instance holds a reference to it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(rec_of(self)->values);
  Py_VISIT(rec_of(self)->diagnostics);
  return 0;
}

// May be run by the cycle collector on a live object, leaving `values` and `diagnostics` null.
// `values_of` and `record_diagnostics` tolerate that.
int record_clear(PyObject* self) {
  Py_CLEAR(rec_of(self)->values);
  Py_CLEAR(rec_of(self)->diagnostics);
  return 0;
}

void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking first keeps the collector from visiting the object while its fields are being
  // cleared.
  PyObject_GC_UnTrack(self);
  record_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The values dict; a record cleared by the collector has an empty one.
PyObject* values_of(PyObject* self) {
  PyObject* v = rec_of(self)->values;
  if (v == nullptr) {
    // If `PyDict_New` fails, it returns nullptr with MemoryError set. `values` stays null, every
    // caller returns nullptr, and the next access tries again.
    v = PyDict_New();
    // The new dict is stored so that later accesses return the same object, as the `values` field
    // promises.
    rec_of(self)->values = v;
  }
  return v;
}

// The X variant is needed because `values_of` returns nullptr when it fails to allocate.
PyObject* record_values(PyObject* self, void*) { return Py_XNewRef(values_of(self)); }

PyObject* record_diagnostics(PyObject* self, void*) {
  PyObject* d = rec_of(self)->diagnostics;
  // After a clear, a new empty list is returned on each access; unlike `values`, it is not stored.
  return d != nullptr ? Py_NewRef(d) : PyList_New(0);
}

PyObject* record_index(PyObject* self, void*) { return PyLong_FromSize_t(rec_of(self)->index); }
PyObject* record_line(PyObject* self, void*) { return PyLong_FromSize_t(rec_of(self)->line); }
PyObject* record_field_list(PyObject* self, void*) { return PyLong_FromSize_t(rec_of(self)->field_list); }

// Returns the record's own dict, not a copy, so changes made through it show in the record.
PyObject* record_to_dict(PyObject* self, PyObject*) { return Py_XNewRef(values_of(self)); }

PyObject* record_keys(PyObject* self, PyObject*) {
  PyObject* v = values_of(self);
  return v != nullptr ? PyDict_Keys(v) : nullptr;
}

PyObject* record_items(PyObject* self, PyObject*) {
  PyObject* v = values_of(self);
  return v != nullptr ? PyDict_Items(v) : nullptr;
}

constexpr const char* kGetParams[] = {"key", "default"};

// `key` is required and `default` optional; when `default` is omitted, `a[1]` stays null and None
// is returned.
PyObject* record_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"get", kGetParams, 1};
  PyObject* a[2];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return nullptr;
  PyObject* v = values_of(self);
  if (v == nullptr) return nullptr;
  PyObject* found = nullptr;
  // `PyDict_GetItemRef` returns 1 with a new reference in `found`, 0 when the key is absent, or -1
  // with an error such as TypeError for an unhashable key.
  int r = PyDict_GetItemRef(v, a[0], &found);
  if (r < 0) return nullptr;
  if (r == 0) return Py_NewRef(a[1] != nullptr ? a[1] : Py_None);
  return found;
}

PyObject* record_item(PyObject* self, PyObject* key) {
  PyObject* v = values_of(self);
  if (v == nullptr) return nullptr;
  PyObject* found = nullptr;
  int r = PyDict_GetItemRef(v, key, &found);
  if (r < 0) return nullptr;
  if (r == 0) {
    // `%S` inserts `str(key)`, so a missing key `age` gives KeyError("no field age"). If
    // formatting fails, its own error stays set instead.
    Ref text(PyUnicode_FromFormat("no field %S", key));
    if (text) PyErr_SetObject(PyExc_KeyError, text.get());
    return nullptr;
  }
  return found;
}

int record_contains(PyObject* self, PyObject* key) {
  PyObject* v = values_of(self);
  // -1 tells Python an error is set, which is the contract for `sq_contains`.
  return v != nullptr ? PyDict_Contains(v, key) : -1;
}

Py_ssize_t record_length(PyObject* self) {
  PyObject* v = values_of(self);
  return v != nullptr ? PyDict_Size(v) : -1;
}

PyObject* record_iter(PyObject* self) {
  PyObject* v = values_of(self);
  if (v == nullptr) return nullptr;
  // Iterates a list of keys taken now, like a dict's `__iter__` yields keys. Changing the dict
  // during the loop does not raise.
  Ref keys(PyDict_Keys(v));
  return keys ? PyObject_GetIter(keys.get()) : nullptr;
}

PyObject* record_repr(PyObject* self) {
  PyObject* v = values_of(self);
  if (v == nullptr) return nullptr;
  // The field count is the dict's current size, so it reflects any changes made through `values`.
  return PyUnicode_FromFormat("<KivolRecord index=%zu line=%zu fields=%zd>", rec_of(self)->index,
                              rec_of(self)->line, PyDict_Size(v));
}

PyGetSetDef kRecordGetters[] = {
    {"values", record_values, nullptr, "The record itself, as a plain dict.", nullptr},
    {"diagnostics", record_diagnostics, nullptr, "Diagnostics produced by this record alone (\u00a711.2).",
     nullptr},
    {"index", record_index, nullptr, "0-based position in the document.", nullptr},
    {"line", record_line, nullptr, "1-based source line of the record line.", nullptr},
    {"field_list", record_field_list, nullptr, "Index into the reader's field lists.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kRecordMethods[] = {
    {"to_dict", record_to_dict, METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "Alias for `values` \u2014 mirrors `dict(record)` usage."},
    {"keys", record_keys, METH_NOARGS, "keys($self)\n--\n\n"},
    {"items", record_items, METH_NOARGS,
     "items($self)\n--\n\n"
     "`(name, value)` pairs, like a dict.\n\n"
     "There is no matching `values()` method: `record.values` is already the\n"
     "record's dict (a getter), and shadowing it with a dict-style method\n"
     "would break every caller that reads the attribute."},
    {"get", KIVO_ENTRY(record_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, key, default=None)\n--\n\n"
     "`dict`-style lookup with a default."},
    {nullptr, nullptr, 0, nullptr},
};

// The GC slots match `Py_TPFLAGS_HAVE_GC`, which `kivol_record_spec` adds. Only records hold
// references to other Python objects here.
PyType_Slot kRecordSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("One record produced by `kivol_stream_records` \u2014 the values dict plus its\n"
                       "position and its own diagnostics (\u00a711.2).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(record_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(record_iter)},
    {Py_tp_getset, kRecordGetters},
    {Py_tp_methods, kRecordMethods},
    {Py_mp_length, reinterpret_cast<void*>(record_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(record_item)},
    {Py_sq_length, reinterpret_cast<void*>(record_length)},
    {Py_sq_contains, reinterpret_cast<void*>(record_contains)},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// Streams

// Exclusive use of a stream for one step or one getter. A second user, be it
// re-entrant code or another thread, is refused instead of racing the reader.
class Exclusive {
 public:
  // `exchange` returns the previous flag, so only the caller that saw false holds the stream. A
  // second caller sees true, gets `held_` false, and its destructor leaves the flag alone. The
  // acquire/release pair makes the reader state written by one holder visible to the next.
  explicit Exclusive(std::atomic<bool>& busy) noexcept
      : busy_(busy), held_(!busy.exchange(true, std::memory_order_acquire)) {}
  ~Exclusive() {
    if (held_) busy_.store(false, std::memory_order_release);
  }
  // Not copyable: two copies would both reset the flag.
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

  // False with ValueError set when the stream is in use.
  bool acquired(PyObject* self) const {
    if (!held_) {
      PyErr_Format(PyExc_ValueError, "%s already executing", Py_TYPE(self)->tp_name);
    }
    return held_;
  }

 private:
  std::atomic<bool>& busy_;
  bool held_;
};

// A record as the stream's mode wants it: a dict, or a KivolRecord.
PyObject* emit(PyObject* self, const KivolRecord& rec, RecordConverter& conv, bool records) {
  // Dict mode converts only the values. Record mode also carries the index, line, field list and
  // diagnostics in a `KivolRecord`.
  if (!records) return conv.value(rec.values);
  const KivolState* st = kivol_state_of(Py_TYPE(self));
  return st != nullptr ? new_record(st, rec, conv) : nullptr;
}

// Members are destroyed in reverse order, so `stream` is destroyed before `text`, the text it
// reads.
struct MemoryStream {
  MemoryStream(TextArg&& t, KivolStream&& s) : text(std::move(t)), stream(std::move(s)) {}
  TextArg text;  // what the stream reads; immutable, so its UTF-8 stays put
  KivolStream stream;
  // One converter is reused for every record this stream emits.
  RecordConverter conv;
  // The mode chosen at creation: false yields dicts, true yields `KivolRecord` objects.
  bool records = false;
  std::atomic<bool> busy{false};
  std::shared_ptr<const KivolDocument> arrow_rest;  // what the first Arrow export collected
};

struct FileStream {
  explicit FileStream(KivolFileStream&& s) : stream(std::move(s)) {}
  KivolFileStream stream;
  RecordConverter conv;
  bool records = false;
  std::atomic<bool> busy{false};
  std::shared_ptr<const KivolDocument> arrow_rest;  // what the first Arrow export collected
};

template <typename Impl>
struct StreamObject {
  // Created in `new_stream` or `new_file_stream`, deleted only in `stream_dealloc`.
  PyObject_HEAD Impl* impl;  // owned
};

template <typename Impl>
Impl& impl_of(PyObject* self) {
  return *reinterpret_cast<StreamObject<Impl>*>(self)->impl;
}

template <typename Impl>
void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<StreamObject<Impl>*>(self)->impl;
  type->tp_free(self);
  Py_DECREF(type);
}

// One step: the next record in the stream's mode, StopIteration at the end,
// or the error that ends the stream. Once the reader has met its end or an
// error it reports the end on every later step.
PyObject* memory_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    MemoryStream& s = impl_of<MemoryStream>(self);
    Exclusive use(s.busy);
    if (!use.acquired(self)) return nullptr;
    // `next` yields an expected holding an optional record. An error ends the stream, an empty
    // optional marks the end, and otherwise the record is emitted.
    auto item = s.stream.next();
    if (!item) {
      if (const KivolState* st = kivol_state_of(Py_TYPE(self))) raise_kivol_error(st, item.error());
      return nullptr;
    }
    if (!*item) return nullptr;  // the end: StopIteration
    return emit(self, **item, s.conv, s.records);
  });
}

PyObject* file_next(PyObject* self) {
  return guard([&]() -> PyObject* {
    FileStream& s = impl_of<FileStream>(self);
    Exclusive use(s.busy);
    if (!use.acquired(self)) return nullptr;
    auto item = s.stream.next();
    if (!item) {
      // Unlike the memory stream, the error goes through `raise_stream_error`. Per the type's
      // docs, that gives `KivolError` for a malformed document and `OSError` for a failed read.
      if (const KivolState* st = kivol_state_of(Py_TYPE(self))) raise_stream_error(st, item.error());
      return nullptr;
    }
    // nullptr with no exception set is how `tp_iternext` reports StopIteration.
    if (!*item) return nullptr;
    return emit(self, **item, s.conv, s.records);
  });
}

// Every getter takes the same `busy` flag as `__next__`. Reading a getter from another thread
// during a step, or from inside one, raises ValueError instead of touching the reader mid-step.
template <typename Impl>
PyObject* stream_version(PyObject* self, void*) {
  Impl& s = impl_of<Impl>(self);
  Exclusive use(s.busy);
  if (!use.acquired(self)) return nullptr;
  return PyLong_FromUnsignedLong(s.stream.version());
}

template <typename Impl>
PyObject* stream_field_lists(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    Impl& s = impl_of<Impl>(self);
    Exclusive use(s.busy);
    if (!use.acquired(self)) return nullptr;
    return field_lists_to_py(s.stream.field_lists());
  });
}

template <typename Impl>
PyObject* stream_trailing(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    Impl& s = impl_of<Impl>(self);
    Exclusive use(s.busy);
    if (!use.acquired(self)) return nullptr;
    return diagnostics_to_py(s.stream.trailing_diagnostics());
  });
}

template <typename Impl>
PyObject* stream_diagnostics(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    Impl& s = impl_of<Impl>(self);
    Exclusive use(s.busy);
    if (!use.acquired(self)) return nullptr;
    return diagnostics_to_py(s.stream.diagnostics());
  });
}

template <typename Impl>
PyObject* stream_diagnostic_count(PyObject* self, void*) {
  Impl& s = impl_of<Impl>(self);
  Exclusive use(s.busy);
  if (!use.acquired(self)) return nullptr;
  return PyLong_FromSize_t(s.stream.diagnostic_count());
}

// The same text on both stream classes.
constexpr const char* kStreamDiagnosticsDoc =
    "Diagnostics met so far, the same dicts as\n"
    "`KivolDocument.diagnostics`: those of every record yielded, in order, then\n"
    "the trailing ones once iteration has ended. This is how a dict-mode stream\n"
    "reports a failed cast (`CastFailed`, the field's value is None). Keeps the\n"
    "first 1000; `diagnostic_count` counts them all.";
constexpr const char* kStreamDiagnosticCountDoc =
    "Number of diagnostics met so far, including those past the 1000 that\n"
    "`diagnostics` keeps.";

// The two getter tables differ only in the wording of `trailing_diagnostics`.
PyGetSetDef kMemoryStreamGetters[] = {
    {"version", stream_version<MemoryStream>, nullptr, "Format version from the prologue (\u00a74.1).",
     nullptr},
    {"field_lists", stream_field_lists<MemoryStream>, nullptr,
     "Field lists seen so far, in declaration order (\u00a74.2).", nullptr},
    {"diagnostics", stream_diagnostics<MemoryStream>, nullptr, kStreamDiagnosticsDoc, nullptr},
    {"diagnostic_count", stream_diagnostic_count<MemoryStream>, nullptr, kStreamDiagnosticCountDoc, nullptr},
    {"trailing_diagnostics", stream_trailing<MemoryStream>, nullptr,
     "Diagnostics found after the last record \u2014 `OrphanBlockLine` at end of\n"
     "input (\u00a711.2). Empty until iteration finishes.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kFileStreamGetters[] = {
    {"version", stream_version<FileStream>, nullptr, "Format version from the prologue (\u00a74.1).",
     nullptr},
    {"field_lists", stream_field_lists<FileStream>, nullptr,
     "Field lists seen so far, in declaration order (\u00a74.2).", nullptr},
    {"diagnostics", stream_diagnostics<FileStream>, nullptr, kStreamDiagnosticsDoc, nullptr},
    {"diagnostic_count", stream_diagnostic_count<FileStream>, nullptr, kStreamDiagnosticCountDoc, nullptr},
    {"trailing_diagnostics", stream_trailing<FileStream>, nullptr,
     "Diagnostics recorded after the last record (\u00a711.2).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The stubs type the streams by what they yield (KivolStream[KivolRecord]);
// subscripting the class at run time gives the matching alias.
PyMethodDef kStreamMethods[] = {
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
    {"__arrow_c_stream__", KIVO_ENTRY(stream_arrow_c_stream), METH_FASTCALL | METH_KEYWORDS,
     kStreamArrowStreamDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMemoryStreamSlots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator over the records of an in-memory KIVOL document.\n\n"
                                  "Yields record dicts, or `KivolRecord` objects when built by\n"
                                  "`kivol_stream_records`. A hard error (\u00a711.1) is raised from "
                                  "`__next__` and\n"
                                  "ends the iteration.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc<MemoryStream>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(memory_next)},
    {Py_tp_getset, kMemoryStreamGetters},
    {Py_tp_methods, kStreamMethods},
    {0, nullptr},
};

PyType_Slot kFileStreamSlots[] = {
    {Py_tp_doc,
     const_cast<char*>("Iterator over the records of a KIVOL **file**, read incrementally "
                       "(\u00a715.1).\n\n"
                       "The document is never held in memory: live memory is one record, bounded by\n"
                       "`MAX_KIVOL_RECORD_BYTES` (\u00a713). A malformed document raises "
                       "`KivolError`; a\n"
                       "failed read raises `OSError`.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc<FileStream>)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(file_next)},
    {Py_tp_getset, kFileStreamGetters},
    {Py_tp_methods, kStreamMethods},
    {0, nullptr},
};

}  // namespace

// Each spec sizes its instances by the object struct it uses. Only the record type adds GC.
PyType_Spec kivol_document_spec = {"kivo_native.KivolDocument", sizeof(DocumentObject), 0, kFlags,
                                   kDocumentSlots};
PyType_Spec kivol_record_spec = {"kivo_native.KivolRecord", sizeof(RecordObject), 0,
                                 kFlags | Py_TPFLAGS_HAVE_GC, kRecordSlots};
PyType_Spec kivol_stream_spec = {"kivo_native.KivolStream", sizeof(StreamObject<MemoryStream>), 0, kFlags,
                                 kMemoryStreamSlots};
PyType_Spec kivol_file_stream_spec = {"kivo_native.KivolFileStream", sizeof(StreamObject<FileStream>), 0,
                                      kFlags, kFileStreamSlots};

// Returns the module state only while its `error` field is set, and treats a null field as a
// module that is gone. In that case it sets RuntimeError unless an error is already pending, so
// callers can simply return nullptr.
KivolState* kivol_state_of(PyTypeObject* type) {
  auto* st = static_cast<KivolState*>(PyType_GetModuleState(type));
  if (st != nullptr && st->error != nullptr) return st;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the kivo_native module is gone");
  return nullptr;
}

std::shared_ptr<const KivolDocument> document_shared(PyObject* self) {
  // Copies the `shared_ptr`, adding an owner, so the document lives as long as the caller keeps
  // the copy, even past the Python object.
  return *reinterpret_cast<DocumentObject*>(self)->doc;
}

namespace {

// Collects the rest once; later exports share it (a consumer such as DuckDB
// asks for the stream more than once).
template <typename Impl>
std::shared_ptr<const KivolDocument> rest_of(PyObject* self, const KivolState* st) {
  Impl& s = impl_of<Impl>(self);
  Exclusive use(s.busy);
  if (!use.acquired(self)) return nullptr;
  // Later exports reuse the first result, whatever the stream has done since.
  if (s.arrow_rest) return s.arrow_rest;
  auto rest = collect_rest(s.stream);
  if (!rest) {
    // The error kind is chosen at compile time to match the stream type.
    if constexpr (std::is_same_v<Impl, MemoryStream>) {
      raise_kivol_error(st, rest.error());
    } else {
      raise_stream_error(st, rest.error());
    }
    return nullptr;
  }
  // Only a success is stored, so after a failure a later export calls `collect_rest` again.
  s.arrow_rest = std::make_shared<const KivolDocument>(std::move(*rest));
  return s.arrow_rest;
}

}  // namespace

std::shared_ptr<const KivolDocument> stream_rest(PyObject* self) {
  const KivolState* st = kivol_state_of(Py_TYPE(self));
  if (st == nullptr) return nullptr;
  // Dispatches on the exact type. Anything other than the memory stream type is treated as a file
  // stream, so callers must pass one of the two stream types.
  if (Py_TYPE(self) == st->stream_type) return rest_of<MemoryStream>(self, st);
  return rest_of<FileStream>(self, st);
}

PyObject* new_document(const KivolState* st, KivolDocument&& doc) {
  // The custom deleter makes `delete_kivol_document` run when the last owner, Python object or
  // Arrow stream, lets go. The `unique_ptr` frees everything if `tp_alloc` fails.
  auto owned = std::make_unique<std::shared_ptr<KivolDocument>>(
      std::shared_ptr<KivolDocument>(new KivolDocument(std::move(doc)), delete_kivol_document));
  PyObject* self = st->document_type->tp_alloc(st->document_type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<DocumentObject*>(self)->doc = owned.release();
  return self;
}

PyObject* new_record(const KivolState* st, const KivolRecord& rec, RecordConverter& conv) {
  // Values and diagnostics are converted before allocating, so a failed conversion leaves no
  // half-built record. The dict check keeps the rule that `values` is always a dict.
  Ref values(conv.value(rec.values));
  if (!values) return nullptr;
  if (!PyDict_Check(values.get())) {
    PyErr_SetString(PyExc_TypeError, "KIVOL record is not an object");
    return nullptr;
  }
  Ref diags(diagnostics_to_py(rec.diagnostics));
  if (!diags) return nullptr;
  // `tp_alloc` zeroes the fields. If the collector visits before they are set, `Py_VISIT` skips
  // the nulls.
  PyObject* self = st->record_type->tp_alloc(st->record_type, 0);
  if (self == nullptr) return nullptr;
  RecordObject* r = rec_of(self);
  r->values = values.release();
  r->diagnostics = diags.release();
  r->index = rec.index;
  r->line = rec.line;
  r->field_list = rec.field_list;
  return self;
}

PyObject* new_stream(const KivolState* st, TextArg&& text, KivolStream&& stream, bool records) {
  // The text moves into the same object as the stream, which keeps the bytes the stream reads
  // alive as long as the stream is.
  auto impl = std::make_unique<MemoryStream>(std::move(text), std::move(stream));
  impl->records = records;
  PyObject* self = st->stream_type->tp_alloc(st->stream_type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<StreamObject<MemoryStream>*>(self)->impl = impl.release();
  return self;
}

PyObject* new_file_stream(const KivolState* st, KivolFileStream&& stream, bool records) {
  // Built like `new_stream`, but with no text to keep, since the file stream reads from the file
  // itself.
  auto impl = std::make_unique<FileStream>(std::move(stream));
  impl->records = records;
  PyObject* self = st->file_stream_type->tp_alloc(st->file_stream_type, 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<StreamObject<FileStream>*>(self)->impl = impl.release();
  return self;
}

}  // namespace kivo::py
