// The Arrow C data interface and C stream interface: the three structs and
// the flags through which columnar data crosses from one library to another
// in the same process without a copy. Their layout is a stable ABI that the
// consumers (pyarrow, Polars, DuckDB, ...) were compiled against, so nothing
// here may change: member order, types and the flag values are fixed.
//
// Ownership: whoever holds a struct whose `release` is not null owns it and
// must call `release` once; `release` frees everything the struct owns and
// sets `release` to null. A consumer may move a struct by copying its bytes
// and setting the source's `release` to null.
//
// The guards are the ones every copy of these definitions uses, so this
// header coexists with another library's copy in one translation unit.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  const char* format;    // the type as a short text: "l" int64, "g" float64, "u" utf8, "+s" struct...
  const char* name;      // the field name, UTF-8; may be null
  const char* metadata;  // key/value pairs, binary encoded; may be null
  int64_t flags;         // ARROW_FLAG_* bits
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;
  void (*release)(struct ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;  // -1 when not computed
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;  // validity bitmap first (may be null when no value is null)
  struct ArrowArray** children;
  struct ArrowArray* dictionary;
  void (*release)(struct ArrowArray*);
  void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  // 0 or an errno value; on success `out` holds the schema of every batch.
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  // 0 or an errno value; on success `out` is the next batch, or released
  // (its `release` null) at the end of the stream.
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  // The text of the last error, valid until the next call; may be null.
  const char* (*get_last_error)(struct ArrowArrayStream*);
  void (*release)(struct ArrowArrayStream*);
  void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}
