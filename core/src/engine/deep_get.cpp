// Dotted-path lookup shared by placeholders and the markers that read the root.
#include "kivo/engine/engine.hpp"

namespace kivo {

const Value* deep_find(const Value& value, std::string_view path) {
  const Object* obj = value.if_object();
  if (obj == nullptr) return nullptr;
  // A key spelled like the whole path (dots included) wins over the walk.
  if (const Value* whole = obj->find(path)) return whole;
  return walk_path(value, path);
}

const Value* walk_path(const Value& value, std::string_view path) {
  const Value* cur = &value;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const Object* o = cur->if_object();
    if (o == nullptr) return nullptr;
    cur = o->find(seg);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

}  // namespace kivo
