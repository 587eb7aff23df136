// The interpreter loop. It runs the pre-decoded code of the validator with
// an explicit frame stack (no native recursion per wasm call), so call depth
// and value-stack use are sandbox limits that end in a trap.
//
// Values live in 64-bit slots: i32 and f32 in the low half (always read back
// through a 32-bit cast), references as 0 (null) or index + 1. Each frame's
// locals start at its frame base `fp`; the operand stack follows them. The
// validator computed every function's maximum height, so one check at call
// time makes every push of that frame safe.
//
// Fuel: every executed instruction costs one unit; calls also pay for the
// locals they clear, branches and returns for the values they move, and bulk
// memory and table operations for their length, so no single instruction
// can do unbounded work for a constant price.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "internal.hpp"
#include "kivo/support/interrupt.hpp"

namespace kivo::wasm {

namespace {

// Instructions between two polls of an installed Interrupt: a few
// milliseconds of the slowest instructions, and a call's default fuel
// (10,000,000) gives about ten polls.
constexpr std::int64_t kFuelSlice = std::int64_t{1} << 20;
constexpr const char* TRAP_INTERRUPTED = "interrupted";

// Called when `fuel` has gone below zero: moves the next slice from
// `reserve` and polls `stop`. False when all the fuel is spent (then `fuel`
// is below zero and `reserve` zero) or the Interrupt asks to stop.
bool refuel(std::int64_t& fuel, std::int64_t& reserve, Interrupt* stop) noexcept {
  const std::int64_t left = fuel + reserve;
  if (left < 0) {
    fuel = left;
    reserve = 0;
    return false;
  }
  fuel = std::min(left, kFuelSlice);
  reserve = left - fuel;
  return stop == nullptr || !stop->poll();
}

// Rounding functions may return a signalling NaN unchanged; adding it to
// itself gives the quiet NaN the results must be.
inline float f32(std::uint64_t v) { return std::bit_cast<float>(static_cast<std::uint32_t>(v)); }
inline double f64(std::uint64_t v) { return std::bit_cast<double>(v); }
inline std::uint64_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

template <class F>
F wasm_min(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;  // a quiet NaN
  if (a == b) return std::signbit(a) ? a : b;         // -0 is the smaller zero
  return a < b ? a : b;
}
template <class F>
F wasm_max(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return a + b;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

// 2^N for the N value bits of I, exact in every float type.
template <class I, class F>
constexpr F two_pow_digits() {
  return F(2) * static_cast<F>(std::numeric_limits<I>::max() / 2 + 1);
}

// Saturating truncation (NaN gives 0).
template <class I, class F>
I trunc_sat(F x) {
  if (std::isnan(x)) return 0;
  constexpr F hi = two_pow_digits<I, F>();
  if constexpr (std::is_signed_v<I>) {
    if (x <= -hi) return std::numeric_limits<I>::min();
  } else {
    if (x <= F(-1)) return 0;
  }
  if (x >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Trapping truncation: 0 ok, 1 NaN, 2 out of range.
template <class I, class F>
int trunc_check(F x) {
  if (std::isnan(x)) return 1;
  constexpr F hi = two_pow_digits<I, F>();
  if (!(x < hi)) return 2;
  if constexpr (std::is_signed_v<I>) {
    // Values down to (but excluding) -2^N - 1 truncate into range; when
    // that bound is not representable the next value below -2^N is out.
    constexpr bool exact = std::numeric_limits<F>::digits > std::numeric_limits<I>::digits + 1;
    if (exact ? !(x > -hi - F(1)) : !(x >= -hi)) return 2;
  } else {
    if (!(x > F(-1))) return 2;
  }
  return 0;
}

}  // namespace

std::expected<std::vector<Val>, std::string> execute(Instance::State& st, std::uint32_t func,
                                                     std::span<const Val> args, std::uint64_t& fuel_io) {
  const CompiledModule& cm = *st.cm;
  // The stacks belong to the thread, not the instance: a fresh instance per
  // call then costs no stack allocation. Modules cannot call back into the
  // host, so a thread runs one wasm call at a time; a nested run (which
  // nothing does today) would get stacks of its own.
  struct Stacks {
    std::unique_ptr<std::uint64_t[]> values;
    std::unique_ptr<Frame[]> frames;
    bool busy = false;
  };
  thread_local Stacks tls;
  Stacks own;
  Stacks* stacks = tls.busy ? &own : &tls;
  if (!stacks->values || !stacks->frames) {
    // Uninitialised: pages are touched only as deep as calls go. Either
    // allocation may throw; a later call then tries again.
    if (!stacks->values) stacks->values.reset(new std::uint64_t[MAX_VALUE_STACK]);
    stacks->frames.reset(new Frame[MAX_CALL_DEPTH]);
  }
  struct Busy {
    Stacks* s;
    explicit Busy(Stacks* s) : s(s) { s->busy = true; }
    ~Busy() { s->busy = false; }
  } busy(stacks);
  std::uint64_t* const stack = stacks->values.get();
  std::uint64_t* const stack_end = stack + MAX_VALUE_STACK;
  Frame* const frames = stacks->frames.get();

  const CompiledFunc* fn = &cm.funcs[func];
  if (fn->max_height > MAX_VALUE_STACK) return std::unexpected(std::string(TRAP_VALUE_STACK));
  for (std::size_t i = 0; i < args.size(); ++i) stack[i] = args[i].bits;
  std::memset(stack + fn->nparams, 0, sizeof(std::uint64_t) * (fn->nlocals - fn->nparams));

  std::int64_t fuel = fuel_io > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(fuel_io);
  // With an Interrupt installed, fuel is handed out in slices and the
  // Interrupt is polled when one runs out, in the fuel check every
  // instruction makes anyway; `reserve` holds the rest.
  Interrupt* const stop = current_interrupt();
  std::int64_t reserve = 0;
  if (stop != nullptr && fuel > kFuelSlice) {
    reserve = fuel - kFuelSlice;
    fuel = kFuelSlice;
  }
  std::uint64_t* fp = stack;
  std::uint64_t* sp = stack + fn->nlocals;
  const Ins* code = fn->code.data();
  const Ins* pc = code;
  std::uint32_t depth = 0;
  std::uint8_t* mem = st.mem;
  std::uint64_t mem_size = st.mem_size;
  const char* trap = nullptr;

#define TRAP(msg)  \
  do {             \
    trap = msg;    \
    goto trapped;  \
  } while (0)
#define OUT_OF_FUEL()                                                            \
  do {                                                                           \
    if (!refuel(fuel, reserve, stop)) {                                          \
      TRAP(reserve == 0 && fuel < 0 ? TRAP_OUT_OF_FUEL.data() : TRAP_INTERRUPTED); \
    }                                                                            \
  } while (0)
#define CHARGE(n)                                  \
  do {                                             \
    fuel -= static_cast<std::int64_t>(n);          \
    if (fuel < 0) OUT_OF_FUEL();                   \
  } while (0)
#define U32(x) static_cast<std::uint32_t>(x)
#define S32(x) static_cast<std::int32_t>(static_cast<std::uint32_t>(x))
#define S64(x) static_cast<std::int64_t>(x)
#define BIN32(expr)                       \
  {                                       \
    const std::uint32_t b = U32(sp[-1]);  \
    const std::uint32_t a = U32(sp[-2]);  \
    --sp;                                 \
    sp[-1] = U32(expr);                   \
    break;                                \
  }
#define BIN64(expr)                   \
  {                                   \
    const std::uint64_t b = sp[-1];   \
    const std::uint64_t a = sp[-2];   \
    --sp;                             \
    sp[-1] = (expr);                  \
    break;                            \
  }
#define CMP64(expr)                   \
  {                                   \
    const std::uint64_t b = sp[-1];   \
    const std::uint64_t a = sp[-2];   \
    --sp;                             \
    sp[-1] = (expr) ? 1 : 0;          \
    break;                            \
  }
#define BINF32(expr)                  \
  {                                   \
    const float b = f32(sp[-1]);      \
    const float a = f32(sp[-2]);      \
    --sp;                             \
    sp[-1] = bits(expr);              \
    break;                            \
  }
#define BINF64(expr)                  \
  {                                   \
    const double b = f64(sp[-1]);     \
    const double a = f64(sp[-2]);     \
    --sp;                             \
    sp[-1] = bits(expr);              \
    break;                            \
  }
#define CMPF32(expr)                  \
  {                                   \
    const float b = f32(sp[-1]);      \
    const float a = f32(sp[-2]);      \
    --sp;                             \
    sp[-1] = (expr) ? 1 : 0;          \
    break;                            \
  }
#define CMPF64(expr)                  \
  {                                   \
    const double b = f64(sp[-1]);     \
    const double a = f64(sp[-2]);     \
    --sp;                             \
    sp[-1] = (expr) ? 1 : 0;          \
    break;                            \
  }
#define UNF32(expr)                   \
  {                                   \
    const float a = f32(sp[-1]);      \
    sp[-1] = bits(expr);              \
    break;                            \
  }
#define UNF64(expr)                   \
  {                                   \
    const double a = f64(sp[-1]);     \
    sp[-1] = bits(expr);              \
    break;                            \
  }
#define LOAD(T, N, conv)                                               \
  {                                                                    \
    const std::uint64_t ea = std::uint64_t{U32(sp[-1])} + in.a;        \
    if (ea + (N) > mem_size) TRAP("out of bounds memory access");      \
    T v;                                                               \
    std::memcpy(&v, mem + ea, N);                                      \
    sp[-1] = conv;                                                     \
    break;                                                             \
  }
#define STORE(T, N)                                                    \
  {                                                                    \
    const std::uint64_t ea = std::uint64_t{U32(sp[-2])} + in.a;        \
    if (ea + (N) > mem_size) TRAP("out of bounds memory access");      \
    const T v = static_cast<T>(sp[-1]);                                \
    std::memcpy(mem + ea, &v, N);                                      \
    sp -= 2;                                                           \
    break;                                                             \
  }
#define TRUNC(I, F, get)                                               \
  {                                                                    \
    const F x = get(sp[-1]);                                           \
    const int c = trunc_check<I>(x);                                   \
    if (c == 1) TRAP("invalid conversion to integer");                 \
    if (c == 2) TRAP("integer overflow");                              \
    sp[-1] = static_cast<std::uint64_t>(static_cast<I>(x));            \
    if constexpr (sizeof(I) == 4) sp[-1] &= 0xFFFFFFFFu;               \
    break;                                                             \
  }
#define TRUNC_SAT(I, F, get)                                           \
  {                                                                    \
    sp[-1] = static_cast<std::uint64_t>(trunc_sat<I>(get(sp[-1])));    \
    if constexpr (sizeof(I) == 4) sp[-1] &= 0xFFFFFFFFu;               \
    break;                                                             \
  }

  const CompiledFunc* callee = nullptr;  // set by the two call instructions
  for (;;) {
    const Ins& in = *pc++;
    if (--fuel < 0) OUT_OF_FUEL();
    switch (in.op) {
      // ---- control ----
      case op::Trap:
        TRAP("unreachable");
      case op::Jump:
        pc = code + in.a;
        break;
      case op::JumpIfZero:
        if (U32(*--sp) == 0) pc = code + in.a;
        break;
      case op::JumpIfNonZero:
        if (U32(*--sp) != 0) pc = code + in.a;
        break;
      case op::BrIf:
        if (U32(*--sp) == 0) break;
        [[fallthrough]];
      case op::Br: {
        const std::uint32_t n = static_cast<std::uint32_t>(in.b >> 32);
        std::uint64_t* dst = fp + static_cast<std::uint32_t>(in.b);
        const std::uint64_t* src = sp - n;
        if (n > 1) CHARGE(n);
        for (std::uint32_t k = 0; k < n; ++k) dst[k] = src[k];
        sp = dst + n;
        pc = code + in.a;
        break;
      }
      case op::BrTable: {
        std::uint32_t i = U32(*--sp);
        if (i > in.b) i = static_cast<std::uint32_t>(in.b);
        const BrTarget& t = fn->br_table[in.a + i];
        std::uint64_t* dst = fp + t.height;
        const std::uint64_t* src = sp - t.arity;
        if (t.arity > 1) CHARGE(t.arity);
        for (std::uint32_t k = 0; k < t.arity; ++k) dst[k] = src[k];
        sp = dst + t.arity;
        pc = code + t.pc;
        break;
      }
      case op::Return: {
        const std::uint32_t n = in.a;
        const std::uint64_t* src = sp - n;
        if (n > 1) CHARGE(n);
        for (std::uint32_t k = 0; k < n; ++k) fp[k] = src[k];
        sp = fp + n;
        if (depth == 0) goto done;
        --depth;
        pc = frames[depth].ret;
        fp = frames[depth].fp;
        fn = frames[depth].fn;
        code = fn->code.data();
        break;
      }
      case op::CallIndirect: {
        const Table& t = st.tables[in.b];
        const std::uint32_t i = U32(*--sp);
        if (i >= t.elems.size()) TRAP("undefined element");
        const std::uint64_t ref = t.elems[i];
        if (ref == 0) TRAP("uninitialized element");
        const std::uint64_t fi = ref - 1;
        if (fi < cm.imported_funcs || fi - cm.imported_funcs >= cm.funcs.size())
          TRAP("uninitialized element");
        callee = &cm.funcs[fi - cm.imported_funcs];
        if (cm.type_canon[callee->type] != in.a) TRAP("indirect call type mismatch");
        goto do_call;
      }
      case op::Call:
        callee = &cm.funcs[in.a];
      // Both calls enter the callee here.
      do_call: {
        if (depth >= MAX_CALL_DEPTH - 1) TRAP(TRAP_CALL_STACK.data());
        std::uint64_t* nfp = sp - callee->nparams;
        if (callee->max_height > static_cast<std::uint64_t>(stack_end - nfp))
          TRAP(TRAP_VALUE_STACK.data());
        const std::uint32_t extra = callee->nlocals - callee->nparams;
        if (extra) {
          CHARGE(extra);
          std::memset(nfp + callee->nparams, 0, sizeof(std::uint64_t) * extra);
        }
        frames[depth++] = Frame{pc, fp, fn};
        fp = nfp;
        sp = nfp + callee->nlocals;
        fn = callee;
        code = fn->code.data();
        pc = code;
        break;
      }
      case 0x1A:  // drop
        --sp;
        break;
      case op::Select: {
        const std::uint32_t c = U32(sp[-1]);
        sp -= 2;
        if (!c) sp[-1] = sp[0];
        break;
      }

      // ---- variables ----
      case 0x20:
        *sp++ = fp[in.a];
        break;
      case 0x21:
        fp[in.a] = *--sp;
        break;
      case 0x22:
        fp[in.a] = sp[-1];
        break;
      case 0x23:
        *sp++ = st.globals[in.a];
        break;
      case 0x24:
        st.globals[in.a] = *--sp;
        break;

      // ---- tables and references ----
      case 0x25: {
        const Table& t = st.tables[in.a];
        const std::uint32_t i = U32(sp[-1]);
        if (i >= t.elems.size()) TRAP("out of bounds table access");
        sp[-1] = t.elems[i];
        break;
      }
      case 0x26: {
        Table& t = st.tables[in.a];
        const std::uint32_t i = U32(sp[-2]);
        if (i >= t.elems.size()) TRAP("out of bounds table access");
        t.elems[i] = sp[-1];
        sp -= 2;
        break;
      }
      case 0xD1:
        sp[-1] = sp[-1] == 0 ? 1 : 0;
        break;

      // ---- memory ----
      case 0x28: LOAD(std::uint32_t, 4, v)
      case 0x29: LOAD(std::uint64_t, 8, v)
      case 0x2A: LOAD(std::uint32_t, 4, v)
      case 0x2B: LOAD(std::uint64_t, 8, v)
      case 0x2C: LOAD(std::int8_t, 1, U32(static_cast<std::int32_t>(v)))
      case 0x2D: LOAD(std::uint8_t, 1, v)
      case 0x2E: LOAD(std::int16_t, 2, U32(static_cast<std::int32_t>(v)))
      case 0x2F: LOAD(std::uint16_t, 2, v)
      case 0x30: LOAD(std::int8_t, 1, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
      case 0x31: LOAD(std::uint8_t, 1, v)
      case 0x32: LOAD(std::int16_t, 2, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
      case 0x33: LOAD(std::uint16_t, 2, v)
      case 0x34: LOAD(std::int32_t, 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
      case 0x35: LOAD(std::uint32_t, 4, v)
      case 0x36: STORE(std::uint32_t, 4)
      case 0x37: STORE(std::uint64_t, 8)
      case 0x38: STORE(std::uint32_t, 4)
      case 0x39: STORE(std::uint64_t, 8)
      case 0x3A: STORE(std::uint8_t, 1)
      case 0x3B: STORE(std::uint16_t, 2)
      case 0x3C: STORE(std::uint8_t, 1)
      case 0x3D: STORE(std::uint16_t, 2)
      case 0x3E: STORE(std::uint32_t, 4)
      case 0x3F:
        *sp++ = mem_size / PAGE_SIZE;
        break;
      case 0x40: {
        const std::uint64_t pages = U32(sp[-1]);
        st.mem_size = mem_size;
        const std::int32_t r = st.grow_memory(static_cast<std::uint32_t>(pages));
        sp[-1] = U32(r);
        mem = st.mem;
        mem_size = st.mem_size;
        // Added pages cost what the same pages cost at instantiation.
        if (r >= 0) CHARGE(pages * (PAGE_SIZE / MEMORY_BYTES_PER_FUEL));
        break;
      }

      // ---- constants ----
      case 0x41:
      case 0x42:
        *sp++ = in.b;
        break;

      // ---- i32 ----
      case 0x45: sp[-1] = U32(sp[-1]) == 0; break;
      case 0x46: BIN32(a == b)
      case 0x47: BIN32(a != b)
      case 0x48: BIN32(S32(a) < S32(b))
      case 0x49: BIN32(a < b)
      case 0x4A: BIN32(S32(a) > S32(b))
      case 0x4B: BIN32(a > b)
      case 0x4C: BIN32(S32(a) <= S32(b))
      case 0x4D: BIN32(a <= b)
      case 0x4E: BIN32(S32(a) >= S32(b))
      case 0x4F: BIN32(a >= b)
      // ---- i64 comparisons ----
      case 0x50: sp[-1] = sp[-1] == 0; break;
      case 0x51: CMP64(a == b)
      case 0x52: CMP64(a != b)
      case 0x53: CMP64(S64(a) < S64(b))
      case 0x54: CMP64(a < b)
      case 0x55: CMP64(S64(a) > S64(b))
      case 0x56: CMP64(a > b)
      case 0x57: CMP64(S64(a) <= S64(b))
      case 0x58: CMP64(a <= b)
      case 0x59: CMP64(S64(a) >= S64(b))
      case 0x5A: CMP64(a >= b)
      // ---- float comparisons ----
      case 0x5B: CMPF32(a == b)
      case 0x5C: CMPF32(a != b)
      case 0x5D: CMPF32(a < b)
      case 0x5E: CMPF32(a > b)
      case 0x5F: CMPF32(a <= b)
      case 0x60: CMPF32(a >= b)
      case 0x61: CMPF64(a == b)
      case 0x62: CMPF64(a != b)
      case 0x63: CMPF64(a < b)
      case 0x64: CMPF64(a > b)
      case 0x65: CMPF64(a <= b)
      case 0x66: CMPF64(a >= b)
      // ---- i32 arithmetic ----
      case 0x67: sp[-1] = static_cast<std::uint32_t>(std::countl_zero(U32(sp[-1]))); break;
      case 0x68: sp[-1] = static_cast<std::uint32_t>(std::countr_zero(U32(sp[-1]))); break;
      case 0x69: sp[-1] = static_cast<std::uint32_t>(std::popcount(U32(sp[-1]))); break;
      case 0x6A: BIN32(a + b)
      case 0x6B: BIN32(a - b)
      case 0x6C: BIN32(a * b)
      case 0x6D: {
        const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        if (a == 0x80000000u && b == 0xFFFFFFFFu) TRAP("integer overflow");
        --sp;
        sp[-1] = U32(S32(a) / S32(b));
        break;
      }
      case 0x6E: {
        const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        break;
      }
      case 0x6F: {
        const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == 0xFFFFFFFFu ? 0 : U32(S32(a) % S32(b));
        break;
      }
      case 0x70: {
        const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        break;
      }
      case 0x71: BIN32(a & b)
      case 0x72: BIN32(a | b)
      case 0x73: BIN32(a ^ b)
      case 0x74: BIN32(a << (b & 31))
      case 0x75: BIN32(S32(a) >> (b & 31))
      case 0x76: BIN32(a >> (b & 31))
      case 0x77: BIN32(std::rotl(a, static_cast<int>(b & 31)))
      case 0x78: BIN32(std::rotr(a, static_cast<int>(b & 31)))
      // ---- i64 arithmetic ----
      case 0x79: sp[-1] = static_cast<std::uint64_t>(std::countl_zero(sp[-1])); break;
      case 0x7A: sp[-1] = static_cast<std::uint64_t>(std::countr_zero(sp[-1])); break;
      case 0x7B: sp[-1] = static_cast<std::uint64_t>(std::popcount(sp[-1])); break;
      case 0x7C: BIN64(a + b)
      case 0x7D: BIN64(a - b)
      case 0x7E: BIN64(a * b)
      case 0x7F: {
        const std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        if (a == 0x8000000000000000ull && b == ~0ull) TRAP("integer overflow");
        --sp;
        sp[-1] = static_cast<std::uint64_t>(S64(a) / S64(b));
        break;
      }
      case 0x80: {
        const std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a / b;
        break;
      }
      case 0x81: {
        const std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = b == ~0ull ? 0 : static_cast<std::uint64_t>(S64(a) % S64(b));
        break;
      }
      case 0x82: {
        const std::uint64_t b = sp[-1], a = sp[-2];
        if (b == 0) TRAP("integer divide by zero");
        --sp;
        sp[-1] = a % b;
        break;
      }
      case 0x83: BIN64(a & b)
      case 0x84: BIN64(a | b)
      case 0x85: BIN64(a ^ b)
      case 0x86: BIN64(a << (b & 63))
      case 0x87: BIN64(static_cast<std::uint64_t>(S64(a) >> (b & 63)))
      case 0x88: BIN64(a >> (b & 63))
      case 0x89: BIN64(std::rotl(a, static_cast<int>(b & 63)))
      case 0x8A: BIN64(std::rotr(a, static_cast<int>(b & 63)))
      // ---- f32 arithmetic ----
      case 0x8B: sp[-1] = U32(sp[-1]) & 0x7FFFFFFFu; break;
      case 0x8C: sp[-1] = U32(sp[-1]) ^ 0x80000000u; break;
      case 0x8D: UNF32(std::isnan(a) ? a + a : std::ceil(a))
      case 0x8E: UNF32(std::isnan(a) ? a + a : std::floor(a))
      case 0x8F: UNF32(std::isnan(a) ? a + a : std::trunc(a))
      case 0x90: UNF32(std::isnan(a) ? a + a : std::nearbyint(a))
      case 0x91: UNF32(std::sqrt(a))
      case 0x92: BINF32(a + b)
      case 0x93: BINF32(a - b)
      case 0x94: BINF32(a * b)
      case 0x95: BINF32(a / b)
      case 0x96: BINF32(wasm_min(a, b))
      case 0x97: BINF32(wasm_max(a, b))
      case 0x98: {
        const std::uint32_t b = U32(sp[-1]), a = U32(sp[-2]);
        --sp;
        sp[-1] = (a & 0x7FFFFFFFu) | (b & 0x80000000u);
        break;
      }
      // ---- f64 arithmetic ----
      case 0x99: sp[-1] &= 0x7FFFFFFFFFFFFFFFull; break;
      case 0x9A: sp[-1] ^= 0x8000000000000000ull; break;
      case 0x9B: UNF64(std::isnan(a) ? a + a : std::ceil(a))
      case 0x9C: UNF64(std::isnan(a) ? a + a : std::floor(a))
      case 0x9D: UNF64(std::isnan(a) ? a + a : std::trunc(a))
      case 0x9E: UNF64(std::isnan(a) ? a + a : std::nearbyint(a))
      case 0x9F: UNF64(std::sqrt(a))
      case 0xA0: BINF64(a + b)
      case 0xA1: BINF64(a - b)
      case 0xA2: BINF64(a * b)
      case 0xA3: BINF64(a / b)
      case 0xA4: BINF64(wasm_min(a, b))
      case 0xA5: BINF64(wasm_max(a, b))
      case 0xA6: {
        const std::uint64_t b = sp[-1], a = sp[-2];
        --sp;
        sp[-1] = (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
        break;
      }
      // ---- conversions ----
      case 0xA7: sp[-1] = U32(sp[-1]); break;
      case 0xA8: TRUNC(std::int32_t, float, f32)
      case 0xA9: TRUNC(std::uint32_t, float, f32)
      case 0xAA: TRUNC(std::int32_t, double, f64)
      case 0xAB: TRUNC(std::uint32_t, double, f64)
      case 0xAC: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(S32(sp[-1]))); break;
      case 0xAD: sp[-1] = U32(sp[-1]); break;
      case 0xAE: TRUNC(std::int64_t, float, f32)
      case 0xAF: TRUNC(std::uint64_t, float, f32)
      case 0xB0: TRUNC(std::int64_t, double, f64)
      case 0xB1: TRUNC(std::uint64_t, double, f64)
      case 0xB2: sp[-1] = bits(static_cast<float>(S32(sp[-1]))); break;
      case 0xB3: sp[-1] = bits(static_cast<float>(U32(sp[-1]))); break;
      case 0xB4: sp[-1] = bits(static_cast<float>(S64(sp[-1]))); break;
      case 0xB5: sp[-1] = bits(static_cast<float>(sp[-1])); break;
      case 0xB6: sp[-1] = bits(static_cast<float>(f64(sp[-1]))); break;
      case 0xB7: sp[-1] = bits(static_cast<double>(S32(sp[-1]))); break;
      case 0xB8: sp[-1] = bits(static_cast<double>(U32(sp[-1]))); break;
      case 0xB9: sp[-1] = bits(static_cast<double>(S64(sp[-1]))); break;
      case 0xBA: sp[-1] = bits(static_cast<double>(sp[-1])); break;
      case 0xBB: sp[-1] = bits(static_cast<double>(f32(sp[-1]))); break;
      case 0xBC: sp[-1] = U32(sp[-1]); break;  // reinterpretations keep the bits
      case 0xBD: break;
      case 0xBE: sp[-1] = U32(sp[-1]); break;
      case 0xBF: break;
      // ---- sign extension ----
      case 0xC0: sp[-1] = U32(static_cast<std::int32_t>(static_cast<std::int8_t>(sp[-1]))); break;
      case 0xC1: sp[-1] = U32(static_cast<std::int32_t>(static_cast<std::int16_t>(sp[-1]))); break;
      case 0xC2: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(sp[-1]))); break;
      case 0xC3: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(sp[-1]))); break;
      case 0xC4: sp[-1] = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(sp[-1]))); break;
      // ---- saturating truncation ----
      case 0x100: TRUNC_SAT(std::int32_t, float, f32)
      case 0x101: TRUNC_SAT(std::uint32_t, float, f32)
      case 0x102: TRUNC_SAT(std::int32_t, double, f64)
      case 0x103: TRUNC_SAT(std::uint32_t, double, f64)
      case 0x104: TRUNC_SAT(std::int64_t, float, f32)
      case 0x105: TRUNC_SAT(std::uint64_t, float, f32)
      case 0x106: TRUNC_SAT(std::int64_t, double, f64)
      case 0x107: TRUNC_SAT(std::uint64_t, double, f64)

      // ---- bulk memory and tables ----
      case op::MemoryInit: {
        const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
        sp -= 3;
        const DataSegment& seg = cm.mod.datas[in.a];
        const std::uint64_t len = st.data_dropped[in.a] ? 0 : seg.size;
        if (s + n > len || d + n > mem_size) TRAP("out of bounds memory access");
        CHARGE(n / 64);
        if (n) std::memcpy(mem + d, cm.mod.bytes.data() + seg.begin + s, n);
        break;
      }
      case op::DataDrop:
        st.data_dropped[in.a] = 1;
        break;
      case op::MemoryCopy: {
        const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
        sp -= 3;
        if (s + n > mem_size || d + n > mem_size) TRAP("out of bounds memory access");
        CHARGE(n / 64);
        if (n) std::memmove(mem + d, mem + s, n);
        break;
      }
      case op::MemoryFill: {
        const std::uint64_t n = U32(sp[-1]), v = sp[-2], d = U32(sp[-3]);
        sp -= 3;
        if (d + n > mem_size) TRAP("out of bounds memory access");
        CHARGE(n / 64);
        if (n) std::memset(mem + d, static_cast<int>(v & 0xFF), n);
        break;
      }
      case op::TableInit: {
        const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
        sp -= 3;
        Table& t = st.tables[in.b];
        const auto& refs = cm.elem_refs[in.a];
        const std::uint64_t len = st.elem_dropped[in.a] ? 0 : refs.size();
        if (s + n > len || d + n > t.elems.size()) TRAP("out of bounds table access");
        CHARGE(n / 8);
        for (std::uint64_t k = 0; k < n; ++k) t.elems[d + k] = refs[s + k];
        break;
      }
      case op::ElemDrop:
        st.elem_dropped[in.a] = 1;
        break;
      case op::TableCopy: {
        const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
        sp -= 3;
        Table& td = st.tables[in.a];
        const Table& ts = st.tables[in.b];
        if (s + n > ts.elems.size() || d + n > td.elems.size()) TRAP("out of bounds table access");
        CHARGE(n / 8);
        if (n) std::memmove(td.elems.data() + d, ts.elems.data() + s, n * sizeof(std::uint64_t));
        break;
      }
      case op::TableGrow: {
        Table& t = st.tables[in.a];
        const std::uint64_t n = U32(sp[-1]);
        const std::uint64_t init = sp[-2];
        --sp;
        const std::uint64_t old = t.elems.size();
        if (old + n > t.max || st.table_elements + n > MAX_INSTANCE_TABLE_ELEMENTS) {
          sp[-1] = 0xFFFFFFFFu;
          break;
        }
        // Paid like the elements of a table made at instantiation.
        CHARGE(n * TABLE_ELEMENT_FUEL);
        try {
          t.elems.resize(old + n, init);
        } catch (const std::bad_alloc&) {
          sp[-1] = 0xFFFFFFFFu;  // refused, as at the cap
          break;
        }
        st.table_elements += n;
        sp[-1] = U32(old);
        break;
      }
      case op::TableSize:
        *sp++ = U32(st.tables[in.a].elems.size());
        break;
      case op::TableFill: {
        const std::uint64_t n = U32(sp[-1]), v = sp[-2], d = U32(sp[-3]);
        sp -= 3;
        Table& t = st.tables[in.a];
        if (d + n > t.elems.size()) TRAP("out of bounds table access");
        CHARGE(n / 8);
        for (std::uint64_t k = 0; k < n; ++k) t.elems[d + k] = v;
        break;
      }
      default:
        TRAP("internal error: unknown instruction");
    }
  }

done: {
  const FuncType& ft = cm.mod.types[cm.funcs[func].type];
  std::vector<Val> out;
  out.reserve(ft.results.size());
  for (std::size_t i = 0; i < ft.results.size(); ++i) {
    std::uint64_t v = stack[i];
    if (ft.results[i] == ValType::I32 || ft.results[i] == ValType::F32) v &= 0xFFFFFFFFu;
    out.push_back(Val{ft.results[i], v});
  }
  fuel_io = static_cast<std::uint64_t>(fuel + reserve);
  st.mem_size = mem_size;
  return out;
}

trapped:
  fuel_io = fuel + reserve < 0 ? 0 : static_cast<std::uint64_t>(fuel + reserve);
  st.mem_size = mem_size;
  return std::unexpected(std::string(trap));

#undef TRAP
#undef CHARGE
#undef OUT_OF_FUEL
#undef U32
#undef S32
#undef S64
#undef BIN32
#undef BIN64
#undef CMP64
#undef BINF32
#undef BINF64
#undef CMPF32
#undef CMPF64
#undef UNF32
#undef UNF64
#undef LOAD
#undef STORE
#undef TRUNC
#undef TRUNC_SAT
}

}  // namespace kivo::wasm
