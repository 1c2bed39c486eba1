/*
 * Scans each row from both ends for the first pixel that is not background and widens one running
 * box by what it finds.
 */
#include "plotting/crop.h"

#include <algorithm>
#include <cstddef>

namespace cbfit {

std::optional<PixelBox> content_box(std::span<const std::uint32_t> pixels, int width, int height, int stride,
                                    std::uint32_t background) {
  int x0 = width, x1 = 0, y0 = height, y1 = 0;
  for (int y = 0; y < height; ++y) {
    const auto row =
        pixels.subspan(static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), static_cast<std::size_t>(width));
    const auto first = std::find_if(row.begin(), row.end(), [background](std::uint32_t p) { return p != background; });
    if (first == row.end()) continue;
    const auto last = std::find_if(row.rbegin(), row.rend(), [background](std::uint32_t p) { return p != background; });
    x0 = std::min(x0, static_cast<int>(first - row.begin()));
    // The distance to rend() is one past the last drawn column, the exclusive end: drawn columns 3
    // to 7 give x0 = 3 and x1 = 8.
    x1 = std::max(x1, static_cast<int>(row.rend() - last));
    y0 = std::min(y0, y);
    y1 = y + 1;
  }
  // A row with any drawn pixel sets y1 to at least 1, so 0 means none was found.
  if (y1 == 0) return std::nullopt;
  return PixelBox{x0, y0, x1, y1};
}

PixelBox padded(const PixelBox& box, int pad) {
  return PixelBox{box.x0 - pad, box.y0 - pad, box.x1 + pad, box.y1 + pad};
}

}  // namespace cbfit
