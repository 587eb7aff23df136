// Canonical JSON: compact, keys in byte order, floats in one fixed layout, so
// that equal values always give byte-identical text. This is on the path of
// every *_to_json call, so it writes through a raw cursor into the caller's
// string (growing it by doubling) and allocates nothing per value.
#include <algorithm>
#include <charconv>

#include "kivo/json/emit.hpp"
#include "kivo/json/writer.hpp"

namespace kivo {

namespace {

using json::Out;
using json::put;
using json::write_float;
using json::write_string;

struct EntryKey {
  std::string_view operator()(const Object::Entry& e) const noexcept { return e.first; }
};

struct Writer {
  Out& out;
  json::MemberOrder<Object::Entry, EntryKey> order;

  char* value(char* o, const Value& v, int depth);
  char* object(char* o, const Object& obj, int depth) {
    const auto& entries = obj.entries();
    return json::write_object(
        out, order, o, entries.data(), entries.size(),
        [&](char* at, const Object::Entry& e) { return value(at, e.second, depth + 1); });
  }
};

char* Writer::value(char* o, const Value& v, int depth) {
  o = out.need(o, 24);  // room for every scalar but strings and floats
  if (depth > MAX_WRITE_DEPTH) return put(o, "null", 4);
  switch (v.tag()) {
    case Tag::Null:
      return put(o, "null", 4);
    case Tag::Bool:
      return v.as_bool() ? put(o, "true", 4) : put(o, "false", 5);
    case Tag::Int:
      return std::to_chars(o, o + 24, v.as_int()).ptr;
    case Tag::Float:
      return write_float(out, o, v.as_float());
    case Tag::String:
      return write_string(out, o, v.as_string());
    case Tag::Secret:
      return put(o, "\"[SECRET]\"", 10);
    case Tag::Array: {
      const Array& a = v.as_array();
      return json::write_array(out, o, a.data(), a.size(),
                               [&](char* at, const Value& e) { return value(at, e, depth + 1); });
    }
    case Tag::Object:
      return object(o, v.as_object(), depth);
  }
  return o;
}

}  // namespace

void write_json_depth(std::string& out, const Value& v, int depth) {
  // Start from whatever room the caller reserved.
  Out w(out, std::max<std::size_t>(out.capacity() - out.size(), 64));
  Writer writer{w, {}};
  w.finish(writer.value(w.start(), v, depth));
}

std::string to_canonical_json(const Value& v) {
  std::string out;
  out.reserve(2048);
  write_json_depth(out, v, 0);
  return out;
}

}  // namespace kivo
