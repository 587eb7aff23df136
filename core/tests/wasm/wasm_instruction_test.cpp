// The instruction set through the public API: every plain instruction
// (numeric or memory access) is typed by exactly one signature and runs;
// nothing the validator accepts is unknown to the interpreter; the numeric
// edge cases give their defined results or traps; refused modules say what
// kind of error and where.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/wasm_bytes.hpp"
#include "kivo/wasm/wasm.hpp"

using namespace kivo::wasm;

namespace {

using kivo::test::Bytes;
using kivo::test::put_leb;
using kivo::test::put_section;

struct TestModule {
  Bytes bytes;
  // Counted from the start of the whole module, not the body, so it can be compared directly with
  // the offset that compile() reports for an error at the first op.
  std::size_t ops_at = 0;  // offset of the first byte of `ops`
};

// One exported function "f" (params) -> (results) whose body pushes its
// parameters in order, then runs `ops`; with one page of memory.
TestModule function_module(const std::vector<ValType>& params, const std::vector<ValType>& results,
                           const Bytes& ops) {
  TestModule m;
  Bytes& out = m.bytes;
  // Magic bytes followed by binary version 1.
  out = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
  // Type section payload: one entry, 0x60 for a function type, then the parameter vector and the
  // result vector, each as a LEB count followed by one type byte per entry.
  Bytes type = {0x01, 0x60};
  put_leb(type, static_cast<std::uint32_t>(params.size()));
  for (ValType t : params) type.push_back(static_cast<std::uint8_t>(t));
  put_leb(type, static_cast<std::uint32_t>(results.size()));
  for (ValType t : results) type.push_back(static_cast<std::uint8_t>(t));
  put_section(out, 1, type);
  // Function section: one function, of type 0.
  put_section(out, 3, {0x01, 0x00});
  // Memory section: one memory, flags 0 (no maximum), minimum 1 page.
  put_section(out, 5, {0x01, 0x00, 0x01});
  // Export section: one export, name length 1 ("f"), kind 0 (function), index 0.
  put_section(out, 7, {0x01, 0x01, 'f', 0x00, 0x00});
  Bytes body = {0x00};  // no locals
  // local.get i; the index is written as a single byte, which is a valid LEB128 only below 128,
  // and all_signatures never gives more than two parameters.
  for (std::size_t i = 0; i < params.size(); ++i)
    body.insert(body.end(), {0x20, static_cast<std::uint8_t>(i)});
  // Offset of `ops` within the body, after the local count and the local.get pairs.
  const std::size_t ops_in_body = body.size();
  body.insert(body.end(), ops.begin(), ops.end());
  body.push_back(0x0B);
  // Code section payload: one body, preceded by its size as a LEB.
  Bytes code = {0x01};
  put_leb(code, static_cast<std::uint32_t>(body.size()));
  // Offset of the body within the code payload, after the count and the size LEB; this is 2 while
  // the body is shorter than 128 bytes.
  const std::size_t body_in_code = code.size();
  code.insert(code.end(), body.begin(), body.end());
  // The code section is written by hand rather than with put_section, so that out.size() right
  // after the size LEB marks where the payload starts and ops_at can be computed. Example: with no
  // parameters, ops_in_body is 1 and body_in_code is 2, so ops_at is the payload start plus 3.
  out.push_back(10);
  put_leb(out, static_cast<std::uint32_t>(code.size()));
  m.ops_at = out.size() + body_in_code + ops_in_body;
  out.insert(out.end(), code.begin(), code.end());
  return m;
}

// The four number types, used both for parameters and for results.
constexpr ValType kNumeric[] = {ValType::I32, ValType::I64, ValType::F32, ValType::F64};

struct Signature {
  std::vector<ValType> params;
  std::vector<ValType> results;
};

// Zero to two parameters and zero or one result of the numeric types.
std::vector<Signature> all_signatures() {
  // Starts with the empty parameter list; the loops add 4 one-parameter lists and 16 two-parameter
  // lists, 21 in all.
  std::vector<std::vector<ValType>> param_lists = {{}};
  for (ValType a : kNumeric) param_lists.push_back({a});
  for (ValType a : kNumeric)
    for (ValType b : kNumeric) param_lists.push_back({a, b});
  std::vector<Signature> out;
  for (const auto& p : param_lists) {
    // Each parameter list is paired with no result and with each of the 4 numeric results, giving
    // 21 × 5 = 105 signatures.
    out.push_back({p, {}});
    for (ValType r : kNumeric) out.push_back({p, {r}});
  }
  return out;
}

// Used only in failure messages: each parameter name is followed by a space, and the at most one
// result is written bare.
std::string describe(const Signature& s) {
  std::string out = "[";
  for (ValType t : s.params) out += std::string(val_type_name(t)) + " ";
  out += "] -> [";
  for (ValType t : s.results) out += std::string(val_type_name(t));
  return out + "]";
}

// A value of each type that no plain instruction traps on: 7 divides
// without trapping, 1.5 and 2.5 truncate into every integer type, and
// address 7 leaves room for an 8-byte access.
Val sample(ValType t) {
  // Any type other than I32, I64 and F32 falls to the F64 case.
  switch (t) {
    case ValType::I32:
      return Val::i32(7);
    case ValType::I64:
      return Val{ValType::I64, 7};
    case ValType::F32:
      return Val{ValType::F32, std::bit_cast<std::uint32_t>(1.5f)};
    default:
      return Val{ValType::F64, std::bit_cast<std::uint64_t>(2.5)};
  }
}

// Compiles, instantiates with 1,000,000 fuel and calls "f". Failures from compile and create get a
// prefix, but a call failure returns its message bare, which is what NumericEdgeCases compares
// exactly against trap texts.
std::expected<std::vector<Val>, std::string> run(const TestModule& m, std::span<const Val> args) {
  auto cm = compile(m.bytes);
  if (!cm) return std::unexpected("compile: " + cm.error().message);
  auto inst = Instance::create(*cm, 1'000'000);
  if (!inst) return std::unexpected("create: " + inst.error().message);
  auto r = (*inst)->call("f", args);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// The opcodes of the plain instructions as the binary format numbers them:
// memory accesses (with a memory argument), the numeric block, and the
// saturating truncations after the 0xFC prefix.
std::vector<Bytes> plain_instructions() {
  std::vector<Bytes> out;
  // The 23 loads and stores 0x28..0x3E, each followed by a memory argument of alignment 0 and
  // offset 0.
  for (int op = 0x28; op <= 0x3E; ++op) out.push_back({static_cast<std::uint8_t>(op), 0x00, 0x00});
  // 0x45..0xC4: 128 single-byte numeric instructions, none with immediates.
  for (int op = 0x45; op <= 0xC4; ++op) out.push_back({static_cast<std::uint8_t>(op)});
  // The eight saturating truncations, 0xFC followed by a subcode of 0..7.
  for (int sub = 0; sub <= 7; ++sub) out.push_back({0xFC, static_cast<std::uint8_t>(sub)});
  return out;
}

std::string hex(const Bytes& b) {
  std::string out;
  // Room for two hex digits, a space and the terminating NUL.
  char buf[4];
  for (std::uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    out += buf;
  }
  return out;
}

}  // namespace

TEST(WasmInstructions, PlainInstructionsHaveOneSignatureAndRun) {
  const auto signatures = all_signatures();
  for (const Bytes& ops : plain_instructions()) {
    std::vector<const Signature*> valid;
    // Each instruction is compiled against all 105 signatures; validation alone picks out the one
    // that types it.
    for (const Signature& s : signatures)
      if (compile(function_module(s.params, s.results, ops).bytes)) valid.push_back(&s);
    // Exactly one: none means no signature from all_signatures fits it, and two would mean the
    // validator lets one opcode take two types.
    ASSERT_EQ(valid.size(), 1u) << hex(ops);
    const Signature& s = *valid[0];
    std::vector<Val> args;
    for (ValType t : s.params) args.push_back(sample(t));
    // The samples are chosen so that no plain instruction traps, so every call must succeed; for
    // stores the result list is empty.
    auto r = run(function_module(s.params, s.results, ops), args);
    ASSERT_TRUE(r) << hex(ops) << describe(s) << ": " << r.error();
    EXPECT_EQ(r->size(), s.results.size()) << hex(ops);
  }
}

// Every byte after the parameters is tried as an instruction without
// immediates: what validates runs without the interpreter meeting an
// instruction it does not know, and what is no instruction is refused as
// malformed at the opcode.
TEST(WasmInstructions, WhatValidatesRunsAndIllegalOpcodesAreMalformed) {
  const auto signatures = all_signatures();
  std::vector<Bytes> candidates;
  // 0xFC is left out as a single byte because it is only a prefix; its subcodes 0..39 are tried as
  // two-byte sequences below.
  for (int op = 0; op <= 0xFF; ++op)
    if (op != 0xFC) candidates.push_back({static_cast<std::uint8_t>(op)});
  for (int sub = 0; sub < 40; ++sub) candidates.push_back({0xFC, static_cast<std::uint8_t>(sub)});
  int illegal = 0, validated = 0;
  for (const Bytes& ops : candidates) {
    for (const Signature& s : signatures) {
      const TestModule m = function_module(s.params, s.results, ops);
      auto cm = compile(m.bytes);
      if (!cm) {
        // Only opcode errors are checked here. Other compile failures, such as a type mismatch or
        // an instruction whose immediates are cut off by the end byte, are skipped.
        if (cm.error().message.starts_with("illegal opcode")) {
          ++illegal;
          EXPECT_EQ(cm.error().kind, WasmError::Kind::Malformed) << hex(ops);
          // The candidate is the first byte after the parameter pushes, so the error must point at
          // ops_at.
          EXPECT_EQ(cm.error().offset, m.ops_at) << hex(ops);
        }
        continue;
      }
      ++validated;
      std::vector<Val> args;
      for (ValType t : s.params) args.push_back(sample(t));
      auto r = run(m, args);
      // Runtime traps are allowed for arbitrary opcodes; only an "internal error" would show that
      // the validator accepted something the interpreter cannot run.
      if (!r) EXPECT_EQ(r.error().find("internal error"), std::string::npos) << hex(ops) << describe(s);
    }
  }
  // Guards against the loop passing trivially because every candidate failed, or every one
  // compiled.
  EXPECT_GT(illegal, 0);
  EXPECT_GT(validated, 0);
}

namespace {

// Widens the 32-bit pattern to the 64-bit `bits` field with the upper half zero, which is how
// these tests write and read F32 values.
constexpr std::uint64_t f32b(float f) { return std::bit_cast<std::uint32_t>(f); }
constexpr std::uint64_t f64b(double d) { return std::bit_cast<std::uint64_t>(d); }

}  // namespace

TEST(WasmInstructions, NumericEdgeCases) {
  constexpr ValType I32 = ValType::I32, I64 = ValType::I64, F32 = ValType::F32, F64 = ValType::F64;
  // kI64Min is also the sign bit of an f64, which is why "f64.neg of 0" expects it.
  constexpr std::uint64_t kI64Min = 0x8000000000000000ull, kAll64 = ~0ull;
  const std::string div0 = "integer divide by zero", overflow = "integer overflow",
                    invalid = "invalid conversion to integer";
  // Arguments and results are raw bit patterns. Example: 0xFFFFFFF9 is -7 as an i32, so div_s by 2
  // truncates -3.5 to -3 (0xFFFFFFFD), while div_u reads it as 4294967289 and gives 2147483644
  // (0x7FFFFFFC).
  const struct {
    const char* name;
    Bytes ops;
    std::vector<ValType> params;
    ValType result;
    std::vector<std::uint64_t> args;
    std::uint64_t bits;  // expected result when `trap` is empty
    std::string trap;
  } cases[] = {
      {"i32.div_s overflow", {0x6D}, {I32, I32}, I32, {0x80000000u, 0xFFFFFFFFu}, 0, overflow},
      {"i32.div_s by zero", {0x6D}, {I32, I32}, I32, {7, 0}, 0, div0},
      {"i32.div_s rounds to zero", {0x6D}, {I32, I32}, I32, {0xFFFFFFF9u, 2}, 0xFFFFFFFDu, ""},
      {"i32.div_u", {0x6E}, {I32, I32}, I32, {0xFFFFFFF9u, 2}, 0x7FFFFFFCu, ""},
      {"i32.rem_s min by -1", {0x6F}, {I32, I32}, I32, {0x80000000u, 0xFFFFFFFFu}, 0, ""},
      {"i32.rem_s sign of dividend", {0x6F}, {I32, I32}, I32, {0xFFFFFFF9u, 2}, 0xFFFFFFFFu, ""},
      {"i32.rem_u by zero", {0x70}, {I32, I32}, I32, {7, 0}, 0, div0},
      {"i64.div_s overflow", {0x7F}, {I64, I64}, I64, {kI64Min, kAll64}, 0, overflow},
      {"i64.div_u by zero", {0x80}, {I64, I64}, I64, {7, 0}, 0, div0},
      {"i64.rem_s min by -1", {0x81}, {I64, I64}, I64, {kI64Min, kAll64}, 0, ""},
      {"i32.shl count mod 32", {0x74}, {I32, I32}, I32, {1, 33}, 2, ""},
      {"i32.shr_s", {0x75}, {I32, I32}, I32, {0x80000000u, 31}, 0xFFFFFFFFu, ""},
      {"i32.shr_u", {0x76}, {I32, I32}, I32, {0x80000000u, 31}, 1, ""},
      {"i64.rotl count mod 64", {0x89}, {I64, I64}, I64, {0x8000000000000001ull, 65}, 3, ""},
      {"i32.rotr", {0x78}, {I32, I32}, I32, {1, 1}, 0x80000000u, ""},
      {"i32.clz of 0", {0x67}, {I32}, I32, {0}, 32, ""},
      {"i64.ctz of 0", {0x7A}, {I64}, I64, {0}, 64, ""},
      {"i32.popcnt", {0x69}, {I32}, I32, {0xFFFFFFFFu}, 32, ""},
      {"i32.lt_s", {0x48}, {I32, I32}, I32, {0xFFFFFFFFu, 0}, 1, ""},
      {"i32.lt_u", {0x49}, {I32, I32}, I32, {0xFFFFFFFFu, 0}, 0, ""},
      {"i64.ge_s", {0x59}, {I64, I64}, I32, {kAll64, 0}, 0, ""},
      {"i32.eqz", {0x45}, {I32}, I32, {0}, 1, ""},
      {"f32.min of zeros", {0x96}, {F32, F32}, F32, {f32b(0.0f), f32b(-0.0f)}, f32b(-0.0f), ""},
      {"f32.max of zeros", {0x97}, {F32, F32}, F32, {f32b(-0.0f), f32b(0.0f)}, f32b(0.0f), ""},
      {"f64.min with NaN",
       {0xA4},
       {F64, F64},
       F64,
       {0x7FF8000000000000ull, f64b(1.0)},
       0x7FF8000000000000ull,
       ""},
      {"f32.nearest ties to even", {0x90}, {F32}, F32, {f32b(2.5f)}, f32b(2.0f), ""},
      {"f32.nearest keeps the sign", {0x90}, {F32}, F32, {f32b(-0.5f)}, f32b(-0.0f), ""},
      {"f64.nearest", {0x9E}, {F64}, F64, {f64b(3.5)}, f64b(4.0), ""},
      {"f32.ceil quiets a NaN", {0x8D}, {F32}, F32, {0x7FA00000u}, 0x7FE00000u, ""},
      {"f32.abs keeps the payload", {0x8B}, {F32}, F32, {0xFFC00001u}, 0x7FC00001u, ""},
      {"f64.neg of 0", {0x9A}, {F64}, F64, {0}, kI64Min, ""},
      {"f32.copysign", {0x98}, {F32, F32}, F32, {f32b(1.0f), f32b(-0.0f)}, f32b(-1.0f), ""},
      {"f64.lt with NaN", {0x63}, {F64, F64}, I32, {0x7FF8000000000000ull, f64b(1.0)}, 0, ""},
      {"f32.ne of NaNs", {0x5C}, {F32, F32}, I32, {0x7FC00000u, 0x7FC00000u}, 1, ""},
      {"i32.trunc_f32_s at 2^31", {0xA8}, {F32}, I32, {f32b(2147483648.0f)}, 0, overflow},
      {"i32.trunc_f32_s at -2^31", {0xA8}, {F32}, I32, {f32b(-2147483648.0f)}, 0x80000000u, ""},
      {"i32.trunc_f64_s just above -2^31-1", {0xAA}, {F64}, I32, {f64b(-2147483648.9)}, 0x80000000u, ""},
      {"i32.trunc_f64_s at -2^31-1", {0xAA}, {F64}, I32, {f64b(-2147483649.0)}, 0, overflow},
      {"i32.trunc_f32_u of -0.9", {0xA9}, {F32}, I32, {f32b(-0.9f)}, 0, ""},
      {"i32.trunc_f32_u of -1", {0xA9}, {F32}, I32, {f32b(-1.0f)}, 0, overflow},
      {"i64.trunc_f64_u of NaN", {0xB1}, {F64}, I64, {0x7FF8000000000000ull}, 0, invalid},
      {"i64.trunc_f32_s", {0xAE}, {F32}, I64, {f32b(-3.75f)}, static_cast<std::uint64_t>(-3ll), ""},
      {"i32.trunc_sat_f32_s of NaN", {0xFC, 0x00}, {F32}, I32, {0x7FC00000u}, 0, ""},
      {"i32.trunc_sat_f32_s high", {0xFC, 0x00}, {F32}, I32, {f32b(3e9f)}, 0x7FFFFFFFu, ""},
      {"i32.trunc_sat_f32_s low", {0xFC, 0x00}, {F32}, I32, {f32b(-3e9f)}, 0x80000000u, ""},
      {"i64.trunc_sat_f64_u of -1", {0xFC, 0x07}, {F64}, I64, {f64b(-1.0)}, 0, ""},
      {"i64.trunc_sat_f64_u high", {0xFC, 0x07}, {F64}, I64, {f64b(1e20)}, kAll64, ""},
      {"i64.extend_i32_s", {0xAC}, {I32}, I64, {0xFFFFFFFFu}, kAll64, ""},
      {"i64.extend_i32_u", {0xAD}, {I32}, I64, {0xFFFFFFFFu}, 0xFFFFFFFFu, ""},
      {"i32.extend8_s", {0xC0}, {I32}, I32, {0x80}, 0xFFFFFF80u, ""},
      {"i64.extend32_s", {0xC4}, {I64}, I64, {0x80000000u}, 0xFFFFFFFF80000000ull, ""},
      {"i32.wrap_i64", {0xA7}, {I64}, I32, {0x100000005ull}, 5, ""},
      {"f32.convert_i64_u", {0xB5}, {I64}, F32, {kAll64}, f32b(18446744073709551616.0f), ""},
      {"f64.convert_i32_s", {0xB7}, {I32}, F64, {0xFFFFFFFFu}, f64b(-1.0), ""},
      {"f64.convert_i32_u", {0xB8}, {I32}, F64, {0xFFFFFFFFu}, f64b(4294967295.0), ""},
      {"f32.demote_f64 overflows to inf",
       {0xB6},
       {F64},
       F32,
       {f64b(1e300)},
       f32b(std::numeric_limits<float>::infinity()),
       ""},
      {"i32.reinterpret_f32", {0xBC}, {F32}, I32, {f32b(-1.0f)}, 0xBF800000u, ""},
  };
  for (const auto& c : cases) {
    std::vector<Val> args;
    // Each raw pattern is wrapped with its parameter's type; `args` must have one entry per
    // parameter.
    for (std::size_t i = 0; i < c.params.size(); ++i) args.push_back(Val{c.params[i], c.args[i]});
    auto r = run(function_module(c.params, {c.result}, c.ops), args);
    if (c.trap.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      ASSERT_EQ(r->size(), 1u) << c.name;
      EXPECT_EQ((*r)[0].bits, c.bits) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Whole-string equality, since run() passes the call's trap message through unprefixed.
      EXPECT_EQ(r.error(), c.trap) << c.name;
    }
  }
}

// decode() and validate() say what kind of error they found and, when it
// comes from reading bytes, where; compile() gives the same error.
TEST(WasmErrors, KindMessageAndOffset) {
  using Kind = WasmError::Kind;
  const Bytes header = {0x00, 'a', 's', 'm', 0x01, 0x00, 0x00, 0x00};
  // Appends `tail` after the header, so offsets in the cases count from the module start: the
  // first section id sits at 8.
  auto with = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // An i64 parameter fed to i32.eqz; validation fails at the operator, so the offset is ops_at.
  const TestModule mismatch = function_module({ValType::I64}, {ValType::I32}, {0x45});  // i32.eqz
  // i32.load whose alignment immediate is 3, that is 2^3 = 8 bytes, above its natural 4 bytes.
  const TestModule bad_align = function_module({ValType::I32}, {ValType::I32}, {0x28, 0x03, 0x00});
  // `offset` is empty for errors that the code does not tie to a byte position, such as section
  // count mismatches, caps and the size limit.
  const struct {
    const char* what;
    Bytes module;
    Kind kind;
    std::string message;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"no magic",
       {0x00, 'a', 's', 'n', 0x01, 0x00, 0x00, 0x00},
       Kind::Malformed,
       "magic header not detected",
       0},
      {"version 2",
       {0x00, 'a', 's', 'm', 0x02, 0x00, 0x00, 0x00},
       Kind::Malformed,
       "unknown binary version",
       4},
      {"section id 13", with({0x0D, 0x00}), Kind::Malformed, "malformed section id", 8},
      {"type section cut short", with({0x01, 0x01, 0x01}), Kind::Malformed,
       "length out of bounds: unexpected end", 11},
      {"sections out of order", with({0x03, 0x01, 0x00, 0x01, 0x01, 0x00}), Kind::Malformed,
       "unexpected content after last section: section out of order or repeated", 11},
      {"functions without code", with({0x01, 0x04, 0x01, 0x60, 0x00, 0x00, 0x03, 0x02, 0x01, 0x00}),
       Kind::Malformed, "function and code section have inconsistent lengths", std::nullopt},
      {"two memories", with({0x05, 0x05, 0x02, 0x00, 0x01, 0x00, 0x01}), Kind::Invalid, "multiple memories",
       std::nullopt},
      {"operand of the wrong type", mismatch.bytes, Kind::Invalid, "type mismatch", mismatch.ops_at},
      {"alignment past natural", bad_align.bytes, Kind::Invalid, "alignment must not be larger than natural",
       bad_align.ops_at},
      {"module too large", Bytes(MAX_MODULE_BYTES + 1, 0), Kind::Limit, "module too large", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cm = compile(c.module);
    ASSERT_FALSE(cm) << c.what;
    EXPECT_EQ(cm.error().kind, c.kind) << c.what << ": " << cm.error().message;
    EXPECT_EQ(cm.error().message, c.message) << c.what;
    EXPECT_EQ(cm.error().offset, c.offset) << c.what << ": " << cm.error().message;
    auto decoded = decode(c.module);
    // The two-step path must give the same kind, message and offset as compile(): a decode error
    // if decode fails, otherwise validate's error.
    const WasmError step = decoded ? validate(std::move(*decoded)).error() : decoded.error();
    EXPECT_EQ(step, cm.error()) << c.what;
  }
}
