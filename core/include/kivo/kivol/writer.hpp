// The canonical KIVOL writer: records and a field list to KIVOL text that
// reads back as the same records. Fields whose values have no inline form
// (objects, arrays, multi-line strings, texts that can be neither quoted
// nor written bare) are promoted to block fields and written as indented
// KIVO text below their record line. Every written group is read back and
// compared before it is accepted, so data without a faithful rendering is
// refused rather than written as something else.
//
// Every writer error is a KivolError of kind Unwritable with line 0, except
// declare_field's BlockWithType. Field lists are checked against
// MAX_KIVOL_FIELDS and MAX_KIVOL_FIELD_NAME_BYTES (model.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kivo/kivol/model.hpp"

namespace kivo {

// A field declaration for the writer from its parts: `type_hint` is written
// as the field's type. A block field cannot also carry a type: that is a
// BlockWithType error (line 0) naming the field.
std::expected<FieldDecl, KivolError> declare_field(std::string name, bool block,
                                                   std::optional<std::string> type_hint);

// What write_lines does with a record key that no field declares.
enum class ExtraKeys : std::uint8_t {
  Ignore,  // leave it out of the text
  Refuse,  // Unwritable naming the record's 0-based index and its first 8 such keys
};

// "!kivol 1\n", one `!fields` line for `fields` and the records, each an
// Object (a record that is not one is written as an empty record ";").
// Fields missing from a record are written as null; keys of a record that no
// field declares are handled as `extra` says, after the field list's own
// checks and before anything is written.
std::expected<std::string, KivolError> write_lines(std::span<const FieldDecl> fields,
                                                   std::span<const Value> records,
                                                   ExtraKeys extra = ExtraKeys::Ignore);

// The same with the field list made from the records: every key of every
// record, in the order each name is first seen, untyped and inline.
std::expected<std::string, KivolError> write_lines(std::span<const Value> records);

}  // namespace kivo
