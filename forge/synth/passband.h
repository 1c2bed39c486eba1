#pragma once
// Passbands and the tabulated emergent intensity of a grey (Eddington) atmosphere.
//
// Each of the 19 training bands is stood in for by a super-Gaussian response
// S(lambda) = exp(-((lambda - centre) / w)^8) whose half-maximum points are the band's published
// half-maximum edges (Angstrom). Detectors count photons: the band intensity is
// integral S(lambda) lambda I_lambda d lambda (arbitrary but fixed units per band).
//
// Limb darkening: I_lambda(T_eff, mu) = integral_0^inf B_lambda(T(mu t)) e^-t dt with
// T^4(tau) = 3/4 T_eff^4 (tau + 2/3). Per band this is fitted once per temperature by a
// polynomial I(mu) = sum_k c_k mu^k (k < kLdTerms) and tabulated on a fine log T grid, so the
// light-curve loop only interpolates. The table is built once per process on first use
// (thread-safe) and is immutable afterwards.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cbfit::synth {

struct Band {
  std::string_view name;
  double half_lo = 0, half_hi = 0;  // half-maximum edges, Angstrom
};

// The 19 training bands, in the fixed order used by the training files.
std::span<const Band> standard_bands();
// Position of `name` in standard_bands(); throws std::invalid_argument naming the band.
std::size_t band_index(std::string_view name);
// Parses "SDSS_g,SDSS_r" into bands; throws std::invalid_argument for an unknown name.
std::vector<Band> parse_band_list(std::string_view comma_separated);

double band_response(const Band& band, double lambda_angstrom);
// sqrt(int S lambda / int S / lambda), Angstrom.
double band_pivot(const Band& band);

// Monochromatic grey-atmosphere intensity (arbitrary units) at wavelength lambda (Angstrom).
double grey_intensity_mono(double lambda_angstrom, double t_eff, double mu);

inline constexpr int kLdTerms = 5;
using LdCoefficients = std::array<double, kLdTerms>;

class IntensityTable {
 public:
  static const IntensityTable& instance();
  // c_k of the band's I(mu) at effective temperature t (clamped to the table's range,
  // 1000-60000 K).
  LdCoefficients coefficients(std::size_t band, double t) const { return coefficients(band, locate(t)); }
  // Position of t in the temperature grid, shared by all bands of one temperature.
  struct GridPos {
    std::size_t index = 0;
    double frac = 0;
  };
  GridPos locate(double t) const;
  LdCoefficients coefficients(std::size_t band, GridPos pos) const;
  // Exact (quadrature) band intensity, for checks of the fit.
  double exact_intensity(std::size_t band, double t, double mu) const;
  // Largest relative fit error |fit - exact| / I(1) seen while building the table.
  double max_fit_error() const { return max_fit_error_; }

 private:
  IntensityTable();
  double band_planck(std::size_t band, double t) const;  // interpolated photon-weighted B
  std::size_t nbands_ = 0;
  std::vector<double> ln_planck_;  // [band][i] ln of integral S lambda B_lambda(T_i)
  std::vector<double> ld_;         // [band][i][k]: ln I(1), then c_k / I(1) for k >= 1
  double max_fit_error_ = 0;
};

// The basis of I(mu) = sum_k c_k b_k(mu): b_k = mu^k (the grey atmosphere's), or mu^(k/2)
// (1, sqrt mu, mu, mu^1.5, mu^2: laws with a steep limb, such as power-2).
enum class IntensityBasis { mu_powers, half_powers };

// Emergent band flux per unit area, 2 pi integral I mu dmu, of a law with coefficients c.
double surface_flux(const LdCoefficients& c);
double surface_flux(const LdCoefficients& c, IntensityBasis basis);
// I(mu) = sum_k c_k b_k(mu).
double evaluate_intensity(const LdCoefficients& c, IntensityBasis basis, double mu);

}  // namespace cbfit::synth
