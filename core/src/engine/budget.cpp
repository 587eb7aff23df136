// The resolution budget: what copies, loads and module calls may still cost.
#include <vector>

#include "engine_impl.hpp"
#include "kivo/engine/engine.hpp"
#include "kivo/engine/wasm_marker.hpp"

namespace kivo {

bool ResolutionBudget::charge_bytes(std::size_t n) noexcept {
  if (n > bytes_left_) return false;
  bytes_left_ -= n;
  return true;
}

bool ResolutionBudget::charge(const Value& v) {
  // Walks the value without recursion and stops as soon as the cost passes
  // what is left, so an oversized copy is refused for the price of the part
  // that fits.
  if (!v.is_array() && !v.is_object()) {
    const std::size_t cost = sizeof(Value) + (v.is_string() || v.is_secret() ? v.as_string().size() : 0);
    return charge_bytes(cost);
  }
  std::size_t cost = 0;
  // Reused between calls: a copy is charged for every ref and alias.
  thread_local std::vector<const Value*> pending;
  pending.clear();
  pending.push_back(&v);
  while (!pending.empty()) {
    const Value* x = pending.back();
    pending.pop_back();
    cost += sizeof(Value);
    switch (x->tag()) {
      case Tag::String:
      case Tag::Secret:
        cost += x->as_string().size();
        break;
      case Tag::Array:
        for (const Value& item : x->as_array()) pending.push_back(&item);
        break;
      case Tag::Object:
        for (const auto& [key, item] : x->as_object()) {
          cost += sizeof(Object::Entry) + key.size();
          pending.push_back(&item);
        }
        break;
      default:
        break;
    }
    if (cost > bytes_left_) return false;
  }
  bytes_left_ -= cost;
  return true;
}

ResolutionState::ResolutionState(ResolutionBudget b)
    : budget(b),
      files_(std::make_unique<engine::FileStore>()),
      locks_(std::make_unique<engine::LockBook>(files_.get())),
      wasm_modules_(std::make_unique<WasmModuleCache>()) {}
ResolutionState::~ResolutionState() = default;

}  // namespace kivo
