// A bump allocator for trees built once and dropped whole (the parser's
// JSON and binary-image fast paths).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace kivo {

// A bump allocator. Chunks never move, so whatever is placed in them keeps
// its address until the arena goes; storage a container outgrows is left
// behind, which at most doubles what the tree uses.
class Arena {
 public:
  explicit Arena(std::size_t first_chunk) : next_(std::clamp(first_chunk, kMinChunk, kMaxChunk)) {}

  template <class T>
  T* alloc(std::size_t n) {
    static_assert(alignof(T) <= kAlign && std::is_trivially_destructible_v<T>);
    return static_cast<T*>(bytes(n * sizeof(T)));
  }

 private:
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kMinChunk = 4096;
  static constexpr std::size_t kMaxChunk = std::size_t{16} << 20;

  void* bytes(std::size_t n) {
    n = (n + kAlign - 1) & ~(kAlign - 1);
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      refill(n);
    void* p = cur_;
    cur_ += n;
    return p;
  }

  [[gnu::noinline]] void refill(std::size_t n) {
    const std::size_t size = std::max(n, next_);
    next_ = std::min(next_ * 2, kMaxChunk);
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    cur_ = chunks_.back().get();
    end_ = cur_ + size;
  }

  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_;
  std::vector<std::unique_ptr<char[]>> chunks_;
};

}  // namespace kivo
