#pragma once
// Finding the drawn extent of a rendered page, for cropping a figure to its content.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/huge_page_allocator.h"

namespace cbfit {

// A rectangle of pixels, half-open: columns x0 .. x1-1, rows y0 .. y1-1 (row 0 at the top).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Pixels of a page, 0xAARRGGBB each (tens to hundreds of megabytes, touched once from end to end).
using PixelBuffer = std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>>;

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
std::optional<PixelBox> content_box(std::span<const std::uint32_t> pixels, int width, int height, int stride,
                                    std::uint32_t background);

// `box` grown by `pad` pixels on every side (it may then reach outside the image).
PixelBox padded(const PixelBox& box, int pad);

}  // namespace cbfit
