// BucketHeads: the bucket-head array of the hash maps, in one of two layouts
// chosen when the map is built.
//
// padded (the default): every head on a 128-byte cell of its own, so that
// updates of neighbouring buckets never share a cache line. A map with one
// bucket per key then reads one cold line per lookup just for the head, and
// 100K buckets take 12.8 MB.
//
// compact: the heads side by side (8 bytes each), as most hash maps lay them
// out: 16 heads share a line, the array is 16 times smaller and stays in the
// cache far longer, at the price of false sharing between the heads of
// neighbouring buckets under updates.
//
// The layout is a stride (a shift) fixed at construction: reaching head i is
// base + (i << shift) in both layouts, so the read path has no branch on the
// layout. The heads are never destroyed, like the rest of a map's links (the
// maps are not torn down while a run lasts).
#pragma once

#include <bit>
#include <cstddef>
#include <new>

#include "ConcurrentPrimitives.hpp"

enum class BucketLayout { padded, compact };

template <class T>
class BucketHeads {
  static_assert(sizeof(T) <= kPaddedCellBytes, "a bucket head must fit a padded cell");
  static_assert(std::has_single_bit(kPaddedCellBytes));

  static constexpr unsigned kPaddedShift = std::countr_zero(kPaddedCellBytes);
  // The smallest power of two that holds a head (8 for a pointer-sized link).
  static constexpr unsigned kCompactShift = std::countr_zero(std::bit_ceil(sizeof(T)));

 public:
  // count heads, each value-initialised (a null link).
  BucketHeads(std::size_t count, BucketLayout layout)
      : shift_(layout == BucketLayout::padded ? kPaddedShift : kCompactShift) {
    const std::size_t align = layout == BucketLayout::padded ? kPaddedCellBytes : alignof(T);
    base_ = static_cast<char*>(::operator new(count << shift_, std::align_val_t(align)));
    for (std::size_t i = 0; i < count; i++) new (base_ + (i << shift_)) T();
  }
  BucketHeads(const BucketHeads&) = delete;
  BucketHeads& operator=(const BucketHeads&) = delete;

  T& operator[](std::size_t i) const {
    return *std::launder(reinterpret_cast<T*>(base_ + (i << shift_)));
  }

  // Bytes between two neighbouring heads: 128 or 8.
  std::size_t stride() const { return std::size_t{1} << shift_; }

 private:
  char* base_;
  const unsigned shift_;
};
