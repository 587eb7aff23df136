// What the Arrow layout, batch and stream files share: the walk over a
// record's cells and the 64-byte aligned buffers the batches own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "kivo/kivol/model.hpp"
#include "kivo/model/value.hpp"

namespace kivo::kivol {

using ColumnKinds = std::uint8_t;

// Calls fn(column, value) for each field of `list` that `record` holds. A
// record holds its list's fields in declaration order, so the field at the
// same position is tried first and a lookup by name is the fallback.
template <class Fn>
void for_each_cell(const Object& record, const FieldList& list, std::span<const std::uint32_t> columns,
                   Fn&& fn) {
  const auto& entries = record.entries();
  for (std::size_t j = 0; j < list.fields.size() && j < columns.size(); ++j) {
    const std::string& name = list.fields[j].name;
    const Value* v = nullptr;
    if (j < entries.size() && entries[j].first == name) {
      v = &entries[j].second;
    } else {
      v = record.find(name);
    }
    if (v != nullptr) fn(columns[j], *v);
  }
}

// Arrow asks for buffers aligned, and preferably padded, to 64 bytes, so
// that consumers may read whole cache lines and vector registers.
inline constexpr std::size_t kArrowAlignment = 64;

// A growable byte buffer, 64-byte aligned, its capacity a multiple of 64
// with the bytes past the size zeroed when it is handed out.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~AlignedBuffer() { free_data(); }

  // A zeroed buffer of `n` bytes.
  static AlignedBuffer zeroed(std::size_t n) {
    AlignedBuffer b;
    b.reserve(n);
    std::memset(b.data_, 0, b.capacity_);
    b.size_ = n;
    return b;
  }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

  void reserve(std::size_t n) {
    if (n <= capacity_ && data_ != nullptr) return;
    std::size_t cap = capacity_ == 0 ? kArrowAlignment : capacity_;
    while (cap < n) cap *= 2;
    auto* fresh = static_cast<std::uint8_t*>(::operator new(cap, std::align_val_t{kArrowAlignment}));
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    free_data();
    data_ = fresh;
    capacity_ = cap;
  }

  void append(const void* bytes, std::size_t n) {
    if (size_ + n > capacity_) reserve(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }

  // Zeroes the padding after the size, so no byte a consumer may read is
  // left uninitialised; a buffer never written gets its first 64 bytes.
  void finish() {
    if (data_ == nullptr) reserve(kArrowAlignment);
    std::memset(data_ + size_, 0, capacity_ - size_);
  }

 private:
  void free_data() noexcept {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t{kArrowAlignment});
    data_ = nullptr;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kivo::kivol
