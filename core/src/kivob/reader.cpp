// The .kivob reader. Images are untrusted: every count is checked against
// the bytes that remain before anything is reserved, inflation stops at the
// payload limit and stores no more than the declared size, nesting is walked
// with an explicit stack, and what the decoded document may cost is capped,
// so no image can demand more than a bounded amount of memory or time.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "kivo/kivob/image.hpp"
#include "kivo/support/interrupt.hpp"
#include "kivo/text/serialize.hpp"

namespace kivo {

namespace {

constexpr std::string_view kTooDeep = "nesting exceeds 1024 \u2014 refusing to decode";

// Largest DEFLATE expansion: one bit of length code and one of distance code
// for 258 bytes. Sizes the first output buffer so a forged declared size
// cannot reserve memory the stream could never fill.
constexpr std::uint64_t kMaxInflateRatio = 1032;

// Reservations from counts in the data never exceed this many slots, on top
// of the cap by remaining bytes: 1,025 nested containers with forged counts
// then reserve a few megabytes at most, and real lists grow as they fill.
constexpr std::size_t kMaxReserve = 256;

// What decoded parts count against the decoded limit: a value's memory and
// the line it becomes, its indentation, and twice each copied string (the
// copy and its text). A multi-line string is written as a block whose every
// line is indented, so its line feeds count with the indentation too.
constexpr std::uint64_t kValueCost = 64;
constexpr std::uint64_t kTableEntryCost = 16;
constexpr std::uint64_t kMetaCost = 192;

inline std::uint64_t indent_cost(int depth) {
  return 2 * static_cast<std::uint64_t>(std::min(depth, MAX_WRITE_DEPTH + 1));
}

std::string size_text(std::uint64_t n) { return std::to_string(n); }

using Kind = ImageError::Kind;

// A fault placed in the image as given (or with no place at all).
ImageError image_fault(Kind kind, std::string message, std::optional<std::size_t> offset) {
  return {kind, std::move(message), offset, ImageError::Region::Image};
}

// The first bad UTF-8 sequence of a string and where it starts in it.
struct Utf8Problem {
  std::string text;
  std::size_t start;
};

// Checks UTF-8 the strict way (no surrogates, no overlong forms, nothing past
// U+10FFFF) and describes the first bad sequence: its length in bytes, or
// that the text ends inside it, and where it starts.
std::optional<Utf8Problem> utf8_problem(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (s[k] & 0xC0) == 0x80; };
  auto invalid = [&](std::size_t start, int len) {
    return Utf8Problem{
        "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(start),
        start};
  };
  auto incomplete = [&](std::size_t start) {
    return Utf8Problem{"incomplete utf-8 byte sequence from index " + std::to_string(start), start};
  };
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (c >= 0xC2 && c <= 0xDF) {
      if (i + 1 >= n) return incomplete(start);
      if (!cont(i + 1)) return invalid(start, 1);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 1 >= n) return incomplete(start);
      const unsigned char d = s[i + 1];
      const bool ok = c == 0xE0   ? (d >= 0xA0 && d <= 0xBF)
                      : c == 0xED ? (d >= 0x80 && d <= 0x9F)
                                  : (d >= 0x80 && d <= 0xBF);
      if (!ok) return invalid(start, 1);
      if (i + 2 >= n) return incomplete(start);
      if (!cont(i + 2)) return invalid(start, 2);
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return incomplete(start);
      const unsigned char d = s[i + 1];
      const bool ok = c == 0xF0   ? (d >= 0x90 && d <= 0xBF)
                      : c == 0xF4 ? (d >= 0x80 && d <= 0x8F)
                                  : (d >= 0x80 && d <= 0xBF);
      if (!ok) return invalid(start, 1);
      if (i + 2 >= n) return incomplete(start);
      if (!cont(i + 2)) return invalid(start, 2);
      if (i + 3 >= n) return incomplete(start);
      if (!cont(i + 3)) return invalid(start, 3);
      i += 4;
    } else {
      return invalid(start, 1);
    }
  }
  return std::nullopt;
}

// Inflates the raw DEFLATE stream `in`. Keeps at most `declared` bytes in
// `out` and only counts what follows, so memory never exceeds the declared
// size; stops with an error once the count passes MAX_KIVOB_PAYLOAD. A
// stream error is placed at the image byte inflation had reached.
std::optional<ImageError> inflate_payload(std::string_view in, std::uint64_t declared, std::string& out,
                                          std::uint64_t& total) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) {
    return image_fault(Kind::Compression, "decompression failed: out of memory", std::nullopt);
  }
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  const std::uint64_t reachable = kMaxInflateRatio * in.size() + 65536;
  out.resize(static_cast<std::size_t>(std::min(declared, reachable)));
  unsigned char scratch[16384];
  const auto* next_in = reinterpret_cast<const Bytef*>(in.data());
  std::size_t in_left = in.size();
  total = 0;
  while (true) {
    if (zs.avail_in == 0 && in_left > 0) {
      const auto chunk = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
      zs.next_in = const_cast<Bytef*>(next_in);
      zs.avail_in = chunk;
      next_in += chunk;
      in_left -= chunk;
    }
    Bytef* dst;
    std::uint64_t room;
    if (total < declared) {
      if (total == out.size()) {
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(declared, out.size() * 2 + 65536)));
      }
      dst = reinterpret_cast<Bytef*>(out.data()) + total;
      room = out.size() - total;
    } else {
      dst = scratch;
      room = std::min<std::uint64_t>(sizeof scratch, MAX_KIVOB_PAYLOAD + 1 - total);
    }
    room = std::min<std::uint64_t>(room, UINT_MAX);
    zs.next_out = dst;
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    total += room - zs.avail_out;
    if (total > MAX_KIVOB_PAYLOAD) {
      return image_fault(Kind::TooLarge,
                         "decompression failed: output exceeds " + size_text(MAX_KIVOB_PAYLOAD) + " bytes",
                         std::nullopt);
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && (zs.avail_in > 0 || in_left > 0)) continue;
    const std::size_t reached = KIVOB_HEADER_BYTES + static_cast<std::size_t>(zs.total_in);
    if (rc == Z_BUF_ERROR) {
      return image_fault(Kind::Compression, "decompression failed: unexpected end of compressed data",
                         reached);
    }
    if (rc == Z_MEM_ERROR) {
      return image_fault(Kind::Compression, "decompression failed: out of memory", std::nullopt);
    }
    return image_fault(Kind::Compression,
                       std::string("decompression failed: ") + (zs.msg ? zs.msg : "invalid compressed data"),
                       reached);
  }
  out.resize(static_cast<std::size_t>(std::min(total, declared)));
  return std::nullopt;
}

// Decodes the sections of an inflated payload, in order, at one read
// position. Each step returns false with `error` set at the first problem,
// placed in the payload.
class Decoder {
 public:
  Decoder(std::string_view payload, std::uint64_t limit)
      : p_(reinterpret_cast<const unsigned char*>(payload.data())),
        n_(payload.size()),
        limit_(limit),
        budget_(limit) {}

  ImageError error{Kind::Corrupt, {}, std::nullopt, ImageError::Region::Payload};

  bool string_table();
  bool root(Value& out);
  bool metadata(MetaMap* out);
  bool includes(std::vector<IncludeDirective>* out);

 private:
  // A string of the table: a range of the payload and its line feeds.
  struct Str {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t lines;
  };

  std::size_t left() const noexcept { return n_ - pos_; }
  bool fail(Kind kind, std::string message, std::optional<std::size_t> offset) {
    error = {kind, std::move(message), offset, ImageError::Region::Payload};
    return false;
  }
  // Running out of bytes: the fault lies where the payload ends.
  bool truncated(std::string message) { return fail(Kind::Truncated, std::move(message), n_); }
  // The faults met before and at a value's type tag, out of line like the
  // varint's below, so the decoding loop builds no message.
  [[gnu::cold, gnu::noinline]] bool value_fault(int depth) {
    if (depth > MAX_KIVOB_DEPTH) return fail(Kind::TooDeep, std::string(kTooDeep), pos_);
    return truncated("unexpected end of data");
  }
  [[gnu::cold, gnu::noinline]] bool bad_tag(unsigned char type) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char digits[2] = {kHex[type >> 4], kHex[type & 15]};
    return fail(Kind::Corrupt, "unknown type tag: 0x" + std::string(digits, 2), item_);
  }
  // The two faults of a varint, out of line: building their messages inside
  // the loop made every varint read about twice as costly.
  [[gnu::cold, gnu::noinline]] bool varint_fault(std::size_t start, bool overflow) {
    if (overflow) return fail(Kind::Corrupt, "varint overflow", start);
    return truncated("unexpected end of data in varint");
  }
  // Counts `cost` against the budget; past it, the fault is placed at the
  // start of the item being decoded (item_).
  bool charge(std::uint64_t cost) {
    if (cost <= budget_) {
      budget_ -= cost;
      return true;
    }
    return fail(Kind::TooLarge, "decoded document exceeds limit " + size_text(limit_) + " bytes", item_);
  }
  std::size_t reserve_for(std::uint64_t count) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>({count, left(), kMaxReserve}));
  }
  std::string_view text(std::uint32_t i) const noexcept {
    return {reinterpret_cast<const char*>(p_) + table_[i].offset, table_[i].size};
  }

  bool varint(std::uint64_t& out);
  // Checks an index read as the varint starting at `at`.
  bool lookup(std::uint64_t raw, std::size_t at, std::uint32_t& out);
  bool index(std::uint32_t& out) {
    const std::size_t at = pos_;
    std::uint64_t raw;
    return varint(raw) && lookup(raw, at, out);
  }
  bool f64(double& out, const char* short_message);
  // An index whose string is copied into `out` when it is kept.
  bool kept_string(std::string* out);
  bool strings(std::vector<std::string>* out);
  bool constraints(Constraints* out);
  bool next_key(std::string& key);

  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t item_ = 0;  // start of the item whose cost is being charged
  std::vector<Str> table_;
  std::uint64_t limit_;
  std::uint64_t budget_;
};

bool Decoder::varint(std::uint64_t& out) {
  const std::size_t start = pos_;
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos_ == n_) [[unlikely]]
      return varint_fault(start, /*overflow=*/false);
    const unsigned char b = p_[pos_++];
    if (i == 9) {
      if (b & 0x80) return varint_fault(start, /*overflow=*/true);
      v |= static_cast<std::uint64_t>(b & 1) << 63;  // only bit 63 is left
      break;
    }
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  out = v;
  return true;
}

bool Decoder::lookup(std::uint64_t raw, std::size_t at, std::uint32_t& out) {
  const auto i = static_cast<std::uint32_t>(raw);  // indices are 32-bit; higher bits drop
  if (i >= table_.size()) {
    return fail(Kind::Corrupt,
                "string index " + size_text(i) + " out of bounds (size " + size_text(table_.size()) + ")",
                at);
  }
  out = i;
  return true;
}

bool Decoder::f64(double& out, const char* short_message) {
  if (left() < 8) return truncated(short_message);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(p_[pos_ + i]) << (8 * i);
  pos_ += 8;
  out = std::bit_cast<double>(bits);
  return true;
}

bool Decoder::string_table() {
  std::uint64_t count;
  if (!varint(count)) return false;
  table_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({count, left(), 65536})));
  for (std::uint64_t k = 0; k < count; ++k) {
    item_ = pos_;
    std::uint64_t size;
    if (!varint(size)) return false;
    if (left() < size) return truncated("unexpected end of data in string table");
    const unsigned char* s = p_ + pos_;
    if (auto problem = utf8_problem(s, static_cast<std::size_t>(size))) {
      return fail(Kind::Corrupt, "invalid UTF-8 in string table: " + problem->text, pos_ + problem->start);
    }
    if (!charge(kTableEntryCost)) return false;
    const auto lines = std::count(s, s + size, static_cast<unsigned char>('\n'));
    // The payload is at most 256 MiB, so offsets and sizes fit 32 bits.
    table_.push_back({static_cast<std::uint32_t>(pos_), static_cast<std::uint32_t>(size),
                      static_cast<std::uint32_t>(lines)});
    pos_ += static_cast<std::size_t>(size);
  }
  return true;
}

bool Decoder::next_key(std::string& key) {
  item_ = pos_;
  std::uint32_t i;
  if (!index(i) || !charge(2 * std::uint64_t{table_[i].size})) return false;
  key.assign(text(i));
  return true;
}

bool Decoder::root(Value& out) {
  // Open containers, innermost last; the stack depth is the depth of the
  // value decoded next.
  struct Frame {
    Value container;
    std::uint64_t left;
    std::string key;  // key of the object entry being decoded
  };
  std::vector<Frame> stack;
  Value done;
  Interrupt* const stop = current_interrupt();
  std::uint32_t since_poll = 0;
  while (true) {
    // 4096 values between polls of an installed Interrupt (the caller sees
    // it stopped and discards this error).
    if (stop != nullptr && ++since_poll % 4096 == 0 && stop->poll()) {
      return fail(Kind::Interrupted, "interrupted", std::nullopt);
    }
    const int depth = static_cast<int>(stack.size());
    if (depth > MAX_KIVOB_DEPTH || pos_ == n_) [[unlikely]]
      return value_fault(depth);
    item_ = pos_;
    const unsigned char type = p_[pos_++];
    std::uint64_t cost = kValueCost + indent_cost(depth);
    switch (type) {
      case 0x00:
        done = Value(nullptr);
        break;
      case 0x01:
      case 0x02:
        done = Value(type == 0x02);
        break;
      case 0x03: {
        std::uint64_t v;
        if (!varint(v)) return false;
        done = Value(static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1))));
        break;
      }
      case 0x04: {
        double f;
        if (!f64(f, "unexpected end of data in float")) return false;
        done = Value(f);
        break;
      }
      case 0x05:
      case 0x08: {
        std::uint32_t i;
        if (!index(i)) return false;
        const Str& s = table_[i];
        cost += 2 * std::uint64_t{s.size} + std::uint64_t{s.lines} * (indent_cost(depth) + 4);
        if (!charge(cost)) return false;  // before the copy is made
        cost = 0;
        done = type == 0x05 ? Value(text(i)) : Value::secret(std::string(text(i)));
        break;
      }
      case 0x06:
      case 0x07: {
        std::uint64_t count;
        if (!varint(count) || !charge(cost)) return false;
        if (count == 0) {
          done = type == 0x06 ? Value::empty_array() : Value::empty_object();
          cost = 0;
          break;
        }
        Frame f{type == 0x06 ? Value::empty_array() : Value::empty_object(), count, {}};
        if (Array* a = f.container.if_array()) {
          a->reserve(reserve_for(count));
        } else {
          f.container.as_object().reserve(reserve_for(count));
        }
        stack.push_back(std::move(f));
        if (type == 0x07 && !next_key(stack.back().key)) return false;
        continue;
      }
      default:
        return bad_tag(type);
    }
    if (cost != 0 && !charge(cost)) return false;
    // Hand the finished value to its container; close every container it
    // completes.
    while (true) {
      if (stack.empty()) {
        out = std::move(done);
        return true;
      }
      Frame& f = stack.back();
      if (Array* a = f.container.if_array()) {
        a->push_back(std::move(done));
      } else {
        f.container.as_object().insert(std::move(f.key), std::move(done));
      }
      if (--f.left > 0) {
        if (f.container.is_object() && !next_key(f.key)) return false;
        break;
      }
      done = std::move(f.container);
      stack.pop_back();
    }
  }
}

bool Decoder::kept_string(std::string* out) {
  item_ = pos_;
  std::uint32_t i;
  if (!index(i)) return false;
  if (out == nullptr) return true;
  if (!charge(32 + std::uint64_t{table_[i].size})) return false;
  out->assign(text(i));
  return true;
}

bool Decoder::strings(std::vector<std::string>* out) {
  std::uint64_t count;
  if (!varint(count)) return false;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::string s;
    if (!kept_string(out ? &s : nullptr)) return false;
    if (out) out->push_back(std::move(s));
  }
  return true;
}

bool Decoder::constraints(Constraints* out) {
  if (left() == 0) return truncated("unexpected end of data in constraints");
  const unsigned char flags = p_[pos_++];
  Constraints c;
  double f;
  if (flags & 0x01) {
    if (!f64(f, "truncated min")) return false;
    c.min = f;
  }
  if (flags & 0x02) {
    if (!f64(f, "truncated max")) return false;
    c.max = f;
  }
  std::string s;
  if (flags & 0x04) {
    if (!kept_string(out ? &s : nullptr)) return false;
    c.type_name = std::move(s);
  }
  c.required = (flags & 0x08) != 0;
  c.readonly = (flags & 0x10) != 0;
  if (flags & 0x20) {
    if (!kept_string(out ? &s : nullptr)) return false;
    c.pattern = std::move(s);
  }
  if (flags & 0x40) {
    std::vector<std::string> values;
    if (!strings(out ? &values : nullptr)) return false;
    c.enum_values = std::move(values);
  }
  if (out) *out = std::move(c);
  return true;
}

bool Decoder::metadata(MetaMap* out) {
  std::uint64_t paths;
  if (!varint(paths)) return false;
  for (std::uint64_t p = 0; p < paths; ++p) {
    std::string path;
    if (!kept_string(out ? &path : nullptr)) return false;
    std::uint64_t keys;
    if (!varint(keys)) return false;
    std::unordered_map<std::string, Meta> entries;
    if (out) entries.reserve(reserve_for(keys));
    for (std::uint64_t k = 0; k < keys; ++k) {
      std::string key;
      Meta meta;
      std::vector<std::string>* markers = out ? &meta.markers : nullptr;
      std::vector<std::string>* args = out ? &meta.args : nullptr;
      if (!kept_string(out ? &key : nullptr) || !strings(markers) || !strings(args)) return false;
      if (left() == 0) return truncated("unexpected end in meta");
      if (p_[pos_++] != 0) {
        std::string hint;
        if (!kept_string(out ? &hint : nullptr)) return false;
        meta.type_hint = std::move(hint);
      }
      if (left() == 0) return truncated("unexpected end in meta");
      if (p_[pos_++] != 0) {
        Constraints c;
        if (!constraints(out ? &c : nullptr)) return false;
        meta.constraints = std::move(c);
      }
      if (out) {
        if (!charge(kMetaCost)) return false;
        entries.insert_or_assign(std::move(key), std::move(meta));
      }
    }
    if (out) {
      if (!charge(kMetaCost)) return false;
      out->insert_or_assign(std::move(path), std::move(entries));
    }
  }
  return true;
}

bool Decoder::includes(std::vector<IncludeDirective>* out) {
  std::uint64_t count;
  if (!varint(count)) return false;
  if (out) out->reserve(reserve_for(count));
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint64_t path_raw, alias_raw;
    std::uint32_t path, alias;
    item_ = pos_;
    // Both indices are read before either is looked up.
    const std::size_t path_at = pos_;
    if (!varint(path_raw)) return false;
    const std::size_t alias_at = pos_;
    if (!varint(alias_raw) || !lookup(path_raw, path_at, path) || !lookup(alias_raw, alias_at, alias)) {
      return false;
    }
    if (out) {
      if (!charge(kValueCost + table_[path].size + table_[alias].size)) return false;
      out->push_back({std::string(text(path)), std::string(text(alias))});
    }
  }
  return true;
}

// The checks and decoding shared by decode_image and decompile; the metadata
// and includes are kept only when asked for.
// Header faults are placed at their field: the magic at 0, the version at 5,
// the declared size at 7; a short image at its end.
std::optional<ImageError> decode(std::string_view image, KivobImage& out, bool keep_sections) {
  if (image.size() <= 10) {
    return image_fault(Kind::NotAnImage, "file too small for .kivob header", image.size());
  }
  if (!image.starts_with("KIVOB")) {
    return image_fault(Kind::NotAnImage, "invalid .kivob magic (expected KIVOB)", 0);
  }
  const auto* head = reinterpret_cast<const unsigned char*>(image.data());
  if (head[5] != KIVOB_VERSION) {
    return image_fault(Kind::UnsupportedVersion,
                       "unsupported .kivob version: " + std::to_string(head[5]) + " (expected 1)", 5);
  }
  const std::uint8_t flags = head[6];
  const std::uint64_t declared = std::uint64_t{head[7]} | std::uint64_t{head[8]} << 8 |
                                 std::uint64_t{head[9]} << 16 | std::uint64_t{head[10]} << 24;
  if (declared > MAX_KIVOB_PAYLOAD) {
    return image_fault(
        Kind::TooLarge,
        "declared size " + size_text(declared) + " exceeds limit " + size_text(MAX_KIVOB_PAYLOAD), 7);
  }
  std::string payload;
  std::uint64_t actual = 0;
  if (auto err = inflate_payload(image.substr(KIVOB_HEADER_BYTES), declared, payload, actual)) {
    return err;
  }
  if (actual != declared) {
    return image_fault(Kind::Corrupt,
                       "size mismatch: expected " + size_text(declared) + ", got " + size_text(actual), 7);
  }

  Decoder d(payload, kivob_decoded_limit(image.size()));
  Value root;
  if (!d.string_table() || !d.root(root)) return std::move(d.error);
  if (flags & kivob_flag::METADATA) {
    if (!d.metadata(keep_sections ? &out.metadata : nullptr) ||
        !d.includes(keep_sections ? &out.includes : nullptr)) {
      return std::move(d.error);
    }
  }
  out.flags = flags;
  out.root = std::move(root);
  return std::nullopt;
}

}  // namespace

std::expected<KivobImage, ImageError> decode_image(std::string_view image) {
  KivobImage out;
  if (auto err = decode(image, out, /*keep_sections=*/true)) return std::unexpected(std::move(*err));
  return out;
}

std::expected<std::string, ImageError> decompile(std::string_view image) {
  KivobImage doc;
  if (auto err = decode(image, doc, /*keep_sections=*/false)) return std::unexpected(std::move(*err));
  static constexpr std::pair<std::uint8_t, std::string_view> kDirectives[] = {
      {kivob_flag::TOOL, "!tool\n"},     {kivob_flag::SCHEMA, "!schema\n"}, {kivob_flag::LLM, "!llm\n"},
      {kivob_flag::ACTIVE, "!active\n"}, {kivob_flag::LOCKED, "!lock\n"},
  };
  std::string head;
  for (const auto& [bit, line] : kDirectives) {
    if (doc.flags & bit) head += line;
  }
  if (!head.empty()) head.push_back('\n');
  // An image is untrusted: a root, key or string the text cannot carry is
  // refused like any other bad image, never written as other structure.
  auto text = serialize_after(head, doc.root);
  if (!text) {
    return std::unexpected(image_fault(Kind::Unwritable, std::move(text.error().message), std::nullopt));
  }
  return std::move(*text);
}

}  // namespace kivo
