// Function bodies: each is type-checked and, in the same pass, turned into
// the pre-decoded instruction form that translate.hpp then cuts into blocks.
// The operand stack height is known exactly at every reachable instruction,
// so branches are resolved here into (target pc, height, arity) and the
// interpreter never scans for a matching end.
#include "body_validator.hpp"
#include "unsupported.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "opcodes.hpp"
#include "reader.hpp"
#include "translate.hpp"

namespace kivo::wasm {

namespace {

// In unreachable code, pops past a frame's entry height yield this code. `pop(expect)` lets it
// match any expected type.
constexpr std::uint8_t kUnknown = 0;  // polymorphic stack entry in dead code
// Ends a forward-branch fixup list. In `else_fixup` it means there is no pending if-jump.
constexpr std::uint32_t kNoFixup = 0xFFFFFFFFu;
// With this bit set, a link in a fixup list is an index into `br_table` rather than a pc into
// `code`. Real pcs and table indexes must therefore stay below this bit.
constexpr std::uint32_t kTableFixup = 0x80000000u;  // fixup link names a br_table entry

// Value types as the operand stack of the validator holds them.
constexpr std::uint8_t code(ValType t) { return static_cast<std::uint8_t>(t); }
constexpr std::uint8_t I32 = code(ValType::I32), I64 = code(ValType::I64), F32 = code(ValType::F32),
                       F64 = code(ValType::F64), FREF = code(ValType::FuncRef),
                       EREF = code(ValType::ExternRef);
constexpr std::uint8_t kEmptyBlockType = 0x40;

using Kind = WasmError::Kind;

// The control frames of a function body; branches to a loop go back to its
// start, all others forward to the end.
enum class BlockKind : std::uint8_t { Function, Block, Loop, If, Else };

// Result lists of one type for block types written as a single value type.
constexpr auto kSingleTypes = [] {
  // The table is indexed by the type byte, so `block_type` can return a pointer to a one-element
  // result list with static lifetime. For example, byte I32 yields `&kSingleTypes.v[I32]`, which
  // holds `ValType::I32`, with nr = 1.
  struct T {
    ValType v[256];
  } t{};
  for (int i = 0; i < 256; ++i) t.v[i] = static_cast<ValType>(i);
  return t;
}();

// Validates and compiles one function body in a single forward pass. `vals_` holds the operand
// types and `ctrls_` the open blocks. Instructions go straight into `out_->code`, and forward
// branches are chained per block until its End patches them. Use one instance per body, with one
// `run`.
class FuncCompiler {
 public:
  FuncCompiler(const ModuleContext& ctx, std::uint32_t func_index, const Code& code)
      : ctx_(ctx), cm_(ctx.cm), code_(code), func_index_(func_index) {}

  // Translates the body into `out`: nothing, or the first error.
  std::optional<WasmError> run(CompiledFunc& out);

 private:
  struct Ctrl {
    BlockKind kind;
    bool unreachable;  // validation: the rest of this block cannot be reached
    bool dead;         // the whole block sits in unreachable code: emit nothing
    const ValType* params;
    std::uint32_t nparams;
    const ValType* results;
    std::uint32_t nresults;
    // Counts only operands in `vals_`, not locals. Emitted heights add `nlocals()` because locals
    // occupy the frame's first slots.
    std::uint32_t height;      // operand count at entry, below the params
    // The pc of the loop's first instruction; a loop's branches jump back here.
    std::uint32_t label_pc;    // loop start
    // Forward branches to this block, linked through their own `a` field (or a br_table entry's
    // `pc`). Each link stores the previous head, and `patch` rewrites every link to the block's
    // end.
    std::uint32_t fixups;      // head of the forward-branch list
    // The pc of an if's JumpIfZero. Else patches it to the else branch, and End to the block's end
    // if no else came. It stays kNoFixup for a dead if.
    std::uint32_t else_fixup;  // the JumpIfZero of an if
  };

  const ModuleContext& ctx_;
  const CompiledModule& cm_;
  const Code& code_;
  std::uint32_t func_index_;
  // Empty until `run` points it at the body bytes.
  Reader r_{nullptr, nullptr, {}};
  // Local types as runs: (one past the last index of the run, type). Kept
  // compressed so a module of many functions declaring huge local counts
  // costs time in proportion to its bytes, not to the counts.
  std::vector<std::pair<std::uint32_t, ValType>> local_runs_;
  std::uint32_t nlocals_ = 0;
  std::vector<std::uint8_t> vals_;
  std::vector<Ctrl> ctrls_;
  // A label depth is checked again only if its stamp differs from `br_table_stamp_`. Bumping the
  // stamp per br_table invalidates all earlier marks without clearing the vector.
  std::vector<std::uint32_t> checked_;  // br_table: label depth -> stamp of its last check
  std::uint32_t br_table_stamp_ = 0;
  CompiledFunc* out_ = nullptr;
  // The largest locals-plus-operands count seen; this becomes the slot count of the function's
  // frame.
  std::uint32_t max_height_ = 0;
  // The first validation error, at the instruction that caused it; a
  // malformed body fails in r_ instead, where reading stopped.
  std::optional<WasmError> err_;
  const std::uint8_t* ins_at_ = nullptr;  // the instruction being translated

  void fail(std::string msg, Kind kind = Kind::Invalid) {
    // Only the first error is kept. Callers keep going after many failures and test `failed()`
    // later, so later messages must not overwrite the cause.
    if (!err_) err_ = WasmError{kind, std::move(msg), offset(ins_at_)};
  }
  // An opcode that is no instruction: reported at the opcode.
  bool illegal() {
    // Rewinds the reader to the opcode, so the reader's error offset names the opcode itself
    // rather than any bytes read after it.
    r_.p = ins_at_;
    r_.fail(illegal_opcode_message(ins_at_, r_.end, offset(ins_at_)));
    return false;
  }
  bool failed() const { return err_ || !r_.ok(); }
  std::size_t offset(const std::uint8_t* at) const {
    return static_cast<std::size_t>(at - cm_.mod.bytes.data());
  }

  std::uint32_t nlocals() const { return nlocals_; }
  ValType local_type(std::uint32_t idx) const {
    // Finds the first run whose end exceeds `idx`. With the runs above, idx 3 lands on (5, f32).
    // Callers check `idx < nlocals_` first; a larger index would point past the last run.
    auto it = std::upper_bound(local_runs_.begin(), local_runs_.end(), idx,
                               [](std::uint32_t i, const auto& run) { return i < run.first; });
    return it->second;
  }
  std::uint32_t pc() const { return static_cast<std::uint32_t>(out_->code.size()); }

  void push(std::uint8_t t) {
    // Dead code can push without limit (popping an empty polymorphic stack
    // removes nothing); a function this deep could not run anyway.
    if (vals_.size() >= MAX_VALUE_STACK) {
      fail("function needs too large a stack", Kind::Limit);
      return;
    }
    vals_.push_back(t);
    // Locals count toward the height because they share the frame with operands.
    const std::uint32_t h = nlocals() + static_cast<std::uint32_t>(vals_.size());
    if (h > max_height_) max_height_ = h;
  }
  void push(ValType t) { push(static_cast<std::uint8_t>(t)); }
  std::uint8_t pop() {
    const Ctrl& c = ctrls_.back();
    // At the frame's entry height, the stack is polymorphic in unreachable code and yields
    // kUnknown. In reachable code this is an underflow. kUnknown is still returned so the caller
    // can finish its step.
    if (vals_.size() == c.height) {
      if (c.unreachable) return kUnknown;
      fail("type mismatch: operand stack underflow");
      return kUnknown;
    }
    const std::uint8_t t = vals_.back();
    vals_.pop_back();
    return t;
  }
  std::uint8_t pop(std::uint8_t expect) {
    const std::uint8_t t = pop();
    if (t != expect && t != kUnknown && expect != kUnknown) fail("type mismatch");
    return t;
  }
  std::uint8_t pop(ValType expect) { return pop(static_cast<std::uint8_t>(expect)); }
  void pop_vals(const ValType* ts, std::uint32_t n) {
    // The last type is on top of the stack, so the list is popped from its end.
    for (std::uint32_t i = n; i-- > 0;) pop(ts[i]);
  }
  void push_vals(const ValType* ts, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) push(ts[i]);
  }
  void set_unreachable() {
    Ctrl& c = ctrls_.back();
    // Operands above the frame's entry height are discarded. From here pops are polymorphic until
    // the frame ends or an else restarts it.
    vals_.resize(c.height);
    c.unreachable = true;
  }

  // Nothing is emitted after an unconditional transfer in the current block. Nothing is emitted
  // for a block that was opened inside such code either.
  bool live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
  void emit(Op op, std::uint32_t a = 0, std::uint64_t b = 0) {
    if (!live()) return;
    out_->code.push_back(Ins{.op = op, .a = a, .b = b});
  }

  // Label types of the n-th enclosing block.
  Ctrl* label(std::uint32_t n) {
    // Depth 0 is the innermost open block; the function frame is the deepest.
    if (n >= ctrls_.size()) {
      fail("unknown label");
      return nullptr;
    }
    return &ctrls_[ctrls_.size() - 1 - n];
  }
  // A loop's label takes its parameters (the branch goes back to the start),
  // any other label its results.
  static std::uint32_t label_arity(const Ctrl& c) {
    // Example: a loop typed [i32] -> [i64] branches with 1 value of type i32. A block of the same
    // type branches with 1 value of type i64.
    return c.kind == BlockKind::Loop ? c.nparams : c.nresults;
  }
  static const ValType* label_types(const Ctrl& c) {
    return c.kind == BlockKind::Loop ? c.params : c.results;
  }

  // Emits a branch to `target` with its label values on top of the stack.
  void emit_branch(Ctrl& target, bool conditional);
  BrTarget table_entry(Ctrl& target, std::uint32_t entry_index);
  void patch(std::uint32_t head, std::uint32_t to);

  bool block_type(const ValType*& params, std::uint32_t& np, const ValType*& results, std::uint32_t& nr);
  std::uint32_t memarg(std::uint8_t log2_natural);
  void need_memory() {
    if (cm_.memory_types.empty()) fail("unknown memory 0");
  }
  const TableType* table(std::uint32_t idx) {
    if (idx >= cm_.table_types.size()) {
      fail("unknown table");
      return nullptr;
    }
    return &cm_.table_types[idx];
  }
  bool instruction(std::uint8_t opcode);
  bool prefixed(std::uint32_t sub);
  bool block(BlockKind kind);
  bool plain(Op op, OpInfo info);
};

void FuncCompiler::patch(std::uint32_t head, std::uint32_t to) {
  while (head != kNoFixup) {
    if (head & kTableFixup) {
      BrTarget& t = out_->br_table[head & ~kTableFixup];
      head = t.pc;
      t.pc = to;
    } else {
      Ins& in = out_->code[head];
      head = in.a;
      in.a = to;
    }
  }
}

void FuncCompiler::emit_branch(Ctrl& target, bool conditional) {
  if (!live()) return;
  const std::uint32_t arity = label_arity(target);
  // An unconditional branch to the function's own label simply returns its results.
  if (target.kind == BlockKind::Function && !conditional) {
    emit(Op::Return, arity);
    return;
  }
  // The absolute slot where the label's values must land: the locals plus the target's entry
  // height.
  const std::uint32_t height = nlocals() + target.height;
  // When nothing lies between the target's entry height and the label values, a plain jump
  // suffices. Example: target height 2, arity 1, 3 operands gives 3-1 = 2, so Jump. With 5
  // operands, Br must move the top value down to slot `nlocals + 2`.
  const bool no_move = vals_.size() - arity == target.height;
  Op code;
  if (no_move)
    code = conditional ? Op::JumpIfNonZero : Op::Jump;
  else
    code = conditional ? Op::BrIf : Op::Br;
  // Packs the landing height into the low 32 bits and the arity into the high 32.
  const std::uint64_t b = height | (static_cast<std::uint64_t>(arity) << 32);
  if (target.kind == BlockKind::Loop) {
    emit(code, target.label_pc, b);
  } else {
    const std::uint32_t at = pc();
    // The new branch stores the old list head in `a` and becomes the head. The target's End later
    // replaces every link with the real pc.
    emit(code, target.fixups, b);
    target.fixups = at;
  }
}

BrTarget FuncCompiler::table_entry(Ctrl& target, std::uint32_t entry_index) {
  BrTarget t{0, nlocals() + target.height, label_arity(target)};
  if (target.kind == BlockKind::Loop) {
    t.pc = target.label_pc;
  } else {
    // Forward, also for the function label: its final Return sits at its end.
    t.pc = target.fixups;
    // Joins the same fixup list as the code branches. The tag bit tells `patch` to write
    // `br_table[entry_index].pc`.
    target.fixups = entry_index | kTableFixup;
  }
  return t;
}

bool FuncCompiler::block_type(const ValType*& params, std::uint32_t& np, const ValType*& results,
                              std::uint32_t& nr) {
  if (r_.at_end()) {
    r_.fail("unexpected end");
    return false;
  }
  const std::uint8_t b = *r_.p;
  params = nullptr;
  np = 0;
  results = nullptr;
  nr = 0;
  // 0x40 means a block with neither params nor results.
  if (b == kEmptyBlockType) {
    ++r_.p;
    return true;
  }
  if (b == I32 || b == I64 || b == F32 || b == F64 || b == FREF || b == EREF) {
    ++r_.p;
    results = &kSingleTypes.v[b];
    nr = 1;
    return true;
  }
  // Otherwise the block type is a type index, read as a signed LEB of 33 bits. Negative values and
  // out-of-range indexes are refused.
  const std::int64_t idx = r_.sleb(33);
  if (!r_.ok()) return false;
  if (idx < 0 || static_cast<std::uint64_t>(idx) >= cm_.mod.types.size()) {
    fail("unknown type");
    return false;
  }
  const FuncType& ft = cm_.mod.types[static_cast<std::size_t>(idx)];
  params = ft.params.data();
  np = static_cast<std::uint32_t>(ft.params.size());
  results = ft.results.data();
  nr = static_cast<std::uint32_t>(ft.results.size());
  return true;
}

std::uint32_t FuncCompiler::memarg(std::uint8_t log2_natural) {
  // The alignment is a log2 exponent, so it may not exceed the access's natural log2 size.
  const std::uint32_t align = r_.u32();
  const std::uint32_t offset = r_.u32();
  if (r_.ok() && align > log2_natural) fail("alignment must not be larger than natural");
  // The memory check runs even after an alignment error; `fail` keeps only the first message.
  need_memory();
  return offset;
}

std::optional<WasmError> FuncCompiler::run(CompiledFunc& out) {
  out_ = &out;
  const std::uint32_t type_index = cm_.func_types[func_index_];
  const FuncType& ft = cm_.mod.types[type_index];
  out.type = type_index;
  out.nparams = static_cast<std::uint32_t>(ft.params.size());
  out.nresults = static_cast<std::uint32_t>(ft.results.size());
  // Errors of the function as a whole are reported at the start of its body.
  const std::uint8_t* begin = cm_.mod.bytes.data() + code_.body_begin;
  // Each parameter is a run of one local, so run ends count 1, 2, …
  for (ValType t : ft.params) local_runs_.emplace_back(++nlocals_, t);
  for (const LocalRun& run : code_.locals) {
    // The sum is taken in 64 bits, so a huge run count cannot wrap `nlocals_` past the limit
    // check.
    if (std::uint64_t{nlocals_} + run.count > MAX_FUNCTION_LOCALS)
      return WasmError{Kind::Limit, "too many locals", offset(begin)};
    // An empty run adds no locals and no run entry.
    if (run.count == 0) continue;
    nlocals_ += run.count;
    local_runs_.emplace_back(nlocals_, run.type);
  }
  out.nlocals = nlocals();
  max_height_ = nlocals();
  r_ = Reader{begin, begin + code_.body_size, {}};
  // A size guess only: roughly one instruction per two body bytes.
  out.code.reserve(code_.body_size / 2 + 4);
  // The function frame has no params, because the function's params are locals. Its label carries
  // the function's results, and it starts at height 0.
  ctrls_.push_back(Ctrl{BlockKind::Function, false, false, nullptr, 0, ft.results.data(), out.nresults, 0, 0,
                        kNoFixup, kNoFixup});

  // Ends normally when the function frame's End pops the last frame. It also stops at the first
  // error or when the body runs out.
  while (!ctrls_.empty()) {
    if (failed()) break;
    if (r_.at_end()) {
      r_.fail("unexpected end of section or function");
      break;
    }
    ins_at_ = r_.p;
    const std::uint8_t opcode = *r_.p++;
    if (!instruction(opcode)) break;
  }
  // A malformed-byte error from the reader is reported before a validation error.
  if (!r_.ok()) return r_.error(cm_.mod.bytes.data());
  if (err_) return err_;
  // The function's final End must be its last byte.
  if (!r_.at_end())
    return WasmError{Kind::Malformed, "section size mismatch: END opcode expected before the end of the body",
                     offset(r_.p)};
  out.max_height = max_height_;
  // `push` limits only operands; this check adds the locals.
  if (out.max_height > MAX_VALUE_STACK)
    return WasmError{Kind::Limit, "function needs too large a stack", offset(begin)};
  translate(out);
  return std::nullopt;
}

bool FuncCompiler::block(BlockKind kind) {
  const ValType *params, *results;
  std::uint32_t np, nr;
  if (!block_type(params, np, results, nr)) return false;
  // An if's condition sits above its params, so it is popped first.
  if (kind == BlockKind::If) pop(I32);
  pop_vals(params, np);
  if (ctrls_.size() >= MAX_BLOCK_DEPTH) {
    fail("blocks nested too deeply", Kind::Limit);
    return false;
  }
  // A block opened in unreachable or dead code emits nothing for its whole extent, even though it
  // is still type-checked.
  const bool dead = !live();
  std::uint32_t else_fixup = kNoFixup;
  if (kind == BlockKind::If && !dead) {
    else_fixup = pc();
    // The target 0 is a placeholder, patched at Else or End.
    emit(Op::JumpIfZero, 0);
  }
  // Taken after the params are popped: the params belong to the new frame and are pushed back
  // inside it.
  const std::uint32_t height = static_cast<std::uint32_t>(vals_.size());
  // A back branch lands on the loop body's first instruction.
  const std::uint32_t label_pc = kind == BlockKind::Loop ? pc() : 0;
  ctrls_.push_back(Ctrl{kind, false, dead, params, np, results, nr, height, label_pc, kNoFixup, else_fixup});
  push_vals(params, np);
  return true;
}

bool FuncCompiler::instruction(std::uint8_t opcode) {
  switch (static_cast<Op>(opcode)) {
    case Op::Unreachable:
      emit(Op::Unreachable);
      set_unreachable();
      return true;
    case Op::Nop:
      return true;
    case Op::Block:
      return block(BlockKind::Block);
    case Op::Loop:
      return block(BlockKind::Loop);
    case Op::If:
      return block(BlockKind::If);
    case Op::Else: {
      Ctrl& c = ctrls_.back();
      if (c.kind != BlockKind::If) {
        fail("else without if");
        return false;
      }
      // The then-branch must end with exactly the if's results above its entry height.
      pop_vals(c.results, c.nresults);
      if (vals_.size() != c.height) fail("type mismatch: values left at end of block");
      // End of the then-branch: jump over the else-branch.
      if (live()) {
        // The then-branch ends with a jump over the else-branch. It is chained into the block's
        // fixups, so End sends it to the block's end.
        const std::uint32_t at = pc();
        emit(Op::Jump, c.fixups);
        c.fixups = at;
      }
      if (c.else_fixup != kNoFixup) {
        // A false condition now lands on the else-branch's first instruction, just after that
        // jump.
        out_->code[c.else_fixup].a = pc();
        c.else_fixup = kNoFixup;
      }
      // The else-branch starts reachable, with the params back on the stack. Its kind becomes
      // Else, so a second else fails and End skips the if-without-else check.
      c.unreachable = false;
      c.kind = BlockKind::Else;
      vals_.resize(c.height);
      push_vals(c.params, c.nparams);
      return true;
    }
    case Op::End: {
      // A copy, because the frame is popped below while its fields are still needed.
      Ctrl c = ctrls_.back();
      pop_vals(c.results, c.nresults);
      if (vals_.size() != c.height) fail("type mismatch: values left at end of block");
      if (c.kind == BlockKind::If) {
        // An if without else: the missing branch passes the params through.
        if (c.nparams != c.nresults || !std::equal(c.params, c.params + c.nparams, c.results))
          fail("type mismatch: if without else must not change the stack");
      }
      // On any error the frame stays open, and `run` stops the loop.
      if (failed()) return false;
      ctrls_.pop_back();
      if (c.kind == BlockKind::Function) {
        const std::uint32_t at = pc();
        // Pushed directly instead of through `emit`, so this Return exists even when the body's
        // end is unreachable. Branches to the function label and br_table entries forward-patch to
        // it.
        out_->code.push_back(Ins{.op = Op::Return, .a = c.nresults});
        patch(c.fixups, at);
        return true;
      }
      const std::uint32_t here = pc();
      // Forward branches out of this block and an else-less if's false jump continue at the next
      // instruction.
      patch(c.fixups, here);
      if (c.else_fixup != kNoFixup) out_->code[c.else_fixup].a = here;
      push_vals(c.results, c.nresults);
      return true;
    }
    case Op::Br: {
      const std::uint32_t n = r_.u32();
      Ctrl* t = label(n);
      if (!t) return false;
      pop_vals(label_types(*t), label_arity(*t));
      if (failed()) return false;
      // Values popped for checking are still in place at run time.
      if (live()) vals_.resize(vals_.size() + label_arity(*t), kUnknown);
      emit_branch(*t, false);
      set_unreachable();
      return true;
    }
    case Op::BrIf: {
      const std::uint32_t n = r_.u32();
      Ctrl* t = label(n);
      if (!t) return false;
      pop(I32);
      const std::uint32_t arity = label_arity(*t);
      const ValType* types = label_types(*t);
      pop_vals(types, arity);
      if (failed()) return false;
      // br_if leaves the label values in place for the fall-through path.
      push_vals(types, arity);
      if (t->kind == BlockKind::Function) {
        // Conditional return: skip over a Return when the condition is zero.
        const std::uint32_t at = pc();
        // When the condition is zero, execution skips the Return. The jump is patched to the pc
        // just past the Return, and only when both were emitted.
        emit(Op::JumpIfZero, 0);
        emit(Op::Return, arity);
        if (live()) out_->code[at].a = pc();
      } else {
        emit_branch(*t, true);
      }
      return true;
    }
    case Op::BrTable: {
      const std::uint32_t count = r_.u32();
      if (!r_.ok()) return false;
      // Each label takes at least one byte, so a count above the remaining bytes is refused before
      // any vector is allocated.
      if (count > r_.left()) {
        r_.fail("unexpected end");
        return false;
      }
      // `count` table labels followed by the default label.
      std::vector<std::uint32_t> labels(count + 1);
      for (std::uint32_t i = 0; i <= count; ++i) labels[i] = r_.u32();
      if (!r_.ok()) return false;
      pop(I32);
      Ctrl* def = label(labels[count]);
      if (!def) return false;
      const std::uint32_t arity = label_arity(*def);
      std::vector<std::uint8_t> popped;
      // Checking a label twice changes nothing: each distinct label is
      // checked once, so the work is bounded by the nesting depth.
      ++br_table_stamp_;
      if (checked_.size() < ctrls_.size()) checked_.resize(ctrls_.size(), 0);
      for (std::uint32_t i = 0; i < count; ++i) {
        Ctrl* t = label(labels[i]);
        if (!t) return false;
        // The index is in range: `label()` has just accepted it, and `checked_` covers every open
        // frame.
        if (checked_[labels[i]] == br_table_stamp_) continue;
        checked_[labels[i]] = br_table_stamp_;
        if (label_arity(*t) != arity) {
          fail("type mismatch: br_table labels of different arity");
          return false;
        }
        // Check this label's types and put back what was there.
        const ValType* types = label_types(*t);
        popped.assign(arity, kUnknown);
        // The label's types are popped and the same codes pushed back. The stack is left as it was
        // for the next label, while polymorphic entries stay kUnknown.
        for (std::uint32_t k = arity; k-- > 0;) popped[k] = pop(types[k]);
        if (failed()) return false;
        for (std::uint8_t v : popped) push(v);
      }
      // The default label is checked last with a real pop, which consumes the operands.
      pop_vals(label_types(*def), arity);
      if (failed()) return false;
      if (live()) {
        // This instruction's entries sit at first … first+count, with the default label last.
        const std::uint32_t first = static_cast<std::uint32_t>(out_->br_table.size());
        for (std::uint32_t i = 0; i <= count; ++i) {
          Ctrl* t = label(labels[i]);
          const std::uint32_t entry = first + i;
          // The slot is created before filling it, because `table_entry` links this index into the
          // target's fixup list.
          out_->br_table.push_back(BrTarget{0, 0, 0});
          out_->br_table[entry] = table_entry(*t, entry);
        }
        emit(Op::BrTable, first, count);
      }
      set_unreachable();
      return true;
    }
    case Op::Return: {
      const Ctrl& f = ctrls_.front();
      // The function frame's results are checked whatever the nesting depth.
      pop_vals(f.results, f.nresults);
      if (failed()) return false;
      emit(Op::Return, f.nresults);
      set_unreachable();
      return true;
    }
    case Op::Call: {
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= cm_.func_types.size()) {
        fail("unknown function");
        return false;
      }
      const FuncType& ft = cm_.mod.types[cm_.func_types[idx]];
      pop_vals(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
      // Argument and result types of an imported callee are still checked. Defined functions are
      // renumbered from 0 by subtracting the import count.
      if (idx < cm_.imported_funcs)
        emit(Op::Unreachable);  // imported functions are never linked
      else
        emit(Op::Call, idx - cm_.imported_funcs);
      push_vals(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
      return true;
    }
    case Op::CallIndirect: {
      const std::uint32_t type_idx = r_.u32();
      const std::uint32_t table_idx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(table_idx);
      if (!tt) return false;
      if (tt->elem != ValType::FuncRef) {
        fail("type mismatch: call_indirect needs a funcref table");
        return false;
      }
      if (type_idx >= cm_.mod.types.size()) {
        fail("unknown type");
        return false;
      }
      pop(I32);
      const FuncType& ft = cm_.mod.types[type_idx];
      pop_vals(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
      // `a` holds the `type_canon` entry of the declared type, and `b` holds the table index.
      emit(Op::CallIndirect, cm_.type_canon[type_idx], table_idx);
      push_vals(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
      return true;
    }
    case Op::Drop:
      pop();
      emit(Op::Drop);
      return true;
    case Op::Select: {
      pop(I32);
      const std::uint8_t t1 = pop();
      const std::uint8_t t2 = pop();
      // Untyped select refuses reference operands; typed select handles them.
      if (is_ref(static_cast<ValType>(t1)) || is_ref(static_cast<ValType>(t2))) {
        fail("type mismatch: select without type needs numeric operands");
        return false;
      }
      if (t1 != kUnknown && t2 != kUnknown && t1 != t2) fail("type mismatch");
      emit(Op::Select);
      // The result takes whichever operand type is known, and stays kUnknown only if both were
      // unknown.
      push(t1 == kUnknown ? t2 : t1);
      return true;
    }
    case Op::SelectTyped: {
      const std::uint32_t n = r_.u32();
      if (!r_.ok()) return false;
      // Typed select lists exactly one result type.
      if (n != 1) {
        fail("invalid result arity");
        return false;
      }
      const std::uint8_t t = r_.byte();
      if (t != I32 && t != I64 && t != F32 && t != F64 && t != FREF && t != EREF) {
        r_.fail("malformed value type");
        return false;
      }
      pop(I32);
      pop(t);
      pop(t);
      emit(Op::Select);
      push(t);
      return true;
    }
    case Op::LocalGet:
    case Op::LocalSet:
    case Op::LocalTee: {
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= nlocals_) {
        fail("unknown local");
        return false;
      }
      const ValType t = local_type(idx);
      const Op op = static_cast<Op>(opcode);
      // local.set and local.tee pop the value; local.get and local.tee push the local's type.
      if (op != Op::LocalGet) pop(t);
      emit(op, idx);
      if (op != Op::LocalSet) push(t);
      return true;
    }
    case Op::GlobalGet:
    case Op::GlobalSet: {
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= cm_.global_types.size()) {
        fail("unknown global");
        return false;
      }
      const GlobalType& g = cm_.global_types[idx];
      if (static_cast<Op>(opcode) == Op::GlobalGet) {
        emit(Op::GlobalGet, idx);
        push(g.type);
      } else {
        if (!g.mut) {
          fail("global is immutable");
          return false;
        }
        pop(g.type);
        emit(Op::GlobalSet, idx);
      }
      return true;
    }
    case Op::TableGet:
    case Op::TableSet: {
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(idx);
      if (!tt) return false;
      if (static_cast<Op>(opcode) == Op::TableGet) {
        pop(I32);
        emit(Op::TableGet, idx);
        push(tt->elem);
      } else {
        // table.set has the index below the value, so the value is popped first.
        pop(tt->elem);
        pop(I32);
        emit(Op::TableSet, idx);
      }
      return true;
    }
    case Op::MemorySize:
    case Op::MemoryGrow: {
      const std::uint8_t zero = r_.byte();
      if (!r_.ok()) return false;
      // The memory index byte must be 0.
      if (zero != 0) {
        r_.fail("zero byte expected");
        return false;
      }
      need_memory();
      if (static_cast<Op>(opcode) == Op::MemoryGrow) pop(I32);
      emit(static_cast<Op>(opcode));
      push(I32);
      return true;
    }
    // Constants of every type are bits in a slot: I32Const and I64Const.
    case Op::I32Const:
      // The signed value is stored as its low 32 bits in `b`; for example, -1 becomes 0xFFFFFFFF.
      emit(Op::I32Const, 0, static_cast<std::uint32_t>(r_.sleb(32)));
      push(I32);
      return r_.ok();
    case Op::I64Const:
      emit(Op::I64Const, 0, static_cast<std::uint64_t>(r_.sleb(64)));
      push(I64);
      return r_.ok();
    case Op::F32Const: {
      if (r_.left() < 4) {
        r_.fail("unexpected end");
        return false;
      }
      // Float constants become integer constants with the same raw bits. Only the pushed type says
      // they are floats.
      emit(Op::I32Const, 0, load_le<std::uint32_t>(r_.p));
      r_.p += 4;
      push(F32);
      return true;
    }
    case Op::F64Const: {
      if (r_.left() < 8) {
        r_.fail("unexpected end");
        return false;
      }
      emit(Op::I64Const, 0, load_le<std::uint64_t>(r_.p));
      r_.p += 8;
      push(F64);
      return true;
    }
    case Op::RefNull: {
      const std::uint8_t t = r_.byte();
      if (!r_.ok()) return false;
      if (t != FREF && t != EREF) {
        r_.fail("malformed reference type");
        return false;
      }
      // A null reference is the slot value 0.
      emit(Op::I64Const, 0, 0);
      push(t);
      return true;
    }
    case Op::RefIsNull: {
      const std::uint8_t t = pop();
      if (t != kUnknown && t != FREF && t != EREF) {
        fail("type mismatch: ref.is_null needs a reference");
        return false;
      }
      emit(Op::RefIsNull);
      push(I32);
      return true;
    }
    case Op::RefFunc: {
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= cm_.func_types.size()) {
        fail("unknown function");
        return false;
      }
      // ref.func may name only functions listed in `ctx_.refs`.
      if (!ctx_.refs.contains(idx)) {
        fail("undeclared function reference");
        return false;
      }
      // Stored as idx + 1 so that 0 stays the null reference; function 0 becomes 1.
      emit(Op::I64Const, 0, static_cast<std::uint64_t>(idx) + 1);
      push(FREF);
      return true;
    }
    default:
      break;
  }
  // A prefix byte is followed by a LEB sub-opcode.
  if (opcode == kPrefixByte) {
    const std::uint32_t sub = r_.u32();
    if (!r_.ok()) return false;
    return prefixed(sub);
  }
  return plain(static_cast<Op>(opcode), op_info(opcode));
}

// An instruction typed by its row of the opcode table: no immediates but a
// memory argument, fixed operand and result types.
bool FuncCompiler::plain(Op op, OpInfo info) {
  std::uint32_t offset = 0;
  switch (info.imm) {
    case Immediates::None:
      break;
    case Immediates::Mem0:
    case Immediates::Mem1:
    case Immediates::Mem2:
    case Immediates::Mem3:
      // The memory offset travels in the instruction's `a` field.
      offset = memarg(natural_align_log2(info.imm));
      if (!r_.ok()) return false;
      break;
    case Immediates::Illegal:
    case Immediates::Own:  // every Own opcode has its case above
      return illegal();
  }
  // The second operand is on top, so it is popped first. A zero entry means no operand or result.
  if (info.in2) pop(info.in2);
  if (info.in1) pop(info.in1);
  emit(op, offset);
  if (info.out) push(info.out);
  return true;
}

bool FuncCompiler::prefixed(std::uint32_t sub) {
  // Rejects sub-opcodes past the table's range before they are turned into an `Op`.
  if (sub >= kOpCodeEnd - kPrefixed) return illegal();
  const Op op = static_cast<Op>(kPrefixed + sub);
  switch (op) {
    case Op::MemoryInit: {
      const std::uint32_t seg = r_.u32();
      const std::uint8_t zero = r_.byte();
      if (!r_.ok()) return false;
      if (zero != 0) {
        r_.fail("zero byte expected");
        return false;
      }
      need_memory();
      // A missing data count section is a reader (malformed) error. A segment index out of range
      // is a validation error.
      if (!cm_.mod.data_count) {
        r_.fail("data count section required");
        return false;
      }
      if (seg >= *cm_.mod.data_count) {
        fail("unknown data segment");
        return false;
      }
      pop(I32);
      pop(I32);
      pop(I32);
      emit(Op::MemoryInit, seg);
      return true;
    }
    case Op::DataDrop: {
      const std::uint32_t seg = r_.u32();
      if (!r_.ok()) return false;
      if (!cm_.mod.data_count) {
        r_.fail("data count section required");
        return false;
      }
      if (seg >= *cm_.mod.data_count) {
        fail("unknown data segment");
        return false;
      }
      emit(Op::DataDrop, seg);
      return true;
    }
    case Op::MemoryCopy: {
      const std::uint8_t z1 = r_.byte();
      const std::uint8_t z2 = r_.byte();
      if (!r_.ok()) return false;
      if (z1 != 0 || z2 != 0) {
        r_.fail("zero byte expected");
        return false;
      }
      need_memory();
      pop(I32);
      pop(I32);
      pop(I32);
      emit(Op::MemoryCopy);
      return true;
    }
    case Op::MemoryFill: {
      const std::uint8_t z = r_.byte();
      if (!r_.ok()) return false;
      if (z != 0) {
        r_.fail("zero byte expected");
        return false;
      }
      need_memory();
      pop(I32);
      pop(I32);
      pop(I32);
      emit(Op::MemoryFill);
      return true;
    }
    case Op::TableInit: {  // elem table
      const std::uint32_t seg = r_.u32();
      const std::uint32_t tidx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(tidx);
      if (!tt) return false;
      if (seg >= cm_.mod.elems.size()) {
        fail("unknown elem segment");
        return false;
      }
      // The segment's element type must equal the table's element type.
      if (cm_.mod.elems[seg].type != tt->elem) {
        fail("type mismatch: element segment and table types differ");
        return false;
      }
      pop(I32);
      pop(I32);
      pop(I32);
      emit(Op::TableInit, seg, tidx);
      return true;
    }
    case Op::ElemDrop: {
      const std::uint32_t seg = r_.u32();
      if (!r_.ok()) return false;
      if (seg >= cm_.mod.elems.size()) {
        fail("unknown elem segment");
        return false;
      }
      emit(Op::ElemDrop, seg);
      return true;
    }
    case Op::TableCopy: {  // dst src
      const std::uint32_t dst = r_.u32();
      const std::uint32_t src = r_.u32();
      if (!r_.ok()) return false;
      const TableType* td = table(dst);
      const TableType* ts = table(src);
      if (!td || !ts) return false;
      if (td->elem != ts->elem) {
        fail("type mismatch: table types differ");
        return false;
      }
      pop(I32);
      pop(I32);
      pop(I32);
      emit(Op::TableCopy, dst, src);
      return true;
    }
    case Op::TableGrow:
    case Op::TableSize:
    case Op::TableFill: {
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(idx);
      if (!tt) return false;
      if (op == Op::TableGrow) {
        // table.grow takes the init value, then the count on top; the count is popped first.
        pop(I32);
        pop(tt->elem);
        emit(Op::TableGrow, idx);
        push(I32);
      } else if (op == Op::TableSize) {
        emit(Op::TableSize, idx);
        push(I32);
      } else {
        // table.fill takes index, value, count, with count on top.
        pop(I32);
        pop(tt->elem);
        pop(I32);
        emit(Op::TableFill, idx);
      }
      return true;
    }
    default:
      return plain(op, op_info(kPrefixed + sub));
  }
}

}  // namespace

std::optional<WasmError> validate_body(const ModuleContext& ctx, std::uint32_t func_index, const Code& code,
                                       CompiledFunc& out) {
  // A fresh compiler per body, so no per-function state carries over.
  return FuncCompiler(ctx, func_index, code).run(out);
}

}  // namespace kivo::wasm
