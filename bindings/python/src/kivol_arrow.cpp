// KIVOL to Arrow for Python: the PyCapsule interface (`__arrow_c_stream__`,
// `__arrow_c_schema__`) on the document, the streams and the reader that
// kivol_read_arrow returns. The capsules hold the core's C stream and schema
// structs; a capsule dropped before a consumer took its struct releases it.
#include "kivol_api.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "args.hpp"
#include "core_call.hpp"
#include "kivo/kivol/arrow.hpp"
#include "kivo/kivol/ranges.hpp"

namespace kivo::py {
namespace {

// The capsule names consumers look for.
constexpr const char* kStreamCapsule = "arrow_array_stream";
// Each destructor looks its pointer up under the matching name, so a capsule is only freed as the
// kind it was made as.
constexpr const char* kSchemaCapsule = "arrow_schema";

// A consumer that takes the stream moves it out and leaves release null, as the Arrow C data
// interface asks; such a struct is only deleted, and one never taken is released first.
void stream_capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
  // GetPointer fails, with an error set, on a name mismatch; a destructor must not leave an error
  // pending, so it is cleared and nothing is freed.
  if (stream == nullptr) {
    PyErr_Clear();
    return;
  }
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// Same rules as the stream destructor, for a schema struct.
void schema_capsule_destructor(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (schema == nullptr) {
    PyErr_Clear();
    return;
  }
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

PyObject* stream_capsule(const KivolArrowReader& reader) {
  // The struct sits on the heap so its address stays valid inside the capsule after this call; the
  // unique_ptr frees it if a step fails first.
  auto stream = std::make_unique<ArrowArrayStream>();
  reader.export_stream(stream.get());
  PyObject* capsule = PyCapsule_New(stream.get(), kStreamCapsule, stream_capsule_destructor);
  // Without a capsule the exported stream is released here and the unique_ptr deletes the struct;
  // PyCapsule_New's error stays set.
  if (capsule == nullptr) {
    stream->release(stream.get());
    return nullptr;
  }
  // From here the capsule's destructor owns the struct.
  stream.release();
  return capsule;
}

PyObject* schema_capsule(const KivolArrowReader& reader) {
  // Same steps as stream_capsule, for the schema alone.
  auto schema = std::make_unique<ArrowSchema>();
  reader.export_schema(schema.get());
  PyObject* capsule = PyCapsule_New(schema.get(), kSchemaCapsule, schema_capsule_destructor);
  if (capsule == nullptr) {
    schema->release(schema.get());
    return nullptr;
  }
  schema.release();
  return capsule;
}

// `requested_schema`: the consumer's wish for another schema. Honouring it
// is optional; the records keep their own mapping, so it is accepted and
// the stream has the documented schema whatever it asks.
constexpr const char* kStreamParams[] = {"requested_schema"};

// Only checks the call's shape: at most the one `requested_schema`, by position or keyword. Its
// value is never read.
bool stream_args(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{name, kStreamParams, 0};
  PyObject* a[1];
  return unpack_args(sig, args, nargs, kwnames, a);
}

// A reader over `doc`, made without the interpreter lock (the document
// does not change after creation, and `doc` keeps it alive meanwhile).
std::optional<KivolArrowReader> reader_over(std::shared_ptr<const KivolDocument> doc,
                                            const ArrowExportOptions& options) {
  // The shared pointer held by this frame keeps the document alive while the reader is built
  // without the lock. An empty result means a signal handler raised.
  return without_lock([&] { return KivolArrowReader(*doc, options); });
}

// ---------------------------------------------------------------------------
// KivolArrowReader

struct ReaderObject {
  // The pointer is set right after allocation in read_arrow and deleted only in reader_dealloc.
  PyObject_HEAD KivolArrowReader* reader;  // owned; never changes after creation
};

// Assumes `self` is a ReaderObject; every caller is a slot, getter or method of the reader type.
const KivolArrowReader& reader_of(PyObject* self) { return *reinterpret_cast<ReaderObject*>(self)->reader; }

void reader_dealloc(PyObject* self) {
  // The type is read before tp_free, since the object's memory is gone afterwards; the decref
  // drops the reference an instance of a heap type holds on its type.
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ReaderObject*>(self)->reader;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* reader_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!stream_args("__arrow_c_stream__", args, nargs, kwnames)) return nullptr;
  // Each call exports a fresh stream from the same reader, so every capsule starts at the first
  // batch.
  return stream_capsule(reader_of(self));
}

PyObject* reader_arrow_c_schema(PyObject* self, PyObject*) {
  // METH_NOARGS methods are not wrapped by KIVO_ENTRY, so guard is applied here to keep C++
  // exceptions from reaching the interpreter.
  return guard([&] { return schema_capsule(reader_of(self)); });
}

PyObject* reader_batch_diagnostic_counts(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const std::vector<std::size_t> counts = reader_of(self).batch_diagnostic_counts();
    // For example, counts {2, 0} give [2, 0]. The list is made at full size, and each slot is
    // filled once by a stealing store.
    Ref list(PyList_New(static_cast<Py_ssize_t>(counts.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      PyObject* n = PyLong_FromSize_t(counts[i]);
      // On a failed int the Ref frees the partly filled list, and the conversion's error is
      // returned.
      if (n == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n);
    }
    return list.release();
  });
}

PyObject* reader_diagnostics(PyObject* self, void*) {
  // A read-only getter, since its setter is null; each read builds a new list.
  return guard([&] { return diagnostics_to_py(reader_of(self).diagnostics()); });
}

PyObject* reader_num_batches(PyObject* self, void*) {
  return PyLong_FromSize_t(reader_of(self).batch_count());
}

// Shared by the mapping and sequence length slots, so len() answers the record count through
// either protocol.
Py_ssize_t reader_length(PyObject* self) { return static_cast<Py_ssize_t>(reader_of(self).record_count()); }

PyObject* reader_repr(PyObject* self) {
  const KivolArrowReader& r = reader_of(self);
  // %zu takes the size_t counts as they are, giving, for example, "<KivolArrowReader records=3
  // columns=2 batches=1 diagnostics=0>".
  return PyUnicode_FromFormat("<KivolArrowReader records=%zu columns=%zu batches=%zu diagnostics=%zu>",
                              r.record_count(), r.layout().columns.size(), r.batch_count(),
                              r.diagnostics().size());
}

PyGetSetDef kReaderGetters[] = {
    {"diagnostics", reader_diagnostics, nullptr,
     "Every \u00a711.2 diagnostic of the records read, in record order, as\n"
     "`KivolDocument.diagnostics` gives them. A failed cast is null in its column\n"
     "and a `CastFailed` diagnostic here.",
     nullptr},
    {"num_batches", reader_num_batches, nullptr, "Number of record batches a stream yields.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kReaderMethods[] = {
    {"__arrow_c_stream__", KIVO_ENTRY(reader_arrow_c_stream), METH_FASTCALL | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The records as an Arrow C stream in a PyCapsule (the Arrow PyCapsule\n"
     "interface). Each call starts a new stream at the first batch;\n"
     "`requested_schema` is accepted and the documented schema kept."},
    {"__arrow_c_schema__", reader_arrow_c_schema, METH_NOARGS,
     "__arrow_c_schema__($self)\n--\n\n"
     "The schema of the stream as an Arrow C schema in a PyCapsule."},
    {"batch_diagnostic_counts", reader_batch_diagnostic_counts, METH_NOARGS,
     "batch_diagnostic_counts($self)\n--\n\n"
     "Number of diagnostics of each batch's records, in batch order;\n"
     "diagnostics after the last record count in none."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kReaderSlots[] = {
    {Py_tp_doc, const_cast<char*>("KIVOL records ready for Arrow consumers, made by `kivol_read_arrow`.\n\n"
                                  "`pyarrow.table(reader)`, `polars.DataFrame(reader)` and DuckDB read it\n"
                                  "through `__arrow_c_stream__`; `len(reader)` is the number of records.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(reader_repr)},
    {Py_tp_getset, kReaderGetters},
    {Py_tp_methods, kReaderMethods},
    {Py_mp_length, reinterpret_cast<void*>(reader_length)},
    {Py_sq_length, reinterpret_cast<void*>(reader_length)},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// kivol_read_arrow

constexpr const char* kReadParams[] = {"path_or_text", "batch_size", "threads", "validate"};

// A positive int argument; `name` for the messages.
bool positive_arg(const Signature& sig, std::size_t index, PyObject* arg, std::size_t& out) {
  // bool is an int subclass, so without this check True would pass as 1.
  if (!PyLong_Check(arg) || PyBool_Check(arg)) {
    raise_bad_argument(sig, index, "int", arg);
    return false;
  }
  // -1 is also a valid value, so only -1 with an error set (OverflowError past the long long
  // range) means failure.
  const long long n = PyLong_AsLongLong(arg);
  if (n == -1 && PyErr_Occurred()) return false;
  // For example, batch_size=0 raises "kivol_read_arrow() argument 'batch_size' must be at least 1,
  // not 0".
  if (n < 1) {
    PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be at least 1, not %lld", sig.name,
                 sig.params[index], n);
    return false;
  }
  out = static_cast<std::size_t>(n);
  return true;
}

// A str holding a line feed is KIVOL text (every document with a record has
// one); any other str, or an os.PathLike, names a file.
bool is_text(PyObject* arg) {
  // For example, "data.kivol" names a file and "a\n" is text; an empty str has no line feed and is
  // taken as a path.
  if (!PyUnicode_Check(arg)) return false;
  const Py_ssize_t n = PyUnicode_GetLength(arg);
  return n > 0 && PyUnicode_FindChar(arg, '\n', 0, n, 1) >= 0;
}

PyObject* read_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_read_arrow", kReadParams, 1, 1};
  PyObject* a[4];
  if (!unpack_args(sig, args, nargs, kwnames, a)) return nullptr;
  ArrowExportOptions options;
  // An absent batch_size leaves the default in ArrowExportOptions.
  if (a[1] != nullptr && !positive_arg(sig, 1, a[1], options.batch_rows)) return nullptr;
  // Absent and None are treated alike and leave the count to kivol_thread_count(0).
  if (a[2] != nullptr && a[2] != Py_None) {
    std::size_t threads = 1;
    if (!positive_arg(sig, 2, a[2], threads)) return nullptr;
    // More threads than batches in flight gains nothing; the cap keeps a
    // typo from starting thousands.
    options.threads = static_cast<unsigned>(std::min<std::size_t>(threads, 256));
  } else {
    options.threads = static_cast<unsigned>(kivol_thread_count(0));
  }
  bool validate = false;
  if (!bool_arg(sig, 3, a[3], validate)) return nullptr;
  // The module's state block is a KivolState; `module` is this function's self.
  KivolState* st = static_cast<KivolState*>(PyModule_GetState(module));

  std::optional<KivolArrowReader> reader;
  if (is_text(a[0])) {
    std::string_view text;
    if (!text_arg(sig, 0, a[0], text)) return nullptr;
    // Two failure levels: an empty optional is a Ctrl-C with its exception set, and an unexpected
    // result is the core's error, raised as KivolError.
    auto read = without_lock([&] { return KivolArrowReader::from_text(text, validate, options); });
    if (!read) return nullptr;
    if (!*read) {
      raise_kivol_error(st, read->error());
      return nullptr;
    }
    reader.emplace(std::move(**read));
  } else {
    PathArg path;
    if (!path_arg(sig, 0, a[0], path)) return nullptr;
    // The path is copied into owned C++ data before the lock is released, because no Python object
    // may be read meanwhile.
    const std::string file(path.text);
    auto read = without_lock([&] { return KivolArrowReader::from_file(file, validate, options); });
    if (!read) return nullptr;
    if (!*read) {
      // The path object goes along as the filename of an OSError.
      raise_stream_error(st, read->error(), path.object.get());
      return nullptr;
    }
    reader.emplace(std::move(**read));
  }
  // The reader moves to the heap before allocation, so if tp_alloc fails the unique_ptr frees it.
  auto owned = std::make_unique<KivolArrowReader>(std::move(*reader));
  PyObject* self = st->arrow_reader_type->tp_alloc(st->arrow_reader_type, 0);
  if (self == nullptr) return nullptr;
  // Ownership passes to the object here; reader_dealloc deletes it.
  reinterpret_cast<ReaderObject*>(self)->reader = owned.release();
  return self;
}

}  // namespace

// ---------------------------------------------------------------------------
// The document and the streams.

const char* const kDocumentArrowStreamDoc =
    "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
    "The records as an Arrow C stream in a PyCapsule (the Arrow PyCapsule\n"
    "interface), in batches of 65536 records, typed as `kivol_read_arrow`\n"
    "types them; `requested_schema` is accepted and the documented schema kept.";
// Each docstring starts with a "$self ... \n--\n\n" signature line, which inspect reads as the
// method's signature.
const char* const kDocumentArrowSchemaDoc =
    "__arrow_c_schema__($self)\n--\n\n"
    "The schema of `__arrow_c_stream__` as an Arrow C schema in a PyCapsule.";
// Shared by both stream types, since both reach their records through stream_rest.
const char* const kStreamArrowStreamDoc =
    "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
    "Reads the records not yet yielded to the end and gives them as an Arrow\n"
    "C stream in a PyCapsule, typed as `kivol_read_arrow` types them; the\n"
    "stream is exhausted afterwards, and a later call gives the same records.";

PyObject* document_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  if (!stream_args("__arrow_c_stream__", args, nargs, kwnames)) return nullptr;
  // Each call builds a new reader over the whole document with default options, so repeated calls
  // give the same records again.
  auto reader = reader_over(document_shared(self), ArrowExportOptions{});
  return reader ? stream_capsule(*reader) : nullptr;
}

PyObject* document_arrow_c_schema(PyObject* self, PyObject*) {
  // Guarded here because METH_NOARGS methods are not wrapped by KIVO_ENTRY.
  return guard([&]() -> PyObject* {
    auto reader = reader_over(document_shared(self), ArrowExportOptions{});
    return reader ? schema_capsule(*reader) : nullptr;
  });
}

PyObject* stream_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!stream_args("__arrow_c_stream__", args, nargs, kwnames)) return nullptr;
  // Null, with the error raised, when the stream is in use or fails; later calls get the same
  // rest, so each capsule repeats those records.
  std::shared_ptr<const KivolDocument> rest = stream_rest(self);
  if (!rest) return nullptr;
  auto reader = reader_over(std::move(rest), ArrowExportOptions{});
  return reader ? stream_capsule(*reader) : nullptr;
}

// Instances come only from kivol_read_arrow, which allocates through tp_alloc; Python code cannot
// instantiate the type or change its attributes.
PyType_Spec kivol_arrow_reader_spec = {
    "kivo_native.KivolArrowReader", sizeof(ReaderObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, kReaderSlots};

// The null entry ends the table.
PyMethodDef kivol_arrow_functions[] = {
    {"kivol_read_arrow", KIVO_ENTRY(read_arrow), METH_FASTCALL | METH_KEYWORDS,
     "kivol_read_arrow(path_or_text, *, batch_size=65536, threads=None, validate=False)\n--\n\n"
     "Read a KIVOL file, or text, for Arrow consumers (the Arrow PyCapsule\n"
     "interface): `pyarrow.table(r)`, `polars.DataFrame(r)`, DuckDB's\n"
     "`duckdb.sql(\"select ... from r\")` read the returned `KivolArrowReader`\n"
     "without a copy through Python objects.\n\n"
     "A str holding a line feed is KIVOL text; any other str, or an\n"
     "os.PathLike, is a file path. Batches hold `batch_size` records. `threads`\n"
     "threads (None: one per core, up to 8) read the text in ranges and build\n"
     "that many batches at once. The column types follow the mapping in the\n"
     "KIVOL guide (\u00a716): declared types as int64, float64, bool and utf8,\n"
     "untyped fields the narrowest type of their values, blocks and nested\n"
     "values as JSON text; a failed cast is null. `validate` as for\n"
     "`kivol_parse`. Raises `KivolError` on a hard error, `OSError` when the\n"
     "file cannot be read."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kivo::py
