// The pure pieces of the best-fit figure: offsets, legend labels, colours, wrap-around copies and
// the model's wrap pieces.
#include "plotting/best_fit_figure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cbfit {
namespace {

using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pointwise;

// A light curve with the given fluxes, in the order given (a curve is sorted by phase, so its
// fluxes need not be sorted).
LightCurve curve(std::vector<double> flux) {
  // Phases are i / n, evenly spaced from 0 and below 1, and each point has the error 0.01.
  LightCurve lc;
  for (std::size_t i = 0; i < flux.size(); ++i) {
    lc.phase.push_back(static_cast<double>(i) / static_cast<double>(flux.size()));
    lc.err.push_back(0.01);
  }
  // Moved after the loop, because the loop still reads the size of the vector.
  lc.flux = std::move(flux);
  return lc;
}

// The first band is the reference and stays at 0; no bands give no offsets.
TEST(BandOffsets, OneBandIsNotShifted) {
  EXPECT_THAT(band_offsets({curve({0.8, 1.2, 1.0})}), ElementsAre(0.0));
  EXPECT_THAT(band_offsets({}), IsEmpty());
}

TEST(BandOffsets, TwoEqualBandsOverlapByHalfTheRange) {
  // Both span 1..3 (R = 2): the second sits R/2 lower, its top R/2 above the first one's bottom.
  const std::vector<LightCurve> bands = {curve({2, 3, 1}), curve({3, 1, 2})};
  const std::vector<double> offsets = band_offsets(bands);
  EXPECT_THAT(offsets, ElementsAre(0.0, -1.0));
  EXPECT_DOUBLE_EQ((3 + offsets[1]) - (1 + offsets[0]), 1.0);
}

TEST(BandOffsets, EachBandHangsFromTheOneBefore) {
  // Ranges [0, 1], [10, 13], [5, 7]: R = 2, spacing = -1.
  // offset1 = 0 + (0 - 13) + 1 = -12; offset2 = -12 + (10 - 7) + 1 = -8.
  const std::vector<LightCurve> bands = {curve({1, 0, 0.5}), curve({11, 13, 10}), curve({7, 5})};
  // R is one value for all bands, not each band's own range of 1, 3 or 2. Shifted, the third band
  // tops out at 7 - 8 = -1 and the second bottoms at 10 - 12 = -2, an overlap of R/2 = 1. Offsets
  // apply to the raw fluxes, so they need not fall from band to band.
  EXPECT_THAT(band_offsets(bands), Pointwise(DoubleEq(), std::vector<double>{0.0, -12.0, -8.0}));
}

struct LabelCase {
  const char* band;
  double offset;
  const char* label;
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.band << " " << c.offset; }

class LegendLabel : public ::testing::TestWithParam<LabelCase> {};

// The " + " is fixed text and the number brings its own minus, so a negative offset reads "+
// -0.123".
TEST_P(LegendLabel, BandPlusOffsetWithThreeDecimalsAndItsOwnSign) {
  EXPECT_EQ(legend_label(GetParam().band, GetParam().offset), GetParam().label);
}

// Besides both signs, the cases cover rounding to three decimals (-12.3456 becomes -12.346) and an
// empty band name, which leaves the separator in place.
INSTANTIATE_TEST_SUITE_P(Labels, LegendLabel,
                         ::testing::Values(LabelCase{"SDSS_g", 0.0, "SDSS_g + 0.000"},
                                           LabelCase{"SDSS_r", -0.123, "SDSS_r + -0.123"},
                                           LabelCase{"SDSS_i", -12.3456, "SDSS_i + -12.346"},
                                           LabelCase{"ZTF_g", 0.25, "ZTF_g + 0.250"},
                                           LabelCase{"", -1.0, " + -1.000"}));

TEST(BandColor, TenColoursInTurn) {
  const std::vector<std::string> expected = {"royalblue", "darkorange", "forestgreen", "crimson", "purple",
                                             "gold",      "teal",       "pink",        "brown",   "gray"};
  // Twenty-five indices go through the palette twice and half of a third time, so band 24 takes
  // entry 4, purple.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(band_color(i), expected[i % 10]) << "band " << i;
  EXPECT_EQ(band_color(10), "royalblue");  // the eleventh band
}

TEST(WrapCopies, BothWindowsIncludeTheirEnds) {
  // 0.2 and 0.8 lie on the window ends and are copied; 0.21 and 0.79 lie just inside the gap and
  // are not. The nine points give six copies.
  const std::vector<double> x = {0.0, 0.1, 0.2, 0.21, 0.5, 0.79, 0.8, 0.9, 1.0};
  const std::vector<double> y = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::vector<double> e = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
  const XY copies = wrap_copies(x, y, e);
  // First the points of 0.8..1.0 at x - 1, then those of 0.0..0.2 at x + 1.
  EXPECT_THAT(copies.x, Pointwise(DoubleEq(), std::vector<double>{-0.2, -0.1, 0.0, 1.0, 1.1, 1.2}));
  // Fluxes and errors are carried over unchanged, so they are compared exactly, while the shifted
  // phases allow for rounding in sums such as 0.8 - 1.
  EXPECT_THAT(copies.y, ElementsAre(16, 17, 18, 10, 11, 12));
  EXPECT_THAT(copies.err, ElementsAre(0.6, 0.7, 0.8, 0.0, 0.1, 0.2));

  // Errors are optional; without them the copies have an empty error list rather than zeros.
  const XY without_err = wrap_copies(x, y);
  EXPECT_EQ(without_err.x, copies.x);
  EXPECT_EQ(without_err.y, copies.y);
  EXPECT_THAT(without_err.err, IsEmpty());
}

TEST(WrapCopies, PointsOutsideBothWindowsGetNone) {
  // Phases 1e-7 beyond a window end get no copy, so the ends carry no tolerance that wide.
  const std::vector<double> x = {0.5, 0.2000001, 0.7999999};
  const std::vector<double> y = {1, 2, 3};
  const XY copies = wrap_copies(x, y, y);
  EXPECT_THAT(copies.x, IsEmpty());
  EXPECT_THAT(copies.y, IsEmpty());
  EXPECT_THAT(copies.err, IsEmpty());
}

// Linear interpolation of the grid curve at t, written out by hand.
double on_grid(const std::vector<double>& flux, double t) {
  // A hundred grid points span phase 0 to 1 in 99 intervals: t = 0.8 gives position 79.2, which is
  // flux[79] plus 0.2 of the way to flux[80].
  const double pos = t * 99.0;
  // Capped at 98 so that t = 1, position 99, uses the last interval with weight 1 and does not
  // read flux[100].
  const auto j = std::min<std::size_t>(static_cast<std::size_t>(pos), 98);
  return flux[j] + (pos - static_cast<double>(j)) * (flux[j + 1] - flux[j]);
}

TEST(ModelWrapPieces, TwentyPointsEachInterpolatedOnTheGrid) {
  std::vector<double> flux(100);
  // A zigzag whose peaks also grow with the index, so picking the nearest grid point, or the wrong
  // interval, gives a clearly different flux.
  for (std::size_t i = 0; i < flux.size(); ++i) flux[i] = (i % 2 == 0) ? 1.0 : 2.0 + 0.01 * static_cast<double>(i);
  const std::array<XY, 2> pieces = model_wrap_pieces(flux);
  // Piece 0 is the end of the curve, 0.8 to 1, drawn one phase earlier; piece 1 is its start, 0 to
  // 0.2, drawn one phase later.
  const std::array<double, 2> start = {0.8, 0.0};
  const std::array<double, 2> shift = {-1.0, 1.0};
  for (std::size_t p = 0; p < 2; ++p) {
    const XY& piece = pieces[p];
    ASSERT_EQ(piece.x.size(), 20u);
    ASSERT_EQ(piece.y.size(), 20u);
    for (std::size_t k = 0; k < 20; ++k) {
      // Both ends are among the 20 points, which leaves 19 steps.
      const double t = start[p] + 0.2 * static_cast<double>(k) / 19.0;
      EXPECT_NEAR(piece.x[k], t + shift[p], 1e-12) << "piece " << p << " point " << k;
      EXPECT_NEAR(piece.y[k], on_grid(flux, t), 1e-9) << "piece " << p << " point " << k;
    }
  }
  EXPECT_NEAR(pieces[0].x.front(), -0.2, 1e-15);
  // At phases 1 and 0 the pieces must hit the grid's end points exactly, in phase and in flux. The
  // outer ends come from sums such as 0.8 - 1 and are allowed rounding error.
  EXPECT_EQ(pieces[0].x.back(), 0.0);
  EXPECT_EQ(pieces[0].y.back(), flux[99]);
  EXPECT_EQ(pieces[1].x.front(), 1.0);
  EXPECT_EQ(pieces[1].y.front(), flux[0]);
  EXPECT_NEAR(pieces[1].x.back(), 1.2, 1e-15);
}

}  // namespace
}  // namespace cbfit
