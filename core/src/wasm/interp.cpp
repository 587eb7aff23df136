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
// can do unbounded work for a constant price. The units of the plain
// instructions are paid per block, by the Charge that starts it; a block the
// fuel does not cover runs from the function's exact code instead, one unit
// per instruction (translate.hpp says why the two agree to the unit).
//
// Dispatch: translation stamps every instruction with its handler; with
// computed goto each handler ends in a jump through the table of handler
// labels (one indirect jump per handler, which branch predictors learn per
// site), elsewhere a switch runs them. Fused ops take their operands from
// locals and constants directly instead of through the operand stack.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "dispatch.hpp"
#include "instance_state.hpp"
#include "numerics.hpp"
#include "opcodes.hpp"
#include "kivo/support/interrupt.hpp"

// Computed goto where the compiler has it (GCC, Clang); a switch elsewhere or
// when KIVO_WASM_SWITCH_DISPATCH is defined.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(KIVO_WASM_SWITCH_DISPATCH)
#define KIVO_WASM_THREADED 1
#else
#define KIVO_WASM_THREADED 0
#endif

namespace kivo::wasm {

namespace {

// Instructions between two polls of an installed Interrupt: a few
// milliseconds of the slowest instructions, and a call's default fuel
// (10,000,000) gives about ten polls.
constexpr std::int64_t kFuelSlice = std::int64_t{1} << 20;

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

}  // namespace

std::expected<std::vector<Val>, WasmError> execute(Instance::State& st, std::uint32_t func,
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
  if (fn->max_height > MAX_VALUE_STACK) return std::unexpected(kValueStack.error());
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
  const TrapCode* trap = nullptr;

#define TRAP(code) \
  do {             \
    trap = code;   \
    goto trapped;  \
  } while (0)
#define OUT_OF_FUEL()                                               \
  do {                                                              \
    if (!refuel(fuel, reserve, stop)) {                             \
      TRAP(reserve == 0 && fuel < 0 ? &kOutOfFuel : &kInterrupted); \
    }                                                               \
  } while (0)
#define CHARGE(n)                         \
  do {                                    \
    fuel -= static_cast<std::int64_t>(n); \
    if (fuel < 0) OUT_OF_FUEL();          \
  } while (0)
#define U32(x) static_cast<std::uint32_t>(x)
// A jump that pays for the block it enters (its cost in b >> 32) and so
// skips that block's Charge; when the fuel does not cover the block, the
// jump lands on the Charge, which decides.
#define JUMP_PAID(cond)                                                 \
  {                                                                     \
    if (cond) {                                                         \
      const std::int64_t cost = static_cast<std::int64_t>(IN->b >> 32); \
      pc = code + IN->a;                                                \
      if (fuel >= cost) {                                               \
        fuel -= cost;                                                   \
        ++pc;                                                           \
      }                                                                 \
    }                                                                   \
    NEXT();                                                             \
  }
// The instruction being run: pc moves past it before its handler runs, and
// only jumps, calls and returns move pc again, after the last trap they can
// give.
#define IN (pc - 1)
// Dispatch: a jump through the table of handler labels where the compiler
// has computed goto, a switch elsewhere.
#if KIVO_WASM_THREADED
#define OP(name) L_##name:
#define NEXT()                                      \
  do {                                              \
    ++pc;                                           \
    goto* kLabels[static_cast<std::size_t>(IN->h)]; \
  } while (0)
#define FALLTHROUGH
#define SWITCH_BEGIN
#define SWITCH_END
#define UNKNOWN_OP \
  L_unknown_:
#else
#define OP(name) case Handler::name:
#define NEXT() goto next
#define FALLTHROUGH [[fallthrough]]
#define SWITCH_BEGIN switch (h) {
#define SWITCH_END }
#define UNKNOWN_OP default:
#endif
// The stack shapes of the numeric instructions; the operations themselves
// are the functions of numerics.hpp. T is the operand type as read from its
// slot (unsigned for integers), R the result type.
#define UNARY(T, fn)                               \
  {                                                \
    sp[-1] = to_slot(fn<T>(from_slot<T>(sp[-1]))); \
    NEXT();                                        \
  }
#define BINARY(T, fn)                 \
  {                                   \
    const T b = from_slot<T>(sp[-1]); \
    const T a = from_slot<T>(sp[-2]); \
    --sp;                             \
    sp[-1] = to_slot(fn<T>(a, b));    \
    NEXT();                           \
  }
// Integer division and remainder: `check` gives the trap, if any.
#define BINARY_CHECKED(T, check, fn)                 \
  {                                                  \
    const T b = from_slot<T>(sp[-1]);                \
    const T a = from_slot<T>(sp[-2]);                \
    if (const TrapCode* t = check<T>(a, b)) TRAP(t); \
    --sp;                                            \
    sp[-1] = to_slot(fn<T>(a, b));                   \
    NEXT();                                          \
  }
#define CONVERT(From, To)                                   \
  {                                                         \
    sp[-1] = to_slot(convert<To>(from_slot<From>(sp[-1]))); \
    NEXT();                                                 \
  }
#define EXTEND(T, N)                                     \
  {                                                      \
    sp[-1] = to_slot(extend_s<N>(from_slot<T>(sp[-1]))); \
    NEXT();                                              \
  }
#define TRUNC(F, I)                                    \
  {                                                    \
    const F x = from_slot<F>(sp[-1]);                  \
    if (const TrapCode* t = trunc_trap<I>(x)) TRAP(t); \
    sp[-1] = to_slot(trunc_to<I>(x));                  \
    NEXT();                                            \
  }
#define TRUNC_SAT(F, I)                                   \
  {                                                       \
    sp[-1] = to_slot(trunc_sat<I>(from_slot<F>(sp[-1]))); \
    NEXT();                                               \
  }
// Memory: the access of N bytes as T at the address on the stack plus the
// offset; a load widens T to the slot (sign-extending signed T).
#define LOAD(T, R)                                               \
  {                                                              \
    const std::uint64_t ea = std::uint64_t{U32(sp[-1])} + IN->a; \
    if (ea + sizeof(T) > mem_size) TRAP(&kMemoryBounds);         \
    T v;                                                         \
    std::memcpy(&v, mem + ea, sizeof(T));                        \
    sp[-1] = static_cast<R>(v);                                  \
    NEXT();                                                      \
  }
#define STORE(T)                                                 \
  {                                                              \
    const std::uint64_t ea = std::uint64_t{U32(sp[-2])} + IN->a; \
    if (ea + sizeof(T) > mem_size) TRAP(&kMemoryBounds);         \
    const T v = static_cast<T>(sp[-1]);                          \
    std::memcpy(mem + ea, &v, sizeof(T));                        \
    sp -= 2;                                                     \
    NEXT();                                                      \
  }

  const CompiledFunc* callee = nullptr;  // set by the two call instructions
  // Set once the counter holds the exact fuel left: in a block run one unit
  // per instruction, or after a charge that stopped the run.
  bool fuel_exact = false;

#if KIVO_WASM_THREADED
  // One label per handler, in Handler order; the last for a stray code.
  static const void* const kLabels[kHandlerCount + 1] = {
#define WASM_OP(name, code, imm, in1, in2, out) &&L_##name,
#define WASM_EXEC_OP(name, weight) &&L_##name,
#include "opcodes.def"
#undef WASM_EXEC_OP
#undef WASM_OP
      &&L_unknown_,
  };
  NEXT();
#else
  Handler h;
next:
  ++pc;
  h = IN->h;
redispatch:
#endif
  {
    SWITCH_BEGIN
    // ---- fuel ----
    OP(Charge) {
      const std::int64_t cost = IN->a;
      if (fuel >= cost) [[likely]] {
        fuel -= cost;
        NEXT();
      }
      // The slice does not cover the block: the next one, when there is
      // one (the Interrupt is polled then), ...
      const std::int64_t left = fuel + reserve - cost;
      if (left >= 0) {
        fuel = std::min(left, kFuelSlice);
        reserve = left - fuel;
        if (stop != nullptr && stop->poll()) {
          fuel_exact = true;
          TRAP(&kInterrupted);
        }
        NEXT();
      }
      // ... else the block runs one unit per instruction until the fuel
      // runs out, which it does before the block's end.
      fuel += reserve;
      reserve = 0;
      fuel_exact = true;
      pc = fn->exact.data() + IN->b;
      NEXT();
    }
    OP(ExactStep) {
      if (--fuel < 0) TRAP(&kOutOfFuel);
#if KIVO_WASM_THREADED
      goto* kLabels[static_cast<std::size_t>(handler_of(IN->op))];
#else
    h = handler_of(IN->op);
    goto redispatch;
#endif
    }

    // ---- control ----
    OP(Unreachable)
    TRAP(&kUnreachable);
    OP(Jump)
    JUMP_PAID(true)
    OP(JumpIfZero)
    JUMP_PAID(U32(*--sp) == 0)
    OP(JumpIfNonZero)
    JUMP_PAID(U32(*--sp) != 0)
    OP(BrIf)
    if (U32(*--sp) == 0) NEXT();
    FALLTHROUGH;
    OP(Br) {
      const std::uint32_t n = static_cast<std::uint32_t>(IN->b >> 32);
      std::uint64_t* dst = fp + static_cast<std::uint32_t>(IN->b);
      const std::uint64_t* src = sp - n;
      if (n > 1) CHARGE(n);
      for (std::uint32_t k = 0; k < n; ++k) dst[k] = src[k];
      sp = dst + n;
      pc = code + IN->a;
      NEXT();
    }
    OP(BrTable) {
      std::uint32_t i = U32(*--sp);
      if (i > IN->b) i = static_cast<std::uint32_t>(IN->b);
      const BrTarget& t = fn->br_table[IN->a + i];
      std::uint64_t* dst = fp + t.height;
      const std::uint64_t* src = sp - t.arity;
      if (t.arity > 1) CHARGE(t.arity);
      for (std::uint32_t k = 0; k < t.arity; ++k) dst[k] = src[k];
      sp = dst + t.arity;
      pc = code + t.pc;
      NEXT();
    }
    OP(Return) {
      const std::uint32_t n = IN->a;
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
      NEXT();
    }
    OP(CallIndirect) {
      const Table& t = st.tables[IN->b];
      const std::uint32_t i = U32(*--sp);
      if (i >= t.elems.size()) TRAP(&kUndefinedElement);
      const std::uint64_t ref = t.elems[i];
      if (ref == 0) TRAP(&kUninitializedElement);
      const std::uint64_t fi = ref - 1;
      if (fi < cm.imported_funcs || fi - cm.imported_funcs >= cm.funcs.size()) TRAP(&kUninitializedElement);
      callee = &cm.funcs[fi - cm.imported_funcs];
      if (cm.type_canon[callee->type] != IN->a) TRAP(&kIndirectCallType);
      goto do_call;
    }
    OP(Call)
    callee = &cm.funcs[IN->a];
  // Both calls enter the callee here.
  do_call: {
    if (depth >= MAX_CALL_DEPTH - 1) TRAP(&kCallStack);
    std::uint64_t* nfp = sp - callee->nparams;
    if (callee->max_height > static_cast<std::uint64_t>(stack_end - nfp)) TRAP(&kValueStack);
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
    NEXT();
  }
    OP(Drop)
    --sp;
    NEXT();
    OP(Select) {
      const std::uint32_t c = U32(sp[-1]);
      sp -= 2;
      if (!c) sp[-1] = sp[0];
      NEXT();
    }

    // ---- variables ----
    OP(LocalGet)
    *sp++ = fp[IN->a];
    NEXT();
    OP(LocalSet)
    fp[IN->a] = *--sp;
    NEXT();
    OP(LocalTee)
    fp[IN->a] = sp[-1];
    NEXT();
    OP(GlobalGet)
    *sp++ = st.globals[IN->a];
    NEXT();
    OP(GlobalSet)
    st.globals[IN->a] = *--sp;
    NEXT();

    // ---- tables and references ----
    OP(TableGet) {
      const Table& t = st.tables[IN->a];
      const std::uint32_t i = U32(sp[-1]);
      if (i >= t.elems.size()) TRAP(&kTableBounds);
      sp[-1] = t.elems[i];
      NEXT();
    }
    OP(TableSet) {
      Table& t = st.tables[IN->a];
      const std::uint32_t i = U32(sp[-2]);
      if (i >= t.elems.size()) TRAP(&kTableBounds);
      t.elems[i] = sp[-1];
      sp -= 2;
      NEXT();
    }
    OP(RefIsNull)
    sp[-1] = sp[-1] == 0 ? 1 : 0;
    NEXT();

    // ---- memory ----
    OP(I32Load)
    LOAD(std::uint32_t, std::uint32_t)
    OP(I64Load)
    LOAD(std::uint64_t, std::uint64_t)
    OP(F32Load)
    LOAD(std::uint32_t, std::uint32_t)
    OP(F64Load)
    LOAD(std::uint64_t, std::uint64_t)
    OP(I32Load8S)
    LOAD(std::int8_t, std::uint32_t)
    OP(I32Load8U)
    LOAD(std::uint8_t, std::uint32_t)
    OP(I32Load16S)
    LOAD(std::int16_t, std::uint32_t)
    OP(I32Load16U)
    LOAD(std::uint16_t, std::uint32_t)
    OP(I64Load8S)
    LOAD(std::int8_t, std::uint64_t)
    OP(I64Load8U)
    LOAD(std::uint8_t, std::uint64_t)
    OP(I64Load16S)
    LOAD(std::int16_t, std::uint64_t)
    OP(I64Load16U)
    LOAD(std::uint16_t, std::uint64_t)
    OP(I64Load32S)
    LOAD(std::int32_t, std::uint64_t)
    OP(I64Load32U)
    LOAD(std::uint32_t, std::uint64_t)
    OP(I32Store)
    STORE(std::uint32_t)
    OP(I64Store)
    STORE(std::uint64_t)
    OP(F32Store)
    STORE(std::uint32_t)
    OP(F64Store)
    STORE(std::uint64_t)
    OP(I32Store8)
    STORE(std::uint8_t)
    OP(I32Store16)
    STORE(std::uint16_t)
    OP(I64Store8)
    STORE(std::uint8_t)
    OP(I64Store16)
    STORE(std::uint16_t)
    OP(I64Store32)
    STORE(std::uint32_t)
    OP(MemorySize)
    *sp++ = mem_size / PAGE_SIZE;
    NEXT();
    OP(MemoryGrow) {
      const std::uint64_t pages = U32(sp[-1]);
      st.mem_size = mem_size;
      const std::int32_t r = st.grow_memory(static_cast<std::uint32_t>(pages));
      sp[-1] = U32(r);
      mem = st.mem;
      mem_size = st.mem_size;
      // Added pages cost what the same pages cost at instantiation.
      if (r >= 0) CHARGE(pages * (PAGE_SIZE / MEMORY_BYTES_PER_FUEL));
      NEXT();
    }

    // ---- constants (of every type: the validator emits the bits) ----
    OP(I32Const)
    OP(I64Const)
    *sp++ = IN->b;
    NEXT();

    // ---- comparisons ----
    OP(I32Eqz)
    UNARY(std::uint32_t, eqz)
    OP(I32Eq)
    BINARY(std::uint32_t, eq)
    OP(I32Ne)
    BINARY(std::uint32_t, ne)
    OP(I32LtS)
    BINARY(std::uint32_t, lt_s)
    OP(I32LtU)
    BINARY(std::uint32_t, lt)
    OP(I32GtS)
    BINARY(std::uint32_t, gt_s)
    OP(I32GtU)
    BINARY(std::uint32_t, gt)
    OP(I32LeS)
    BINARY(std::uint32_t, le_s)
    OP(I32LeU)
    BINARY(std::uint32_t, le)
    OP(I32GeS)
    BINARY(std::uint32_t, ge_s)
    OP(I32GeU)
    BINARY(std::uint32_t, ge)
    OP(I64Eqz)
    UNARY(std::uint64_t, eqz)
    OP(I64Eq)
    BINARY(std::uint64_t, eq)
    OP(I64Ne)
    BINARY(std::uint64_t, ne)
    OP(I64LtS)
    BINARY(std::uint64_t, lt_s)
    OP(I64LtU)
    BINARY(std::uint64_t, lt)
    OP(I64GtS)
    BINARY(std::uint64_t, gt_s)
    OP(I64GtU)
    BINARY(std::uint64_t, gt)
    OP(I64LeS)
    BINARY(std::uint64_t, le_s)
    OP(I64LeU)
    BINARY(std::uint64_t, le)
    OP(I64GeS)
    BINARY(std::uint64_t, ge_s)
    OP(I64GeU)
    BINARY(std::uint64_t, ge)
    OP(F32Eq)
    BINARY(float, eq)
    OP(F32Ne)
    BINARY(float, ne)
    OP(F32Lt)
    BINARY(float, lt)
    OP(F32Gt)
    BINARY(float, gt)
    OP(F32Le)
    BINARY(float, le)
    OP(F32Ge)
    BINARY(float, ge)
    OP(F64Eq)
    BINARY(double, eq)
    OP(F64Ne)
    BINARY(double, ne)
    OP(F64Lt)
    BINARY(double, lt)
    OP(F64Gt)
    BINARY(double, gt)
    OP(F64Le)
    BINARY(double, le)
    OP(F64Ge)
    BINARY(double, ge)

    // ---- integer arithmetic ----
    OP(I32Clz)
    UNARY(std::uint32_t, clz)
    OP(I32Ctz)
    UNARY(std::uint32_t, ctz)
    OP(I32Popcnt)
    UNARY(std::uint32_t, popcnt)
    OP(I32Add)
    BINARY(std::uint32_t, add)
    OP(I32Sub)
    BINARY(std::uint32_t, sub)
    OP(I32Mul)
    BINARY(std::uint32_t, mul)
    OP(I32DivS)
    BINARY_CHECKED(std::uint32_t, div_s_trap, div_s)
    OP(I32DivU)
    BINARY_CHECKED(std::uint32_t, div_u_trap, div)
    OP(I32RemS)
    BINARY_CHECKED(std::uint32_t, div_u_trap, rem_s)
    OP(I32RemU)
    BINARY_CHECKED(std::uint32_t, div_u_trap, rem_u)
    OP(I32And)
    BINARY(std::uint32_t, bit_and)
    OP(I32Or)
    BINARY(std::uint32_t, bit_or)
    OP(I32Xor)
    BINARY(std::uint32_t, bit_xor)
    OP(I32Shl)
    BINARY(std::uint32_t, shl)
    OP(I32ShrS)
    BINARY(std::uint32_t, shr_s)
    OP(I32ShrU)
    BINARY(std::uint32_t, shr_u)
    OP(I32Rotl)
    BINARY(std::uint32_t, rotl)
    OP(I32Rotr)
    BINARY(std::uint32_t, rotr)
    OP(I64Clz)
    UNARY(std::uint64_t, clz)
    OP(I64Ctz)
    UNARY(std::uint64_t, ctz)
    OP(I64Popcnt)
    UNARY(std::uint64_t, popcnt)
    OP(I64Add)
    BINARY(std::uint64_t, add)
    OP(I64Sub)
    BINARY(std::uint64_t, sub)
    OP(I64Mul)
    BINARY(std::uint64_t, mul)
    OP(I64DivS)
    BINARY_CHECKED(std::uint64_t, div_s_trap, div_s)
    OP(I64DivU)
    BINARY_CHECKED(std::uint64_t, div_u_trap, div)
    OP(I64RemS)
    BINARY_CHECKED(std::uint64_t, div_u_trap, rem_s)
    OP(I64RemU)
    BINARY_CHECKED(std::uint64_t, div_u_trap, rem_u)
    OP(I64And)
    BINARY(std::uint64_t, bit_and)
    OP(I64Or)
    BINARY(std::uint64_t, bit_or)
    OP(I64Xor)
    BINARY(std::uint64_t, bit_xor)
    OP(I64Shl)
    BINARY(std::uint64_t, shl)
    OP(I64ShrS)
    BINARY(std::uint64_t, shr_s)
    OP(I64ShrU)
    BINARY(std::uint64_t, shr_u)
    OP(I64Rotl)
    BINARY(std::uint64_t, rotl)
    OP(I64Rotr)
    BINARY(std::uint64_t, rotr)

    // ---- float arithmetic (abs, neg and copysign on the bits) ----
    OP(F32Abs)
    UNARY(std::uint32_t, fabs_bits)
    OP(F32Neg)
    UNARY(std::uint32_t, fneg_bits)
    OP(F32Ceil)
    UNARY(float, ceil)
    OP(F32Floor)
    UNARY(float, floor)
    OP(F32Trunc)
    UNARY(float, trunc)
    OP(F32Nearest)
    UNARY(float, nearest)
    OP(F32Sqrt)
    UNARY(float, sqrt)
    OP(F32Add)
    BINARY(float, add)
    OP(F32Sub)
    BINARY(float, sub)
    OP(F32Mul)
    BINARY(float, mul)
    OP(F32Div)
    BINARY(float, div)
    OP(F32Min)
    BINARY(float, min)
    OP(F32Max)
    BINARY(float, max)
    OP(F32Copysign)
    BINARY(std::uint32_t, copysign_bits)
    OP(F64Abs)
    UNARY(std::uint64_t, fabs_bits)
    OP(F64Neg)
    UNARY(std::uint64_t, fneg_bits)
    OP(F64Ceil)
    UNARY(double, ceil)
    OP(F64Floor)
    UNARY(double, floor)
    OP(F64Trunc)
    UNARY(double, trunc)
    OP(F64Nearest)
    UNARY(double, nearest)
    OP(F64Sqrt)
    UNARY(double, sqrt)
    OP(F64Add)
    BINARY(double, add)
    OP(F64Sub)
    BINARY(double, sub)
    OP(F64Mul)
    BINARY(double, mul)
    OP(F64Div)
    BINARY(double, div)
    OP(F64Min)
    BINARY(double, min)
    OP(F64Max)
    BINARY(double, max)
    OP(F64Copysign)
    BINARY(std::uint64_t, copysign_bits)

    // ---- conversions (reinterpretations keep the bits) ----
    OP(I32WrapI64)
    CONVERT(std::uint64_t, std::uint32_t)
    OP(I32TruncF32S)
    TRUNC(float, std::int32_t)
    OP(I32TruncF32U)
    TRUNC(float, std::uint32_t)
    OP(I32TruncF64S)
    TRUNC(double, std::int32_t)
    OP(I32TruncF64U)
    TRUNC(double, std::uint32_t)
    OP(I64ExtendI32S)
    CONVERT(std::int32_t, std::int64_t)
    OP(I64ExtendI32U)
    CONVERT(std::uint32_t, std::uint64_t)
    OP(I64TruncF32S)
    TRUNC(float, std::int64_t)
    OP(I64TruncF32U)
    TRUNC(float, std::uint64_t)
    OP(I64TruncF64S)
    TRUNC(double, std::int64_t)
    OP(I64TruncF64U)
    TRUNC(double, std::uint64_t)
    OP(F32ConvertI32S)
    CONVERT(std::int32_t, float)
    OP(F32ConvertI32U)
    CONVERT(std::uint32_t, float)
    OP(F32ConvertI64S)
    CONVERT(std::int64_t, float)
    OP(F32ConvertI64U)
    CONVERT(std::uint64_t, float)
    OP(F32DemoteF64)
    CONVERT(double, float)
    OP(F64ConvertI32S)
    CONVERT(std::int32_t, double)
    OP(F64ConvertI32U)
    CONVERT(std::uint32_t, double)
    OP(F64ConvertI64S)
    CONVERT(std::int64_t, double)
    OP(F64ConvertI64U)
    CONVERT(std::uint64_t, double)
    OP(F64PromoteF32)
    CONVERT(float, double)
    OP(I32ReinterpretF32)
    CONVERT(std::uint32_t, std::uint32_t)
    OP(I64ReinterpretF64)
    NEXT();
    OP(F32ReinterpretI32)
    CONVERT(std::uint32_t, std::uint32_t)
    OP(F64ReinterpretI64)
    NEXT();
    OP(I32Extend8S)
    EXTEND(std::uint32_t, std::int8_t)
    OP(I32Extend16S)
    EXTEND(std::uint32_t, std::int16_t)
    OP(I64Extend8S)
    EXTEND(std::uint64_t, std::int8_t)
    OP(I64Extend16S)
    EXTEND(std::uint64_t, std::int16_t)
    OP(I64Extend32S)
    EXTEND(std::uint64_t, std::int32_t)
    OP(I32TruncSatF32S)
    TRUNC_SAT(float, std::int32_t)
    OP(I32TruncSatF32U)
    TRUNC_SAT(float, std::uint32_t)
    OP(I32TruncSatF64S)
    TRUNC_SAT(double, std::int32_t)
    OP(I32TruncSatF64U)
    TRUNC_SAT(double, std::uint32_t)
    OP(I64TruncSatF32S)
    TRUNC_SAT(float, std::int64_t)
    OP(I64TruncSatF32U)
    TRUNC_SAT(float, std::uint64_t)
    OP(I64TruncSatF64S)
    TRUNC_SAT(double, std::int64_t)
    OP(I64TruncSatF64U)
    TRUNC_SAT(double, std::uint64_t)

    // ---- bulk memory and tables ----
    OP(MemoryInit) {
      const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
      sp -= 3;
      const DataSegment& seg = cm.mod.datas[IN->a];
      const std::uint64_t len = st.data_dropped[IN->a] ? 0 : seg.size;
      if (s + n > len || d + n > mem_size) TRAP(&kMemoryBounds);
      CHARGE(n / 64);
      if (n) std::memcpy(mem + d, cm.mod.bytes.data() + seg.begin + s, n);
      NEXT();
    }
    OP(DataDrop)
    st.data_dropped[IN->a] = 1;
    NEXT();
    OP(MemoryCopy) {
      const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
      sp -= 3;
      if (s + n > mem_size || d + n > mem_size) TRAP(&kMemoryBounds);
      CHARGE(n / 64);
      if (n) std::memmove(mem + d, mem + s, n);
      NEXT();
    }
    OP(MemoryFill) {
      const std::uint64_t n = U32(sp[-1]), v = sp[-2], d = U32(sp[-3]);
      sp -= 3;
      if (d + n > mem_size) TRAP(&kMemoryBounds);
      CHARGE(n / 64);
      if (n) std::memset(mem + d, static_cast<int>(v & 0xFF), n);
      NEXT();
    }
    OP(TableInit) {
      const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
      sp -= 3;
      Table& t = st.tables[IN->b];
      const auto& refs = cm.elem_refs[IN->a];
      const std::uint64_t len = st.elem_dropped[IN->a] ? 0 : refs.size();
      if (s + n > len || d + n > t.elems.size()) TRAP(&kTableBounds);
      CHARGE(n / 8);
      for (std::uint64_t k = 0; k < n; ++k) t.elems[d + k] = refs[s + k];
      NEXT();
    }
    OP(ElemDrop)
    st.elem_dropped[IN->a] = 1;
    NEXT();
    OP(TableCopy) {
      const std::uint64_t n = U32(sp[-1]), s = U32(sp[-2]), d = U32(sp[-3]);
      sp -= 3;
      Table& td = st.tables[IN->a];
      const Table& ts = st.tables[IN->b];
      if (s + n > ts.elems.size() || d + n > td.elems.size()) TRAP(&kTableBounds);
      CHARGE(n / 8);
      if (n) std::memmove(td.elems.data() + d, ts.elems.data() + s, n * sizeof(std::uint64_t));
      NEXT();
    }
    OP(TableGrow) {
      Table& t = st.tables[IN->a];
      const std::uint64_t n = U32(sp[-1]);
      const std::uint64_t init = sp[-2];
      --sp;
      const std::uint64_t old = t.elems.size();
      if (old + n > t.max || st.table_elements + n > MAX_INSTANCE_TABLE_ELEMENTS) {
        sp[-1] = 0xFFFFFFFFu;
        NEXT();
      }
      // Paid like the elements of a table made at instantiation.
      CHARGE(n * TABLE_ELEMENT_FUEL);
      bool grown = true;
      try {
        t.elems.resize(old + n, init);
      } catch (const std::bad_alloc&) {
        grown = false;  // refused, as at the cap
      }
      if (grown) st.table_elements += n;
      sp[-1] = grown ? U32(old) : 0xFFFFFFFFu;
      NEXT();
    }
    OP(TableSize)
    *sp++ = U32(st.tables[IN->a].elems.size());
    NEXT();
    OP(TableFill) {
      const std::uint64_t n = U32(sp[-1]), v = sp[-2], d = U32(sp[-3]);
      sp -= 3;
      Table& t = st.tables[IN->a];
      if (d + n > t.elems.size()) TRAP(&kTableBounds);
      CHARGE(n / 8);
      for (std::uint64_t k = 0; k < n; ++k) t.elems[d + k] = v;
      NEXT();
    }
    // ---- fused sequences ----
#define WASM_OP(name, code, imm, in1, in2, out)
#define WASM_EXEC_OP(name, weight)
#define WASM_FUSED_BINOP(base, fn, T)                                                   \
  OP(base##LL) {                                                                        \
    *sp++ = to_slot(fn<T>(static_cast<T>(fp[IN->a]), static_cast<T>(fp[IN->b])));       \
    NEXT();                                                                             \
  }                                                                                     \
  OP(base##LC) {                                                                        \
    *sp++ = to_slot(fn<T>(static_cast<T>(fp[IN->a]), static_cast<T>(IN->b)));           \
    NEXT();                                                                             \
  }                                                                                     \
  OP(base##L) {                                                                         \
    sp[-1] = to_slot(fn<T>(static_cast<T>(sp[-1]), static_cast<T>(fp[IN->a])));         \
    NEXT();                                                                             \
  }                                                                                     \
  OP(base##C) {                                                                         \
    sp[-1] = to_slot(fn<T>(static_cast<T>(sp[-1]), static_cast<T>(IN->b)));             \
    NEXT();                                                                             \
  }                                                                                     \
  OP(base##Set) {                                                                       \
    sp -= 2;                                                                            \
    fp[IN->a] = to_slot(fn<T>(static_cast<T>(sp[0]), static_cast<T>(sp[1])));           \
    NEXT();                                                                             \
  }                                                                                     \
  OP(base##Tee) {                                                                       \
    --sp;                                                                               \
    sp[-1] = fp[IN->a] = to_slot(fn<T>(static_cast<T>(sp[-1]), static_cast<T>(sp[0]))); \
    NEXT();                                                                             \
  }
#define JUMP_IF(cond)            \
  {                              \
    if (cond) pc = code + IN->a; \
    NEXT();                      \
  }
// One handler per line; the formatter rewraps these bodies differently on each
// pass, so they keep this layout.
// clang-format off
#define WASM_FUSED_CMP(base, fn)                                                        \
  WASM_FUSED_BINOP(base, fn, std::uint32_t)                                            \
  OP(base##Jnz) {                                                                      \
    sp -= 2;                                                                           \
    JUMP_PAID(fn<std::uint32_t>(U32(sp[0]), U32(sp[1])))                               \
  }                                                                                    \
  OP(base##Jz) {                                                                       \
    sp -= 2;                                                                           \
    JUMP_PAID(!fn<std::uint32_t>(U32(sp[0]), U32(sp[1])))                              \
  }                                                                                    \
  OP(base##LLJnz) JUMP_IF(fn<std::uint32_t>(U32(fp[U32(IN->b)]), U32(fp[IN->b >> 32]))) \
  OP(base##LLJz) JUMP_IF(!fn<std::uint32_t>(U32(fp[U32(IN->b)]), U32(fp[IN->b >> 32]))) \
  OP(base##LCJnz) JUMP_IF(fn<std::uint32_t>(U32(fp[U32(IN->b)]), U32(IN->b >> 32)))     \
  OP(base##LCJz) JUMP_IF(!fn<std::uint32_t>(U32(fp[U32(IN->b)]), U32(IN->b >> 32)))     \
  OP(base##CJnz) JUMP_PAID(fn<std::uint32_t>(U32(*--sp), U32(IN->b)))                    \
  OP(base##CJz) JUMP_PAID(!fn<std::uint32_t>(U32(*--sp), U32(IN->b)))
// clang-format on
#define WASM_FUSED_LOAD(base, T, R)                                                              \
  OP(base##L) {                                                                                  \
    const std::uint64_t ea = std::uint64_t{U32(fp[IN->b])} + IN->a;                              \
    if (ea + sizeof(T) > mem_size) TRAP(&kMemoryBounds);                                         \
    T v;                                                                                         \
    std::memcpy(&v, mem + ea, sizeof(T));                                                        \
    *sp++ = static_cast<R>(v);                                                                   \
    NEXT();                                                                                      \
  }                                                                                              \
  OP(base##LC) {                                                                                 \
    const std::uint64_t ea = std::uint64_t{U32(U32(fp[U32(IN->b)]) + U32(IN->b >> 32))} + IN->a; \
    if (ea + sizeof(T) > mem_size) TRAP(&kMemoryBounds);                                         \
    T v;                                                                                         \
    std::memcpy(&v, mem + ea, sizeof(T));                                                        \
    *sp++ = static_cast<R>(v);                                                                   \
    NEXT();                                                                                      \
  }
#define WASM_FUSED_STORE(base, T)                                        \
  OP(base##LL) {                                                         \
    const std::uint64_t ea = std::uint64_t{U32(fp[U32(IN->b)])} + IN->a; \
    if (ea + sizeof(T) > mem_size) TRAP(&kMemoryBounds);                 \
    const T v = static_cast<T>(fp[IN->b >> 32]);                         \
    std::memcpy(mem + ea, &v, sizeof(T));                                \
    NEXT();                                                              \
  }
#include "opcodes.def"
#undef WASM_FUSED_STORE
#undef WASM_FUSED_LOAD
#undef WASM_FUSED_CMP
#undef JUMP_IF
#undef WASM_FUSED_BINOP
#undef WASM_EXEC_OP
#undef WASM_OP
    OP(LocalGet2)
    sp[0] = fp[IN->a];
    sp[1] = fp[IN->b];
    sp += 2;
    NEXT();
    OP(LocalSetGet)
    fp[IN->a] = sp[-1];
    NEXT();
    OP(LocalCopy)
    fp[IN->b] = fp[IN->a];
    NEXT();
    OP(LocalSetConst)
    fp[IN->a] = IN->b;
    NEXT();
    OP(I32AddLCSet)
    fp[IN->b >> 32] = U32(fp[IN->a]) + U32(IN->b);
    NEXT();
    OP(I32AddLCTee) {
      const std::uint64_t v = U32(U32(fp[IN->a]) + U32(IN->b));
      fp[IN->b >> 32] = v;
      *sp++ = v;
      NEXT();
    }
    OP(LocalGetTee) {
      const std::uint64_t v = fp[IN->a];
      fp[IN->b] = v;
      *sp++ = v;
      NEXT();
    }
    OP(LocalCopy2)
    fp[IN->a >> 16] = fp[IN->a & 0xFFFF];
    fp[(IN->b >> 16) & 0xFFFF] = fp[IN->b & 0xFFFF];
    NEXT();
    OP(I32EqzL)
    *sp++ = U32(fp[IN->a]) == 0;
    NEXT();
    OP(I32EqzJnz)
    JUMP_PAID(U32(*--sp) == 0)
    OP(I32EqzJz)
    JUMP_PAID(U32(*--sp) != 0)
    OP(I32EqzLJnz)
    JUMP_PAID(U32(fp[U32(IN->b)]) == 0)
    OP(I32EqzLJz)
    JUMP_PAID(U32(fp[U32(IN->b)]) != 0)

    // Codes the validator never emits (it resolves or drops them).
    OP(Nop)
    OP(Block)
    OP(Loop)
    OP(If)
    OP(Else)
    OP(End)
    OP(SelectTyped)
    OP(F32Const)
    OP(F64Const)
    OP(RefNull)
    OP(RefFunc)
    UNKNOWN_OP
    TRAP(&kUnknownInstruction);
    SWITCH_END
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
  // A trap inside a charged block gives back what the instructions after
  // the trapping one were charged.
  if (!fuel_exact) {
    const Ins* const end = fn->code.data() + fn->code.size();
    for (const Ins* p = IN + 1; p < end && p->op != Op::Charge; ++p) fuel += weight_of(p->h);
  }
  fuel_io = fuel + reserve < 0 ? 0 : static_cast<std::uint64_t>(fuel + reserve);
  st.mem_size = mem_size;
  return std::unexpected(trap->error());

#undef TRAP
#undef OP
#undef NEXT
#undef FALLTHROUGH
#undef SWITCH_BEGIN
#undef SWITCH_END
#undef UNKNOWN_OP
#undef CHARGE
#undef OUT_OF_FUEL
#undef U32
#undef JUMP_PAID
#undef IN
#undef UNARY
#undef BINARY
#undef BINARY_CHECKED
#undef CONVERT
#undef EXTEND
#undef TRUNC
#undef TRUNC_SAT
#undef LOAD
#undef STORE
}

}  // namespace kivo::wasm
