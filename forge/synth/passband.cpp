/*
 * Models photometric bands as smooth analytic curves and tabulates the intensity of a grey
 * atmosphere through each of them. The IntensityTable constructor first tabulates the
 * band-integrated Planck function over temperature, then integrates it over depth at several
 * angles and fits a polynomial in mu to the result. Callers reach the single table through
 * instance(), turn a temperature into a grid position with locate() and pass that to
 * coefficients(). The result can go to surface_flux or evaluate_intensity. A band is identified
 * throughout by its position in kBands, which is also its row in the tables.
 */
#include "passband.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "quadrature.h"

namespace cbfit::synth {
namespace {

constexpr std::array<Band, 19> kBands{{
    {"Cousins_I", 7323, 8416},   {"Cousins_R", 5714, 7230}, {"Gaia_BP", 4090, 6610},
    {"Gaia_G", 4433, 8830},      {"Gaia_RP", 6490, 9450},   {"Johnson_B", 3896, 4873},
    {"Johnson_I", 7540, 9745},   {"Johnson_R", 5800, 7893}, {"Johnson_V", 5042, 5918},
    {"Kepler_mean", 4363, 8356}, {"SDSS_g", 4069, 5332},    {"SDSS_i", 6914, 8153},
    {"SDSS_r", 5600, 6749},      {"SDSS_z", 8284, 9279},    {"SuperWASP_post2004", 4000, 7000},
    {"TESS_T", 5793, 9830},      {"ZTF_g", 4143, 5463},     {"ZTF_i", 7209, 8672},
    {"ZTF_r", 5656, 7211},
}};

constexpr double kC2 = 1.438776877e8;  // h c / k in Angstrom K
constexpr int kSuperGaussOrder = 4;    // exponent 2n = 8

// Chosen so that the response is exactly one half at half_lo and half_hi: there u^8 = ln 2.
// Johnson_V has a half-width of 438 Angstrom, which gives a width of about 458.5.
double width(const Band& b) {
  return 0.5 * (b.half_hi - b.half_lo) / std::pow(std::numbers::ln2, 1.0 / (2 * kSuperGaussOrder));
}
double centre(const Band& b) { return 0.5 * (b.half_lo + b.half_hi); }

// Photon-weighted Planck function lambda * B_lambda, arbitrary units (lambda in microns).
double photon_planck(double lambda_angstrom, double t) {
  const double x = kC2 / (lambda_angstrom * t);
  // expm1 overflows a double a little above 709, and the value is negligible long before that.
  if (x > 700) return 0;
  const double lm = lambda_angstrom * 1e-4;
  return 1.0 / (lm * lm * lm * lm * std::expm1(x));
}

// Temperature grid of the tables: uniform in ln T.
constexpr double kPlanckLnLo = 5.703782474656201;   // ln 300
constexpr double kPlanckLnHi = 12.429216196844383;  // ln 250000
constexpr int kPlanckN = 2000;
constexpr double kLdLnLo = 6.907755278982137;   // ln 1000
constexpr double kLdLnHi = 11.002099841204238;  // ln 60000
constexpr int kLdN = 800;
constexpr int kDepthNodes = 32;
constexpr int kMuNodes = 16;

// Depth quadrature for integral_0^inf g(t) e^-t dt via u = 1 - e^-t.
const QuadratureRule& depth_rule() {
  static const QuadratureRule rule = [] {
    QuadratureRule r = gauss_legendre_01(kDepthNodes);
    // With du = e^-t dt the exponential is absorbed into the substitution, so only the nodes
    // change and the weights stay as they are.
    for (double& u : r.nodes) u = -std::log1p(-u);
    return r;
  }();
  return rule;
}

// Solves the small normal-equation system A c = b by Gaussian elimination with pivoting.
LdCoefficients solve(std::array<std::array<double, kLdTerms>, kLdTerms> a, LdCoefficients b) {
  // The matrix and right-hand side are copies, so the caller can reuse its own. Rows of both must
  // be swapped together, and the matrix must not be singular because the pivots are divisors.
  for (int col = 0; col < kLdTerms; ++col) {
    int piv = col;
    for (int r = col + 1; r < kLdTerms; ++r)
      if (std::abs(a[r][col]) > std::abs(a[piv][col])) piv = r;
    std::swap(a[col], a[piv]);
    std::swap(b[col], b[piv]);
    for (int r = col + 1; r < kLdTerms; ++r) {
      const double m = a[r][col] / a[col][col];
      for (int k = col; k < kLdTerms; ++k) a[r][k] -= m * a[col][k];
      b[r] -= m * b[col];
    }
  }
  // Back-substitution from the last row up; each step uses only unknowns already found.
  LdCoefficients x{};
  for (int r = kLdTerms - 1; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < kLdTerms; ++k) s -= a[r][k] * x[k];
    x[r] = s / a[r][r];
  }
  return x;
}

}  // namespace

std::span<const Band> standard_bands() { return kBands; }

std::size_t band_index(std::string_view name) {
  for (std::size_t i = 0; i < kBands.size(); ++i)
    if (kBands[i].name == name) return i;
  std::string known;
  for (const Band& b : kBands) known += (known.empty() ? "" : ", ") + std::string(b.name);
  throw std::invalid_argument("unknown band '" + std::string(name) + "' (known: " + known + ")");
}

// Empty items are skipped, order and repeats are kept, and blanks are not trimmed: "ZTF_g,,ZTF_r"
// gives two bands, while "ZTF_g, ZTF_r" throws because " ZTF_r" is not a known name.
std::vector<Band> parse_band_list(std::string_view list) {
  std::vector<Band> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (!item.empty()) out.push_back(kBands[band_index(item)]);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.empty()) throw std::invalid_argument("empty band list");
  return out;
}

double band_response(const Band& band, double lambda) {
  const double u = (lambda - centre(band)) / width(band);
  const double u2 = u * u, u4 = u2 * u2;
  return std::exp(-u4 * u4);
}

// Square root of the integral of S * lambda over that of S / lambda; the common step cancels. The
// range ends at 1.8 widths, where the response is about e^-110, so the end points need no special
// weight.
double band_pivot(const Band& band) {
  const double c = centre(band), w = width(band);
  double a = 0, b = 0;
  constexpr int n = 2000;
  for (int i = 0; i <= n; ++i) {
    const double l = c - 1.8 * w + 3.6 * w * i / n;
    const double s = band_response(band, l);
    a += s * l;
    b += s / l;
  }
  return std::sqrt(a / b);
}

// Integrates the source function along the line of sight, with optical depth mu * t and T^4 = 3/4
// t_eff^4 (mu * t + 2/3). At mu = 0 this is a single temperature, about 0.84 t_eff. Dividing by
// lambda removes the photon weighting.
double grey_intensity_mono(double lambda, double t_eff, double mu) {
  const QuadratureRule& r = depth_rule();
  double sum = 0;
  for (std::size_t i = 0; i < r.nodes.size(); ++i) {
    const double t = t_eff * std::pow(0.75 * (mu * r.nodes[i] + 2.0 / 3.0), 0.25);
    sum += r.weights[i] * photon_planck(lambda, t) / lambda;
  }
  return sum;
}

// Integrates 2 pi I(mu) mu over mu from 0 to 1; the term mu^k contributes 1 / (k + 2).
double surface_flux(const LdCoefficients& c) {
  double s = 0;
  for (int k = 0; k < kLdTerms; ++k) s += c[static_cast<std::size_t>(k)] / (k + 2);
  return 2 * std::numbers::pi * s;
}

double surface_flux(const LdCoefficients& c, IntensityBasis basis) {
  if (basis == IntensityBasis::mu_powers) return surface_flux(c);
  double s = 0;
  // Here term k is mu^(k/2), so its integral against mu is 1 / (k/2 + 2).
  for (int k = 0; k < kLdTerms; ++k) s += c[static_cast<std::size_t>(k)] / (0.5 * k + 2);
  return 2 * std::numbers::pi * s;
}

double evaluate_intensity(const LdCoefficients& c, IntensityBasis basis, double mu) {
  // The clamp keeps the square root real when mu falls slightly below zero.
  const double x = basis == IntensityBasis::half_powers ? std::sqrt(std::max(mu, 0.0)) : mu;
  double v = 0;
  for (int k = kLdTerms - 1; k >= 0; --k) v = v * x + c[static_cast<std::size_t>(k)];
  return v;
}

// The table is built on the first call, which is therefore slow; later calls return the same
// object.
const IntensityTable& IntensityTable::instance() {
  static const IntensityTable table;
  return table;
}

double IntensityTable::band_planck(std::size_t band, double t) const {
  const double pos = (std::log(t) - kPlanckLnLo) / (kPlanckLnHi - kPlanckLnLo) * (kPlanckN - 1);
  // Only the index is clamped, to kPlanckN - 2 at most, so that row[i + 1] exists. The fraction
  // below uses the unclamped position and continues the end segment's slope in ln T.
  const double cl = std::clamp(pos, 0.0, kPlanckN - 1.000001);
  const auto i = static_cast<std::size_t>(cl);
  const double fr = pos - static_cast<double>(i);  // may extrapolate at the ends
  const double* row = &ln_planck_[band * kPlanckN];
  return std::exp(row[i] + fr * (row[i + 1] - row[i]));
}

double IntensityTable::exact_intensity(std::size_t band, double t, double mu) const {
  const QuadratureRule& r = depth_rule();
  double sum = 0;
  for (std::size_t i = 0; i < r.nodes.size(); ++i)
    sum += r.weights[i] * band_planck(band, t * std::pow(0.75 * (mu * r.nodes[i] + 2.0 / 3.0), 0.25));
  return sum;
}

IntensityTable::IntensityTable() : nbands_(kBands.size()) {
  // Band-integrated photon Planck function on a fine temperature grid.
  ln_planck_.resize(nbands_ * kPlanckN);
  for (std::size_t b = 0; b < nbands_; ++b) {
    const double c = centre(kBands[b]), w = width(kBands[b]);
    constexpr int nl = 160;
    for (int i = 0; i < kPlanckN; ++i) {
      const double t = std::exp(kPlanckLnLo + (kPlanckLnHi - kPlanckLnLo) * i / (kPlanckN - 1));
      double s = 0;
      for (int j = 0; j <= nl; ++j) {
        const double l = c - 1.6 * w + 3.2 * w * j / nl;
        s += band_response(kBands[b], l) * photon_planck(l, t);
      }
      // The sum leaves out the wavelength step, which differs from band to band, so values are
      // comparable within one band only. The floor keeps the logarithm finite.
      ln_planck_[b * kPlanckN + static_cast<std::size_t>(i)] = std::log(std::max(s, 1e-300));
    }
  }
  // Limb-darkening fits on Chebyshev nodes in mu.
  std::array<double, kMuNodes> mus{};
  // These nodes crowd towards the limb and the disc centre without reaching mu = 0 or 1.
  for (int j = 0; j < kMuNodes; ++j)
    mus[static_cast<std::size_t>(j)] = 0.5 - 0.5 * std::cos(std::numbers::pi * (j + 0.5) / kMuNodes);
  std::array<std::array<double, kLdTerms>, kLdTerms> ata{};
  // The normal matrix depends only on the nodes, so one copy serves every band and temperature.
  for (double m : mus)
    for (int a = 0; a < kLdTerms; ++a)
      for (int b = 0; b < kLdTerms; ++b) ata[a][b] += std::pow(m, a + b);
  ld_.resize(nbands_ * kLdN * kLdTerms);
  // This stage needs ln_planck_ to be complete, since exact_intensity reads it through
  // band_planck.
  for (std::size_t b = 0; b < nbands_; ++b) {
    for (int i = 0; i < kLdN; ++i) {
      const double t = std::exp(kLdLnLo + (kLdLnHi - kLdLnLo) * i / (kLdN - 1));
      std::array<double, kMuNodes> val{};
      LdCoefficients atb{};
      for (std::size_t j = 0; j < mus.size(); ++j) {
        val[j] = exact_intensity(b, t, mus[j]);
        for (int a = 0; a < kLdTerms; ++a) atb[static_cast<std::size_t>(a)] += std::pow(mus[j], a) * val[j];
      }
      const LdCoefficients c = solve(ata, atb);
      // The sum of the coefficients is the fitted intensity at mu = 1, the scale for the stored
      // row.
      double i1 = 0;
      for (double ck : c) i1 += ck;
      const double exact1 = exact_intensity(b, t, 1.0);
      for (std::size_t j = 0; j < mus.size(); ++j) {
        double fit = 0;
        for (int k = kLdTerms - 1; k >= 0; --k) fit = fit * mus[j] + c[static_cast<std::size_t>(k)];
        // The misfit is measured against the intensity at disc centre, and temperatures of 2500 K
        // and below are left out of the maximum.
        if (t > 2500) max_fit_error_ = std::max(max_fit_error_, std::abs(fit - val[j]) / exact1);
      }
      double* row = &ld_[(b * kLdN + static_cast<std::size_t>(i)) * kLdTerms];
      // The first slot holds ln I(1) in place of the constant term, which can be recovered because
      // the scaled coefficients add up to 1.
      row[0] = std::log(i1);
      for (int k = 1; k < kLdTerms; ++k) row[k] = c[static_cast<std::size_t>(k)] / i1;
    }
  }
}

// Temperatures outside the grid take the value at its edge, unlike in band_planck. The position
// does not depend on the band, so one call can serve several bands.
IntensityTable::GridPos IntensityTable::locate(double t) const {
  const double pos = std::clamp((std::log(t) - kLdLnLo) / (kLdLnHi - kLdLnLo) * (kLdN - 1), 0.0, kLdN - 1.000001);
  const auto i = static_cast<std::size_t>(pos);
  return {i, pos - static_cast<double>(i)};
}

LdCoefficients IntensityTable::coefficients(std::size_t band, GridPos pos) const {
  const std::size_t i = pos.index;
  const double fr = pos.frac;
  const double* r0 = &ld_[(band * kLdN + i) * kLdTerms];
  const double* r1 = r0 + kLdTerms;
  // Interpolating the logarithm follows the steep rise of intensity with temperature better than
  // interpolating the intensity, and keeps it positive.
  const double i1 = std::exp(r0[0] + fr * (r1[0] - r0[0]));
  LdCoefficients c{};
  double rest = 0;
  for (int k = 1; k < kLdTerms; ++k) {
    const double ck = r0[k] + fr * (r1[k] - r0[k]);
    c[static_cast<std::size_t>(k)] = i1 * ck;
    rest += ck;
  }
  // Restores the constant term so that the coefficients add up to i1. If the other ratios sum to
  // 0.4, c[0] is 0.6 * i1.
  c[0] = i1 * (1 - rest);
  return c;
}

}  // namespace cbfit::synth
