#include "plotting/crop.h"

#include <gtest/gtest.h>

#include <vector>

namespace cbfit {
namespace {

constexpr std::uint32_t kBg = kWhitePixel;
constexpr std::uint32_t kInk = 0xFF000000u;

// A width x height image with `stride` pixels per row; padding columns hold ink so that a
// function reading past the row width would notice.
std::vector<std::uint32_t> blank(int width, int height, int stride) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(stride * height), kBg);
  for (int y = 0; y < height; ++y) {
    for (int x = width; x < stride; ++x) px[static_cast<std::size_t>(y * stride + x)] = kInk;
  }
  return px;
}

TEST(ContentBox, AllBackgroundHasNoBox) {
  const auto px = blank(5, 4, 7);
  EXPECT_FALSE(content_box(px, 5, 4, 7, kBg).has_value());
}

TEST(ContentBox, BoundsEveryInkedPixelTightly) {
  struct Case {
    std::vector<std::pair<int, int>> ink;
    PixelBox expected;
  };
  const std::vector<Case> cases{
      {{{0, 0}}, {0, 0, 1, 1}},
      {{{9, 5}}, {9, 5, 10, 6}},                 // bottom-right corner
      {{{3, 1}, {7, 4}}, {3, 1, 8, 5}},          // two corners of the box
      {{{6, 0}, {2, 5}, {4, 3}}, {2, 0, 7, 6}},  // spread over rows
  };
  for (const Case& c : cases) {
    auto px = blank(10, 6, 12);
    for (const auto& [x, y] : c.ink) px[static_cast<std::size_t>(y * 12 + x)] = kInk;
    const auto box = content_box(px, 10, 6, 12, kBg);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(*box, c.expected);
  }
}

TEST(ContentBox, AnyDifferenceFromBackgroundCounts) {
  auto px = blank(4, 4, 4);
  px[5] = 0xFFFFFFFEu;  // almost white
  EXPECT_EQ(content_box(px, 4, 4, 4, kBg), (PixelBox{1, 1, 2, 2}));
  // The same image on a black background is all content.
  EXPECT_EQ(content_box(px, 4, 4, 4, kInk), (PixelBox{0, 0, 4, 4}));
}

TEST(ContentBox, PaddingGrowsEverySide) {
  const PixelBox box = padded(PixelBox{3, 4, 10, 8}, 2);
  EXPECT_EQ(box, (PixelBox{1, 2, 12, 10}));
  EXPECT_EQ(box.width(), 11);
  EXPECT_EQ(box.height(), 8);
}

}  // namespace
}  // namespace cbfit
