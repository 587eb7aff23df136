// The KIVOL part of the module: its exception, four classes, nine functions
// and six constants, and the per-module state that finds them again.
//
// Every class and the exception are heap types made for each module object,
// so each interpreter that imports the module gets its own; the module state
// holds them, and code that needs one reaches it through the module (for the
// functions) or through the type of `self` (for methods).
#pragma once

#include "frame.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kivo/kivol/kivol.hpp"
#include "args.hpp"
#include "convert.hpp"

namespace kivo::py {

// The module's state (its m_size is sizeof(KivolState)). Strong references,
// null until registration has made them.
struct KivolState {
  PyObject* error;                  // kivo_native.KivolError
  PyTypeObject* document_type;      // kivo_native.KivolDocument
  PyTypeObject* record_type;        // kivo_native.KivolRecord
  PyTypeObject* stream_type;        // kivo_native.KivolStream
  PyTypeObject* file_stream_type;   // kivo_native.KivolFileStream
  PyTypeObject* arrow_reader_type;  // kivo_native.KivolArrowReader
};

// Module hooks, called from the module definition.
int kivol_exec(PyObject* module);  // registers everything; -1 with an error set
int kivol_traverse(PyObject* module, visitproc visit, void* arg);
int kivol_clear(PyObject* module);
void kivol_free(void* module);

// Releases the interpreter lock for a scope in which the core works on data
// no Python code can reach; takes it back on leaving, also when the core
// throws, before any Python object is touched.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// The state of the module that made `type` (a type of this module), or null
// with an error set when the module has already been torn down.
KivolState* kivol_state_of(PyTypeObject* type);

// Raises the KivolError exception for a hard error.
void raise_kivol_error(const KivolState* st, const KivolError& err);
// Raises a file stream's error: KivolError, or OSError for a failed read
// (with the error number and `filename`, when given, as raise_file_error).
void raise_stream_error(const KivolState* st, const KivolStreamError& err, PyObject* filename = nullptr);

// Builds Python objects from record values. Keys and short string values are
// shared through caches, so a converter that lives across many records (a
// stream, a whole document) reuses the same str objects for field names.
//
// Records are objects whose keys repeat from one record to the next (one set
// per field list). For each such key set the converter keeps a "shape": the
// key strs in order and a dict holding them (all values None) that each
// record's dict is copied from, so a record costs one table copy and a value
// store per field instead of hashing and inserting every key. Each field of
// a shape also remembers whether its string values repeat; the value cache
// is used only for the fields where it hits.
class RecordConverter {
 public:
  RecordConverter() = default;
  RecordConverter(const RecordConverter&) = delete;
  RecordConverter& operator=(const RecordConverter&) = delete;
  ~RecordConverter();

  // A new Python object for the value, as value_to_py makes it.
  PyObject* value(const Value& v) { return convert(v, 0); }
  // A new list of the converted records.
  PyObject* list(std::span<const Value> records);

  // Slots of a field's own cache of short string values.
  static constexpr std::size_t kValueSlots = 32;

 private:
  // A field's value cache, and how often it hits.
  struct FieldStats {
    std::unique_ptr<std::array<PyObject*, kValueSlots>> slots;  // strong references, made on first use
    std::uint32_t lookups = 0;
    std::uint32_t hits = 0;
    std::uint32_t skipped = 0;
    bool cache = true;  // look string values up in `slots`
  };
  struct Shape {
    std::vector<PyObject*> keys;  // strong references, in record order
    PyObject* templ = nullptr;    // strong; dict of keys -> None
    std::vector<FieldStats> stats;
  };

  PyObject* convert(const Value& v, int depth);
  PyObject* record(const Object& o);
  PyObject* field_string(const std::string& s, FieldStats& st);
  Shape* shape_for(const Object& o);

  ValueToPy general_;  // everything but the fields of a record in a shape
  std::vector<Shape> shapes_;
  std::size_t last_shape_ = 0;
};

// Shapes shared by several members.
PyObject* diagnostics_to_py(std::span<const Diagnostic> diags);
PyObject* field_list_to_py(const FieldList& list);
PyObject* field_lists_to_py(std::span<const FieldList> lists);

// A new KivolDocument object taking over `doc`.
PyObject* new_document(const KivolState* st, KivolDocument&& doc);
// A new KivolRecord object for `rec`, its values converted by `conv`.
PyObject* new_record(const KivolState* st, const KivolRecord& rec, RecordConverter& conv);
// A new in-memory stream object taking over `stream`, which reads `text`;
// the object keeps what holds that text alive.
PyObject* new_stream(const KivolState* st, TextArg&& text, KivolStream&& stream, bool records);
// A new file stream object taking over `stream`.
PyObject* new_file_stream(const KivolState* st, KivolFileStream&& stream, bool records);

// The document object's records, shared with whoever keeps them past the
// object (an Arrow stream).
std::shared_ptr<const KivolDocument> document_shared(PyObject* self);
// The records a KivolStream or KivolFileStream object had not yielded when
// first asked, read to the end as a document, the same on every later call;
// null, with the error raised, when the stream is in use or meets an error.
std::shared_ptr<const KivolDocument> stream_rest(PyObject* self);

// The Arrow PyCapsule methods (kivol_arrow.cpp) the document and the
// streams carry.
PyObject* document_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* document_arrow_c_schema(PyObject* self, PyObject* unused);
PyObject* stream_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kDocumentArrowStreamDoc;
extern const char* const kDocumentArrowSchemaDoc;
extern const char* const kStreamArrowStreamDoc;

// The type specs of the four classes, in registration order.
extern PyType_Spec kivol_document_spec;
extern PyType_Spec kivol_record_spec;
extern PyType_Spec kivol_stream_spec;
extern PyType_Spec kivol_file_stream_spec;

// The nine module functions, in registration order.
extern PyMethodDef kivol_functions[];

// The Arrow reader class and kivol_read_arrow (kivol_arrow.cpp).
extern PyType_Spec kivol_arrow_reader_spec;
extern PyMethodDef kivol_arrow_functions[];

}  // namespace kivo::py
