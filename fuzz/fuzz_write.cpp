// The KIVO text serialiser on generated values. The bytes are a small program
// that builds a value: nested objects and lists, keys and strings pieced
// together from the fragments the reader treats specially (line feeds,
// comment markers, quotes, block markers, directives, white space of every
// kind, a byte-order mark) and raw bytes, integers, floats of any bit
// pattern (NaN and the infinities too), booleans, null and secrets.
// Checked, beyond "no crash":
//  - the text of every value the serialiser accepts reads back as exactly
//    that value (tags, float bits, NaN by sign, a secret as its
//    placeholder), also after directive lines as decompile writes them;
//  - what it refuses, it refuses with a message;
//  - an accepted document compiled to a .kivob image decompiles to text that
//    reads back as the same value;
//  - the streaming emitter, given the same value piece by piece, writes the
//    same text or refuses with the same message (values without secrets,
//    which only the tree has).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "kivo/api/documents.hpp"
#include "kivo/kivob/image.hpp"
#include "kivo/text/parser.hpp"
#include "kivo/model/value.hpp"
#include "kivo/text/emitter.hpp"
#include "kivo/text/serialize.hpp"

namespace {

// Pieces of text that mean something to the reader.
constexpr std::string_view kFragments[] = {
    "\n",
    " ",
    "\t",
    "\r",
    "\r\n",
    " #",
    " //",
    "#",
    "//",
    "'",
    "\"",
    "|",
    "|+",
    "- ",
    "-",
    ":",
    "(",
    ")",
    "[",
    "]",
    "!",
    "!active",
    "!use ",
    "!include x",
    "!llm",
    "!lock",
    "#!mode:active",
    "###",
    "true",
    "false",
    "null",
    "42",
    "007",
    "-0.5",
    "1.",
    ".5",
    "1e5",
    "9223372036854775808",
    "__proto__",
    "prototype",
    "constructor",
    "_value",
    "\xC2\xA0",
    "\xE3\x80\x80",
    "\xEF\xBB\xBF",
    "\xE2\x80\xA8",
    "\v",
    "\f",
    "key",
    "x",
    "a b",
    "[SECRET]",
    "(float)",
    ":unique",
};
constexpr std::size_t kFragmentCount = sizeof(kFragments) / sizeof(kFragments[0]);

// Containers nest at most this deep: a little past the 127 levels at which
// the serialiser stops, so the limit itself is reached.
constexpr int kMaxDepth = 132;

class Builder {
 public:
  Builder(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

  bool done() const noexcept { return p_ == end_; }

  std::uint8_t byte() noexcept { return p_ < end_ ? *p_++ : 0; }

  std::uint64_t word() noexcept {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= std::uint64_t{byte()} << (8 * i);
    return w;
  }

  std::string text() {
    std::string s;
    const int pieces = byte() % 8;
    for (int i = 0; i < pieces; ++i) {
      const std::uint8_t b = byte();
      if (b < kFragmentCount) {
        s += kFragments[b];
      } else if (b < 128) {
        s.push_back(static_cast<char>('a' + b % 26));
      } else {
        s.push_back(static_cast<char>(byte()));  // any byte, also invalid UTF-8
      }
    }
    return s;
  }

  // Mostly plain keys, so nesting gets somewhere; otherwise any text.
  std::string key() {
    const std::uint8_t b = byte();
    if (b < 160) return std::string(1, static_cast<char>('a' + b % 26));
    return text();
  }

  kivo::Value value(int depth) {
    const std::uint8_t op = byte();
    switch (op % 10) {
      case 0:
      case 1:
        return kivo::Value(text());
      case 2: {
        const std::uint8_t b = byte();
        if (b & 1) return kivo::Value(static_cast<std::int64_t>(word()));
        return kivo::Value(static_cast<std::int64_t>(b >> 1) - 64);
      }
      case 3: {
        const std::uint8_t b = byte();
        if (b < 64) return kivo::Value(std::bit_cast<double>(word()));
        return kivo::Value(static_cast<double>(static_cast<int>(b) - 160) / 8.0);
      }
      case 4:
        return kivo::Value((op & 0x10) != 0);
      case 5:
        return kivo::Value(nullptr);
      case 6:
        return kivo::Value::secret(text());
      case 7:
        return list(depth);
      default:
        return object(depth);
    }
  }

  kivo::Value object(int depth) {
    kivo::Object obj;
    if (depth < kMaxDepth) {
      const int n = byte() % 6;
      for (int i = 0; i < n && !done(); ++i) {
        std::string k = key();
        obj.insert(std::move(k), value(depth + 1));
      }
    }
    return kivo::Value(std::move(obj));
  }

  kivo::Value list(int depth) {
    kivo::Array items;
    if (depth < kMaxDepth) {
      const int n = byte() % 6;
      for (int i = 0; i < n && !done(); ++i) items.push_back(value(depth + 1));
    }
    return kivo::Value(std::move(items));
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Reports `v` to the emitter; false when refused or when `v` holds a secret
// (`secret` set), which the emitter has no call for.
bool report(kivo::TextEmitter& e, const kivo::Value& v, bool& secret) {
  switch (v.tag()) {
    case kivo::Tag::String:
      return e.string(v.as_string());
    case kivo::Tag::Int:
      return e.integer(v.as_int());
    case kivo::Tag::Float:
      return e.real(v.as_float());
    case kivo::Tag::Bool:
      return e.boolean(v.as_bool());
    case kivo::Tag::Null:
      return e.null();
    case kivo::Tag::Secret:
      secret = true;
      return false;
    case kivo::Tag::Array:
      if (!e.begin_list(v.as_array().size())) return false;
      for (const kivo::Value& item : v.as_array()) {
        if (!report(e, item, secret)) return false;
      }
      return e.end_list();
    case kivo::Tag::Object: {
      const kivo::Object& o = v.as_object();
      std::vector<std::string_view> keys;
      for (const auto& entry : o) keys.push_back(entry.first);
      std::vector<std::uint32_t> order(keys.size());
      if (!e.begin_object(keys, order)) return false;
      for (std::uint32_t at : order) {
        if (!report(e, o.entries()[at].second, secret)) return false;
      }
      return e.end_object();
    }
  }
  return false;
}

void check_emitter(const kivo::Value& v) {
  kivo::TextEmitter e;
  bool secret = false;
  report(e, v, secret);
  if (secret) return;
  const auto emitted = e.finish();
  const auto written = kivo::serialize(v, 0);
  fuzz::check(emitted.has_value() == written.has_value());
  if (written) {
    fuzz::check(*emitted == *written);
  } else {
    fuzz::check(emitted.error().message == written.error().message &&
                emitted.error().path == written.error().path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  Builder b(data + 1, size - 1);
  // Usually a document; sometimes any value, which must be refused unless it
  // is an object.
  const kivo::Value v = (mode & 1) ? b.value(0) : b.object(0);
  const std::string_view head = (mode & 2) ? "!active\n!lock\n\n" : "";
  const auto text = fuzz::check_text_round_trip(v, head);
  if (head.empty()) check_emitter(v);
  if (!v.is_object()) fuzz::check(!text);
  if (!text || !head.empty()) return 0;

  // Through the binary form: keys are stored sorted, so the text may differ
  // in the order of list item entries, never in what it reads back as.
  const std::string image = kivo::compile(*text, false);
  const auto again = kivo::decompile(image);
  // The image reader takes UTF-8 only; the generated strings may not be.
  if (!again) {
    fuzz::check(again.error().message.starts_with("invalid UTF-8 in string table"));
    return 0;
  }
  const kivo::ParseResult back = kivo::parse_with(*again, true, false);
  fuzz::check(fuzz::dump(back.root) == fuzz::dump_as_read(v));
  return 0;
}
