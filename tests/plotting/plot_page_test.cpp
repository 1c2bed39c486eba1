// Pages kept strip by strip and the PNG writer that takes them: what a figure file holds and how
// its failures are reported.
#include "plotting/plot_page.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "png_pixels.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "util/errors.h"

namespace cbfit::plotting_detail {
namespace {

namespace fs = std::filesystem;

// A 5 x 4 page of distinct opaque colours, and its rows first .. end-1 as a strip.
Raster numbered_page() {
  Raster page{5, 4, {}};
  for (std::uint32_t i = 0; i < 20; ++i) page.pixels.push_back(0xFF000000u | (i * 0x0A0B0Cu));
  return page;
}

Raster rows_of(const Raster& page, int first, int end) {
  Raster strip{page.width, end - first, {}};
  strip.pixels.assign(page.pixels.begin() + first * page.width, page.pixels.begin() + end * page.width);
  return strip;
}

TEST(CroppedPngWriter, StripsMakeTheBoxOfThePageWithWhiteBeyondIt) {
  const testing::TempDir dir;
  const Raster page = numbered_page();
  const std::array<PixelBox, 3> boxes{PixelBox{1, 1, 4, 3},    // inside the page
                                      PixelBox{-2, -1, 7, 6},  // beyond every side
                                      PixelBox{0, 3, 5, 4}};   // the last row only
  for (const PixelBox& box : boxes) {
    const fs::path png = dir / "figure.png";
    CroppedPngWriter writer(png, page.width, page.height, box);
    writer.add_rows(rows_of(page, 0, 1), 0);
    writer.add_rows(rows_of(page, 1, 3), 1);
    writer.add_rows(rows_of(page, 3, 4), 3);
    writer.finish();
    EXPECT_EQ(testing::read_png(png), testing::page_part(page, box)) << box.x0 << ' ' << box.y0;
  }
}

// /dev/full takes the file but refuses every write with ENOSPC.
TEST(CroppedPngWriter, AFullDiskIsReportedNamingTheFileWithTheSystemsReason) {
  const Raster page = numbered_page();
  try {
    CroppedPngWriter writer("/dev/full", page.width, page.height, PixelBox{0, 0, 5, 4});
    writer.add_rows(page, 0);
    writer.finish();
    FAIL() << "no error";
  } catch (const OutputError& e) {
    EXPECT_NE(std::string(e.what()).find("\"/dev/full\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
}

// A disk that fills up while a figure is written (each file held to 2000 bytes here) leaves the
// figure of an earlier run whole, and no temporary file beside it.
TEST(CroppedPngWriter, AFullDiskLeavesTheEarlierFigureWhole) {
  const testing::TempDir dir;
  const fs::path png = dir / "lc.png";
  dir.write("lc.png", "the earlier figure");
  Raster page{200, 200, {}};
  std::uint32_t state = 12345;
  for (int i = 0; i < page.width * page.height; ++i) {
    state = state * 1664525u + 1013904223u;  // noise: it does not compress below the limit
    page.pixels.push_back(0xFF000000u | (state >> 8));
  }
  bool failed = false;
  {
    const testing::FileSizeLimit full(2000);
    try {
      write_cropped_png(std::move(page), png, 0);
    } catch (const OutputError& e) {
      failed = std::string(e.what()).find("lc.png") != std::string::npos;
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(testing::read_file(png), "the earlier figure");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A strip that fails to draw once the file is begun leaves no half-written file behind.
TEST(FigureInStrips, AFailureWhileWritingRemovesTheUnfinishedFile) {
  const testing::TempDir dir;
  const fs::path png = dir / "figure.png";
  const std::array<int, 3> bounds{0, 40, 80};
  try {
    write_figure_in_strips(png, 3, 60, 80, 300, bounds, [](PlotPage& page, StripPass pass) {
      page.fill_rect(10, 10, 50, 70, 0.0, 1.0);
      if (pass == StripPass::full && page.rows().first > 0) throw OutputError("no ink left");
    });
    FAIL() << "no error";
  } catch (const OutputError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot draw \"" + png.string() + "\": no ink left");
  }
  EXPECT_FALSE(fs::exists(png));
}

// Drawn in strips, a figure's file holds what drawing it whole gives: the rectangles cross the
// strips' bounds, and the crop is found from the outline pass, which leaves the inner one out.
TEST(FigureInStrips, TheFileEqualsTheWholePageCropped) {
  const auto draw = [](PlotPage& page, StripPass pass) {
    page.fill_rect(10, 15, 50, 70, 0.2, 0.7);
    if (pass == StripPass::full) page.fill_rect(20, 30, 40, 50, 0.0, 0.5);
  };
  PlotPage whole(60, 80, 300);
  draw(whole, StripPass::full);
  const Raster page = whole.finish();
  const testing::TempDir dir;
  const std::array<int, 4> bounds{0, 25, 40, 80};
  write_figure_in_strips(dir / "figure.png", 3, 60, 80, 300, bounds, draw);
  EXPECT_EQ(testing::read_png(dir / "figure.png"), testing::cropped_page(page, 3));
}

}  // namespace
}  // namespace cbfit::plotting_detail
