// kivol_file_to_json: the JSON projections of a KIVOL file handed to a
// Python callable a piece at a time, so a file of any size is projected in
// bounded memory. The core reads and writes each piece with the interpreter
// lock released; the callables run between pieces.
#include <optional>
#include <string>

#include "args.hpp"
#include "core_call.hpp"
#include "functions.hpp"
#include "kivo/api/kivol_file_json.hpp"
#include "kivol_api.hpp"

namespace kivo::py {
namespace {

constexpr const char* kParams[] = {"file_path", "write", "lines", "validate", "progress"};

// Pieces of about this size: large enough that the calls between them cost
// nothing next to the projection, small enough to keep memory flat.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

}  // namespace

PyObject* kivol_file_to_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Signature sig{"kivol_file_to_json", kParams, 2, 2};
  PyObject* a[5];
  PathArg path;
  bool lines = false, validate = false;
  if (!unpack_args(sig, args, nargs, kwnames, a) || !path_arg(sig, 0, a[0], path) ||
      !bool_arg(sig, 2, a[2], lines) || !bool_arg(sig, 3, a[3], validate)) {
    return nullptr;
  }
  PyObject* write = a[1] == Py_None ? nullptr : a[1];
  PyObject* progress = a[4] == nullptr || a[4] == Py_None ? nullptr : a[4];
  if (write && !PyCallable_Check(write)) {
    raise_bad_argument(sig, 1, "callable or None", write);
    return nullptr;
  }
  if (progress && !PyCallable_Check(progress)) {
    raise_bad_argument(sig, 4, "callable or None", progress);
    return nullptr;
  }
  const KivolState* st = static_cast<KivolState*>(PyModule_GetState(module));
  const auto shape = lines ? KivolFileJson::Shape::Lines : KivolFileJson::Shape::Array;
  auto opened = KivolFileJson::open(std::string(path.text), validate, shape);
  if (!opened) {
    const KivolStreamError& err = opened.error();
    if (err.is_io() && err.at_open) {
      raise_file_error(*err.io(), path.object.get());
    } else {
      raise_stream_error(st, err, path.object.get());
    }
    return nullptr;
  }
  KivolFileJson& projection = *opened;
  std::string piece;
  for (;;) {
    piece.clear();
    std::optional<std::expected<bool, KivolStreamError>> more;
    {
      CoreCall call(CoreCall::Lock::Release);
      more.emplace(projection.fill(piece, kPieceBytes));
      if (!call.finish()) return nullptr;
    }
    if (!*more) {
      raise_stream_error(st, more->error(), path.object.get());
      return nullptr;
    }
    if (!**more) break;
    if (write) {
      Ref chunk(PyBytes_FromStringAndSize(piece.data(), static_cast<Py_ssize_t>(piece.size())));
      if (!chunk) return nullptr;
      Ref done(PyObject_CallOneArg(write, chunk.get()));
      if (!done) return nullptr;
    }
    if (progress) {
      Ref done(PyObject_CallFunction(progress, "KK", static_cast<unsigned long long>(projection.bytes_read()),
                                     static_cast<unsigned long long>(projection.records())));
      if (!done) return nullptr;
    }
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
  Ref diagnostics(diagnostics_to_py(projection.diagnostics()));
  if (!diagnostics) return nullptr;
  return Py_BuildValue("{sKsKsO}", "records", static_cast<unsigned long long>(projection.records()),
                       "diagnostic_count", static_cast<unsigned long long>(projection.diagnostic_count()),
                       "diagnostics", diagnostics.get());
}

}  // namespace kivo::py
