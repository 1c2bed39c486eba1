// Passband stand-ins and the grey-atmosphere intensity table.
#include "passband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

namespace cbfit::synth {
namespace {

TEST(Bands, NamesAndOrderAreTheTrainingBands) {
  const char* expected[] = {"Cousins_I", "Cousins_R", "Gaia_BP",   "Gaia_G",    "Gaia_RP",
                            "Johnson_B", "Johnson_I", "Johnson_R", "Johnson_V", "Kepler_mean",
                            "SDSS_g",    "SDSS_i",    "SDSS_r",    "SDSS_z",    "SuperWASP_post2004",
                            "TESS_T",    "ZTF_g",     "ZTF_i",     "ZTF_r"};
  ASSERT_EQ(standard_bands().size(), 19u);
  for (std::size_t i = 0; i < 19; ++i) EXPECT_EQ(standard_bands()[i].name, expected[i]);
  EXPECT_EQ(parse_band_list("SDSS_r,Johnson_V").at(1).name, "Johnson_V");
  EXPECT_THROW(parse_band_list("SDSS_g,SDSS_x"), std::invalid_argument);
}

// The super-Gaussian stand-ins, centred between the published half-maximum edges, reproduce the
// published pivot wavelengths to 1.5 %, except for the lopsided SDSS z (2 %) and Gaia BP (5 %)
// curves.
TEST(Bands, PivotsMatchPublishedValues) {
  const std::pair<const char*, double> pivots[] = {
      {"Johnson_B", 4417}, {"Johnson_V", 5525}, {"Johnson_R", 6899}, {"Johnson_I", 8739}, {"Cousins_R", 6451},
      {"Cousins_I", 7876}, {"SDSS_g", 4702},    {"SDSS_r", 6176},    {"SDSS_i", 7490},    {"SDSS_z", 8947},
      {"ZTF_g", 4784},     {"ZTF_r", 6417},     {"ZTF_i", 7867},     {"TESS_T", 7796},    {"Kepler_mean", 6304},
      {"Gaia_G", 6573},    {"Gaia_BP", 5052}};
  for (const auto& [name, pivot] : pivots) {
    const Band& b = standard_bands()[band_index(name)];
    const double tol = std::string_view(name) == "Gaia_BP" ? 0.05 : std::string_view(name) == "SDSS_z" ? 0.02 : 0.015;
    EXPECT_NEAR(band_pivot(b) / pivot, 1.0, tol) << name;
    EXPECT_NEAR(band_response(b, b.half_lo), 0.5, 1e-9) << name;
    EXPECT_NEAR(band_response(b, b.half_hi), 0.5, 1e-9) << name;
  }
}

// Linear limb-darkening coefficient of the monochromatic grey atmosphere (sheet, section 3),
// least squares on mu = 0.05 ... 1.
TEST(GreyAtmosphere, LinearCoefficientsMatchReference) {
  struct Row {
    double t, lambda, u;
  };
  const Row rows[] = {{4500, 4400, 0.917}, {4500, 5500, 0.785}, {5800, 5500, 0.649},
                      {5800, 9000, 0.446}, {6500, 6400, 0.528}, {6500, 7900, 0.451}};
  for (const Row& r : rows) {
    const double i1 = grey_intensity_mono(r.lambda, r.t, 1.0);
    // Fit y = 1 - u (1 - mu) with y = I / I(1): u = sum (1-y)(1-mu) / sum (1-mu)^2.
    double num = 0, den = 0;
    for (int k = 0; k < 96; ++k) {
      const double mu = 0.05 + 0.95 * k / 95.0;
      const double y = grey_intensity_mono(r.lambda, r.t, mu) / i1;
      num += (1 - y) * (1 - mu);
      den += (1 - mu) * (1 - mu);
    }
    EXPECT_NEAR(num / den, r.u, 0.005) << r.t << " K, " << r.lambda << " A";
  }
}

TEST(IntensityTable, PolynomialFitFollowsTheAtmosphere) {
  const IntensityTable& t = IntensityTable::instance();
  EXPECT_LT(t.max_fit_error(), 1e-3);
  for (std::size_t b : {band_index("Johnson_B"), band_index("TESS_T")}) {
    for (double temp : {3500.0, 5123.0, 6800.0, 9300.0}) {
      const LdCoefficients c = t.coefficients(b, temp);
      for (double mu : {0.02, 0.3, 0.77, 1.0}) {
        double fit = 0;
        for (int k = kLdTerms - 1; k >= 0; --k) fit = fit * mu + c[static_cast<std::size_t>(k)];
        EXPECT_NEAR(fit / t.exact_intensity(b, temp, 1.0),
                    t.exact_intensity(b, temp, mu) / t.exact_intensity(b, temp, 1.0), 1e-3)
            << "band " << b << " T " << temp << " mu " << mu;
      }
    }
  }
  // Hotter is brighter, steeply so in the blue.
  const std::size_t blue = band_index("Johnson_B");
  EXPECT_GT(surface_flux(t.coefficients(blue, 6000)) / surface_flux(t.coefficients(blue, 5000)), 2.0);
}

}  // namespace
}  // namespace cbfit::synth
