// Renders the two figures for real (PLplot with cairo) and checks the files they leave.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "plotting/corner_plot.h"
#include "plotting/lc_figure.h"
#include "png_pixels.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit {
namespace {

namespace fs = std::filesystem;
constexpr int kPad = 30;  // 0.1 inch at 300 dpi

struct PngSize {
  std::uint32_t width = 0, height = 0;
};

// Checks the PNG signature and the IHDR chunk that must follow it, and returns its size.
PngSize png_size(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  EXPECT_TRUE(in) << path << " is shorter than a PNG header";
  const std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), head.begin())) << path;
  EXPECT_EQ(std::string(head.begin() + 12, head.begin() + 16), "IHDR") << path;
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 | std::uint32_t{head[at + 2]} << 8 |
           std::uint32_t{head[at + 3]};
  };
  return {be32(16), be32(20)};
}

// Non-white pixels outside `box`, counted the slow, obvious way.
std::size_t ink_outside(const Raster& page, const PixelBox& box) {
  std::size_t count = 0;
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      const bool inside = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
      count += !inside && page.pixels[static_cast<std::size_t>(y * page.width + x)] != kWhitePixel;
    }
  }
  return count;
}

class FiguresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cbfit_plotting_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Three bands shifted apart, each with points, a model line with a legend label, and residuals.
std::vector<PlotSeries> three_band_light_curve() {
  const std::array<const char*, 3> colors{"royalblue", "darkorange", "forestgreen"};
  const std::array<double, 3> offsets{0.0, -0.4, -0.8};
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 0.01);
  std::vector<PlotSeries> series;
  for (std::size_t b = 0; b < 3; ++b) {
    auto model = [&](double p) { return 1 - 0.3 * std::pow(std::cos(3.14159265 * p), 12) + offsets[b]; };
    PlotSeries points{SeriesKind::points_with_errors, Panel::upper, {}, {}, {}, colors[b], ""};
    PlotSeries line{SeriesKind::line, Panel::upper, {}, {}, {}, colors[b], "band " + std::to_string(b)};
    PlotSeries residuals{SeriesKind::points, Panel::lower, {}, {}, {}, colors[b], ""};
    for (int i = 0; i < 60; ++i) {
      const double p = i / 59.0, r = noise(rng);
      points.x.push_back(p);
      points.y.push_back(model(p) + r);
      points.err.push_back(0.01);
      residuals.x.push_back(p);
      residuals.y.push_back(r + offsets[b] * 0.05);
    }
    for (int i = 0; i < 100; ++i) {
      line.x.push_back(i / 99.0);
      line.y.push_back(model(i / 99.0));
    }
    series.insert(series.end(), {points, line, residuals});
  }
  return series;
}

TEST_F(FiguresTest, LightCurvePageIsTwelveBySevenInchesAndCropsOnlyBackground) {
  const std::vector<PlotSeries> series = three_band_light_curve();
  const Raster page = render_lc_figure(series);
  EXPECT_EQ(page.width, 3600);
  EXPECT_EQ(page.height, 2100);
  const auto box = content_box(page.pixels, page.width, page.height, page.width, kWhitePixel);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(ink_outside(page, *box), 0u);
  // Something was cut away, and the margin of the page held no text.
  EXPECT_LT(box->width(), page.width);
  EXPECT_GT(box->x0, 0);
  EXPECT_GT(box->y0, 0);
  EXPECT_LT(box->x1, page.width);
  EXPECT_LT(box->y1, page.height);

  const fs::path png = dir_ / "lc.png";
  draw_lc_figure(series, png);
  const PngSize size = png_size(png);
  EXPECT_EQ(size.width, static_cast<std::uint32_t>(box->width() + 2 * kPad));
  EXPECT_EQ(size.height, static_cast<std::uint32_t>(box->height() + 2 * kPad));
}

std::vector<double> gaussian_samples(std::size_t n, std::size_t dim) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0, 1);
  std::vector<double> s(n * dim);
  for (std::size_t r = 0; r < n; ++r) {
    const double shared = g(rng);
    for (std::size_t c = 0; c < dim; ++c) s[r * dim + c] = 10.0 * static_cast<double>(c) + 0.6 * shared + g(rng);
  }
  return s;
}

std::vector<std::string> names(std::size_t dim) {
  std::vector<std::string> labels;
  for (std::size_t c = 0; c < dim; ++c) labels.push_back("p" + std::to_string(c) + "_l3");
  return labels;
}

TEST_F(FiguresTest, CornerPlotsOfOneAndThreeColumnsWithAConstantColumnAreWritten) {
  std::size_t previous_width = 0;
  for (const std::size_t dim : {1u, 3u}) {
    std::vector<double> samples = gaussian_samples(2000, dim);
    // The last column holds one value only; it must still draw.
    for (std::size_t r = 0; r < 2000; ++r) samples[r * dim + dim - 1] = 4.25;
    const fs::path png = dir_ / ("corner" + std::to_string(dim) + ".png");
    draw_corner(samples, 2000, dim, names(dim), png);
    const PngSize size = png_size(png);
    EXPECT_GT(size.width, 600u) << dim;  // at least one 2-inch panel at 300 dpi
    EXPECT_GT(size.height, 600u) << dim;
    EXPECT_GT(size.width, previous_width);
    previous_width = size.width;
  }
}

TEST_F(FiguresTest, CornerPlotOfElevenColumnsGrowsByAboutTwoInchesPerPanel) {
  const std::size_t dim = 11, n = 300;
  const Raster page = render_corner(gaussian_samples(n, dim), n, dim, names(dim));
  const auto box = content_box(page.pixels, page.width, page.height, page.width, kWhitePixel);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(ink_outside(page, *box), 0u);
  EXPECT_GT(box->width(), 11 * 600);
  EXPECT_GT(box->height(), 11 * 600);
  EXPECT_LT(box->width(), 11 * 600 + 1500);
}

// The file is written strip by strip, one row of panels at a time; it must hold exactly the
// cropped page drawn whole: titles reach into the strip above, turned tick labels and long axis
// labels into their neighbours, and the crop comes from a pass without the joint panels' insides.
TEST_F(FiguresTest, CornerPlotFileEqualsItsWholePageCropped) {
  const std::size_t dim = 4, n = 3000;
  std::vector<double> samples = gaussian_samples(n, dim);
  for (std::size_t r = 0; r < n; ++r) samples[r * dim + 1] = 6200.0 + 1e-3 * samples[r * dim + 1];  // long tick labels
  const std::vector<std::string> labels{"q", "t1", "SuperWASP_post2004_l3", "x"};
  const Raster page = render_corner(samples, n, dim, labels);
  const fs::path png = dir_ / "step2_corner.png";
  draw_corner(samples, n, dim, labels, png);
  const testing::RgbImage file = testing::read_png(png);
  const testing::RgbImage expected = testing::cropped_page(page, kPad);
  ASSERT_EQ(file.width, expected.width);
  ASSERT_EQ(file.height, expected.height);
  EXPECT_TRUE(file == expected);
}

TEST_F(FiguresTest, UnwritablePathGivesOutputErrorNamingTheFile) {
  const fs::path png = dir_ / "missing_folder" / "step2_corner.png";
  const std::vector<double> samples = gaussian_samples(50, 1);
  try {
    draw_corner(samples, 50, 1, names(1), png);
    FAIL() << "no error for " << png;
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find(png.string()), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(png));
}

// Each pixel of the reduced page is the rounded channel-wise mean of its block; an incomplete
// block at the edge is dropped.
TEST(ShrinkRaster, AveragesBlocksChannelByChannelAndDropsPartialEdges) {
  const Raster page{5,
                    2,
                    {0xFF000000u, 0xFF0000FFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x12345678u, 0xFF0000FFu, 0xFF0000FFu,
                     0xFFFFFFFFu, 0x00FFFFFFu, 0x12345678u}};
  const Raster small = shrink_raster(page, 2);
  ASSERT_EQ(small.width, 2);
  ASSERT_EQ(small.height, 1);
  EXPECT_EQ(small.pixels[0], 0xFF0000BFu);  // blue: (0 + 3 x 255) / 4 = 191.25, rounded to 191
  EXPECT_EQ(small.pixels[1], 0xBFFFFFFFu);  // alpha likewise
  EXPECT_EQ(shrink_raster(page, 1).pixels, page.pixels);
  EXPECT_THROW((void)shrink_raster(page, 0), std::invalid_argument);
}

// Data whose axis range overflows, or is too narrow for its magnitude to be stepped along, once
// had the plotting library loop for ever; such a figure fails, naming its file, and is not written.
TEST_F(FiguresTest, DataThatGiveAnAxisAnUndrawableRangeFailNamingTheFigure) {
  struct Case {
    const char* name;
    std::vector<PlotSeries> series;
  };
  const auto points = [](std::vector<double> y, std::vector<double> err) {
    return PlotSeries{
        SeriesKind::points_with_errors, Panel::upper, {0.1, 0.5}, std::move(y), std::move(err), "black", ""};
  };
  const std::vector<Case> cases{
      {"HugeErrorBar", {points({0.9, 0.95}, {0.01, 1e308})}},
      {"HugeFluxes", {points({-1e308, 1e308}, {0.01, 0.01})}},
      {"TooNarrowForItsMagnitude", {points({1e300, 1e300 * (1 + 1e-14)}, {0, 0})}},
      {"HugeResiduals",
       {points({0.9, 0.95}, {0.01, 0.01}),
        PlotSeries{SeriesKind::points, Panel::lower, {0.1, 0.5}, {-1e308, 1e308}, {}, "black", ""}}}};
  for (const Case& c : cases) {
    const fs::path png = dir_ / (std::string(c.name) + "_lc.png");
    try {
      draw_lc_figure(c.series, png);
      ADD_FAILURE() << c.name << ": drawn";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find(png.string()), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(fs::exists(png)) << c.name;
  }
  // A sample column spanning more than a double can hold.
  const fs::path corner = dir_ / "step2_corner.png";
  const std::vector<double> samples{-1e308, 0.0, 1e308, 1.0};
  EXPECT_THROW(draw_corner(samples, 4, 1, names(1), corner), OutputError);
  EXPECT_FALSE(fs::exists(corner));
}

TEST(FigureArguments, MismatchedSizesAreRejectedBeforeDrawing) {
  const std::vector<double> six(6, 1.0);
  const std::vector<std::string> two{"a", "b"};
  EXPECT_THROW(render_corner(six, 4, 2, two), std::invalid_argument);       // 6 != 8
  EXPECT_THROW(render_corner(six, 3, 2, names(3)), std::invalid_argument);  // labels
  EXPECT_THROW(render_corner({}, 0, 0, {}), std::invalid_argument);         // no columns
  const std::vector<PlotSeries> bad_err{
      {SeriesKind::points_with_errors, Panel::upper, {0, 1}, {0, 1}, {0.1}, "black", ""}};
  EXPECT_THROW(render_lc_figure(bad_err), std::invalid_argument);
  const std::vector<PlotSeries> bad_color{{SeriesKind::line, Panel::lower, {0, 1}, {0, 1}, {}, "chartreuse-ish", ""}};
  EXPECT_THROW(render_lc_figure(bad_color), std::invalid_argument);
}

// The plotting library reads its fonts and colour maps from its installed data only: broken
// copies planted in the working folder (a font whose index length reads negative, garbage colour maps)
// change nothing, and the figure equals one drawn elsewhere.
TEST_F(FiguresTest, FontAndColourFilesInTheWorkingFolderAreNeverRead) {
  // The fonts are loaded once per process, by its first figure: this one (each test runs in a
  // process of its own).
  const std::vector<PlotSeries> series = three_band_light_curve();
  const testing::TempDir planted;
  planted.write("plxtnd5.fnt", std::string("\0\0\xff\xff", 4) + std::string(64, '\0'));
  planted.write("plstnd5.fnt", std::string("\0\0\xff\xff", 4) + std::string(64, '\0'));
  planted.write("cmap0_default.pal", "-5\n#zzzzzz\n");
  planted.write("cmap1_default.pal", "-5\n");
  {
    const testing::WorkingDirectory cwd(planted.path());
    EXPECT_NO_THROW(draw_lc_figure(series, dir_ / "planted.png"));
  }
  draw_lc_figure(series, dir_ / "clean.png");
  EXPECT_TRUE(testing::read_file(dir_ / "planted.png") == testing::read_file(dir_ / "clean.png"));
}

// The PDF copy of a figure, like the PNG, replaces a planted link instead of writing through it.
TEST_F(FiguresTest, APdfCopyNeverWritesThroughALink) {
  const testing::TempDir elsewhere;
  elsewhere.write("victim", "precious");
  fs::create_symlink(elsewhere / "victim", dir_ / "lc.pdf");
  fs::create_symlink(elsewhere / "victim", dir_ / "lc.png");
  draw_lc_figure(three_band_light_curve(), dir_ / "lc.png", 1, dir_ / "lc.pdf");
  EXPECT_EQ(testing::read_file(elsewhere / "victim"), "precious");
  for (const char* name : {"lc.pdf", "lc.png"}) EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
  EXPECT_EQ(testing::read_file(dir_ / "lc.pdf").rfind("%PDF-", 0), 0u);
}

// A full disk (/dev/full refuses every write with ENOSPC): the message names the figure and keeps
// the system's reason instead of the image library's bare "Write Error".
TEST(FigureFiles, AFullDiskIsReportedWithTheSystemsReason) {
  try {
    draw_lc_figure(three_band_light_curve(), "/dev/full");
    FAIL() << "no error";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace cbfit
