/*
 * Builds small synthetic training sets from closed formulas, so that training can be tested
 * without real light-curve synthesis. Each row draws its parameters from a fixed box, and curves,
 * light fractions, radii and potential are then computed from them without further random numbers.
 * The same rows, seed and bands therefore give the same set again.
 */
#include "toy_set.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace cbfit::train {

// The list is built on the first call and lives until the program ends, so the reference stays
// valid.
const std::vector<std::string>& standard_band_names() {
  static const std::vector<std::string> names = {
      "Cousins_I",          "Cousins_R", "Gaia_BP",     "Gaia_G", "Gaia_RP", "Johnson_B", "Johnson_I",
      "Johnson_R",          "Johnson_V", "Kepler_mean", "SDSS_g", "SDSS_i",  "SDSS_r",    "SDSS_z",
      "SuperWASP_post2004", "TESS_T",    "ZTF_g",       "ZTF_i",  "ZTF_r"};
  return names;
}

TrainingSet make_toy_set(std::size_t rows, std::uint64_t seed, const std::vector<std::string>& bands) {
  // The training box: q, t1, incl, t2_t1, f, colat, long, radius, relteff, l3.
  constexpr double lo[kParams] = {0.05, 4000, 30, 0.8, 0, 0, 0, 0, 0.7, 0};
  constexpr double hi[kParams] = {1.0, 8000, 90, 1.2, 1, 180, 360, 60, 1.3, 0.6};
  constexpr double two_pi = 2.0 * std::numbers::pi;
  std::mt19937_64 engine(seed);
  // Keeps the top 53 bits and scales them to [0, 1). Unlike std::uniform_real_distribution, this
  // gives the same values with every standard library.
  const auto uniform = [&engine] { return static_cast<double>(engine() >> 11) * 0x1.0p-53; };

  TrainingSet set;
  set.bands = bands;
  set.rows = rows;
  const std::size_t nb = bands.size();
  set.inputs.resize(rows * kParams);
  set.flux.resize(rows * nb * kPhases);
  set.lfrac.resize(rows * nb * 2);
  set.r1r2pot.resize(rows * 3);
  for (std::size_t r = 0; r < rows; ++r) {
    double* p = &set.inputs[r * kParams];
    for (std::size_t j = 0; j < kParams; ++j) p[j] = lo[j] + (hi[j] - lo[j]) * uniform();
    const double q = p[0], t1 = p[1], incl = p[2] * std::numbers::pi / 180, t21 = p[3], f = p[4];
    const double colat = p[5] * std::numbers::pi / 180, lon = p[6] / 360, rad = p[7] / 60;
    const double relteff = p[8], l3 = p[9];
    const double s2 = std::sin(incl) * std::sin(incl);
    for (std::size_t b = 0; b < nb; ++b) {
      // The wavelength follows the position in bands, not the name: SDSS_g gets 0.4 when listed
      // alone but 0.9 in the standard list.
      const double w = 0.4 + 0.05 * static_cast<double>(b);  // a stand-in wavelength [um]
      const double temp = std::pow(t1 / 6000.0, -1.0 / w);   // cooler stars vary more
      const double amp = 0.12 * s2 * (0.4 + q) * (1.0 + 0.3 * f) * std::min(temp, 2.0);
      const double odd = 0.25 * amp * (1.0 - std::pow(t21, 4.0 / w));
      // Zero for radius 0 or relteff 1, and negative for relteff above 1, which brightens the
      // curve.
      const double spot = 0.08 * (1.0 - relteff) * rad * rad * std::sin(colat) * std::sin(incl);
      std::array<double, kPhases> fb{};
      for (std::size_t k = 0; k < kPhases; ++k) {
        const double ph = static_cast<double>(k) / 99.0;
        const double ell = amp * 0.5 * (1.0 + std::cos(2.0 * two_pi * ph));
        const double ecl = odd * std::cos(two_pi * ph);
        const double sp = spot * std::max(0.0, std::cos(two_pi * (ph - lon)));
        fb[k] = 1.0 - ell - ecl - sp;
      }
      const double mx = *std::max_element(fb.begin(), fb.end());
      for (std::size_t k = 0; k < kPhases; ++k) {
        // Mixing after the division by mx keeps the peak at 1.
        set.flux[(r * nb + b) * kPhases + k] = (1.0 - l3) * fb[k] / mx + l3;
      }
      const double ratio = std::pow(q, 0.92) * std::pow(t21, 4.0 / w);
      const double l1 = 1.0 / (1.0 + ratio);
      set.lfrac[(r * nb + b) * 2] = (1.0 - l3) * l1;
      set.lfrac[(r * nb + b) * 2 + 1] = (1.0 - l3) * (1.0 - l1);
    }
    // Radii and potential depend on q and f alone, so they are set once per row, outside the band
    // loop.
    const double r1 = 0.47 - 0.13 * q + 0.04 * f * (1.0 - 0.5 * q);
    set.r1r2pot[r * 3] = r1;
    set.r1r2pot[r * 3 + 1] = r1 * std::pow(q, 0.46) * (1.0 + 0.05 * f);
    set.r1r2pot[r * 3 + 2] = 1.75 + 1.9 * std::exp(-1.2 * q) * (1.0 - 0.05 * f) + 0.1 * q * q;
  }
  return set;
}

}  // namespace cbfit::train
