// The Value tree behind `parse_with`: the parser's sink that builds document
// values.
#include <string>
#include <string_view>
#include <utility>

#include "kivo/text/parser.hpp"
#include "kivo/text/tree_sink.hpp"

namespace kivo {

namespace {

using Handle = TreeSink::Handle;

// Builds the Value tree of `parse_with`.
class ValueSink final : public TreeSink {
 public:
  // Handles given to the parser are raw pointers into the tree rooted at `root`: an `Object*` for
  // mappings and an `Array*` for lists. The sink never owns the root, so the caller's Value must
  // outlive every call.
  explicit ValueSink(Object& root) : root_(&root) {}

  Handle root() override { return root_; }

  void put_scalar(Handle obj, std::string_view key, const ScalarView& v) override {
    object(obj).insert(key, scalar_value(v));
  }

  Handle put_object(Handle obj, std::string_view key, std::size_t size_hint) override {
    // The new object is put into its parent first, and the handle points at that stored copy.
    // Children the parser adds through this handle therefore land inside the tree, not in a
    // temporary.
    Object& o = object(obj).insert(key, Value::empty_object()).as_object();
    if (size_hint > 0) o.reserve(size_hint);
    return &o;
  }

  void put_array(Handle obj, std::string_view key) override { object(obj).insert(key, Value::empty_array()); }

  void put_block(Handle obj, std::string_view key, std::string text) override {
    object(obj).insert(key, Value(std::move(text)));
  }

  // Remembers where the last list was found: the parser never erases, so an
  // entry keeps its position, and checking the key there guards against a
  // different container or a replaced entry.
  Handle list_array(Handle obj, std::string_view key) override {
    Object& c = object(obj);
    auto entries = c.begin();
    // Fast path for the next list item under the same key. It applies only when this is the same
    // container, the cached position is still in range, and that position still holds this key.
    // Otherwise it falls through to the lookup below.
    if (&c == list_obj_ && list_pos_ < c.size() && entries[list_pos_].first == key) {
      // Null when the entry under this key is not a list. The parser gets no array handle in that
      // case.
      return entries[list_pos_].second.if_array();
    }
    // A key that is not found gets a fresh empty list appended. Its position is then the last
    // index, `size() - 1`.
    std::size_t pos = c.find_index(key);
    if (pos == Object::npos) {
      c.insert(key, Value::empty_array());
      pos = c.size() - 1;
    }
    list_obj_ = &c;
    list_pos_ = pos;
    // Looked up again through `begin()` rather than a saved reference, because the insert above
    // may have moved the entries.
    return c.begin()[pos].second.if_array();
  }

  std::size_t array_size(Handle arr) override { return array(arr).size(); }

  void append_scalar(Handle arr, const ScalarView& v) override { array(arr).push_back(scalar_value(v)); }

  Handle append_object(Handle arr, std::size_t size_hint) override {
    Array& a = array(arr);
    a.push_back(Value::empty_object());
    Object& o = a.back().as_object();
    if (size_hint > 0) o.reserve(size_hint);
    return &o;
  }

  // Null unless the key exists, holds a list, that list has an element at `index`, and that
  // element is an object.
  Handle item_object(Handle obj, std::string_view key, std::size_t index) override {
    Value* v = object(obj).find(key);
    if (!v) return nullptr;
    Array* a = v->if_array();
    if (!a || a->size() <= index) return nullptr;
    return (*a)[index].if_object();
  }

  std::size_t object_size(Handle obj) override { return object(obj).size(); }

 private:
  // The casts are unchecked. Object handles must only reach object calls and array handles only
  // array calls.
  static Object& object(Handle h) noexcept { return *static_cast<Object*>(h); }
  static Array& array(Handle h) noexcept { return *static_cast<Array*>(h); }

  Object* root_;
  const Object* list_obj_ = nullptr;
  std::size_t list_pos_ = 0;
};

}  // namespace

ParseResult parse_with(std::string_view text, const ParseSettings& settings) {
  // The root starts as an empty object, so text with no entries parses to an empty mapping rather
  // than to null.
  Value root = Value::empty_object();
  ValueSink sink(root.as_object());
  ParseResult result = parse_into(text, settings, sink);
  // The root is moved into the result only after `parse_into` returns, once the sink no longer
  // writes through its pointer.
  result.root = std::move(root);
  return result;
}

ParseResult parse_with(std::string_view text, bool directives, bool random_hints) {
  // The two settings not taken here are passed as `false` and `nullptr`.
  return parse_with(text, ParseSettings{directives, random_hints, false, nullptr});
}

}  // namespace kivo
