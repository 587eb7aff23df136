// The streaming emitter: the serializer's layout and refusals (serialize.cpp,
// whose Writer walks a value tree) driven by one value at a time. Both take
// every rule of the text from write_rules.hpp; what is here is the order of
// the checks, kept step for step the Writer's, so both refuse the same value
// with the same message.
#include "kivo/text/emitter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "kivo/text/parser.hpp"
#include "write_rules.hpp"

namespace kivo {

using text::Spot;

namespace {

// Up to this many keys are sorted by insertion.
constexpr std::size_t kInsertionSortMax = 12;

struct Scalar {
  Tag tag;
  std::string_view s;
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
};

enum class FrameKind : std::uint8_t {
  Object,      // entries on key lines, keys in byte order
  ItemObject,  // a list item object: "- key value", then its other keys in their order
  List,        // "- " items
  Absorb,      // a container whose text is already written (an inline empty lead)
};

struct Frame {
  FrameKind kind;
  int depth;             // Object: of its key lines; ItemObject: of its "- "; List: of its items
  int level;             // objects open around it, for the depth limit
  std::size_t base = 0;  // Object, ItemObject: its keys in State::keys / order
  std::size_t size = 0;  // keys or items
  std::size_t next = 0;  // values reported so far
  bool keyed = false;    // the value of a key line: the key is on the path until its end
  bool indexed = false;  // a list item: its index is on the path until its end
};

}  // namespace

struct TextEmitter::State {
  explicit State(int d) : depth(d) {}

  std::string out;
  int depth;
  std::vector<Frame> frames;
  std::vector<std::string_view> keys;
  std::vector<std::uint32_t> order;
  std::vector<text::PathSeg> path;
  bool empty_object_line = false;
  int empty_object_depth = 0;
  bool done = false;
  std::optional<WriteError> error;

  // ---------------------------------------------------------------- errors

  bool fail(std::string_view what, std::string_view why) {
    error = text::write_error(path, what, why);
    return false;
  }
  bool fail_key(std::string_view key, std::string_view why) { return fail(text::key_subject(key), why); }
  bool too_deep() { return fail(text::kTooDeepWhat, text::kTooDeepWhy); }
  bool too_large() { return fail(text::kTooLargeWhat, text::kTooLargeWhy); }

  bool key_ok(std::string_view key, bool bare) {
    if (const char* why = text::key_problem(key, bare)) return fail_key(key, why);
    if (out.empty() && key.starts_with(text::kBom)) return fail_key(key, text::kBomReason);
    return true;
  }

  // ---------------------------------------------------------------- lines

  // A line "- " right after the key line of an empty object would make the
  // reader take that object for a list: a comment line goes between them.
  void begin_line(int d, bool item) {
    if (item && empty_object_line) {
      text::append_indent(out, empty_object_depth);
      out.append("#\n", 2);
    }
    empty_object_line = false;
    text::append_indent(out, d);
  }

  // The text after a scalar's key; false (nothing written) when it has none
  // at `spot`.
  bool tail(const Scalar& v, Spot spot) {
    switch (v.tag) {
      case Tag::String:
        return text::append_string_tail(out, v.s, spot);
      case Tag::Int:
        text::append_int_tail(out, v.i);
        return true;
      case Tag::Float:
        text::append_float_tail(out, v.f);
        return true;
      case Tag::Bool:
        out += v.b ? " true" : " false";
        return true;
      default:
        out += " null";
        return true;
    }
  }

  bool directive_line(std::string_view key, std::size_t line_start) {
    return key[0] == '!' && is_directive_line(std::string_view(out).substr(line_start));
  }

  // A key line holding a scalar, with the block below it.
  bool entry_scalar(std::string_view key, const Scalar& v, int d) {
    if (!key_ok(key, false)) return false;
    if (out.size() > MAX_INPUT_BYTES) return too_large();
    path.push_back({key, 0, false});
    begin_line(d, false);
    const std::size_t line_start = out.size();
    out += key;
    text::StringEntry str;
    if (v.tag == Tag::String) {
      if (v.s.size() > MAX_INPUT_BYTES) return too_large();
      str = text::plan_string_entry(v.s);
      if (str.why != nullptr) return fail(str.what, str.why);
      if (str.header != nullptr) {
        out += str.header;
      } else {
        tail(v, Spot::Line);
      }
    } else {
      tail(v, Spot::Line);
    }
    if (directive_line(key, line_start)) {
      path.pop_back();
      return fail_key(key, text::kDirectiveWhy);
    }
    out.push_back('\n');
    if (str.header != nullptr) text::append_block_lines(out, v.s, str.single_line_block, d + 1);
    if (out.size() > MAX_INPUT_BYTES) return too_large();
    path.pop_back();
    return true;
  }

  // The key line of an object or list; the frame of its values is pushed.
  bool entry_open(std::string_view key, bool is_object, std::size_t size, int d, int level) {
    if (!key_ok(key, is_object || size > 0)) return false;
    if (out.size() > MAX_INPUT_BYTES) return too_large();
    path.push_back({key, 0, false});
    begin_line(d, false);
    const std::size_t line_start = out.size();
    out += key;
    if (!is_object && size == 0) out += ":unique";  // opens an empty list; unique keeps it empty
    if (is_object && size > 0 && level + 1 > text::kMaxWriteLevel) return too_deep();
    if (directive_line(key, line_start)) {
      path.pop_back();
      return fail_key(key, text::kDirectiveWhy);
    }
    out.push_back('\n');
    if (!is_object) {
      if (size > MAX_LIST_ELEMENTS) return fail("a list", text::kLongListWhy);
      frames.push_back(Frame{FrameKind::List, d + 1, level, 0, size, 0, true, false});
    } else {
      if (size == 0) {
        empty_object_line = true;
        empty_object_depth = d;
      }
      frames.push_back(Frame{FrameKind::Object, d + 1, level + 1, 0, size, 0, true, false});
    }
    return true;
  }

  // A scalar list item.
  bool item_scalar(const Scalar& v, int d) {
    if (v.tag == Tag::String) {
      if (v.s.find('\n') != std::string_view::npos) {
        return fail("a multi-line string", "a list item holds a single line");
      }
      if (v.s.size() > MAX_INPUT_BYTES) return too_large();
      if (text::string_form(v.s, Spot::Item) == text::Form::None) {
        return fail("a string", "a list item cannot hold ' #' or ' //', which start a comment");
      }
    } else if (v.tag == Tag::Float && !std::isfinite(v.f)) {
      return fail(std::isnan(v.f) ? "NaN" : "an infinite float", "a list item has no spelling for it");
    }
    begin_line(d, true);
    out.push_back('-');
    tail(v, Spot::Item);
    out.push_back('\n');
    return true;
  }

  // The first line of a list item object, "- key value" or "- key": 1 when
  // the value went on it, 0 when not, -1 when refused. The line is checked as
  // a key line without its value when that is all it holds.
  int lead_line(std::string_view key, const Scalar* v, bool empty_object, int d) {
    path.push_back({key, 0, false});
    begin_line(d, true);
    out.append("- ", 2);
    const std::size_t key_at = out.size();
    out += key;
    const bool inline_value = empty_object || (v != nullptr && tail(*v, Spot::Lead));
    const bool bare = out.size() == key_at + key.size();
    path.pop_back();
    if (!key_ok(key, bare)) return -1;
    out.push_back('\n');
    return inline_value ? 1 : 0;
  }

  std::string_view key_of(const Frame& f) const { return keys[f.base + order[f.base + f.next]]; }

  // A scalar in the place the top frame offers.
  bool scalar(const Scalar& v) {
    if (error || done) return false;
    if (frames.empty()) return fail(text::kind_name(v.tag), text::kNotMappingWhy);
    Frame& f = frames.back();
    const std::size_t at = f.next++;
    switch (f.kind) {
      case FrameKind::Object:
        --f.next;
        {
          const std::string_view key = key_of(f);
          ++f.next;
          return entry_scalar(key, v, f.depth);
        }
      case FrameKind::ItemObject: {
        const std::string_view key = keys[f.base + at];
        if (at == 0) {
          const int placed = lead_line(key, &v, false, f.depth);
          if (placed < 0) return false;
          if (placed == 1 && f.size > 1) return true;
        }
        return entry_scalar(key, v, f.depth + 1);
      }
      case FrameKind::List: {
        path.push_back({{}, at, true});
        if (!item_scalar(v, f.depth)) return false;
        path.pop_back();
        return true;
      }
      case FrameKind::Absorb:
        return true;
    }
    return false;
  }

  // An object or list in the place the top frame offers. For an object,
  // `names` are its keys in the producer's order and `out_order` receives
  // the order of its values.
  bool open(bool is_object, std::span<const std::string_view> names, std::size_t size,
            std::span<std::uint32_t> out_order) {
    if (error || done) return false;
    if (frames.empty()) {
      if (!is_object) return fail(text::kind_name(Tag::Array), text::kNotMappingWhy);
      if (size > 0 && depth > text::kMaxWriteLevel) return too_deep();
      frames.push_back(Frame{FrameKind::Object, depth, depth, 0, size, 0, false, false});
      return push_keys(names, out_order, true);
    }
    Frame& f = frames.back();
    const std::size_t at = f.next++;
    switch (f.kind) {
      case FrameKind::Object: {
        --f.next;
        const std::string_view key = key_of(f);
        ++f.next;
        const int d = f.depth, level = f.level;
        if (!entry_open(key, is_object, size, d, level)) return false;
        return !is_object || push_keys(names, out_order, true);
      }
      case FrameKind::ItemObject: {
        const std::string_view key = keys[f.base + at];
        const int d = f.depth, level = f.level;
        const std::size_t entries = f.size;
        if (at == 0) {
          const int placed = lead_line(key, nullptr, is_object && size == 0, d);
          if (placed < 0) return false;
          if (placed == 1 && entries > 1) {
            frames.push_back(Frame{FrameKind::Absorb, d, level, 0, 0, 0, false, false});
            return true;
          }
        }
        if (!entry_open(key, is_object, size, d + 1, level)) return false;
        return !is_object || push_keys(names, out_order, true);
      }
      case FrameKind::List: {
        path.push_back({{}, at, true});
        if (!is_object) return fail("a list", "a list item cannot be a list");
        if (size == 0) return fail("an empty object", "a list item cannot be an empty object");
        if (f.level + 1 > text::kMaxWriteLevel) return too_deep();
        frames.push_back(Frame{FrameKind::ItemObject, f.depth, f.level + 1, 0, size, 0, false, true});
        return push_keys(names, out_order, false);
      }
      case FrameKind::Absorb:
        frames.push_back(Frame{FrameKind::Absorb, 0, 0, 0, 0, 0, false, false});
        return true;
    }
    return false;
  }

  // Records the keys of the object just opened and its order of values:
  // byte order, or the producer's for a list item object.
  bool push_keys(std::span<const std::string_view> names, std::span<std::uint32_t> out_order, bool sorted) {
    Frame& f = frames.back();
    f.base = keys.size();
    keys.insert(keys.end(), names.begin(), names.end());
    const std::size_t n = names.size();
    for (std::size_t k = 0; k < n; ++k) out_order[k] = static_cast<std::uint32_t>(k);
    const auto less = [&names](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; };
    if (sorted && n > kInsertionSortMax) {
      std::sort(out_order.begin(), out_order.end(), less);
    } else if (sorted) {
      // Most objects hold a handful of keys.
      for (std::size_t k = 1; k < n; ++k) {
        const std::uint32_t moving = out_order[k];
        std::size_t j = k;
        for (; j > 0 && less(moving, out_order[j - 1]); --j) out_order[j] = out_order[j - 1];
        out_order[j] = moving;
      }
    }
    order.insert(order.end(), out_order.begin(), out_order.end());
    return true;
  }

  bool close() {
    if (error || done || frames.empty()) return false;
    const Frame f = frames.back();
    frames.pop_back();
    if (f.kind == FrameKind::Object || f.kind == FrameKind::ItemObject) {
      keys.resize(f.base);
      order.resize(f.base);
    }
    if (f.keyed) {
      if (out.size() > MAX_INPUT_BYTES) return too_large();
      path.pop_back();
    }
    if (f.indexed) path.pop_back();
    if (frames.empty()) done = true;
    return true;
  }

  std::size_t line_count() const noexcept {
    std::size_t lines = 0;
    const char* p = out.data();
    const char* end = p + out.size();
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
    return lines;
  }

  std::expected<std::string, WriteError> finish() {
    if (error) return std::unexpected(std::move(*error));
    if (!done)
      return std::unexpected(WriteError{{}, "cannot write the value at the top level: it is incomplete"});
    if (out.size() > MAX_INPUT_BYTES) {
      too_large();
      return std::unexpected(std::move(*error));
    }
    if (line_count() > MAX_INPUT_LINES) {
      fail(text::kTooLargeWhat, text::kTooManyLinesWhy);
      return std::unexpected(std::move(*error));
    }
    return std::move(out);
  }
};

TextEmitter::TextEmitter(int depth) : state_(std::make_unique<State>(depth)) {}
TextEmitter::~TextEmitter() = default;

bool TextEmitter::string(std::string_view s) { return state_->scalar(Scalar{Tag::String, s}); }
bool TextEmitter::integer(std::int64_t i) { return state_->scalar(Scalar{Tag::Int, {}, i}); }
bool TextEmitter::real(double f) { return state_->scalar(Scalar{Tag::Float, {}, 0, f}); }
bool TextEmitter::boolean(bool b) { return state_->scalar(Scalar{Tag::Bool, {}, 0, 0, b}); }
bool TextEmitter::null() { return state_->scalar(Scalar{Tag::Null, {}}); }

bool TextEmitter::begin_object(std::span<const std::string_view> keys, std::span<std::uint32_t> order) {
  return state_->open(true, keys, keys.size(), order);
}
bool TextEmitter::end_object() { return state_->close(); }
bool TextEmitter::begin_list(std::size_t count) { return state_->open(false, {}, count, {}); }
bool TextEmitter::end_list() { return state_->close(); }

std::expected<std::string, WriteError> TextEmitter::finish() { return state_->finish(); }

}  // namespace kivo
