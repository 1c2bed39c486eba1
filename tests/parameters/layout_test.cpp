// The parameter layout built from the starting values: fixed values, theta, the names of the free
// parameters, and the way back to the full parameter set.
#include "parameters/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace cbfit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Names = std::vector<std::string>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The worked example: bands SDSS_g, SDSS_r, SDSS_i; t1 fixed at 7000, colat at 90, the third light
// of SDSS_r at 0, everything else free.
struct WorkedExample : ::testing::Test {
  // One name per third light, in the same order as the second argument of make_layout, since names
  // and values are matched by position.
  const Names bands = {"SDSS_g", "SDSS_r", "SDSS_i"};
  // A start of -1 leaves a parameter free and other values fix it. The nine shared slots run q,
  // t1, incl, t2_t1, f, colat, long, radius, relteff.
  const ParameterLayout layout = make_layout({-1, 7000, -1, -1, -1, 90, -1, -1, -1}, std::vector<double>{-1, 0, -1});
};

TEST_F(WorkedExample, LabelsAndFixedValues) {
  constexpr std::nullopt_t free = std::nullopt;
  EXPECT_THAT(layout.shared, ElementsAre(free, 7000.0, free, free, free, 90.0, free, free, free));
  EXPECT_THAT(layout.l3, ElementsAre(free, 0.0, free));
  // Seven of the nine shared slots are free, plus the third lights of SDSS_g and SDSS_i: 7 + 2 =
  // 9.
  EXPECT_EQ(layout.free_count(), 9u);
}

TEST_F(WorkedExample, ReconstructPutsThetaInTheFreePlaces) {
  // Theta holds free values only, shared ones first. Since t1 is fixed, the second entry, 78.5,
  // lands in slot 2 (incl); the last two go to bands 0 and 2, skipping SDSS_r.
  const std::vector<double> theta = {0.35, 78.5, 0.95, 0.3, 120, 20, 0.8, 0.02, 0.1};
  const FullParameters p = full_parameters(theta, layout);
  EXPECT_THAT(p.shared_values, ElementsAre(0.35, 7000, 78.5, 0.95, 0.3, 90, 120, 20, 0.8));
  EXPECT_THAT(p.l3_values, ElementsAre(0.02, 0, 0.1));

  // The allocation-free form gives the same, overwriting whatever `out` held.
  FullParameters out;
  // NaN equals nothing, itself included, so a slot that the call left unwritten would fail the
  // comparisons below.
  out.shared_values.fill(kNaN);
  out.l3_values.assign(3, kNaN);
  full_parameters(theta, layout, out);
  EXPECT_THAT(out.shared_values, ElementsAreArray(p.shared_values));
  EXPECT_THAT(out.l3_values, ElementsAreArray(p.l3_values));
}

TEST_F(WorkedExample, NamesOfTheFreeParameters) {
  // The names come in theta's order, so name i labels theta[i]; fixed t1, colat and SDSS_r have
  // none.
  EXPECT_THAT(free_names(layout, bands),
              ElementsAre("q", "incl", "t2_t1", "f", "long", "radius", "relteff", "SDSS_g_l3", "SDSS_i_l3"));
}

struct MarkerCase {
  double start;
  bool free;
};
// GoogleTest finds this by argument-dependent lookup and shows the starting value in place of the
// struct's raw bytes.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.start; }

class FreeMarker : public ::testing::TestWithParam<MarkerCase> {};

// The same starting value, as a shared parameter (incl) and as a third light.
TEST_P(FreeMarker, OnlyMinusOneIsFreeAndFixedValuesComeBackExactly) {
  const double v = GetParam().start;
  // The value under test sits in slot 2 and in the only band. No other start is -1, so the free
  // count is either 2 or 0.
  const ParameterLayout layout = make_layout({0.4, 6000, v, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{v});
  EXPECT_EQ(layout.free_count(), GetParam().free ? 2u : 0u);
  EXPECT_EQ(!layout.shared[2].has_value(), GetParam().free);
  EXPECT_EQ(!layout.l3[0].has_value(), GetParam().free);

  // Theta must be as long as the free count, so a fully fixed layout takes an empty one.
  const std::vector<double> theta = GetParam().free ? std::vector<double>{55.5, 0.25} : std::vector<double>{};
  const FullParameters p = full_parameters(theta, layout);
  const double incl = GetParam().free ? 55.5 : v;
  const double l3 = GetParam().free ? 0.25 : v;
  // NaN needs its own branch because EXPECT_EQ fails for NaN against NaN.
  if (std::isnan(v)) {
    EXPECT_TRUE(std::isnan(p.shared_values[2]));
    EXPECT_TRUE(std::isnan(p.l3_values[0]));
  } else {
    EXPECT_EQ(p.shared_values[2], incl);
    EXPECT_EQ(p.l3_values[0], l3);
  }
  // The neighbouring fixed t1 must come through whether or not incl takes a value from theta.
  EXPECT_THAT(p.shared_values, ::testing::Contains(6000.0));
}

// The values -1.01 and -0.99 show that the marker is matched without a tolerance, and NaN counts
// as a fixed value.
INSTANTIATE_TEST_SUITE_P(Values, FreeMarker,
                         ::testing::Values(MarkerCase{-1.0, true}, MarkerCase{-1.01, false}, MarkerCase{-0.99, false},
                                           MarkerCase{0.0, false}, MarkerCase{1.0, false}, MarkerCase{kNaN, false}));

TEST(Layout, AllFreeSplitsThetaIntoNineSharedAndOnePerBand) {
  const ParameterLayout layout = make_layout({-1, -1, -1, -1, -1, -1, -1, -1, -1}, std::vector<double>{-1, -1});
  std::vector<double> theta(11);
  // Each entry differs and is exact in binary, so a swapped or shifted slot shows up: entries 0 to
  // 8 fill the shared slots, 9 and 10 the bands.
  for (std::size_t i = 0; i < theta.size(); ++i) theta[i] = static_cast<double>(i) + 0.5;
  const FullParameters p = full_parameters(theta, layout);
  EXPECT_THAT(p.shared_values, ElementsAre(0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5));
  EXPECT_THAT(p.l3_values, ElementsAre(9.5, 10.5));
}

TEST(Layout, BandListedTwiceHasTwoFreeThirdLightsWithTheSameName) {
  const ParameterLayout layout =
      make_layout({0.4, 6000, 80, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{-1, 0.1, -1});
  const Names bands = {"SDSS_g", "SDSS_r", "SDSS_g"};
  // Names need not be unique, so a name alone can't identify an entry of theta.
  EXPECT_THAT(free_names(layout, bands), ElementsAre("SDSS_g_l3", "SDSS_g_l3"));
  // Position tells the two apart: 0.2 goes to band 0 and 0.25 to band 2, around the fixed 0.1.
  EXPECT_THAT(full_parameters(std::vector<double>{0.2, 0.25}, layout).l3_values, ElementsAre(0.2, 0.1, 0.25));
}

TEST(Layout, ThetaOfTheWrongLengthIsRejected) {
  // Only q and the single third light are free, so theta must have exactly two entries; one too
  // few and one too many both throw.
  const ParameterLayout layout = make_layout({-1, 6000, 80, 1, 0.2, 90, 100, 10, 0.9}, std::vector<double>{-1});
  EXPECT_THROW((void)full_parameters(std::vector<double>{0.3}, layout), std::invalid_argument);
  EXPECT_THROW((void)full_parameters(std::vector<double>{0.3, 0.1, 0.2}, layout), std::invalid_argument);
  EXPECT_NO_THROW((void)full_parameters(std::vector<double>{0.3, 0.1}, layout));
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

TEST(FittedNuisances, ThePhaseOffsetAndTheErrorScalesFollowTheThirdLights) {
  // Three parameters are free here: q, incl and the third light of B. That of V is fixed at 0, yet
  // V still gets an error scale below.
  ParameterLayout layout = make_layout({-1, 7000, -1, 0.95, 0.3, 90, 100, 20, 0.9}, std::vector<double>{-1, 0});
  layout.phase_offset = true;
  layout.error_scale = true;
  const std::vector<std::string> bands{"B", "V"};
  // 3 free parameters + 1 phase offset + 2 error scales, one per band.
  EXPECT_EQ(layout.free_count(), 6u);
  EXPECT_EQ(layout.phase_offset_index(), 3u);
  EXPECT_EQ(layout.error_scale_index(0), 4u);
  EXPECT_EQ(layout.error_scale_index(1), 5u);
  EXPECT_THAT(free_names(layout, bands),
              ::testing::ElementsAre("q", "incl", "B_l3", "phase_offset", "B_error_scale", "V_error_scale"));
  // Read by index: 0 to 2 are q, incl and B's third light, 3 is the phase offset, 4 and 5 are the
  // error scales of B and V.
  const FullParameters p = full_parameters(std::vector<double>{0.3, 70, 0.1, -0.004, 1.5, 2.5}, layout);
  EXPECT_EQ(p.shared_values[0], 0.3);
  EXPECT_THAT(p.l3_values, ::testing::ElementsAre(0.1, 0.0));
  EXPECT_EQ(p.phase_offset, -0.004);
  EXPECT_THAT(p.error_scale, ::testing::ElementsAre(1.5, 2.5));
  // Error scales without a phase offset come right after the third lights.
  layout.phase_offset = false;
  // The index follows the current flags, so changing a flag on an existing layout moves the later
  // entries: B's scale goes from 4 to 3.
  EXPECT_EQ(layout.error_scale_index(0), 3u);
  // Theta is now one entry shorter, and the phase offset that is not fitted comes back as 0.
  EXPECT_EQ(full_parameters(std::vector<double>{0.3, 70, 0.1, 1.5, 2.5}, layout).phase_offset, 0.0);
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

TEST(FittedNuisances, TheModelErrorScalesComeLastOnePerBand) {
  ParameterLayout layout = make_layout({-1, 7000, -1, 0.95, 0.3, 90, 100, 20, 0.9}, std::vector<double>{-1, 0});
  layout.phase_offset = true;
  layout.error_scale = true;
  layout.model_error_scale = true;
  const std::vector<std::string> bands{"B", "V"};
  // The six entries of the previous case plus one model error scale for each of the two bands.
  EXPECT_EQ(layout.free_count(), 8u);
  // The scales start after 3 free parameters, 1 phase offset and 2 error scales: 3 + 1 + 2 = 6.
  EXPECT_EQ(layout.model_error_scale_index(0), 6u);
  EXPECT_EQ(layout.model_error_scale_index(1), 7u);
  EXPECT_THAT(free_names(layout, bands),
              ::testing::ElementsAre("q", "incl", "B_l3", "phase_offset", "B_error_scale", "V_error_scale",
                                     "B_model_error_scale", "V_model_error_scale"));
  const FullParameters p = full_parameters(std::vector<double>{0.3, 70, 0.1, -0.004, 1.5, 2.5, 0.7, 3.0}, layout);
  EXPECT_THAT(p.error_scale, ::testing::ElementsAre(1.5, 2.5));
  EXPECT_THAT(p.model_error_scale, ::testing::ElementsAre(0.7, 3.0));
  // Without the other nuisances they follow the third lights.
  layout.phase_offset = false;
  layout.error_scale = false;
  // With both flags off, only the three free parameters come before the scales.
  EXPECT_EQ(layout.model_error_scale_index(0), 3u);
  EXPECT_THAT(full_parameters(std::vector<double>{0.3, 70, 0.1, 0.7, 3.0}, layout).model_error_scale,
              ::testing::ElementsAre(0.7, 3.0));
  // One shared scale serves every band.
  layout.model_error_scale_shared = true;
  // Sharing replaces the two per-band entries with one: 3 + 1 = 4.
  EXPECT_EQ(layout.free_count(), 4u);
  EXPECT_EQ(layout.model_error_scale_count(), 1u);
  // Band 1 gets the same index as band 0 would, so callers can keep asking per band.
  EXPECT_EQ(layout.model_error_scale_index(1), 3u);
  // The shared scale's name carries no band prefix.
  EXPECT_THAT(free_names(layout, bands), ::testing::ElementsAre("q", "incl", "B_l3", "model_error_scale"));
  // The single theta entry is copied out to each band, so the result still has one value per band.
  EXPECT_THAT(full_parameters(std::vector<double>{0.3, 70, 0.1, 0.7}, layout).model_error_scale,
              ::testing::ElementsAre(0.7, 0.7));
}

}  // namespace
}  // namespace cbfit
