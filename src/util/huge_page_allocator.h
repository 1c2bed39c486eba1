#pragma once
// An allocator for large buffers that fill up gradually, such as a sampler's record of every step:
// blocks of 2 MiB and more are aligned to 2 MiB and offered to the kernel as huge pages, so that
// first touching them costs one page fault per 2 MiB instead of one per 4 KiB where the system
// allows it (on a virtual machine a fault can cost tens of microseconds). Smaller blocks come from
// the ordinary heap. Errors: std::bad_alloc, as operator new.
#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace cbfit {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  explicit HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePageBytes) return static_cast<T*>(::operator new(bytes));
    void* p = ::operator new (bytes, std::align_val_t{kHugePageBytes});
    (void)madvise(p, bytes, MADV_HUGEPAGE);  // only a hint: without huge pages nothing changes
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHugePageBytes)
      ::operator delete(p);
    else
      ::operator delete (p, std::align_val_t{kHugePageBytes});
  }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) noexcept { return true; }
};

}  // namespace cbfit
