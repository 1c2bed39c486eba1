#pragma once
// Finding the drawn extent of a rendered page, for cropping a figure to its content.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cbfit {

// Memory for page-sized pixel buffers (tens to hundreds of megabytes, touched once from end to
// end): blocks of 2 MiB and more are aligned to 2 MiB and offered to the kernel as huge pages, so
// that first touching them costs one page fault per 2 MiB instead of one per 4 KiB where the
// system allows it. Smaller blocks come from the ordinary heap.
template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  explicit PageAllocator(const PageAllocator<U>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) {
    return static_cast<T*>(allocate_page_bytes(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_page_bytes(p, n * sizeof(T)); }
  friend bool operator==(const PageAllocator&, const PageAllocator&) noexcept { return true; }

 private:
  static void* allocate_page_bytes(std::size_t bytes);
  static void free_page_bytes(void* p, std::size_t bytes) noexcept;
};

// A rectangle of pixels, half-open: columns x0 .. x1-1, rows y0 .. y1-1 (row 0 at the top).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Pixels of a page, 0xAARRGGBB each.
using PixelBuffer = std::vector<std::uint32_t, PageAllocator<std::uint32_t>>;

// A finished page: `height` rows of `width` pixels, row 0 at the top, each pixel 0xAARRGGBB.
struct Raster {
  int width = 0;
  int height = 0;
  PixelBuffer pixels;
};

// Opaque white, the background of every page.
inline constexpr std::uint32_t kWhitePixel = 0xFFFFFFFFu;

// The smallest box holding every pixel that differs from `background`, or nothing when the
// whole image is background. `pixels` holds `height` rows of `stride` 32-bit pixels each, of
// which the first `width` belong to the image (stride >= width). Pure; any thread.
std::optional<PixelBox> content_box(std::span<const std::uint32_t> pixels, int width, int height,
                                    int stride, std::uint32_t background);

// `box` grown by `pad` pixels on every side (it may then reach outside the image).
PixelBox padded(const PixelBox& box, int pad);

}  // namespace cbfit
