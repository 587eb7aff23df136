// Binary decoder: turns the module bytes into the Module structure. It checks
// only what the binary format itself demands; typing is the validator's job.
// Every count read from the input is checked against the bytes that remain
// before anything is reserved for it, so a small module cannot make the
// decoder allocate much more than its own size.
#include <string>

#include "kivo/wasm/module.hpp"
#include "opcodes.hpp"
#include "reader.hpp"
#include "kivo/support/utf8.hpp"

namespace kivo::wasm {

// Reads an unsigned LEB128 value of at most `bits` bits and returns 0 on any failure, with the
// error left in the reader. At most ceil(bits/7) bytes are read: 5 for 32 bits, 10 for 64. The
// last allowed byte must have its continuation bit clear. Its value bits above the remaining width
// must also be zero.
std::uint64_t Reader::uleb(unsigned bits) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  // Rounds up to whole 7-bit groups: (32 + 6) / 7 = 5 and (64 + 6) / 7 = 10.
  const unsigned max_bytes = (bits + 6) / 7;
  for (unsigned i = 0; i < max_bytes; ++i) {
    const std::uint8_t b = byte();
    // byte() returns 0 and sets the error at the end of input, so the zero must not be taken as
    // data.
    if (!ok()) return 0;
    if (i == max_bytes - 1) {
      if (b & 0x80) {
        fail("integer representation too long");
        return 0;
      }
      // For 32 bits the fifth byte (i = 4) holds 32 - 28 = 4 value bits, so 0x0F is the largest it
      // may be and 0x10 fails. For 64 bits the tenth byte holds 1 bit.
      const unsigned used = bits - 7 * i;
      if (used < 7 && (b >> used) != 0) {
        fail("integer too large");
        return 0;
      }
    }
    result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return result;
    shift += 7;
  }
  return result;
}

// Signed LEB128 with the same byte limit as uleb. The final byte's spare bits must all copy the
// sign bit, and the result is sign-extended from the last group read.
std::int64_t Reader::sleb(unsigned bits) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  const unsigned max_bytes = (bits + 6) / 7;
  for (unsigned i = 0; i < max_bytes; ++i) {
    const std::uint8_t b = byte();
    if (!ok()) return 0;
    if (i == max_bytes - 1) {
      if (b & 0x80) {
        fail("integer representation too long");
        return 0;
      }
      const unsigned used = bits - 7 * i;  // 1..7 value bits in this byte
      if (used < 7) {
        // For 32 bits the fifth byte has used = 4, so rest is b >> 3. It must be 0 for a positive
        // value or 0x7F >> 3 = 0x0F for a negative one. The byte 0x7F passes, while 0x40 gives
        // rest 0x08 and fails.
        const unsigned rest = b >> (used - 1);  // sign bit and the unused bits
        if (rest != 0 && rest != (0x7Fu >> (used - 1))) {
          fail("integer too large");
          return 0;
        }
      }
    }
    result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (!(b & 0x80)) {
      // Fills the bits above the last group with ones when that group's top bit (0x40) is set. A
      // single byte 0x7F gives 0x7F, then shift 7, then all ones, which is -1. The shift < 64
      // guard skips a shift by 64 or more, which is undefined. A full 10-byte 64-bit value has
      // already placed its sign bit at bit 63.
      if (shift < 64 && (b & 0x40)) result |= ~std::uint64_t{0} << shift;
      return static_cast<std::int64_t>(result);
    }
  }
  return static_cast<std::int64_t>(result);
}

// Bytes cast to ValType that match no enumerator reach the fallback "?".
std::string_view val_type_name(ValType t) noexcept {
  switch (t) {
    case ValType::I32:
      return "i32";
    case ValType::I64:
      return "i64";
    case ValType::F32:
      return "f32";
    case ValType::F64:
      return "f64";
    case ValType::FuncRef:
      return "funcref";
    case ValType::ExternRef:
      return "externref";
  }
  return "?";
}

namespace {

// Any byte can be cast and tested here before it is stored as a ValType, so stored types are only
// the six listed ones.
bool is_val_type(std::uint8_t b) {
  switch (static_cast<ValType>(b)) {
    case ValType::I32:
    case ValType::I64:
    case ValType::F32:
    case ValType::F64:
    case ValType::FuncRef:
    case ValType::ExternRef:
      return true;
  }
  return false;
}

// Decodes one module into the Module it borrows. Section parsers read through r_ and append to m_.
// Each is called by run() with r_.end narrowed to its section. A parser that fails leaves the
// first error in r_ and moves r_.p to r_.end, so loops that test r_.ok() stop.
class Decoder {
 public:
  explicit Decoder(Module& m) : m_(m) {}
  // The first error, or nothing when the module is well formed.
  std::optional<WasmError> run();

 private:
  Module& m_;
  // Empty until run() has checked the header and points it past the first 8 bytes.
  Reader r_{nullptr, nullptr, {}};
  std::uint32_t func_count_ = 0;
  bool have_funcs_ = false;
  bool have_code_ = false;

  // Byte offset of the reader within m_.bytes. It is valid only while r_ reads from m_.bytes, and
  // it is used for error offsets and data segment positions.
  std::uint32_t pos() const { return static_cast<std::uint32_t>(r_.p - m_.bytes.data()); }

  // A vector length: each element takes at least `min_bytes` bytes.
  std::uint32_t count(std::size_t min_bytes = 1) {
    const std::uint32_t n = r_.u32();
    // The product is taken in 64 bits, so 0xFFFFFFFF elements of 3 bytes each (about 12.9e9)
    // cannot wrap. The count is rejected unless the remaining bytes could hold it, which bounds
    // every reserve() that follows.
    if (r_.ok() && static_cast<std::uint64_t>(n) * min_bytes > r_.left()) {
      r_.fail("length out of bounds: unexpected end");
      return 0;
    }
    return n;
  }
  // The length is checked against the bytes left before the UTF-8 check reads them. A zero length
  // yields an empty string.
  std::string name() {
    const std::uint32_t n = r_.u32();
    if (!r_.ok()) return {};
    if (n > r_.left()) {
      r_.fail("length out of bounds: unexpected end");
      return {};
    }
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(r_.p), n))) {
      r_.fail("malformed UTF-8 encoding");
      return {};
    }
    std::string s(reinterpret_cast<const char*>(r_.p), n);
    r_.p += n;
    return s;
  }
  ValType val_type() {
    const std::uint8_t b = r_.byte();
    if (is_val_type(b)) return static_cast<ValType>(b);
    r_.fail("malformed value type");
    // A placeholder only; the reader is failed, so callers stop before using it.
    return ValType::I32;
  }
  ValType ref_type() {
    const std::uint8_t b = r_.byte();
    if (is_val_type(b) && is_ref(static_cast<ValType>(b))) return static_cast<ValType>(b);
    r_.fail("malformed reference type");
    return ValType::FuncRef;
  }
  // Flag 0 gives a minimum only, and flag 1 gives a minimum then a maximum: bytes 01 02 05 give
  // min 2, max 5. No relation between min and max is checked here.
  Limits limits() {
    Limits l;
    const std::uint8_t flag = r_.byte();
    if (flag > 1) {
      r_.fail("integer too large: limits flag");
      return l;
    }
    l.min = r_.u32();
    if (flag == 1) l.max = r_.u32();
    return l;
  }
  TableType table_type() {
    TableType t;
    t.elem = ref_type();
    t.limits = limits();
    return t;
  }
  GlobalType global_type() {
    GlobalType g;
    g.type = val_type();
    const std::uint8_t mut = r_.byte();
    // Only 0 (const) and 1 (var) are accepted.
    if (mut > 1) r_.fail("malformed mutability");
    g.mut = mut == 1;
    return g;
  }
  ConstExpr const_expr();

  void section_type();
  void section_import();
  void section_function();
  void section_table();
  void section_memory();
  void section_global();
  void section_export();
  void section_start();
  void section_element();
  void section_code();
  void section_data();
};

// Reads instructions up to and including the end opcode, which is not stored. Each instruction
// keeps its opcode and a 64-bit immediate. Float constants keep their raw little-endian bits. If
// input runs out before end, byte() fails and the partial expression is returned.
ConstExpr Decoder::const_expr() {
  ConstExpr e;
  for (;;) {
    if (!r_.ok()) return e;
    const std::uint8_t op = r_.byte();
    if (!r_.ok()) return e;
    ConstInstr ins{op, 0};
    switch (static_cast<Op>(op)) {
      case Op::End:
        return e;
      case Op::I32Const:
        // The cast to 32 bits keeps -1 as 0xFFFFFFFF in the immediate instead of sign-extending it
        // to 64 bits.
        ins.imm = static_cast<std::uint32_t>(r_.sleb(32));
        break;
      case Op::I64Const:
        ins.imm = static_cast<std::uint64_t>(r_.sleb(64));
        break;
      case Op::F32Const:
        if (r_.left() < 4) {
          r_.fail("unexpected end");
          return e;
        }
        ins.imm = load_le<std::uint32_t>(r_.p);
        r_.p += 4;
        break;
      case Op::F64Const:
        if (r_.left() < 8) {
          r_.fail("unexpected end");
          return e;
        }
        ins.imm = load_le<std::uint64_t>(r_.p);
        r_.p += 8;
        break;
      case Op::GlobalGet:
        ins.imm = r_.u32();
        break;
      case Op::RefNull:
        // ref.null keeps the reference type byte as its immediate.
        ins.imm = static_cast<std::uint8_t>(ref_type());
        break;
      case Op::RefFunc:
        ins.imm = r_.u32();
        break;
      default:
        // Any other instruction is not constant; the binary reader of a
        // full expression would accept it, so this is a validation error.
        r_.fail("constant expression required", WasmError::Kind::Invalid);
        return e;
    }
    // The limit is checked after the instruction is read and before it is stored, so 16
    // instructions pass and a 17th fails.
    if (e.size() >= 16) {
      r_.fail("constant expression required", WasmError::Kind::Invalid);
      return e;
    }
    e.push_back(ins);
  }
}

void Decoder::section_type() {
  // Each function type takes at least 3 bytes: the 0x60 form byte and two zero counts.
  const std::uint32_t n = count(3);
  m_.types.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    if (r_.byte() != 0x60) {
      r_.fail("malformed function type: integer representation too long");
      return;
    }
    FuncType t;
    // count() with the default of 1 byte per element, since each value type is one byte.
    const std::uint32_t np = count();
    t.params.reserve(np);
    for (std::uint32_t k = 0; k < np && r_.ok(); ++k) t.params.push_back(val_type());
    const std::uint32_t nr = count();
    t.results.reserve(nr);
    for (std::uint32_t k = 0; k < nr && r_.ok(); ++k) t.results.push_back(val_type());
    m_.types.push_back(std::move(t));
  }
}

void Decoder::section_import() {
  // Each import takes at least 4 bytes: two name lengths, the kind byte and one descriptor byte.
  const std::uint32_t n = count(4);
  m_.imports.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    Import im;
    im.module = name();
    im.name = name();
    const std::uint8_t kind = r_.byte();
    switch (kind) {
      case 0:
        im.kind = ExternKind::Func;
        // Only the type index is stored; it is not checked against the type count here.
        im.func_type = r_.u32();
        break;
      case 1:
        im.kind = ExternKind::Table;
        im.table = table_type();
        break;
      case 2:
        im.kind = ExternKind::Memory;
        im.memory = limits();
        break;
      case 3:
        im.kind = ExternKind::Global;
        im.global = global_type();
        break;
      default:
        r_.fail("malformed import kind");
        return;
    }
    m_.imports.push_back(std::move(im));
  }
}

void Decoder::section_function() {
  const std::uint32_t n = count();
  m_.funcs.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) m_.funcs.push_back(r_.u32());
  have_funcs_ = true;
}

void Decoder::section_table() {
  // A table takes at least a reference type, a limits flag and a minimum, so 3 bytes.
  const std::uint32_t n = count(3);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) m_.tables.push_back(table_type());
}

void Decoder::section_memory() {
  const std::uint32_t n = count(2);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) m_.memories.push_back(limits());
}

void Decoder::section_global() {
  // A global takes at least its value type, mutability and the end opcode.
  const std::uint32_t n = count(3);
  m_.globals.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    Global g;
    g.type = global_type();
    g.init = const_expr();
    m_.globals.push_back(std::move(g));
  }
}

void Decoder::section_export() {
  const std::uint32_t n = count(3);
  m_.exports.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    Export e;
    e.name = name();
    const std::uint8_t kind = r_.byte();
    // The cast relies on ExternKind using binary values 0 to 3, as the import switch maps them.
    if (kind > 3) {
      r_.fail("malformed export kind");
      return;
    }
    e.kind = static_cast<ExternKind>(kind);
    e.index = r_.u32();
    m_.exports.push_back(std::move(e));
  }
}

// Only the function index is read; its range is not checked here.
void Decoder::section_start() { m_.start = r_.u32(); }

void Decoder::section_element() {
  const std::uint32_t n = count(2);
  m_.elems.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    ElemSegment s;
    // Bit 0 marks passive or declarative, bit 1 an explicit table (active) or declarative
    // (otherwise), and bit 2 items given as expressions. So 2 is active with a table index, 3 is
    // declarative, and 5 is passive with expressions.
    const std::uint32_t flags = r_.u32();
    if (!r_.ok()) return;
    if (flags > 7) {
      r_.fail("malformed elements segment kind");
      return;
    }
    const bool passive_or_decl = flags & 1;
    const bool explicit_table = flags & 2;
    const bool exprs = flags & 4;
    if (!passive_or_decl) {
      s.mode = SegmentMode::Active;
      if (explicit_table) s.table = r_.u32();
      s.offset = const_expr();
    } else {
      s.mode = explicit_table ? SegmentMode::Declarative : SegmentMode::Passive;
    }
    // Forms 0 and 4 have no element kind byte: funcref is implied.
    const bool has_kind = flags & 3;
    if (exprs) {
      s.type = has_kind ? ref_type() : ValType::FuncRef;
      const std::uint32_t k = count();
      s.items.reserve(k);
      for (std::uint32_t j = 0; j < k && r_.ok(); ++j) s.items.push_back(const_expr());
    } else {
      if (has_kind) {
        const std::uint8_t kind = r_.byte();
        // 0x00 is the only element kind accepted, and it means funcref.
        if (kind != 0x00) {
          r_.fail("malformed element kind");
          return;
        }
      }
      s.type = ValType::FuncRef;
      const std::uint32_t k = count();
      s.items.reserve(k);
      for (std::uint32_t j = 0; j < k && r_.ok(); ++j) {
        // Index items become one-instruction ref.func expressions, so both encodings reach later
        // stages in the same form.
        s.items.push_back(ConstExpr{ConstInstr{static_cast<std::uint8_t>(Op::RefFunc), r_.u32()}});
      }
    }
    m_.elems.push_back(std::move(s));
  }
}

void Decoder::section_code() {
  const std::uint32_t n = count(2);
  have_code_ = true;
  m_.codes.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    const std::uint32_t size = r_.u32();
    if (!r_.ok()) return;
    // The body gets its own reader ending at body_end, so local declarations cannot read into the
    // next body.
    if (size > r_.left()) {
      r_.fail("length out of bounds: unexpected end");
      return;
    }
    const std::uint8_t* body_end = r_.p + size;
    Reader body{r_.p, body_end, {}};
    Code c;
    const std::uint32_t runs = body.u32();
    // Each run takes at least one byte, which bounds runs by the body's remaining bytes.
    if (body.ok() && runs > body.left()) body.fail("length out of bounds: unexpected end");
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k < runs && body.ok(); ++k) {
      LocalRun run;
      run.count = body.u32();
      // The total is summed in 64 bits and checked on every run, so huge counts fail before any
      // further run is read. Runs are stored compressed, never expanded.
      total += run.count;
      if (total > MAX_FUNCTION_LOCALS) {
        body.fail("too many locals", WasmError::Kind::Limit);
        break;
      }
      const std::uint8_t t = body.byte();
      if (is_val_type(t))
        run.type = static_cast<ValType>(t);
      else
        body.fail("malformed value type");
      c.locals.push_back(run);
    }
    if (!body.ok()) {
      // Copies the body reader's error into the section reader.
      r_.fail_as(body);
      return;
    }
    // Something must follow the locals: at least the end opcode of the body.
    if (body.at_end()) {
      r_.fail("unexpected end of section or function");
      return;
    }
    // Instructions are not decoded here. Only their offset and length within m_.bytes are kept,
    // and r_ jumps past them.
    c.body_begin = static_cast<std::uint32_t>(body.p - m_.bytes.data());
    c.body_size = static_cast<std::uint32_t>(body_end - body.p);
    m_.codes.push_back(std::move(c));
    r_.p = body_end;
  }
}

void Decoder::section_data() {
  const std::uint32_t n = count(2);
  m_.datas.reserve(n);
  for (std::uint32_t i = 0; i < n && r_.ok(); ++i) {
    DataSegment d;
    const std::uint32_t flags = r_.u32();
    if (!r_.ok()) return;
    // Flag 0 is active in memory 0, 1 is passive, and 2 is active with an explicit memory index.
    if (flags == 0) {
      d.mode = SegmentMode::Active;
      d.offset = const_expr();
    } else if (flags == 1) {
      d.mode = SegmentMode::Passive;
    } else if (flags == 2) {
      d.mode = SegmentMode::Active;
      d.memory = r_.u32();
      d.offset = const_expr();
    } else {
      r_.fail("malformed data segment kind");
      return;
    }
    const std::uint32_t size = r_.u32();
    if (!r_.ok()) return;
    if (size > r_.left()) {
      r_.fail("unexpected end of section or function");
      return;
    }
    // The bytes are not copied. begin is an offset into m_.bytes, from which instantiation copies
    // them later.
    d.begin = pos();
    d.size = size;
    r_.p += size;
    m_.datas.push_back(std::move(d));
  }
}

std::optional<WasmError> Decoder::run() {
  const auto& b = m_.bytes;
  auto error_at = [&](std::size_t offset, std::string msg) {
    return WasmError{WasmError::Kind::Malformed, std::move(msg), offset};
  };
  // Checks the magic "\0asm", then version 1 as four little-endian bytes.
  if (b.size() < 4 || b[0] != 0 || b[1] != 'a' || b[2] != 's' || b[3] != 'm')
    return error_at(0, "magic header not detected");
  if (b.size() < 8) return error_at(4, "unexpected end: unknown binary version");
  if (b[4] != 1 || b[5] != 0 || b[6] != 0 || b[7] != 0) return error_at(4, "unknown binary version");
  r_ = Reader{b.data() + 8, b.data() + b.size(), {}};

  // Order of the non-custom sections: the data count section sits between
  // the element and code sections.
  auto rank = [](std::uint8_t id) -> int {
    // Maps each section id to its required position. Data count (12) gets rank 10, so code (10)
    // and data (11) move to 11 and 12. Data count then code is 10 then 11 and passes; code then
    // data count is 11 then 10 and fails. The strict comparison also rejects a repeated section.
    // The id is already known to be at most 12 when this is called.
    static constexpr int ranks[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
    return ranks[id];
  };
  int last_rank = 0;
  while (!r_.at_end()) {
    const std::uint32_t section_at = pos();
    const std::uint8_t id = r_.byte();
    const std::uint32_t size = r_.u32();
    if (!r_.ok()) return r_.error(b.data());
    if (id > 12) return error_at(section_at, "malformed section id");
    // A section size larger than the rest of the module fails here, before section_end is formed.
    if (size > r_.left())
      return error_at(pos(), "length out of bounds: section size mismatch: unexpected end");
    const std::uint8_t* section_end = r_.p + size;
    if (id != 0) {
      const int rk = rank(id);
      if (rk <= last_rank)
        return error_at(section_at,
                        "unexpected content after last section: section out of order or repeated");
      last_rank = rk;
    }
    const std::uint8_t* module_end = r_.end;
    // Narrowing end makes every parser stop at the section boundary. It is restored only on
    // success, since any error returns at once.
    r_.end = section_end;
    switch (id) {
      case 0:
        // A custom section's name is still length- and UTF-8-checked; its payload is skipped.
        // Custom sections get no rank, so they may appear anywhere and repeat.
        name();
        r_.p = section_end;
        break;
      case 1:
        section_type();
        break;
      case 2:
        section_import();
        break;
      case 3:
        section_function();
        break;
      case 4:
        section_table();
        break;
      case 5:
        section_memory();
        break;
      case 6:
        section_global();
        break;
      case 7:
        section_export();
        break;
      case 8:
        section_start();
        break;
      case 9:
        section_element();
        break;
      case 10:
        section_code();
        break;
      case 11:
        section_data();
        break;
      case 12:
        m_.data_count = r_.u32();
        break;
    }
    if (!r_.ok()) return r_.error(b.data());
    // Each parser must consume its section exactly; trailing bytes fail here.
    if (r_.p != section_end) return error_at(pos(), "section size mismatch");
    r_.end = module_end;
  }
  // Checks of the module as a whole: no one offset to point at.
  if (m_.funcs.size() != m_.codes.size())
    return WasmError{WasmError::Kind::Malformed, "function and code section have inconsistent lengths", {}};
  // Checked only when a data count section was present.
  if (m_.data_count && *m_.data_count != m_.datas.size())
    return WasmError{WasmError::Kind::Malformed, "data count and data section have inconsistent lengths", {}};
  return std::nullopt;
}

}  // namespace

std::expected<Module, WasmError> decode(std::span<const std::uint8_t> bytes) {
  // The size cap is applied before the bytes are copied. The Module owns its copy, and every
  // stored offset (code bodies, data segments) indexes into m.bytes.
  if (bytes.size() > MAX_MODULE_BYTES)
    return std::unexpected(WasmError{WasmError::Kind::Limit, "module too large", {}});
  Module m;
  m.bytes.assign(bytes.begin(), bytes.end());
  Decoder d(m);
  if (auto err = d.run()) return std::unexpected(std::move(*err));
  return m;
}

}  // namespace kivo::wasm
