// KIVOL: the line-per-record format beside KIVO text. A document is a
// `!kivol 1` prologue, `!fields` declarations and record lines whose values
// follow the field list in effect, each record optionally followed by an
// indented block of KIVO text for its block fields.
//
// This header gathers the layer's public API: the data model and limits
// (model.hpp), the readers and streams (reader.hpp), the canonical writer
// (writer.hpp) and the JSON projections (projection.hpp).
#pragma once

#include "kivo/kivol/model.hpp"
#include "kivo/kivol/projection.hpp"
#include "kivo/kivol/reader.hpp"
#include "kivo/kivol/writer.hpp"
