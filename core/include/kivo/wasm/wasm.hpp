// A sandboxed WebAssembly interpreter: the 2.0 core without vector
// instructions (MVP, sign extension, saturating float-to-int conversion,
// multi-value, bulk memory and reference types).
//
// Four steps, each usable on its own:
//   decode()           binary -> Module (structure only, malformed input fails)
//                                                              module.hpp
//   validate()         Module -> CompiledModule (type checking, and the code
//                      translated once into a pre-decoded form with resolved
//                      branch targets)                         compile.hpp
//   Instance::create() CompiledModule -> Instance (memory, tables, globals,
//                      segments, start function); no imports are offered
//                                                              instance.hpp
//   Instance::call()   runs an exported or internal function under fuel
//
// Nothing here throws on hostile input: a refused module, a refused
// instance and a trap all come back as a WasmError (error.hpp) whose kind
// tells them apart. Every resource a module can ask
// for is capped (limits.hpp), and every cap is checked before the allocation
// it would drive. The interpreter knows nothing of the documents that use
// it; the engine's marker modules are built on top of this API.
#pragma once

#include "kivo/wasm/compile.hpp"
#include "kivo/wasm/error.hpp"
#include "kivo/wasm/instance.hpp"
#include "kivo/wasm/limits.hpp"
#include "kivo/wasm/module.hpp"
#include "kivo/wasm/snapshot.hpp"
