// Renders the chains figure for real (PLplot with cairo).
#include "plotting/chains_figure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "png_pixels.h"
#include "support/temp_dir.h"

namespace cbfit {
namespace {

Chain random_walks(std::size_t steps, std::size_t walkers, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.1);
  Chain c{steps, walkers, dim, std::vector<double>(steps * walkers * dim)};
  for (std::size_t w = 0; w < walkers; ++w)
    for (std::size_t k = 0; k < dim; ++k) {
      double x = static_cast<double>(k);
      for (std::size_t s = 0; s < steps; ++s) c.data[(s * walkers + w) * dim + k] = x += step(rng);
    }
  return c;
}

// Darker-than-light-grey pixels in a column band of the page: where traces and marks are drawn.
std::size_t dark_pixels(const Raster& page, int x0, int x1) {
  std::size_t n = 0;
  for (int y = 0; y < page.height; ++y)
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t p = page.pixels[static_cast<std::size_t>(y * page.width + x)];
      n += ((p >> 8) & 0xFF) < 0xC0 ? 1 : 0;
    }
  return n;
}

TEST(ChainsFigure, OneRowPerParameterAndBothStagesDrawn) {
  const Chain stage1 = random_walks(2500, 12, 3, 1);  // drawn thinned to at most 1000 points
  Chain stage2 = random_walks(40, 16, 3, 2);
  stage2.data[5] = std::nan("");  // left out, not fatal
  const std::vector<std::string> labels{"q", "incl", "SDSS_g_l3"};
  const Raster page = render_chains_figure({&stage1, 500}, {&stage2, 10}, labels);
  EXPECT_EQ(page.width, 3600);
  EXPECT_EQ(page.height, static_cast<int>((0.5 + 0.7 + 1.6 * 3) * 300));
  // Both columns hold traces.
  EXPECT_GT(dark_pixels(page, 400, 1800), 10000u);
  EXPECT_GT(dark_pixels(page, 1900, 3400), 10000u);

  const testing::TempDir dir;
  draw_chains_figure({&stage1, 500}, {&stage2, 0}, labels, dir / "chains.png");
  EXPECT_GT(std::filesystem::file_size(dir / "chains.png"), 1000u);
}

// The file is written one row of panels at a time; it must hold exactly the cropped page drawn
// whole, the crop found without the traces.
TEST(ChainsFigure, FileEqualsItsWholePageCropped) {
  Chain stage1 = random_walks(1200, 10, 3, 5);
  Chain stage2 = random_walks(300, 10, 3, 6);
  for (Chain* chain : {&stage1, &stage2})  // wide tick labels on the middle row
    for (std::size_t i = 1; i < chain->data.size(); i += 3) chain->data[i] = 6200.0 + 1e-3 * chain->data[i];
  const std::vector<std::string> labels{"SuperWASP_post2004_l3", "t1", "q"};
  const Raster page = render_chains_figure({&stage1, 500}, {&stage2, 100}, labels);
  const testing::TempDir dir;
  draw_chains_figure({&stage1, 500}, {&stage2, 100}, labels, dir / "chains.png");
  const testing::RgbImage file = testing::read_png(dir / "chains.png");
  const testing::RgbImage expected = testing::cropped_page(page, 30);
  ASSERT_EQ(file.width, expected.width);
  ASSERT_EQ(file.height, expected.height);
  EXPECT_TRUE(file == expected);
}

TEST(ChainsFigure, ChainsThatDoNotMatchTheLabelsAreRejected) {
  const Chain two = random_walks(10, 4, 2, 3);
  const Chain three = random_walks(10, 4, 3, 4);
  const std::vector<std::string> labels{"q", "incl"};
  EXPECT_THROW((void)render_chains_figure({&two, 0}, {&three, 0}, labels), std::invalid_argument);
  EXPECT_THROW((void)render_chains_figure({&two, 0}, {nullptr, 0}, labels), std::invalid_argument);
}

}  // namespace
}  // namespace cbfit
