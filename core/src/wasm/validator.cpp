// Validator: type-checks the module and translates each function body, in
// the same pass, into the pre-decoded instruction form the interpreter runs.
// The operand stack height is known exactly at every reachable instruction,
// so branches are resolved here into (target pc, height, arity) and the
// interpreter never scans for a matching end.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal.hpp"

namespace kivo::wasm {

namespace {

constexpr std::uint8_t kUnknown = 0;  // polymorphic stack entry in dead code
constexpr std::uint32_t kNoFixup = 0xFFFFFFFFu;
constexpr std::uint32_t kTableFixup = 0x80000000u;  // fixup link names a br_table entry

constexpr std::uint8_t I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C, FREF = 0x70, EREF = 0x6F;

// Operand signatures of the plain numeric opcodes: two inputs (0 = none) and
// the output.
struct Sig {
  std::uint8_t in1, in2, out;
};
constexpr auto kNumericSigs = [] {
  struct Table {
    Sig s[256] = {};
  } t;
  auto set = [&](int lo, int hi, Sig sig) {
    for (int i = lo; i <= hi; ++i) t.s[i] = sig;
  };
  set(0x45, 0x45, {I32, 0, I32});
  set(0x46, 0x4F, {I32, I32, I32});
  set(0x50, 0x50, {I64, 0, I32});
  set(0x51, 0x5A, {I64, I64, I32});
  set(0x5B, 0x60, {F32, F32, I32});
  set(0x61, 0x66, {F64, F64, I32});
  set(0x67, 0x69, {I32, 0, I32});
  set(0x6A, 0x78, {I32, I32, I32});
  set(0x79, 0x7B, {I64, 0, I64});
  set(0x7C, 0x8A, {I64, I64, I64});
  set(0x8B, 0x91, {F32, 0, F32});
  set(0x92, 0x98, {F32, F32, F32});
  set(0x99, 0x9F, {F64, 0, F64});
  set(0xA0, 0xA6, {F64, F64, F64});
  set(0xA7, 0xA7, {I64, 0, I32});
  set(0xA8, 0xA9, {F32, 0, I32});
  set(0xAA, 0xAB, {F64, 0, I32});
  set(0xAC, 0xAD, {I32, 0, I64});
  set(0xAE, 0xAF, {F32, 0, I64});
  set(0xB0, 0xB1, {F64, 0, I64});
  set(0xB2, 0xB3, {I32, 0, F32});
  set(0xB4, 0xB5, {I64, 0, F32});
  set(0xB6, 0xB6, {F64, 0, F32});
  set(0xB7, 0xB8, {I32, 0, F64});
  set(0xB9, 0xBA, {I64, 0, F64});
  set(0xBB, 0xBB, {F32, 0, F64});
  set(0xBC, 0xBC, {F32, 0, I32});
  set(0xBD, 0xBD, {F64, 0, I64});
  set(0xBE, 0xBE, {I32, 0, F32});
  set(0xBF, 0xBF, {I64, 0, F64});
  set(0xC0, 0xC1, {I32, 0, I32});
  set(0xC2, 0xC4, {I64, 0, I64});
  return t;
}();

constexpr Sig kSatSigs[8] = {{F32, 0, I32}, {F32, 0, I32}, {F64, 0, I32}, {F64, 0, I32},
                             {F32, 0, I64}, {F32, 0, I64}, {F64, 0, I64}, {F64, 0, I64}};

// Memory access opcodes 0x28..0x3E: value type and natural size log2.
struct MemSig {
  std::uint8_t type;
  std::uint8_t log2;
};
constexpr MemSig kMemSigs[23] = {
    {I32, 2}, {I64, 3}, {F32, 2}, {F64, 3},                      // loads
    {I32, 0}, {I32, 0}, {I32, 1}, {I32, 1},                      // i32 narrow loads
    {I64, 0}, {I64, 0}, {I64, 1}, {I64, 1}, {I64, 2}, {I64, 2},  // i64 narrow loads
    {I32, 2}, {I64, 3}, {F32, 2}, {F64, 3},                      // stores
    {I32, 0}, {I32, 1}, {I64, 0}, {I64, 1}, {I64, 2},            // narrow stores
};

// Result lists of one type for block types written as a single value type.
constexpr auto kSingleTypes = [] {
  struct T {
    ValType v[256];
  } t{};
  for (int i = 0; i < 256; ++i) t.v[i] = static_cast<ValType>(i);
  return t;
}();

struct ModuleContext {
  CompiledModule& cm;
  std::unordered_set<std::uint32_t> refs;  // functions named outside function bodies
};

class FuncCompiler {
 public:
  FuncCompiler(const ModuleContext& ctx, std::uint32_t func_index, const Code& code)
      : ctx_(ctx), cm_(ctx.cm), code_(code), func_index_(func_index) {}

  std::string run(CompiledFunc& out);

 private:
  struct Ctrl {
    std::uint8_t kind;  // 0x02 block, 0x03 loop, 0x04 if, 0x05 else, 0x00 function
    bool unreachable;   // validation: the rest of this block cannot be reached
    bool dead;          // the whole block sits in unreachable code: emit nothing
    const ValType* params;
    std::uint32_t nparams;
    const ValType* results;
    std::uint32_t nresults;
    std::uint32_t height;        // operand count at entry, below the params
    std::uint32_t label_pc;      // loop start
    std::uint32_t fixups;        // head of the forward-branch list
    std::uint32_t else_fixup;    // the JumpIfZero of an if
  };

  const ModuleContext& ctx_;
  const CompiledModule& cm_;
  const Code& code_;
  std::uint32_t func_index_;
  Reader r_{nullptr, nullptr, {}};
  // Local types as runs: (one past the last index of the run, type). Kept
  // compressed so a module of many functions declaring huge local counts
  // costs time in proportion to its bytes, not to the counts.
  std::vector<std::pair<std::uint32_t, ValType>> local_runs_;
  std::uint32_t nlocals_ = 0;
  std::vector<std::uint8_t> vals_;
  std::vector<Ctrl> ctrls_;
  std::vector<std::uint32_t> checked_;  // br_table: label depth -> stamp of its last check
  std::uint32_t br_table_stamp_ = 0;
  CompiledFunc* out_ = nullptr;
  std::uint32_t max_height_ = 0;
  std::string err_;

  void fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
  }
  bool failed() const { return !err_.empty() || !r_.ok(); }

  std::uint32_t nlocals() const { return nlocals_; }
  ValType local_type(std::uint32_t idx) const {
    auto it = std::upper_bound(local_runs_.begin(), local_runs_.end(), idx,
                               [](std::uint32_t i, const auto& run) { return i < run.first; });
    return it->second;
  }
  std::uint32_t pc() const { return static_cast<std::uint32_t>(out_->code.size()); }

  void push(std::uint8_t t) {
    // Dead code can push without limit (popping an empty polymorphic stack
    // removes nothing); a function this deep could not run anyway.
    if (vals_.size() >= MAX_VALUE_STACK) {
      fail("function needs too large a stack");
      return;
    }
    vals_.push_back(t);
    const std::uint32_t h = nlocals() + static_cast<std::uint32_t>(vals_.size());
    if (h > max_height_) max_height_ = h;
  }
  void push(ValType t) { push(static_cast<std::uint8_t>(t)); }
  std::uint8_t pop() {
    const Ctrl& c = ctrls_.back();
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
    for (std::uint32_t i = n; i-- > 0;) pop(ts[i]);
  }
  void push_vals(const ValType* ts, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) push(ts[i]);
  }
  void set_unreachable() {
    Ctrl& c = ctrls_.back();
    vals_.resize(c.height);
    c.unreachable = true;
  }

  bool live() const { return !ctrls_.back().unreachable && !ctrls_.back().dead; }
  void emit(std::uint16_t op, std::uint32_t a = 0, std::uint64_t b = 0) {
    if (!live()) return;
    out_->code.push_back(Ins{op, a, b});
  }

  // Label types of the n-th enclosing block.
  Ctrl* label(std::uint32_t n) {
    if (n >= ctrls_.size()) {
      fail("unknown label");
      return nullptr;
    }
    return &ctrls_[ctrls_.size() - 1 - n];
  }
  static std::uint32_t label_arity(const Ctrl& c) { return c.kind == 0x03 ? c.nparams : c.nresults; }
  static const ValType* label_types(const Ctrl& c) { return c.kind == 0x03 ? c.params : c.results; }

  // Emits a branch to `target` with its label values on top of the stack.
  void emit_branch(Ctrl& target, bool conditional);
  BrTarget table_entry(Ctrl& target, std::uint32_t entry_index);
  void patch(std::uint32_t head, std::uint32_t to);

  bool block_type(const ValType*& params, std::uint32_t& np, const ValType*& results,
                  std::uint32_t& nr);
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
  if (target.kind == 0x00 && !conditional) {
    emit(op::Return, arity);
    return;
  }
  const std::uint32_t height = nlocals() + target.height;
  const bool no_move = vals_.size() - arity == target.height;
  std::uint16_t code;
  if (no_move)
    code = conditional ? op::JumpIfNonZero : op::Jump;
  else
    code = conditional ? op::BrIf : op::Br;
  const std::uint64_t b = height | (static_cast<std::uint64_t>(arity) << 32);
  if (target.kind == 0x03) {
    emit(code, target.label_pc, b);
  } else {
    const std::uint32_t at = pc();
    emit(code, target.fixups, b);
    target.fixups = at;
  }
}

BrTarget FuncCompiler::table_entry(Ctrl& target, std::uint32_t entry_index) {
  BrTarget t{0, nlocals() + target.height, label_arity(target)};
  if (target.kind == 0x03) {
    t.pc = target.label_pc;
  } else {
    // Forward, also for the function label: its final Return sits at its end.
    t.pc = target.fixups;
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
  if (b == 0x40) {
    ++r_.p;
    return true;
  }
  if (b == I32 || b == I64 || b == F32 || b == F64 || b == FREF || b == EREF) {
    ++r_.p;
    results = &kSingleTypes.v[b];
    nr = 1;
    return true;
  }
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
  const std::uint32_t align = r_.u32();
  const std::uint32_t offset = r_.u32();
  if (r_.ok() && align > log2_natural) fail("alignment must not be larger than natural");
  need_memory();
  return offset;
}

std::string FuncCompiler::run(CompiledFunc& out) {
  out_ = &out;
  const std::uint32_t type_index = cm_.func_types[func_index_];
  const FuncType& ft = cm_.mod.types[type_index];
  out.type = type_index;
  out.nparams = static_cast<std::uint32_t>(ft.params.size());
  out.nresults = static_cast<std::uint32_t>(ft.results.size());
  for (ValType t : ft.params) local_runs_.emplace_back(++nlocals_, t);
  for (const LocalRun& run : code_.locals) {
    if (std::uint64_t{nlocals_} + run.count > MAX_FUNCTION_LOCALS) return "too many locals";
    if (run.count == 0) continue;
    nlocals_ += run.count;
    local_runs_.emplace_back(nlocals_, run.type);
  }
  out.nlocals = nlocals();
  max_height_ = nlocals();
  const std::uint8_t* begin = cm_.mod.bytes.data() + code_.body_begin;
  r_ = Reader{begin, begin + code_.body_size, {}};
  out.code.reserve(code_.body_size / 2 + 4);
  ctrls_.push_back(Ctrl{0x00, false, false, nullptr, 0, ft.results.data(), out.nresults, 0, 0,
                        kNoFixup, kNoFixup});

  while (!ctrls_.empty()) {
    if (failed()) break;
    if (r_.at_end()) {
      r_.fail("unexpected end of section or function");
      break;
    }
    const std::uint8_t opcode = *r_.p++;
    if (!instruction(opcode)) break;
  }
  if (!r_.ok()) return r_.err;
  if (!err_.empty()) return err_;
  if (!r_.at_end()) return "section size mismatch: END opcode expected before the end of the body";
  out.max_height = max_height_;
  if (out.max_height > MAX_VALUE_STACK) return "function needs too large a stack";
  out.code.shrink_to_fit();
  return {};
}

bool FuncCompiler::instruction(std::uint8_t opcode) {
  switch (opcode) {
    case 0x00:  // unreachable
      emit(op::Trap);
      set_unreachable();
      return true;
    case 0x01:  // nop
      return true;
    case 0x02:    // block
    case 0x03: {  // loop
      const ValType *params, *results;
      std::uint32_t np, nr;
      if (!block_type(params, np, results, nr)) return false;
      pop_vals(params, np);
      if (ctrls_.size() >= MAX_BLOCK_DEPTH) {
        fail("blocks nested too deeply");
        return false;
      }
      const bool dead = !live();
      const std::uint32_t height = static_cast<std::uint32_t>(vals_.size());
      ctrls_.push_back(Ctrl{opcode, false, dead, params, np, results, nr, height, pc(), kNoFixup,
                            kNoFixup});
      push_vals(params, np);
      return true;
    }
    case 0x04: {  // if
      const ValType *params, *results;
      std::uint32_t np, nr;
      if (!block_type(params, np, results, nr)) return false;
      pop(I32);
      pop_vals(params, np);
      if (ctrls_.size() >= MAX_BLOCK_DEPTH) {
        fail("blocks nested too deeply");
        return false;
      }
      const bool dead = !live();
      const std::uint32_t at = pc();
      emit(op::JumpIfZero, 0);
      const std::uint32_t height = static_cast<std::uint32_t>(vals_.size());
      ctrls_.push_back(Ctrl{0x04, false, dead, params, np, results, nr, height, 0, kNoFixup,
                            dead ? kNoFixup : at});
      push_vals(params, np);
      return true;
    }
    case 0x05: {  // else
      Ctrl& c = ctrls_.back();
      if (c.kind != 0x04) {
        fail("else without if");
        return false;
      }
      pop_vals(c.results, c.nresults);
      if (vals_.size() != c.height) fail("type mismatch: values left at end of block");
      // End of the then-branch: jump over the else-branch.
      if (live()) {
        const std::uint32_t at = pc();
        emit(op::Jump, c.fixups);
        c.fixups = at;
      }
      if (c.else_fixup != kNoFixup) {
        out_->code[c.else_fixup].a = pc();
        c.else_fixup = kNoFixup;
      }
      c.unreachable = false;
      c.kind = 0x05;
      vals_.resize(c.height);
      push_vals(c.params, c.nparams);
      return true;
    }
    case 0x0B: {  // end
      Ctrl c = ctrls_.back();
      pop_vals(c.results, c.nresults);
      if (vals_.size() != c.height) fail("type mismatch: values left at end of block");
      if (c.kind == 0x04) {
        // An if without else: the missing branch passes the params through.
        if (c.nparams != c.nresults || !std::equal(c.params, c.params + c.nparams, c.results))
          fail("type mismatch: if without else must not change the stack");
      }
      if (failed()) return false;
      ctrls_.pop_back();
      if (c.kind == 0x00) {
        const std::uint32_t at = pc();
        out_->code.push_back(Ins{op::Return, c.nresults, 0});
        patch(c.fixups, at);
        return true;
      }
      const std::uint32_t here = pc();
      patch(c.fixups, here);
      if (c.else_fixup != kNoFixup) out_->code[c.else_fixup].a = here;
      push_vals(c.results, c.nresults);
      return true;
    }
    case 0x0C: {  // br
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
    case 0x0D: {  // br_if
      const std::uint32_t n = r_.u32();
      Ctrl* t = label(n);
      if (!t) return false;
      pop(I32);
      const std::uint32_t arity = label_arity(*t);
      const ValType* types = label_types(*t);
      pop_vals(types, arity);
      if (failed()) return false;
      push_vals(types, arity);
      if (t->kind == 0x00) {
        // Conditional return: skip over a Return when the condition is zero.
        const std::uint32_t at = pc();
        emit(op::JumpIfZero, 0);
        emit(op::Return, arity);
        if (live()) out_->code[at].a = pc();
      } else {
        emit_branch(*t, true);
      }
      return true;
    }
    case 0x0E: {  // br_table
      const std::uint32_t count = r_.u32();
      if (!r_.ok()) return false;
      if (count > r_.left()) {
        r_.fail("unexpected end");
        return false;
      }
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
        if (checked_[labels[i]] == br_table_stamp_) continue;
        checked_[labels[i]] = br_table_stamp_;
        if (label_arity(*t) != arity) {
          fail("type mismatch: br_table labels of different arity");
          return false;
        }
        // Check this label's types and put back what was there.
        const ValType* types = label_types(*t);
        popped.assign(arity, kUnknown);
        for (std::uint32_t k = arity; k-- > 0;) popped[k] = pop(types[k]);
        if (failed()) return false;
        for (std::uint8_t v : popped) push(v);
      }
      pop_vals(label_types(*def), arity);
      if (failed()) return false;
      if (live()) {
        const std::uint32_t first = static_cast<std::uint32_t>(out_->br_table.size());
        for (std::uint32_t i = 0; i <= count; ++i) {
          Ctrl* t = label(labels[i]);
          const std::uint32_t entry = first + i;
          out_->br_table.push_back(BrTarget{0, 0, 0});
          out_->br_table[entry] = table_entry(*t, entry);
        }
        emit(op::BrTable, first, count);
      }
      set_unreachable();
      return true;
    }
    case 0x0F: {  // return
      const Ctrl& f = ctrls_.front();
      pop_vals(f.results, f.nresults);
      if (failed()) return false;
      emit(op::Return, f.nresults);
      set_unreachable();
      return true;
    }
    case 0x10: {  // call
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= cm_.func_types.size()) {
        fail("unknown function");
        return false;
      }
      const FuncType& ft = cm_.mod.types[cm_.func_types[idx]];
      pop_vals(ft.params.data(), static_cast<std::uint32_t>(ft.params.size()));
      if (idx < cm_.imported_funcs)
        emit(op::Trap);  // imported functions are never linked
      else
        emit(op::Call, idx - cm_.imported_funcs);
      push_vals(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
      return true;
    }
    case 0x11: {  // call_indirect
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
      emit(op::CallIndirect, cm_.type_canon[type_idx], table_idx);
      push_vals(ft.results.data(), static_cast<std::uint32_t>(ft.results.size()));
      return true;
    }
    case 0x1A:  // drop
      pop();
      emit(0x1A);
      return true;
    case 0x1B: {  // select
      pop(I32);
      const std::uint8_t t1 = pop();
      const std::uint8_t t2 = pop();
      if (t1 == FREF || t1 == EREF || t2 == FREF || t2 == EREF) {
        fail("type mismatch: select without type needs numeric operands");
        return false;
      }
      if (t1 != kUnknown && t2 != kUnknown && t1 != t2) fail("type mismatch");
      emit(op::Select);
      push(t1 == kUnknown ? t2 : t1);
      return true;
    }
    case 0x1C: {  // select t
      const std::uint32_t n = r_.u32();
      if (!r_.ok()) return false;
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
      emit(op::Select);
      push(t);
      return true;
    }
    case 0x20: case 0x21: case 0x22: {  // local.get / set / tee
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= nlocals_) {
        fail("unknown local");
        return false;
      }
      const ValType t = local_type(idx);
      if (opcode == 0x20) {
        emit(0x20, idx);
        push(t);
      } else if (opcode == 0x21) {
        pop(t);
        emit(0x21, idx);
      } else {
        pop(t);
        emit(0x22, idx);
        push(t);
      }
      return true;
    }
    case 0x23: case 0x24: {  // global.get / set
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= cm_.global_types.size()) {
        fail("unknown global");
        return false;
      }
      const GlobalType& g = cm_.global_types[idx];
      if (opcode == 0x23) {
        emit(0x23, idx);
        push(g.type);
      } else {
        if (!g.mut) {
          fail("global is immutable");
          return false;
        }
        pop(g.type);
        emit(0x24, idx);
      }
      return true;
    }
    case 0x25: case 0x26: {  // table.get / set
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(idx);
      if (!tt) return false;
      if (opcode == 0x25) {
        pop(I32);
        emit(0x25, idx);
        push(tt->elem);
      } else {
        pop(tt->elem);
        pop(I32);
        emit(0x26, idx);
      }
      return true;
    }
    case 0x3F: case 0x40: {  // memory.size / grow
      const std::uint8_t zero = r_.byte();
      if (!r_.ok()) return false;
      if (zero != 0) {
        r_.fail("zero byte expected");
        return false;
      }
      need_memory();
      if (opcode == 0x40) pop(I32);
      emit(opcode);
      push(I32);
      return true;
    }
    case 0x41:
      emit(0x41, 0, static_cast<std::uint32_t>(r_.sleb(32)));
      push(I32);
      return r_.ok();
    case 0x42:
      emit(0x42, 0, static_cast<std::uint64_t>(r_.sleb(64)));
      push(I64);
      return r_.ok();
    case 0x43: {
      if (r_.left() < 4) {
        r_.fail("unexpected end");
        return false;
      }
      emit(0x41, 0, load_le<std::uint32_t>(r_.p));
      r_.p += 4;
      push(F32);
      return true;
    }
    case 0x44: {
      if (r_.left() < 8) {
        r_.fail("unexpected end");
        return false;
      }
      emit(0x42, 0, load_le<std::uint64_t>(r_.p));
      r_.p += 8;
      push(F64);
      return true;
    }
    case 0xD0: {  // ref.null
      const std::uint8_t t = r_.byte();
      if (!r_.ok()) return false;
      if (t != FREF && t != EREF) {
        r_.fail("malformed reference type");
        return false;
      }
      emit(0x42, 0, 0);
      push(t);
      return true;
    }
    case 0xD1: {  // ref.is_null
      const std::uint8_t t = pop();
      if (t != kUnknown && t != FREF && t != EREF) {
        fail("type mismatch: ref.is_null needs a reference");
        return false;
      }
      emit(0xD1);
      push(I32);
      return true;
    }
    case 0xD2: {  // ref.func
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      if (idx >= cm_.func_types.size()) {
        fail("unknown function");
        return false;
      }
      if (!ctx_.refs.contains(idx)) {
        fail("undeclared function reference");
        return false;
      }
      emit(0x42, 0, static_cast<std::uint64_t>(idx) + 1);
      push(FREF);
      return true;
    }
    case 0xFC: {
      const std::uint32_t sub = r_.u32();
      if (!r_.ok()) return false;
      return prefixed(sub);
    }
    default:
      break;
  }
  if (opcode >= 0x28 && opcode <= 0x3E) {
    const MemSig ms = kMemSigs[opcode - 0x28];
    const std::uint32_t offset = memarg(ms.log2);
    if (!r_.ok()) return false;
    if (opcode <= 0x35) {
      pop(I32);
      emit(opcode, offset);
      push(ms.type);
    } else {
      pop(ms.type);
      pop(I32);
      emit(opcode, offset);
    }
    return true;
  }
  const Sig s = kNumericSigs.s[opcode];
  if (s.out == 0) {
    r_.fail("illegal opcode");
    return false;
  }
  if (s.in2) pop(s.in2);
  pop(s.in1);
  emit(opcode);
  push(s.out);
  return true;
}

bool FuncCompiler::prefixed(std::uint32_t sub) {
  if (sub <= 7) {
    const Sig s = kSatSigs[sub];
    pop(s.in1);
    emit(static_cast<std::uint16_t>(0x100 + sub));
    push(s.out);
    return true;
  }
  switch (sub) {
    case 8: {  // memory.init
      const std::uint32_t seg = r_.u32();
      const std::uint8_t zero = r_.byte();
      if (!r_.ok()) return false;
      if (zero != 0) {
        r_.fail("zero byte expected");
        return false;
      }
      need_memory();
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
      emit(op::MemoryInit, seg);
      return true;
    }
    case 9: {  // data.drop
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
      emit(op::DataDrop, seg);
      return true;
    }
    case 10: {  // memory.copy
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
      emit(op::MemoryCopy);
      return true;
    }
    case 11: {  // memory.fill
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
      emit(op::MemoryFill);
      return true;
    }
    case 12: {  // table.init elem table
      const std::uint32_t seg = r_.u32();
      const std::uint32_t tidx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(tidx);
      if (!tt) return false;
      if (seg >= cm_.mod.elems.size()) {
        fail("unknown elem segment");
        return false;
      }
      if (cm_.mod.elems[seg].type != tt->elem) {
        fail("type mismatch: element segment and table types differ");
        return false;
      }
      pop(I32);
      pop(I32);
      pop(I32);
      emit(op::TableInit, seg, tidx);
      return true;
    }
    case 13: {  // elem.drop
      const std::uint32_t seg = r_.u32();
      if (!r_.ok()) return false;
      if (seg >= cm_.mod.elems.size()) {
        fail("unknown elem segment");
        return false;
      }
      emit(op::ElemDrop, seg);
      return true;
    }
    case 14: {  // table.copy dst src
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
      emit(op::TableCopy, dst, src);
      return true;
    }
    case 15: case 16: case 17: {  // table.grow / size / fill
      const std::uint32_t idx = r_.u32();
      if (!r_.ok()) return false;
      const TableType* tt = table(idx);
      if (!tt) return false;
      if (sub == 15) {
        pop(I32);
        pop(tt->elem);
        emit(op::TableGrow, idx);
        push(I32);
      } else if (sub == 16) {
        emit(op::TableSize, idx);
        push(I32);
      } else {
        pop(I32);
        pop(tt->elem);
        pop(I32);
        emit(op::TableFill, idx);
      }
      return true;
    }
    default:
      r_.fail("illegal opcode");
      return false;
  }
}

// ---- Module-level checks ------------------------------------------------------

std::string check_limits(const Limits& l, std::uint64_t bound, const char* what) {
  if (l.min > bound || (l.max && *l.max > bound)) return std::string(what);
  if (l.max && l.min > *l.max) return "size minimum must not be greater than maximum";
  return {};
}

// Type of a constant expression, or an error.
std::string check_const(const ModuleContext& ctx, const ConstExpr& e, std::uint8_t want) {
  const CompiledModule& cm = ctx.cm;
  if (e.size() != 1) return "type mismatch: constant expression must give one value";
  const ConstInstr& in = e[0];
  std::uint8_t t = 0;
  switch (in.op) {
    case 0x41: t = I32; break;
    case 0x42: t = I64; break;
    case 0x43: t = F32; break;
    case 0x44: t = F64; break;
    case 0xD0: t = static_cast<std::uint8_t>(in.imm); break;
    case 0xD2:
      if (in.imm >= cm.func_types.size()) return "unknown function";
      t = FREF;
      break;
    case 0x23:
      // Only imported globals are initialised before the module's own.
      if (in.imm >= cm.imported_globals) return "unknown global";
      if (cm.global_types[in.imm].mut) return "constant expression required";
      t = static_cast<std::uint8_t>(cm.global_types[in.imm].type);
      break;
    default:
      return "constant expression required";
  }
  if (t != want) return "type mismatch";
  return {};
}

void collect_refs(ModuleContext& ctx, const ConstExpr& e) {
  for (const ConstInstr& in : e)
    if (in.op == 0xD2) ctx.refs.insert(static_cast<std::uint32_t>(in.imm));
}

}  // namespace

std::expected<std::shared_ptr<const CompiledModule>, std::string> validate(Module module) {
  auto cm = std::make_shared<CompiledModule>();
  cm->mod = std::move(module);
  const Module& m = cm->mod;
  auto fail = [](std::string msg) { return std::unexpected(std::move(msg)); };

  // Types: canonical ids make call_indirect's check a single compare.
  for (const FuncType& t : m.types)
    if (t.params.size() > MAX_FUNCTION_VALUES || t.results.size() > MAX_FUNCTION_VALUES)
      return fail("function type has too many parameters or results");
  cm->type_canon.resize(m.types.size());
  {
    std::unordered_map<std::string, std::uint32_t> seen;
    for (std::size_t i = 0; i < m.types.size(); ++i) {
      std::string key;
      for (ValType v : m.types[i].params) key.push_back(static_cast<char>(v));
      key.push_back('|');
      for (ValType v : m.types[i].results) key.push_back(static_cast<char>(v));
      auto [it, inserted] = seen.emplace(std::move(key), static_cast<std::uint32_t>(i));
      cm->type_canon[i] = it->second;
    }
  }

  for (const Import& im : m.imports) {
    switch (im.kind) {
      case ExternKind::Func:
        if (im.func_type >= m.types.size()) return fail("unknown type");
        cm->func_types.push_back(im.func_type);
        ++cm->imported_funcs;
        break;
      case ExternKind::Table:
        if (auto e = check_limits(im.table.limits, 0xFFFFFFFFull, "table size"); !e.empty())
          return fail(e);
        cm->table_types.push_back(im.table);
        ++cm->imported_tables;
        break;
      case ExternKind::Memory:
        if (auto e = check_limits(im.memory, 65536, "memory size must be at most 65536 pages (4GiB)");
            !e.empty())
          return fail(e);
        cm->memory_types.push_back(im.memory);
        ++cm->imported_memories;
        break;
      case ExternKind::Global:
        cm->global_types.push_back(im.global);
        ++cm->imported_globals;
        break;
    }
  }
  for (std::uint32_t t : m.funcs) {
    if (t >= m.types.size()) return fail("unknown type");
    cm->func_types.push_back(t);
  }
  if (m.tables.size() + cm->table_types.size() > MAX_TABLES) return fail("too many tables");
  for (const TableType& t : m.tables) {
    if (auto e = check_limits(t.limits, 0xFFFFFFFFull, "table size"); !e.empty()) return fail(e);
    cm->table_types.push_back(t);
  }
  for (const Limits& l : m.memories) {
    if (auto e = check_limits(l, 65536, "memory size must be at most 65536 pages (4GiB)"); !e.empty())
      return fail(e);
    cm->memory_types.push_back(l);
  }
  if (cm->memory_types.size() > 1) return fail("multiple memories");
  for (const Global& g : m.globals) cm->global_types.push_back(g.type);

  ModuleContext ctx{*cm, {}};
  for (const Global& g : m.globals) collect_refs(ctx, g.init);
  for (const ElemSegment& s : m.elems) {
    collect_refs(ctx, s.offset);
    for (const ConstExpr& e : s.items) collect_refs(ctx, e);
  }
  for (const DataSegment& d : m.datas) collect_refs(ctx, d.offset);
  for (const Export& e : m.exports)
    if (e.kind == ExternKind::Func) ctx.refs.insert(e.index);

  // Global initialisers see the imported globals only.
  for (const Global& g : m.globals)
    if (auto e = check_const(ctx, g.init, static_cast<std::uint8_t>(g.type.type)); !e.empty())
      return fail(e);

  std::unordered_set<std::string_view> export_names;
  for (const Export& e : m.exports) {
    if (!export_names.insert(e.name).second) return fail("duplicate export name");
    switch (e.kind) {
      case ExternKind::Func:
        if (e.index >= cm->func_types.size()) return fail("unknown function");
        break;
      case ExternKind::Table:
        if (e.index >= cm->table_types.size()) return fail("unknown table");
        break;
      case ExternKind::Memory:
        if (e.index >= cm->memory_types.size()) return fail("unknown memory");
        break;
      case ExternKind::Global:
        if (e.index >= cm->global_types.size()) return fail("unknown global");
        break;
    }
  }
  if (m.start) {
    if (*m.start >= cm->func_types.size()) return fail("unknown function");
    const FuncType& ft = m.types[cm->func_types[*m.start]];
    if (!ft.params.empty() || !ft.results.empty()) return fail("start function must have type [] -> []");
  }
  for (const ElemSegment& s : m.elems) {
    for (const ConstExpr& e : s.items)
      if (auto err = check_const(ctx, e, static_cast<std::uint8_t>(s.type)); !err.empty())
        return fail(err);
    if (s.mode == SegmentMode::Active) {
      if (s.table >= cm->table_types.size()) return fail("unknown table");
      if (cm->table_types[s.table].elem != s.type) return fail("type mismatch: element segment and table types differ");
      if (auto e = check_const(ctx, s.offset, I32); !e.empty()) return fail(e);
    }
  }
  for (const DataSegment& d : m.datas) {
    if (d.mode == SegmentMode::Active) {
      if (d.memory >= cm->memory_types.size()) return fail("unknown memory " + std::to_string(d.memory));
      if (auto e = check_const(ctx, d.offset, I32); !e.empty()) return fail(e);
    }
  }

  cm->elem_refs.resize(m.elems.size());
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    auto& refs = cm->elem_refs[i];
    refs.reserve(m.elems[i].items.size());
    for (const ConstExpr& e : m.elems[i].items)
      refs.push_back(e[0].op == 0xD2 ? e[0].imm + 1 : 0);  // global.get only names imports
  }

  cm->funcs.resize(m.codes.size());
  for (std::size_t i = 0; i < m.codes.size(); ++i) {
    FuncCompiler fc(ctx, cm->imported_funcs + static_cast<std::uint32_t>(i), m.codes[i]);
    std::string err = fc.run(cm->funcs[i]);
    if (!err.empty()) return fail(std::move(err));
  }
  return std::shared_ptr<const CompiledModule>(std::move(cm));
}

std::expected<std::shared_ptr<const CompiledModule>, std::string> compile(
    std::span<const std::uint8_t> bytes) {
  auto m = decode(bytes);
  if (!m) return std::unexpected(std::move(m.error()));
  return validate(std::move(*m));
}

const Module& module_of(const CompiledModule& m) noexcept { return m.mod; }

std::optional<std::uint32_t> find_export(const CompiledModule& m, std::string_view name,
                                         ExternKind kind) {
  for (const Export& e : m.mod.exports)
    if (e.kind == kind && e.name == name) return e.index;
  return std::nullopt;
}

std::optional<FuncRefInfo> find_export_func(const CompiledModule& m, std::string_view name) {
  auto idx = find_export(m, name, ExternKind::Func);
  if (!idx) return std::nullopt;
  return FuncRefInfo{*idx, &m.mod.types[m.func_types[*idx]]};
}

}  // namespace kivo::wasm
