// KIVO text written from a stream of values, for producers that hold no value
// tree (a binding walking its own objects): the same text, and the same
// refusals with the same key paths, as serialize() gives for the tree those
// values make.
//
// The producer reports one value at a time, depth first: a scalar, or an
// object (its keys) or a list (its length), then the values inside it, then
// its end. The text's order is the emitter's: for each object it tells the
// producer in which order to report the values of its keys. Every call
// returns false once the text is refused; the producer stops there and
// finish() gives the refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kivo/model/value.hpp"
#include "kivo/text/serialize.hpp"

namespace kivo {

class TextEmitter {
 public:
  // The text of a document starting `depth` levels in (as serialize's).
  explicit TextEmitter(int depth = 0);
  ~TextEmitter();
  TextEmitter(const TextEmitter&) = delete;
  TextEmitter& operator=(const TextEmitter&) = delete;

  bool string(std::string_view s);
  bool integer(std::int64_t i);
  bool real(double f);
  bool boolean(bool b);
  bool null();

  // An object with these keys, in the producer's order, all different. The
  // emitter fills `order` (as long as `keys`) with the positions in `keys`
  // in which the producer reports the values. The keys' text must stay valid
  // until the object's end.
  bool begin_object(std::span<const std::string_view> keys, std::span<std::uint32_t> order);
  bool end_object();
  // A list of `count` values. The count decides the key line (an empty list
  // is written "key:unique") and the item limit; a producer whose list
  // changed while it was reported may end it after another number of items.
  bool begin_list(std::size_t count);
  bool end_list();

  // The text once the document's object has ended, or the refusal.
  std::expected<std::string, WriteError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kivo
