#pragma once
// Test helper: a PNG file read back, and the part of a rendered page that a cropped figure file
// should hold, both as 0xRRGGBB pixels row by row, for comparing a written figure with its page.
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "plotting/crop.h"

namespace cbfit::testing {

struct RgbImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
  friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

inline RgbImage read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> bytes(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr))
    throw std::runtime_error("cannot read " + path.string() + ": " + image.message);
  RgbImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
  out.pixels.reserve(bytes.size() / 3);
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3)
    out.pixels.push_back(std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2]);
  return out;
}

// The pixels of `page` inside `box`, white where the box reaches beyond the page.
inline RgbImage page_part(const Raster& page, const PixelBox& box) {
  RgbImage out{box.width(), box.height(), {}};
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) {
      const bool inside = x >= 0 && x < page.width && y >= 0 && y < page.height;
      const std::uint32_t p = inside ? page.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(page.width) +
                                                   static_cast<std::size_t>(x)]
                                     : kWhitePixel;
      out.pixels.push_back(p & 0xFFFFFFu);
    }
  return out;
}

// The part of `page` that the figure file written from it holds: its content plus `pad` pixels.
inline RgbImage cropped_page(const Raster& page, int pad) {
  const auto content = content_box(page.pixels, page.width, page.height, page.width, kWhitePixel);
  return page_part(page, padded(content.value_or(PixelBox{0, 0, page.width, page.height}), pad));
}

}  // namespace cbfit::testing
