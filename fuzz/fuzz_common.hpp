// Helpers shared by the fuzz targets: exact, order-independent dumps of
// values and metadata, so two trees compare equal exactly when they hold the
// same content. Canonical JSON is not enough for that: it writes NaN, the
// infinities and null alike, and a secret as its placeholder.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivo/model/document.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/model/value.hpp"
#include "kivo/json/writer.hpp"
#include "kivo/text/serialize.hpp"

namespace fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

inline void dump_text(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out.push_back(':');
  out += s;
}

// Tags, exact float bits, keys in byte order.
inline void dump(std::string& out, const kivo::Value& v) {
  out.push_back(static_cast<char>('0' + static_cast<int>(v.tag())));
  switch (v.tag()) {
    case kivo::Tag::String:
    case kivo::Tag::Secret:
      dump_text(out, v.as_string());
      break;
    case kivo::Tag::Int:
      out += std::to_string(v.as_int());
      break;
    case kivo::Tag::Float:
      out += std::to_string(std::bit_cast<std::uint64_t>(v.as_float()));
      break;
    case kivo::Tag::Bool:
      out.push_back(v.as_bool() ? 't' : 'f');
      break;
    case kivo::Tag::Null:
      break;
    case kivo::Tag::Array:
      out += std::to_string(v.as_array().size()) + "[";
      for (const auto& item : v.as_array()) dump(out, item);
      break;
    case kivo::Tag::Object:
      out += std::to_string(v.as_object().size()) + "{";
      for (const auto* e : v.as_object().sorted_entries()) {
        dump_text(out, e->first);
        dump(out, e->second);
      }
      break;
  }
}

inline std::string dump(const kivo::Value& v) {
  std::string out;
  dump(out, v);
  return out;
}

// The dump of `v` as the text serialiser's output reads back: a secret is
// written as its placeholder, and NaN as "nan" (the payload is not kept).
inline void dump_as_read(std::string& out, const kivo::Value& v) {
  switch (v.tag()) {
    case kivo::Tag::Secret:
      dump(out, kivo::Value("[SECRET]"));
      return;
    case kivo::Tag::Float:
      if (std::isnan(v.as_float())) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        dump(out, kivo::Value(std::signbit(v.as_float()) ? -nan : nan));
        return;
      }
      dump(out, v);
      return;
    case kivo::Tag::Array:
      out.push_back(static_cast<char>('0' + static_cast<int>(v.tag())));
      out += std::to_string(v.as_array().size()) + "[";
      for (const auto& item : v.as_array()) dump_as_read(out, item);
      return;
    case kivo::Tag::Object:
      out.push_back(static_cast<char>('0' + static_cast<int>(v.tag())));
      out += std::to_string(v.as_object().size()) + "{";
      for (const auto* e : v.as_object().sorted_entries()) {
        dump_text(out, e->first);
        dump_as_read(out, e->second);
      }
      return;
    default:
      dump(out, v);
      return;
  }
}

inline std::string dump_as_read(const kivo::Value& v) {
  std::string out;
  dump_as_read(out, v);
  return out;
}

// The text serialiser's promise: what it writes reads back as the value it
// was given, and what it refuses it refuses with a message. Returns the text.
inline std::optional<std::string> check_text_round_trip(const kivo::Value& v, std::string_view head = {}) {
  auto text = kivo::serialize_after(head, v);
  if (!text) {
    check(text.error().message.starts_with("cannot write "));
    return std::nullopt;
  }
  check(text->starts_with(head));
  // Random hints off: the writer never writes them, and they draw numbers.
  const kivo::ParseResult back = kivo::parse_with(*text, true, false);
  const bool same = !back.truncated && dump(back.root) == dump_as_read(v);
  // For reading a reproducer: KIVO_FUZZ_PRINT=1 replay_<name> <file>.
  static const bool print = std::getenv("KIVO_FUZZ_PRINT") != nullptr;
  if (!same && print) {
    std::fprintf(stderr, "value: %s\ntext:\n%s\nreads: %s\n", kivo::to_canonical_json(v).c_str(),
                 text->c_str(), kivo::to_canonical_json(back.root).c_str());
  }
  check(same);
  return std::move(*text);
}

inline void dump_strings(std::string& out, const std::vector<std::string>& list) {
  out += std::to_string(list.size()) + "(";
  for (const auto& s : list) dump_text(out, s);
}

inline void dump_optional_double(std::string& out, const std::optional<double>& d) {
  out += d ? "d" + std::to_string(std::bit_cast<std::uint64_t>(*d)) : std::string("-");
}

inline void dump(std::string& out, const kivo::Meta& meta) {
  dump_strings(out, meta.markers);
  dump_strings(out, meta.args);
  out += meta.type_hint ? "h" + std::to_string(meta.type_hint->size()) + ":" + *meta.type_hint : "-";
  if (const auto& c = meta.constraints) {
    out += "c";
    dump_optional_double(out, c->min);
    dump_optional_double(out, c->max);
    out += c->type_name ? "t" + std::to_string(c->type_name->size()) + ":" + *c->type_name : "-";
    out += c->pattern ? "p" + std::to_string(c->pattern->size()) + ":" + *c->pattern : "-";
    out += c->required ? "r" : "-";
    out += c->readonly ? "o" : "-";
    if (c->enum_values) {
      out += "e";
      dump_strings(out, *c->enum_values);
    } else {
      out += "-";
    }
  } else {
    out += "-";
  }
}

// Paths and keys in byte order.
inline std::string dump(const kivo::MetaMap& metadata) {
  std::map<std::string, std::map<std::string, const kivo::Meta*>> sorted;
  for (const auto& [path, keys] : metadata) {
    for (const auto& [key, meta] : keys) sorted[path][key] = &meta;
  }
  std::string out;
  for (const auto& [path, keys] : sorted) {
    out += "P";
    dump_text(out, path);
    for (const auto& [key, meta] : keys) {
      out += "K";
      dump_text(out, key);
      dump(out, *meta);
    }
  }
  return out;
}

// Everything a parse says a document means, apart from `truncated` (which
// describes the input's size).
inline std::string dump(const kivo::ParseResult& r) {
  std::string out = dump(r.root);
  out += r.mode == kivo::Mode::Active ? "|A" : "|S";
  out += r.locked ? 'L' : '-';
  out += r.tool ? 'T' : '-';
  out += r.schema ? 'S' : '-';
  out += r.llm ? 'M' : '-';
  for (const auto& i : r.includes) {
    out += "|i";
    dump_text(out, i.path);
    dump_text(out, i.alias);
  }
  for (const auto& u : r.uses) {
    out += "|u";
    dump_text(out, u.package);
    dump_text(out, u.alias);
  }
  out += "|m" + dump(r.metadata);
  return out;
}

}  // namespace fuzz
