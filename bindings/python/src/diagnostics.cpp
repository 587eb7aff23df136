/*
 * Turns the core's findings and strict-read failures into Python objects: one Diagnostic struct
 * sequence per finding, lists of them, and KivoSyntaxError or KivoResolveError instances.
 * diagnostics_exec must run first, because every converter and raiser reads its types from the
 * DiagnosticsState that it fills. Traverse and clear let the cyclic collector see and drop those
 * references. raise_strict_failure picks a raiser by the failure's alternative. The syntax and
 * resolve raisers build the exception, attach attributes and the findings, and only then set it as
 * the current error.
 */
#include "diagnostics.hpp"

#include <string>

#include "convert.hpp"
#include "py_text.hpp"

namespace kivo::py {
namespace {

// The field order is the tuple's index order, and diagnostic_to_py fills the items by position in
// that order; the null pair ends the table.
PyStructSequence_Field kDiagnosticFields[] = {
    {"line", "1-based line; 0 when the diagnostic concerns no line"},
    {"column", "1-based column, in characters"},
    {"end_column", "the column just after the last character meant"},
    {"severity", "'error' or 'warning'"},
    {"code", "short, stable, kebab-case name of the mistake"},
    {"message", "what is wrong"},
    {"path", "dotted path of the key concerned, or None"},
    {nullptr, nullptr},
};

// The 7 is the count of fields visible as tuple items, so all seven are indexable and a Diagnostic
// unpacks as a 7-tuple.
PyStructSequence_Desc kDiagnosticDesc = {
    "kivo_native.Diagnostic",
    "One finding about a KIVO document: where it is, how serious, a stable code and a message.",
    kDiagnosticFields,
    7,
};

PyObject* diagnostic_to_py(const DiagnosticsState* st, const Finding& f) {
  Ref d(PyStructSequence_New(st->diagnostic_type));
  if (!d) return nullptr;
  // All seven conversions run before any check, so one failure does not stop the others; each
  // entry is a new reference or null.
  PyObject* items[] = {
      PyLong_FromUnsignedLong(f.line),
      PyLong_FromUnsignedLong(f.column),
      PyLong_FromUnsignedLong(f.end_column),
      text_to_py(severity_name(f.severity)),
      text_to_py(f.code),
      text_to_py(f.message),
      f.path.empty() ? Py_NewRef(Py_None) : text_to_py(f.path),
  };
  bool ok = true;
  // Every slot is set, null ones too, so each conversion that succeeded is owned by the tuple and
  // freed with it when the tuple is dropped.
  for (Py_ssize_t i = 0; i < 7; ++i) {
    if (items[i] == nullptr) ok = false;
    PyStructSequence_SetItem(d.get(), i, items[i]);  // steals; a null item stays null
  }
  // On failure the Ref frees the partly filled tuple, and the error of the failed conversion is
  // the one left set.
  return ok ? d.release() : nullptr;
}

// Sets `value` (a new reference; null means failed already) as attribute
// `name` of `obj`; false on failure.
bool set_attr(PyObject* obj, const char* name, PyObject* value) {
  // Wrapping the value first releases it whether SetAttr succeeds or fails, and a null value fails
  // before any call is made.
  Ref owned(value);
  return owned && PyObject_SetAttrString(obj, name, owned.get()) == 0;
}

// An instance of `type` with the one argument `message`, or null.
Ref new_error(PyObject* type, std::string_view message) {
  Ref text(text_to_py(message));
  if (!text) return Ref();
  return Ref(PyObject_CallOneArg(type, text.get()));
}

void raise_syntax_failure(const DiagnosticsState* st, const SyntaxFailure& failure) {
  // describe(failure) is the exception's one constructor argument, so str(e) shows it; the other
  // attributes go on the instance afterwards.
  Ref e = new_error(st->syntax_error, describe(failure));
  // The chain stops at the first failed step; that step's error then stays set in place of a
  // KivoSyntaxError, and nothing more is raised.
  if (!e || !set_attr(e.get(), "msg", text_to_py(failure.first.message)) ||
      !set_attr(e.get(), "lineno", PyLong_FromUnsignedLong(failure.first.line)) ||
      !set_attr(e.get(), "colno", PyLong_FromUnsignedLong(failure.first.column)) ||
      !set_attr(e.get(), "line", text_to_py(failure.line)) ||
      !set_attr(e.get(), "diagnostics", findings_to_py(st, failure.findings))) {
    return;
  }
  // Given an instance, PyErr_SetObject raises that instance as it is, with the attributes set
  // above.
  PyErr_SetObject(st->syntax_error, e.get());
}

void raise_resolve_failure(const DiagnosticsState* st, const ResolveFailure& failure) {
  Ref e = new_error(st->resolve_error, describe(failure));
  // The resolve error carries only the message and `diagnostics`; no line attributes are set.
  if (!e || !set_attr(e.get(), "diagnostics", findings_to_py(st, failure.errors))) return;
  PyErr_SetObject(st->resolve_error, e.get());
}

}  // namespace

int diagnostics_exec(PyObject* module, DiagnosticsState* st) {
  // The state keeps its own strong reference to each object. PyModule_AddType and
  // PyModule_AddObjectRef take separate references for the module attributes.
  st->diagnostic_type = PyStructSequence_NewType(&kDiagnosticDesc);
  if (st->diagnostic_type == nullptr || PyModule_AddType(module, st->diagnostic_type) < 0) return -1;
  // Deriving from ValueError lets `except ValueError` catch a strict-read failure; the null dict
  // adds no class attributes.
  st->syntax_error = PyErr_NewExceptionWithDoc(
      "kivo_native.KivoSyntaxError",
      "A strict read found a mistake in the text. Carries `msg`, `lineno`, `colno`, `line` (the text of\n"
      "that line) and `diagnostics` (every diagnostic of the parse, warnings included).",
      PyExc_ValueError, nullptr);
  if (st->syntax_error == nullptr || PyModule_AddObjectRef(module, "KivoSyntaxError", st->syntax_error) < 0) {
    return -1;
  }
  st->resolve_error = PyErr_NewExceptionWithDoc(
      "kivo_native.KivoResolveError",
      "A strict read of an active document left errors in its values. Carries `diagnostics`, one per\n"
      "error, each with the path and line of its key.",
      PyExc_ValueError, nullptr);
  if (st->resolve_error == nullptr ||
      PyModule_AddObjectRef(module, "KivoResolveError", st->resolve_error) < 0) {
    return -1;
  }
  return 0;
}

int diagnostics_traverse(DiagnosticsState* st, visitproc visit, void* arg) {
  // Visiting the three state references lets the collector break cycles through the module state;
  // a null entry is skipped by Py_VISIT.
  Py_VISIT(st->diagnostic_type);
  Py_VISIT(st->syntax_error);
  Py_VISIT(st->resolve_error);
  return 0;
}

void diagnostics_clear(DiagnosticsState* st) {
  // Py_CLEAR nulls each pointer before dropping it, so a second clear, or traverse after clear,
  // sees only nulls.
  Py_CLEAR(st->diagnostic_type);
  Py_CLEAR(st->syntax_error);
  Py_CLEAR(st->resolve_error);
}

PyObject* findings_to_py(const DiagnosticsState* st, const Findings& findings) {
  // The list is made at full size and each slot filled once with PyList_SET_ITEM, which steals the
  // reference. For example, an empty Findings gives [].
  Ref list(PyList_New(static_cast<Py_ssize_t>(findings.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    PyObject* d = diagnostic_to_py(st, findings[i]);
    // On a failed conversion the Ref frees the list, whose unfilled slots are still null, and the
    // conversion's error stays set.
    if (d == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
  }
  return list.release();
}

void raise_strict_failure(const DiagnosticsState* st, const StrictFailure& failure) {
  // The four alternatives are tried in turn; whatever is neither a syntax failure, a resolve
  // failure nor an oversized input is read as a FileError.
  if (const auto* syntax = std::get_if<SyntaxFailure>(&failure)) {
    raise_syntax_failure(st, *syntax);
  } else if (const auto* resolution = std::get_if<ResolveFailure>(&failure)) {
    raise_resolve_failure(st, *resolution);
  } else if (const auto* too_large = std::get_if<InputTooLarge>(&failure)) {
    raise_value_error(too_large->message);
  } else {
    raise_file_error(std::get<FileError>(failure));
  }
}

}  // namespace kivo::py
