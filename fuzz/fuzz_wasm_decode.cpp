// The WebAssembly decoder and validator on arbitrary bytes. Checks, beyond
// "no crash": compile() accepts exactly what decode() then validate() accept,
// with the same error (kind, message and offset), whose offset lies inside
// the input; a decoded module owns the input bytes and every
// range it records (function bodies, data segments) lies inside them; after
// validation each body ends with the "end" opcode; the export lookups of a
// validated module find every export it declares.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_common.hpp"
#include "kivo/wasm/wasm.hpp"

namespace w = kivo::wasm;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = w::decode(bytes);
  auto compiled = w::compile(bytes);
  if (!decoded) {
    check(!decoded.error().message.empty());
    check(!decoded.error().offset || *decoded.error().offset <= size);
    check(!compiled && compiled.error() == decoded.error());
    return 0;
  }

  const w::Module& m = *decoded;
  check(m.bytes.size() == size && std::equal(m.bytes.begin(), m.bytes.end(), data));
  for (const w::Code& c : m.codes) check(std::uint64_t{c.body_begin} + c.body_size <= size);
  for (const w::DataSegment& d : m.datas) check(std::uint64_t{d.begin} + d.size <= size);

  auto validated = w::validate(std::move(*decoded));
  check(validated.has_value() == compiled.has_value());
  if (!validated) {
    check(!validated.error().message.empty() && compiled.error() == validated.error());
    check(!validated.error().offset || *validated.error().offset <= size);
    return 0;
  }

  const w::Module& vm = w::module_of(**validated);
  check(vm.bytes.size() == size);
  for (const w::Code& c : vm.codes) {
    check(std::uint64_t{c.body_begin} + c.body_size <= size);
    check(c.body_size > 0 && vm.bytes[c.body_begin + c.body_size - 1] == 0x0B);
  }
  for (const w::Export& e : vm.exports) {
    auto found = w::find_export(**validated, e.name, e.kind);
    check(found && *found == e.index);
    auto func = w::find_export_func(**validated, e.name);
    check(func.has_value() == (e.kind == w::ExternKind::Func));
    if (func) {
      check(func->index == e.index && func->type != nullptr);
      // Imported functions come first in the index space.
      std::size_t imported = 0;
      for (const w::Import& i : vm.imports) imported += i.kind == w::ExternKind::Func;
      check(func->index < imported + vm.funcs.size());
    }
  }
  return 0;
}
