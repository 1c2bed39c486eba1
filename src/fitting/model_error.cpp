/*
 * Prepares and evaluates a Gaussian likelihood whose covariance is a diagonal D plus a low-rank
 * part U U^T from the model's own error. build_model_error does the costly work once per band: it
 * reads the factor through flux_error_factor, resamples it at the observed phases and stores a
 * projector P. Chi2 is then the diagonal sum minus |P r|^2, so no full covariance matrix is ever
 * formed or inverted. band_log_likelihood applies this to one residual at the observed phases,
 * while subtract_projections applies it to many model curves directly on the phase grid.
 */
#include "fitting/model_error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

#include "fitting/spline.h"
#include "fitting/vector_clones.h"
#include "util/errors.h"

namespace cbfit {
namespace {

constexpr std::size_t kProjectionLanes = 4;  // doubles in an AVX2 register

// Gives each complaint about the metadata the same form, with the model file and the key in front.
// It does not return, so the checks in flux_error_factor can go on using a value once they have
// passed it.
[[noreturn]] void bad_factor(const ModelSession& model, const std::string& what) {
  throw ModelError(model.file().string() + ": metadata \"" + std::string(kFluxErrorFactorKey) + "\" " + what);
}

// Cholesky factor (lower, row-major) of the symmetric positive definite k x k matrix `a`.
std::vector<double> cholesky(std::vector<double> a, std::size_t k) {
  // Works column by column on its own copy and reads only the lower triangle. For the rows (4, 2)
  // and (2, 5) the first column becomes 2 and 1, then the second pivot is sqrt(5 - 1) = 2.
  for (std::size_t j = 0; j < k; ++j) {
    double d = a[j * k + j];
    for (std::size_t p = 0; p < j; ++p) d -= a[j * k + p] * a[j * k + p];
    // I + U^T D^-1 U has every eigenvalue >= 1, so d stays positive.
    d = std::sqrt(d);
    a[j * k + j] = d;
    for (std::size_t i = j + 1; i < k; ++i) {
      double v = a[i * k + j];
      for (std::size_t p = 0; p < j; ++p) v -= a[i * k + p] * a[j * k + p];
      a[i * k + j] = v / d;
    }
    for (std::size_t i = 0; i < j; ++i) a[i * k + j] = 0.0;
  }
  return a;
}

}  // namespace

// A model without the metadata is a normal case and gives an empty vector with rank 0. Metadata
// that is present but malformed throws, so a damaged factor is not mistaken for an absent one.
std::vector<double> flux_error_factor(const ModelSession& model, std::size_t& rank) {
  rank = 0;
  const std::optional<std::string> text = model.metadata(kFluxErrorFactorKey);
  if (!text) return {};
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error&) {
    bad_factor(model, "is not valid JSON");
  }
  if (!value.is_object()) bad_factor(model, "must be a JSON object");
  const auto phases = value.find("phases");
  const auto k = value.find("rank");
  const auto factor = value.find("factor");
  if (phases == value.end() || !phases->is_number_unsigned() || phases->get<std::size_t>() != kModelGridSize)
    bad_factor(model, "must state \"phases\": " + std::to_string(kModelGridSize));
  if (k == value.end() || !k->is_number_unsigned() || k->get<std::size_t>() == 0)
    bad_factor(model, "must state a positive whole \"rank\"");
  const std::size_t stated_rank = k->get<std::size_t>();
  // phases x rank without forming the product, which a huge rank would wrap round.
  const bool sized = factor != value.end() && factor->is_array() && factor->size() % kModelGridSize == 0 &&
                     factor->size() / kModelGridSize == stated_rank;
  if (!sized) {
    // The message states the product only when it fits in size_t, and otherwise spells out the two
    // factors.
    const std::string expected = stated_rank <= std::numeric_limits<std::size_t>::max() / kModelGridSize
                                     ? std::to_string(kModelGridSize * stated_rank)
                                     : std::to_string(kModelGridSize) + " x " + std::to_string(stated_rank);
    bad_factor(model, "must hold \"factor\" with phases x rank = " + expected + " numbers");
  }
  rank = stated_rank;
  std::vector<double> out;
  // The numbers keep their order in the array, which build_model_error reads as one row of rank
  // values per phase.
  out.reserve(factor->size());
  for (const auto& v : *factor) {
    if (!v.is_number()) bad_factor(model, "holds a factor entry that is not a number");
    out.push_back(v.get<double>());
  }
  return out;
}

// Entry b of the result belongs to session b, and curves must have at least as many entries as
// there are sessions. bands may be shorter; a band beyond its end has no sigma to look up and is
// reported by its number, counted from 1.
ModelErrorTerms build_model_error(const std::vector<LightCurve>& curves, const std::vector<ModelSession>& lc_sessions,
                                  std::span<const std::string> bands,
                                  const std::map<std::string, double, std::less<>>& model_sigma,
                                  double factor_scale) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  ModelErrorTerms terms;
  for (std::size_t b = 0; b < lc_sessions.size(); ++b) {
    const LightCurve& lc = curves[b];
    const std::size_t n = lc.size();
    BandNoise band;
    std::size_t k = 0;
    const std::vector<double> factor = flux_error_factor(lc_sessions[b], k);
    double sigma_m = 0.0;
    // The model's own factor takes precedence: model_sigma is consulted only when there is none,
    // so a band does not get both kinds of model error.
    if (factor.empty()) {
      const auto found = b < bands.size() ? model_sigma.find(bands[b]) : model_sigma.end();
      if (found != model_sigma.end()) sigma_m = found->second;
      else terms.bands_without_error.push_back(b < bands.size() ? bands[b] : std::to_string(b + 1));
    }
    band.inv_var.resize(n);
    band.error.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Independent errors add in quadrature: 0.003 measured and 0.004 from the model give a
      // variance of 0.000025 and an error of 0.005.
      const double var = lc.err[i] * lc.err[i] + sigma_m * sigma_m;
      band.inv_var[i] = 1.0 / var;
      // Without a model sigma the measured error is passed on as it is, because the square root of
      // its square could differ in the last bit.
      band.error[i] = sigma_m == 0.0 ? lc.err[i] : std::sqrt(var);
      band.log_norm += std::log(two_pi * var);
    }
    if (k > 0 && n > 0) {
      // U = S F: each column of F resampled at the observed phases (n x k, row-major).
      std::vector<double> u(n * k);
      // One spline object is refitted for each column here and again for each unit vector below,
      // so an evaluation must come before the next fit.
      GridSpline spline;
      std::array<double, kModelGridSize> column{};
      for (std::size_t j = 0; j < k; ++j) {
        for (std::size_t i = 0; i < kModelGridSize; ++i) column[i] = factor_scale * factor[i * k + j];
        spline.fit(std::span<const double, kModelGridSize>(column));
        for (std::size_t i = 0; i < n; ++i) u[i * k + j] = spline(lc.phase[i]);
      }
      // M = I + U^T D^-1 U, then L with L L^T = M.
      std::vector<double> m(k * k, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < k; ++a)
          for (std::size_t c = 0; c <= a; ++c) m[a * k + c] += u[i * k + a] * band.inv_var[i] * u[i * k + c];
      for (std::size_t a = 0; a < k; ++a) {
        // The added identity keeps M positive definite even when columns of U are zero or depend
        // on each other, which the Cholesky step needs.
        m[a * k + a] += 1.0;
        for (std::size_t c = 0; c < a; ++c) m[c * k + a] = m[a * k + c];
      }
      const std::vector<double> l = cholesky(std::move(m), k);
      // By the matrix determinant lemma, det(D + U U^T) = det(D) det(M), and det(M) is the squared
      // product of L's diagonal. This completes log_norm, which already holds the logs of D.
      for (std::size_t a = 0; a < k; ++a) band.log_norm += 2.0 * std::log(l[a * k + a]);
      // P = L^-1 (U^T D^-1), by forward substitution column by column.
      band.rank = k;
      band.projector.assign(k * n, 0.0);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < k; ++a) {
          // The k values of one observation are stored side by side, so the array is P transposed.
          // Row a needs the rows above it already solved, hence the rising order of a.
          double v = u[i * k + a] * band.inv_var[i];
          for (std::size_t c = 0; c < a; ++c) v -= l[a * k + c] * band.projector[i * k + c];
          band.projector[i * k + a] = v / l[a * k + a];
        }
      }
      // P f, and P S column by column: S e_j is the spline through the j-th unit vector.
      const std::size_t kw = (k + kProjectionLanes - 1) / kProjectionLanes * kProjectionLanes;
      band.grid_width = kw;
      band.observed_projection.assign(kw, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < k; ++a) band.observed_projection[a] += band.projector[i * k + a] * lc.flux[i];
      band.grid_projector.assign(kModelGridSize * kw, 0.0);
      std::array<double, kModelGridSize> unit{};
      // Turns P into a matrix that acts on the grid values of a model curve, which spares a spline
      // fit per curve later. This relies on the spline being linear in its knot values.
      for (std::size_t j = 0; j < kModelGridSize; ++j) {
        unit.fill(0.0);
        unit[j] = 1.0;
        spline.fit(std::span<const double, kModelGridSize>(unit));
        for (std::size_t i = 0; i < n; ++i) {
          const double s_ij = spline(lc.phase[i]);
          for (std::size_t a = 0; a < k; ++a) band.grid_projector[j * kw + a] += band.projector[i * k + a] * s_ij;
        }
      }
    }
    terms.bands.push_back(std::move(band));
  }
  return terms;
}

// scratch needs room for at least band.rank values and is overwritten. With one point, D = 1, U =
// 1 and r = 2, M is 2 and P is 1 / sqrt(2), so chi2 is 4 - 2 = 2, the same as r^2 / (1 + 1).
double band_log_likelihood(const BandNoise& band, std::span<const double> residual, std::span<double> scratch) noexcept {
  const std::size_t n = residual.size();
  const std::size_t k = band.rank;
  double chi2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) chi2 += residual[i] * residual[i] * band.inv_var[i];
  if (k == 0) return -0.5 * (chi2 + band.log_norm);
  // y = P r, row by row of P^T: the k sums are independent, so the inner loop vectorises.
  double* y = scratch.data();
  std::fill_n(y, k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = residual[i];
    const double* p = &band.projector[i * k];
    for (std::size_t a = 0; a < k; ++a) y[a] += p[a] * r;
  }
  for (std::size_t a = 0; a < k; ++a) chi2 -= y[a] * y[a];
  return -0.5 * (chi2 + band.log_norm);
}

// chi2 must already hold each curve's diagonal sum on entry, since only the projection part is
// taken off here. model_grid holds the curves one after another, kModelGridSize values each.
CBFIT_VECTOR_CLONES void subtract_projections(const BandNoise& band, std::span<const float> model_grid,
                                              std::size_t curves, std::span<double> chi2) noexcept {
  // Up to four curves at a time, whose sums are independent of each other (so the updates of one
  // knot do not wait for the previous knot's), kMaxWidth projections each on the stack; the
  // padding's zeros give projections of 0.
  constexpr std::size_t kGroup = 4, kMaxWidth = 32;
  static_assert(kMaxWidth % kProjectionLanes == 0);
  const std::size_t kw = band.grid_width;
  if (band.rank == 0) return;
  std::array<double, kGroup * kMaxWidth> y{};
  // Ten curves go as groups of 4, 4 and 2, and a grid width of 40 as blocks of 32 and 8. Each
  // block starts afresh from the observed projection, and its squares are taken off before the
  // next block reuses y.
  for (std::size_t r0 = 0; r0 < curves; r0 += kGroup) {
    const std::size_t group = std::min(kGroup, curves - r0);
    for (std::size_t a0 = 0; a0 < kw; a0 += kMaxWidth) {
      const std::size_t width = std::min(kMaxWidth, kw - a0);
      for (std::size_t c = 0; c < group; ++c)
        for (std::size_t a = 0; a < width; ++a) y[c * kMaxWidth + a] = band.observed_projection[a0 + a];
      for (std::size_t j = 0; j < kModelGridSize; ++j) {
        const double* q = &band.grid_projector[j * kw + a0];
        for (std::size_t c = 0; c < group; ++c) {
          const double mj = static_cast<double>(model_grid[(r0 + c) * kModelGridSize + j]);
          double* yc = &y[c * kMaxWidth];
          // Steps of whole lanes stay within the block because both the grid width and kMaxWidth
          // are multiples of kProjectionLanes.
          for (std::size_t a = 0; a < width; a += kProjectionLanes)
            for (std::size_t l = 0; l < kProjectionLanes; ++l) yc[a + l] -= q[a + l] * mj;
        }
      }
      for (std::size_t c = 0; c < group; ++c)
        for (std::size_t a = 0; a < width; ++a) chi2[r0 + c] -= y[c * kMaxWidth + a] * y[c * kMaxWidth + a];
    }
  }
}

// Gives the scratch length that suffices for band_log_likelihood on every band; it is 0 when no
// band has a factor.
std::size_t max_rank(const ModelErrorTerms& terms) noexcept {
  std::size_t k = 0;
  for (const BandNoise& band : terms.bands) k = std::max(k, band.rank);
  return k;
}

}  // namespace cbfit
