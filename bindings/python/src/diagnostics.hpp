// The Python face of findings: the Diagnostic type (a named tuple of line,
// column, end_column, severity, code, message, path), and the exceptions of
// strict reads, KivoSyntaxError and KivoResolveError (both ValueError).
//
// The type and the exceptions are heap types made for each module object and
// held in its state. The exceptions keep their attributes in the instance
// dict, so they pickle as any exception does: the class, the message and the
// dict.
#pragma once

#include "py_ref.hpp"

#include "kivo/api/strict.hpp"
#include "kivo/model/finding.hpp"

namespace kivo::py {

// Strong references, null until registration has made them.
struct DiagnosticsState {
  PyTypeObject* diagnostic_type;  // kivo_native.Diagnostic
  PyObject* syntax_error;         // kivo_native.KivoSyntaxError
  PyObject* resolve_error;        // kivo_native.KivoResolveError
};

// The state of the module object `module` (a module function's `self`).
DiagnosticsState* diagnostics_state(PyObject* module);

// Module hooks, called from the module definition.
int diagnostics_exec(PyObject* module, DiagnosticsState* st);  // -1 with an error set
int diagnostics_traverse(DiagnosticsState* st, visitproc visit, void* arg);
void diagnostics_clear(DiagnosticsState* st);

// A new list of Diagnostic objects, or null with an error set.
PyObject* findings_to_py(const DiagnosticsState* st, const Findings& findings);

// Raises what a strict read's failure is: KivoSyntaxError, KivoResolveError,
// ValueError for a text past the input limits, OSError for a file.
void raise_strict_failure(const DiagnosticsState* st, const StrictFailure& failure);

}  // namespace kivo::py
