// Translation of validated code into blocks with their fuel charge and
// fused ops (see translate.hpp).
#include "translate.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace kivo::wasm {

namespace {

// Instructions after which a new block starts.
bool ends_block(Op op) {
  // Each op here branches, calls, traps unconditionally or pays fuel beyond its one unit, and
  // marking the next pc as a leader makes it the last of its block. An op of that sort missing
  // from this list would sit mid-block, and the block's up-front Charge would no longer match a
  // per-instruction charge.
  switch (op) {
    case Op::Jump:
    case Op::JumpIfZero:
    case Op::JumpIfNonZero:
    case Op::Br:
    case Op::BrIf:
    case Op::BrTable:
    case Op::Return:
    case Op::Call:
    case Op::CallIndirect:
    case Op::Unreachable:
    case Op::MemoryGrow:
    case Op::MemoryInit:
    case Op::MemoryCopy:
    case Op::MemoryFill:
    case Op::TableInit:
    case Op::TableCopy:
    case Op::TableGrow:
    case Op::TableFill:
      return true;
    default:
      return false;
  }
}

// These are the ops whose `a` is a target pc in the validated code. run marks that pc as a leader
// and later rewrites `a` to the target's position in the new code. BrTable is not one of them,
// since its targets live in f.br_table.
bool jumps_to_a(Op op) {
  return op == Op::Jump || op == Op::JumpIfZero || op == Op::JumpIfNonZero || op == Op::Br || op == Op::BrIf;
}

// The fused forms of one family member, by the op they are built around.
struct BinForms {
  // In fuse, ll takes both operands from two locals and lc takes a local and a constant. l takes
  // one local with the other operand from the stack, and c a constant with the other from the
  // stack. set and tee are the plain op with its result going to a local.
  Op ll, lc, l, c, set, tee;
  Op konst;  // the constant op the LC and C forms take: I32Const or I64Const
};
struct JumpForms {
  // pick chooses within each nz/z pair by whether the jump is JumpIfNonZero or JumpIfZero. The ll,
  // lc and c prefixes take operands as in BinForms, and the bare pair takes both from the stack.
  Op nz, z, ll_nz, ll_z, lc_nz, lc_z, c_nz, c_z;
};
struct AddressForms {
  Op l, lc;  // Op::ExecEnd where there is none
};

std::optional<BinForms> bin_forms(Op op) {
  switch (op) {
#define WASM_OP(name, code, imm, in1, in2, out)
#define WASM_EXEC_OP(name, weight)
#define WASM_FUSED_BINOP(base, fn, T) \
  case Op::base:                      \
    return BinForms{Op::base##LL,     \
                    Op::base##LC,     \
                    Op::base##L,      \
                    Op::base##C,      \
                    Op::base##Set,    \
                    Op::base##Tee,    \
                    sizeof(T) == 8 ? Op::I64Const : Op::I32Const};
// Compares expand as binops with a 32-bit type, so their konst is always I32Const.
#define WASM_FUSED_CMP(base, fn) WASM_FUSED_BINOP(base, fn, std::uint32_t)
#define WASM_FUSED_LOAD(base, T, R)
#define WASM_FUSED_STORE(base, T)
#include "opcodes.def"
#undef WASM_FUSED_STORE
#undef WASM_FUSED_LOAD
#undef WASM_FUSED_CMP
#undef WASM_FUSED_BINOP
#undef WASM_EXEC_OP
#undef WASM_OP
    default:
      return std::nullopt;
  }
}

// Only compare entries get jump forms, so a binop that is not a compare never fuses with a
// following conditional jump.
std::optional<JumpForms> jump_forms(Op op) {
  switch (op) {
#define WASM_OP(name, code, imm, in1, in2, out)
#define WASM_EXEC_OP(name, weight)
#define WASM_FUSED_BINOP(base, fn, T)
#define WASM_FUSED_CMP(base, fn)                                                       \
  case Op::base:                                                                       \
    return JumpForms{Op::base##Jnz,   Op::base##Jz,   Op::base##LLJnz, Op::base##LLJz, \
                     Op::base##LCJnz, Op::base##LCJz, Op::base##CJnz,  Op::base##CJz};
#define WASM_FUSED_LOAD(base, T, R)
#define WASM_FUSED_STORE(base, T)
#include "opcodes.def"
#undef WASM_FUSED_STORE
#undef WASM_FUSED_LOAD
#undef WASM_FUSED_CMP
#undef WASM_FUSED_BINOP
#undef WASM_EXEC_OP
#undef WASM_OP
    default:
      return std::nullopt;
  }
}

// The local-address forms of a load or store, or nullopt.
std::optional<AddressForms> local_address_forms(Op op) {
  switch (op) {
#define WASM_OP(name, code, imm, in1, in2, out)
#define WASM_EXEC_OP(name, weight)
#define WASM_FUSED_BINOP(base, fn, T)
#define WASM_FUSED_CMP(base, fn)
#define WASM_FUSED_LOAD(base, T, R) \
  case Op::base:                    \
    return AddressForms{Op::base##L, Op::base##LC};
// A store has only the two-local form, built around base##LL, and its lc is ExecEnd. fuse tells
// loads from stores with is_load before picking a field.
#define WASM_FUSED_STORE(base, T) \
  case Op::base:                  \
    return AddressForms{Op::base##LL, Op::ExecEnd};
#include "opcodes.def"
#undef WASM_FUSED_STORE
#undef WASM_FUSED_LOAD
#undef WASM_FUSED_CMP
#undef WASM_FUSED_BINOP
#undef WASM_EXEC_OP
#undef WASM_OP
    default:
      return std::nullopt;
  }
}

// A load leaves a value and a store leaves none, so a nonzero out in the op table marks a load.
bool is_load(Op op) { return op_info(static_cast<std::uint16_t>(op)).out != 0; }

// lo fills the low 32 bits and hi the high ones, so pack(5, 7) is 0x0000000700000005. Bits of hi
// above 31 are shifted out.
std::uint64_t pack(std::uint32_t lo, std::uint64_t hi) { return lo | (hi << 32); }

class Translator {
 public:
  explicit Translator(CompiledFunc& f) : f_(f), p_(f.code) {}

  void run() {
    const std::size_t n = p_.size();
    // One more entry than instructions, so leader[i + 1] after the last instruction and the
    // sentinel at n stay in range.
    std::vector<std::uint8_t> leader(n + 1, 0);
    leader[0] = 1;
    for (std::size_t i = 0; i < n; ++i) {
      const Ins& in = p_[i];
      if (ends_block(in.op)) leader[i + 1] = 1;
      if (jumps_to_a(in.op)) leader[in.a] = 1;
    }
    for (const BrTarget& t : f_.br_table) leader[t.pc] = 1;
    leader[n] = 1;

    // Filled only at block starts. Every jump and br_table target is a leader, so each later
    // lookup hits a filled entry.
    std::vector<std::uint32_t> fast_pc(n, 0);
    out_.reserve(n + n / 4 + 1);
    for (std::size_t start = 0; start < n;) {
      std::size_t end = start + 1;
      while (!leader[end]) ++end;
      fast_pc[start] = static_cast<std::uint32_t>(out_.size());
      // a counts validated instructions, not emitted ops, and b is the block's first pc in the
      // validated code. A block of five instructions fused into two ops still charges 5.
      out_.push_back(Ins{.op = Op::Charge, .a = static_cast<std::uint32_t>(end - start), .b = start});
      // fuse returns at least 1 and never counts instructions at or past end, so k lands exactly
      // on end.
      for (std::size_t k = start; k < end;) k += fuse(k, end);
      start = end;
    }
    // This runs only after every block is emitted, since a forward target's position in out_ is
    // unknown until then.
    for (std::size_t i : jumps_) out_[i].a = fast_pc[out_[i].a];
    // Jumps with room in b carry the cost of the block they enter.
    for (std::size_t i : paid_) {
      Ins& j = out_[i];
      // The low half of b keeps the fused operand, and the high half gets the target block's
      // Charge count, found at j.a once the rewrite above has run. A 6-instruction target with b =
      // 3 gives b = 3 | 6 << 32.
      j.b = (j.b & 0xFFFFFFFFu) | std::uint64_t{out_[j.a].a} << 32;
    }
    for (BrTarget& t : f_.br_table) t.pc = fast_pc[t.pc];
    for (Ins& in : out_) in.h = handler_of(in.op);
    for (Ins& in : p_) in.h = Handler::ExactStep;
    out_.shrink_to_fit();
    f_.exact = std::move(p_);
    f_.code = std::move(out_);
  }

 private:
  CompiledFunc& f_;
  std::vector<Ins> p_;              // validated code
  std::vector<Ins> out_;            // translated code
  std::vector<std::size_t> jumps_;  // entries of out_ whose `a` is a pc of p_ still
  std::vector<std::size_t> paid_;   // jumps that pay for their target block (b >> 32)

  enum class Target { None, Jump, PaidJump };
  void emit(Op op, std::uint32_t a, std::uint64_t b, Target target = Target::None) {
    if (target != Target::None) jumps_.push_back(out_.size());
    if (target == Target::PaidJump) paid_.push_back(out_.size());
    out_.push_back(Ins{.op = op, .a = a, .b = b});
  }

  // Emits the op for the instructions from k on (none at or past `end`
  // belongs to the block) and says how many it stands for.
  std::size_t fuse(std::size_t k, std::size_t end) {
    // Past the block, op gives ExecEnd, which no pattern matches, so no fused op spans a block
    // boundary. arg and bits do no such check and are read only at offsets whose op already
    // matched.
    auto op = [&](std::size_t d) { return k + d < end ? p_[k + d].op : Op::ExecEnd; };
    auto arg = [&](std::size_t d) { return p_[k + d].a; };
    auto bits = [&](std::size_t d) { return static_cast<std::uint32_t>(p_[k + d].b); };
    auto cond_jump = [&](std::size_t d) { return op(d) == Op::JumpIfNonZero || op(d) == Op::JumpIfZero; };
    auto pick = [&](std::size_t d, Op nz, Op z) { return op(d) == Op::JumpIfNonZero ? nz : z; };

    // Patterns are tried longest first. The four-instruction add-and-set form must win over the
    // three-instruction lc binop, which would leave the local.set alone.
    if (op(0) == Op::LocalGet) {
      const std::uint32_t x = arg(0);
      if (op(1) == Op::I32Const) {
        const std::uint32_t c = bits(1);
        if (op(2) == Op::I32Add && op(3) == Op::LocalSet) {
          emit(Op::I32AddLCSet, x, pack(c, arg(3)));
          return 4;
        }
        if (op(2) == Op::I32Add && op(3) == Op::LocalTee) {
          emit(Op::I32AddLCTee, x, pack(c, arg(3)));
          return 4;
        }
        // A load addressed by a local plus a constant, with a as the load's own a and b packing
        // the local and the constant.
        if (auto l = local_address_forms(op(3)); l && op(2) == Op::I32Add && is_load(op(3))) {
          emit(l->lc, arg(3), pack(x, c));
          return 4;
        }
        if (auto j = jump_forms(op(2)); j && cond_jump(3)) {
          // Both halves of b hold operands, leaving no room for the target's cost, so this is an
          // unpaid Jump target.
          emit(pick(3, j->lc_nz, j->lc_z), arg(3), pack(x, c), Target::Jump);
          return 4;
        }
        // The constant's type must match konst, so an i32 constant never fuses with an op whose
        // constant form takes i64.
        if (auto f = bin_forms(op(2)); f && f->konst == Op::I32Const) {
          emit(f->lc, x, c);
          return 3;
        }
      }
      if (op(1) == Op::I64Const) {
        if (auto f = bin_forms(op(2)); f && f->konst == Op::I64Const) {
          emit(f->lc, x, p_[k + 1].b);
          return 3;
        }
      }
      if (op(1) == Op::LocalGet) {
        const std::uint32_t y = arg(1);
        if (auto j = jump_forms(op(2)); j && cond_jump(3)) {
          emit(pick(3, j->ll_nz, j->ll_z), arg(3), pack(x, y), Target::Jump);
          return 4;
        }
        if (auto s = local_address_forms(op(2)); s && !is_load(op(2))) {
          emit(s->l, arg(2), pack(x, y));
          return 3;
        }
        if (auto f = bin_forms(op(2))) {
          emit(f->ll, x, y);
          return 3;
        }
      }
      if (op(1) == Op::I32Eqz && cond_jump(2)) {
        // Only the low half of b is used, so this jump also carries its target's cost.
        emit(pick(2, Op::I32EqzLJnz, Op::I32EqzLJz), arg(2), x, Target::PaidJump);
        return 3;
      }
      if (op(1) == Op::I32Eqz) {
        emit(Op::I32EqzL, x, 0);
        return 2;
      }
      if (auto l = local_address_forms(op(1)); l && is_load(op(1))) {
        emit(l->l, arg(1), x);
        return 2;
      }
      if (op(1) == Op::LocalTee) {
        emit(Op::LocalGetTee, x, arg(1));
        return 2;
      }
      // Two copies, as when values rotate through locals; indices fit 16
      // bits (MAX_FUNCTION_LOCALS).
      if (op(1) == Op::LocalSet && op(2) == Op::LocalGet && op(3) == Op::LocalSet &&
          std::max({x, arg(1), arg(2), arg(3)}) <= 0xFFFF) {
        // Each 32-bit field holds two 16-bit local indices, so with x = 3 and arg(1) = 5, a is
        // 0x00050003.
        emit(Op::LocalCopy2, x | arg(1) << 16, arg(2) | arg(3) << 16);
        return 4;
      }
      if (auto f = bin_forms(op(1))) {
        emit(f->l, x, 0);
        return 2;
      }
      if (op(1) == Op::LocalSet) {
        emit(Op::LocalCopy, x, arg(1));
        return 2;
      }
      if (op(1) == Op::LocalGet) {
        emit(Op::LocalGet2, x, arg(1));
        return 2;
      }
    }
    if (op(0) == Op::I32Const) {
      if (auto j = jump_forms(op(1)); j && cond_jump(2)) {
        emit(pick(2, j->c_nz, j->c_z), arg(2), bits(0), Target::PaidJump);
        return 3;
      }
    }
    if (op(0) == Op::I32Const || op(0) == Op::I64Const) {
      if (auto f = bin_forms(op(1)); f && f->konst == op(0)) {
        // The constant's whole b is passed, so an i64 constant keeps all 64 bits; a is unused.
        emit(f->c, 0, p_[k].b);
        return 2;
      }
    }
    if (op(0) == Op::I32Const) {
      if (op(1) == Op::LocalSet) {
        emit(Op::LocalSetConst, arg(1), bits(0));
        return 2;
      }
    }
    if (auto j = jump_forms(op(0)); j && cond_jump(1)) {
      emit(pick(1, j->nz, j->z), arg(1), 0, Target::PaidJump);
      return 2;
    }
    if (op(0) == Op::I32Eqz && cond_jump(1)) {
      emit(pick(1, Op::I32EqzJnz, Op::I32EqzJz), arg(1), 0, Target::PaidJump);
      return 2;
    }
    if (auto f = bin_forms(op(0)); f && (op(1) == Op::LocalSet || op(1) == Op::LocalTee)) {
      emit(op(1) == Op::LocalSet ? f->set : f->tee, arg(1), 0);
      return 2;
    }
    // This fuses only when both name the same local, leaving the value in the local and on the
    // stack as a tee would.
    if (op(0) == Op::LocalSet && op(1) == Op::LocalGet && arg(0) == arg(1)) {
      emit(Op::LocalSetGet, arg(0), 0);
      return 2;
    }
    const Ins& in = p_[k];
    if (in.op == Op::Jump || in.op == Op::JumpIfZero || in.op == Op::JumpIfNonZero)
      emit(in.op, in.a, 0, Target::PaidJump);  // b held the label's height, which a jump needs not
    else
      emit(in.op, in.a, in.b, jumps_to_a(in.op) ? Target::Jump : Target::None);
    return 1;
  }
};

}  // namespace

void translate(CompiledFunc& f) { Translator(f).run(); }

}  // namespace kivo::wasm
