// Translation: after validation, a function's code becomes what the
// interpreter runs.
//
// The validated code (one Ins per instruction, branches resolved) is cut
// into blocks: a block starts at the function's entry, at every branch
// target and after every instruction that ends one (a jump or branch, a
// return, a call, `unreachable`, and the instructions that pay extra fuel
// for their work: memory.grow, the bulk memory and table operations). Each
// block starts with a Charge of its instruction count, and within a block
// common sequences become one fused op (opcodes.def lists them).
//
// Fuel stays what paying one unit per instruction gives, exactly: a block
// is entered only when the fuel covers all of it; inside it nothing but its
// last instruction can branch or pay extra, so every instruction of it runs
// unless one traps, and a trap gives back the units of the instructions
// after it (fused forms trap only in their last instruction). When the fuel
// does not cover the block, the interpreter runs the block from `exact`,
// one unit per instruction, and runs out of fuel at the same instruction as
// it would have one unit at a time (it cannot reach the block's end, which
// would need all of its units). So the fuel left after a call, the
// instruction where fuel runs out and what the run did before it are the
// same as with a charge per instruction.
#pragma once

#include "compiled.hpp"

namespace kivo::wasm {

// Turns `f.code` (validated, one Ins per instruction) into the blocked and
// fused code; the validated code moves to `f.exact`, every instruction of
// it stamped ExactStep (which pays, then runs the op), those of the new
// code with their op's handler; br_table targets become pcs of the new code.
void translate(CompiledFunc& f);

}  // namespace kivo::wasm
