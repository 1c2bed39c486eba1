/*
 * Builds and evaluates Gaussian log-likelihoods whose covariance is a diagonal D plus a low-rank
 * term U U^T, without forming an n x n matrix. The build functions do the costly work up front:
 * they resample a factor at the observed phases to get U, factorise the small k x k matrix M = I +
 * U^T D^-1 U, and store projections of the observed fluxes and of the grid's unit splines. The
 * evaluation functions then correct a diagonal chi-square by the squared projections of a
 * residual, reading the stored pieces without changing them. Fixed errors use Cholesky pieces,
 * fitted scales use eigen pieces, and an error shared by several bands uses one M summed over
 * them. Bad input throws while building; evaluation is noexcept and relies on sizes that match the
 * build.
 */
#include "likelihood/model_error.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <span>
#include <tuple>
#include <utility>

#include "likelihood/spline.h"
#include "likelihood/vector_clones.h"
#include "util/errors.h"

namespace cbfit {
namespace {

// The rows of grid_projector are padded to a multiple of this, so subtract_projections can step in
// whole groups with no remainder loop.
constexpr std::size_t kProjectionLanes = 4;  // doubles in an AVX2 register

// Callers pass just the end of the sentence; the model file and the metadata key are put in front
// here. As it does not return, code after a check may rely on the checked condition.
[[noreturn]] void bad_factor(const ModelSession& model, const std::string& what) {
  throw ModelError(model.file().string() + ": metadata \"" + std::string(kFluxErrorFactorKey) + "\" " + what);
}

// Cholesky factor (lower, row-major) of the symmetric positive definite k x k matrix `a`.
std::vector<double> cholesky(std::vector<double> a, std::size_t k) {
  // Column j needs just the finished columns p < j, so the factor can overwrite the matrix in
  // place, and the input's upper triangle is never used. For example [[4, 2], [2, 5]] gives 2 and
  // 2 / 2 = 1 in the first column, then sqrt(5 - 1) = 2.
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
    // Clears what the input left above the diagonal; later columns read entries on or below it, so
    // this cannot disturb them.
    for (std::size_t i = 0; i < j; ++i) a[i * k + j] = 0.0;
  }
  return a;
}

// Eigenvalues and eigenvectors (the columns of the returned k x k row-major matrix) of the
// symmetric k x k matrix `a`, by cyclic Jacobi rotations.
std::vector<double> symmetric_eigen(std::vector<double> a, std::size_t k, std::vector<double>& values) {
  // v starts as the identity and collects the rotations, so its column i ends up as the
  // eigenvector of values[i]. The eigenvalues come out in no particular order.
  std::vector<double> v(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) v[i * k + i] = 1.0;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (std::size_t p = 0; p < k; ++p) {
      diag += a[p * k + p] * a[p * k + p];
      for (std::size_t q = p + 1; q < k; ++q) off += a[p * k + q] * a[p * k + q];
    }
    // Both sums are of squares, so 1e-30 stops the sweeps once the off-diagonal part is about
    // 1e-15 of the diagonal's size. A matrix that is already diagonal, such as any 1 x 1, leaves
    // at once with v the identity.
    if (off <= 1e-30 * diag || off == 0.0) break;
    for (std::size_t p = 0; p < k; ++p) {
      for (std::size_t q = p + 1; q < k; ++q) {
        const double apq = a[p * k + q];
        // A zero entry needs no rotation, and would divide by zero in theta.
        if (apq == 0.0) continue;
        const double theta = (a[q * k + q] - a[p * k + p]) / (2.0 * apq);
        // The smaller root of t^2 + 2 theta t - 1 = 0, which keeps the rotation within 45 degrees.
        // For [[2, 1], [1, 2]] theta is 0 and t is 1, so c = sn = 0.707 and the diagonal becomes 1
        // and 3.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), sn = t * c;
        for (std::size_t r = 0; r < k; ++r) {
          const double arp = a[r * k + p], arq = a[r * k + q];
          a[r * k + p] = c * arp - sn * arq;
          a[r * k + q] = sn * arp + c * arq;
        }
        // The rows are rotated after the columns and from their results: the two loops together
        // form J^T A J, which keeps the matrix symmetric. v takes the column rotation alone.
        for (std::size_t r = 0; r < k; ++r) {
          const double apr = a[p * k + r], aqr = a[q * k + r];
          a[p * k + r] = c * apr - sn * aqr;
          a[q * k + r] = sn * apr + c * aqr;
        }
        for (std::size_t r = 0; r < k; ++r) {
          const double vrp = v[r * k + p], vrq = v[r * k + q];
          v[r * k + p] = c * vrp - sn * vrq;
          v[r * k + q] = sn * vrp + c * vrq;
        }
      }
    }
  }
  values.resize(k);
  // Rounding can leave a zero eigenvalue slightly negative; the clamp keeps the factors 1 + t^2
  // lambda / s^2 of model_scaled_log_likelihood at 1 or above.
  for (std::size_t i = 0; i < k; ++i) values[i] = std::max(0.0, a[i * k + i]);  // G is positive semi-definite
  return v;
}

// U = scale S F: each of the factor's k columns (grid values, kModelGridSize x k, row-major)
// resampled at the curve's phases by the grid spline, n x k row-major.
std::vector<double> resampled_factor(const LightCurve& lc, std::span<const double> factor, std::size_t k,
                                     double scale) {
  // One spline fit per column serves all n phases. The scale multiplies the error's amplitude, so
  // the variance U U^T grows with its square: a scale of 2 gives four times the variance.
  const std::size_t n = lc.size();
  std::vector<double> u(n * k);
  GridSpline spline;
  std::array<double, kModelGridSize> column{};
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < kModelGridSize; ++i) column[i] = scale * factor[i * k + j];
    spline.fit(std::span<const double, kModelGridSize>(column));
    for (std::size_t i = 0; i < n; ++i) u[i * k + j] = spline(lc.phase[i]);
  }
  return u;
}

// For the columns of Q^T (n x k, row-major): Q f and (Q S)^T, S e_g being the spline through the
// g-th unit vector at the curve's phases; each row `width` >= k values wide (zeros beyond k):
// `width` values and kModelGridSize x `width`, row-major.
std::pair<std::vector<double>, std::vector<double>> projections(const LightCurve& lc, std::span<const double> q,
                                                                std::size_t k, std::size_t width) {
  const std::size_t n = lc.size();
  std::vector<double> observed(width, 0.0), grid(kModelGridSize * width, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) observed[j] += q[i * k + j] * lc.flux[i];
  GridSpline spline;
  std::array<double, kModelGridSize> unit{};
  // The spline is linear in its grid values, so S m is the sum over g of m_g S e_g. Projecting
  // each unit spline once lets a later evaluation project any model curve from its grid values, at
  // a cost that does not depend on the number of observed rows.
  for (std::size_t g = 0; g < kModelGridSize; ++g) {
    unit.fill(0.0);
    unit[g] = 1.0;
    spline.fit(std::span<const double, kModelGridSize>(unit));
    for (std::size_t i = 0; i < n; ++i) {
      const double s_ig = spline(lc.phase[i]);
      for (std::size_t j = 0; j < k; ++j) grid[g * width + j] += q[i * k + j] * s_ig;
    }
  }
  return {std::move(observed), std::move(grid)};
}

}  // namespace

// A model without the metadata key is not an error: it gives an empty factor and rank 0. Metadata
// that is present but malformed throws. A returned non-empty factor holds kModelGridSize x rank
// numbers.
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
  // The type is tested before the value is read, so a string, a negative number or a fraction ends
  // in this message and not in an exception of the JSON library.
  if (phases == value.end() || !phases->is_number_unsigned() || phases->get<std::size_t>() != kModelGridSize)
    bad_factor(model, "must state \"phases\": " + std::to_string(kModelGridSize));
  if (k == value.end() || !k->is_number_unsigned() || k->get<std::size_t>() == 0)
    bad_factor(model, "must state a positive whole \"rank\"");
  const std::size_t stated_rank = k->get<std::size_t>();
  // phases x rank without forming the product, which a huge rank would wrap round.
  const bool sized = factor != value.end() && factor->is_array() && factor->size() % kModelGridSize == 0 &&
                     factor->size() / kModelGridSize == stated_rank;
  // With 100 phases and a stated rank of 3, 300 entries pass; 299 fail on the remainder and 400 on
  // the quotient. The message writes the product out only where it fits in size_t.
  if (!sized) {
    const std::string expected = stated_rank <= std::numeric_limits<std::size_t>::max() / kModelGridSize
                                     ? std::to_string(kModelGridSize * stated_rank)
                                     : std::to_string(kModelGridSize) + " x " + std::to_string(stated_rank);
    bad_factor(model, "must hold \"factor\" with phases x rank = " + expected + " numbers");
  }
  rank = stated_rank;
  std::vector<double> out;
  out.reserve(factor->size());
  // Whole numbers are accepted as well as fractions; the test comes before the conversion so that
  // a wrong entry is reported with the model's name.
  for (const auto& v : *factor) {
    if (!v.is_number()) bad_factor(model, "holds a factor entry that is not a number");
    out.push_back(v.get<double>());
  }
  return out;
}

// Curves, sessions and bands are matched by position, so curves must hold at least as many entries
// as lc_sessions; bands may be shorter. The Cholesky pieces are built for each band with a factor
// and observed rows, the eigen pieces only when `scalable` is set.
ModelErrorTerms build_model_error(const std::vector<LightCurve>& curves, const std::vector<ModelSession>& lc_sessions,
                                  std::span<const std::string> bands,
                                  const std::map<std::string, double, std::less<>>& model_sigma, double factor_scale,
                                  bool scalable) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  ModelErrorTerms terms;
  for (std::size_t b = 0; b < lc_sessions.size(); ++b) {
    const LightCurve& lc = curves[b];
    const std::size_t n = lc.size();
    BandNoise band;
    std::size_t k = 0;
    const std::vector<double> factor = flux_error_factor(lc_sessions[b], k);
    double sigma_m = 0.0;
    // The model's own factor takes precedence over model_sigma. A band with neither is listed by
    // name, or by its number counted from 1 when it has no name.
    if (factor.empty()) {
      const auto found = b < bands.size() ? model_sigma.find(bands[b]) : model_sigma.end();
      if (found != model_sigma.end())
        sigma_m = found->second;
      else
        terms.bands_without_error.push_back(b < bands.size() ? bands[b] : std::to_string(b + 1));
    }
    band.inv_var.resize(n);
    band.error.resize(n);
    // The two normalising sums differ when sigma_m is not 0: log_norm uses the full variance,
    // data_log_norm the data's errors alone, to which the scaled forms add their own terms. For an
    // error of 0.03 and sigma_m of 0.04 the variance is 0.0025, so inv_var is 400 and error 0.05.
    for (std::size_t i = 0; i < n; ++i) {
      const double var = lc.err[i] * lc.err[i] + sigma_m * sigma_m;
      band.inv_var[i] = 1.0 / var;
      // Without sigma_m the error is copied, as the root of a square could differ from it in the
      // last digit.
      band.error[i] = sigma_m == 0.0 ? lc.err[i] : std::sqrt(var);
      band.log_norm += std::log(two_pi * var);
      band.data_log_norm += std::log(two_pi * lc.err[i] * lc.err[i]);
    }
    band.sigma_m = sigma_m;
    // A band with a factor has sigma_m = 0, so inv_var is 1 / err^2 here. The eigen pieces depend
    // on that, since they are later combined with data_log_norm.
    if (k > 0 && n > 0) {
      // U = S F: each column of F resampled at the observed phases (n x k, row-major).
      const std::vector<double> u = resampled_factor(lc, factor, k, factor_scale);
      // M = I + U^T D^-1 U, then L with L L^T = M.
      std::vector<double> m(k * k, 0.0);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t a = 0; a < k; ++a)
          for (std::size_t c = 0; c <= a; ++c) m[a * k + c] += u[i * k + a] * band.inv_var[i] * u[i * k + c];
      // The sums above fill the lower triangle. The upper one is mirrored because symmetric_eigen,
      // unlike cholesky, reads the whole matrix.
      for (std::size_t a = 0; a < k; ++a) {
        m[a * k + a] += 1.0;
        for (std::size_t c = 0; c < a; ++c) m[c * k + a] = m[a * k + c];
      }
      // In the eigenvectors' basis a change of the error scales alters just the weight of each
      // projection, so no new factorisation is needed per evaluation. This must come before the
      // Cholesky step, which takes m over.
      if (scalable) {
        // G = M - I, its eigenvectors V, Q = V^T U^T D^-1, Q f and (Q S)^T.
        std::vector<double> g = m;
        for (std::size_t a = 0; a < k; ++a) g[a * k + a] -= 1.0;
        const std::vector<double> v = symmetric_eigen(std::move(g), k, band.eigenvalues);
        std::vector<double> q(n * k, 0.0);  // Q^T, n x k
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < k; ++j) {
            double sum = 0.0;
            for (std::size_t a = 0; a < k; ++a) sum += v[a * k + j] * u[i * k + a];
            q[i * k + j] = sum * band.inv_var[i];
          }
        // The width is k without padding, because model_scaled_log_likelihood steps through the
        // grid rows by the number of eigenvalues.
        std::tie(band.eigen_observed_projection, band.eigen_grid_projector) = projections(lc, q, k, k);
      }
      const std::vector<double> l = cholesky(std::move(m), k);
      // By the determinant lemma ln det(D + U U^T) = ln det D + ln det M, and ln det M is twice
      // the sum of the logs of L's diagonal. log_norm thus becomes the complete normalising term.
      for (std::size_t a = 0; a < k; ++a) band.log_norm += 2.0 * std::log(l[a * k + a]);
      // P = L^-1 (U^T D^-1), by forward substitution column by column.
      band.rank = k;
      band.projector.assign(k * n, 0.0);
      // Each observed row is solved on its own, with a ascending because entry a needs the entries
      // before it. The result is stored row by row as P^T, the order in which band_log_likelihood
      // reads it.
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t a = 0; a < k; ++a) {
          double v = u[i * k + a] * band.inv_var[i];
          for (std::size_t c = 0; c < a; ++c) v -= l[a * k + c] * band.projector[i * k + c];
          band.projector[i * k + a] = v / l[a * k + a];
        }
      }
      // P f, and P S column by column: S e_j is the spline through the j-th unit vector.
      const std::size_t kw = (k + kProjectionLanes - 1) / kProjectionLanes * kProjectionLanes;
      // The rank rounded up to whole lanes: 5 becomes 8, and 8 stays 8. The extra columns hold
      // zeros.
      band.grid_width = kw;
      std::tie(band.observed_projection, band.grid_projector) = projections(lc, band.projector, k, kw);
    }
    terms.bands.push_back(std::move(band));
  }
  return terms;
}

// Uses the Woodbury identity: r^T C^-1 r = r^T D^-1 r - |P r|^2. With one row of variance 1 and U
// = 1, M is 2 and P is 1 / sqrt(2), so a residual of 2 gives 4 - 2 = 2, which is 2^2 / (1 + 1).
// `residual` must have the band's observed rows in order, and `scratch` at least `rank` values,
// which are overwritten.
double band_log_likelihood(const BandNoise& band, std::span<const double> residual,
                           std::span<double> scratch) noexcept {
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

// On entry chi2 holds each curve's diagonal chi-square; on return |P f - (P S) m|^2 has been taken
// off it. The normalising term and the factor -0.5 are left to the caller. Curves are read
// straight from the grid, so no residuals are needed here.
CBFIT_VECTOR_CLONES void subtract_projections(const BandNoise& band, std::span<const float> model_grid,
                                              std::size_t curves, std::span<double> chi2) noexcept {
  // Up to four curves at a time, whose sums are independent of each other (so the updates of one
  // knot do not wait for the previous knot's), kMaxWidth projections each on the stack; the
  // padding's zeros give projections of 0.
  constexpr std::size_t kGroup = 4, kMaxWidth = 32;
  // The innermost loop writes whole lanes, so each block width must be a multiple of them. Full
  // blocks are by this check, and the last one because grid_width is padded; otherwise the loop
  // would run past the block.
  static_assert(kMaxWidth % kProjectionLanes == 0);
  const std::size_t kw = band.grid_width;
  if (band.rank == 0) return;
  std::array<double, kGroup * kMaxWidth> y{};
  // Six curves go as groups of 4 and 2. A width of 40 goes as blocks of 32 and 8, and since |y|^2
  // is a sum over projections, each block can subtract its own share.
  for (std::size_t r0 = 0; r0 < curves; r0 += kGroup) {
    const std::size_t group = std::min(kGroup, curves - r0);
    for (std::size_t a0 = 0; a0 < kw; a0 += kMaxWidth) {
      const std::size_t width = std::min(kMaxWidth, kw - a0);
      // y is reused, so each block starts again from the observed projections; the grid's
      // contribution is then subtracted knot by knot.
      for (std::size_t c = 0; c < group; ++c)
        for (std::size_t a = 0; a < width; ++a) y[c * kMaxWidth + a] = band.observed_projection[a0 + a];
      for (std::size_t j = 0; j < kModelGridSize; ++j) {
        const double* q = &band.grid_projector[j * kw + a0];
        for (std::size_t c = 0; c < group; ++c) {
          const double mj = static_cast<double>(model_grid[(r0 + c) * kModelGridSize + j]);
          double* yc = &y[c * kMaxWidth];
          for (std::size_t a = 0; a < width; a += kProjectionLanes)
            for (std::size_t l = 0; l < kProjectionLanes; ++l) yc[a + l] -= q[a + l] * mj;
        }
      }
      for (std::size_t c = 0; c < group; ++c)
        for (std::size_t a = 0; a < width; ++a) chi2[r0 + c] -= y[c * kMaxWidth + a] * y[c * kMaxWidth + a];
    }
  }
}

double scaled_log_likelihood(const BandNoise& band, std::size_t rows, double chi2, std::span<const float> model_grid,
                             double scale) noexcept {
  // The model's error at its stated width: t = 1 multiplies exactly, so the values are the same.
  return model_scaled_log_likelihood(band, rows, chi2, model_grid, scale, 1.0);
}

double scaled_sigma_log_likelihood(const BandNoise& band, std::span<const double> residual, std::span<const double> err,
                                   double scale) noexcept {
  // At model scale 1, 1 * 1 * sigma_m * sigma_m is sigma_m * sigma_m exactly.
  return model_scaled_sigma_log_likelihood(band, residual, err, scale, 1.0);
}

// The covariance is s^2 D + t^2 U U^T, with s = scale and t = model_scale. chi2 must be the
// unscaled sum over the data's own errors, and scale must not be 0. The band needs its eigen
// pieces; without them only the diagonal part counts. With one row of variance 1, U = 1 and a
// residual of 2, lambda is 1 and z is 2: for s = 2 and t = 1 the total is 4 / 4 - (4 / 5) / 4 =
// 0.8, which is 2^2 / (4 + 1).
CBFIT_VECTOR_CLONES double model_scaled_log_likelihood(const BandNoise& band, std::size_t rows, double chi2,
                                                       std::span<const float> model_grid, double scale,
                                                       double model_scale) noexcept {
  const double s2 = scale * scale, t2 = model_scale * model_scale;
  double total = chi2 / s2;
  // Scaling each of the rows' errors by s adds ln s^2 per row to the normalising term.
  double log_det = band.data_log_norm + static_cast<double>(rows) * std::log(s2);
  const std::size_t k = band.eigenvalues.size();
  constexpr std::size_t kChunk = 32;
  std::array<double, kChunk> z{};
  // Eigenvalues contribute independently, so any rank can be handled in chunks with a fixed buffer
  // on the stack: rank 40 goes as 32 and 8.
  for (std::size_t j0 = 0; j0 < k; j0 += kChunk) {
    const std::size_t width = std::min(kChunk, k - j0);
    for (std::size_t j = 0; j < width; ++j) z[j] = band.eigen_observed_projection[j0 + j];
    for (std::size_t g = 0; g < kModelGridSize; ++g) {
      const double mg = static_cast<double>(model_grid[g]);
      const double* q = &band.eigen_grid_projector[g * k + j0];
      for (std::size_t j = 0; j < width; ++j) z[j] -= q[j] * mg;
    }
    const double* lambda = band.eigenvalues.data() + j0;
    double quadratic = 0.0;
    for (std::size_t j = 0; j < width; ++j) quadratic += z[j] * z[j] / (s2 + t2 * lambda[j]);
    total -= t2 * quadratic / s2;
    // Up to eight factors share one logarithm, so a width of 20 takes three. The factors are at
    // least 1, so a product cannot underflow, and the short groups keep it far from overflow for
    // ordinary ratios of the scales.
    for (std::size_t g = 0; g < width; g += 8) {
      double product = 1.0;
      for (std::size_t j = g; j < std::min(width, g + 8); ++j) product *= 1.0 + t2 * lambda[j] / s2;
      log_det += std::log(product);
    }
  }
  return -0.5 * (total + log_det);
}

// For an error independent from row to row the variances simply add, so no projections are needed.
// `err` must be the data's own errors, not band.error, which already contains sigma_m. With err
// 0.03, sigma_m 0.04 and both scales 2, the variance is 0.0036 + 0.0064 = 0.01. The logarithm is
// taken per row because the two scales change each row's variance by a different ratio.
double model_scaled_sigma_log_likelihood(const BandNoise& band, std::span<const double> residual,
                                         std::span<const double> err, double scale, double model_scale) noexcept {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  const double s2 = scale * scale, m2 = model_scale * model_scale * band.sigma_m * band.sigma_m;
  double sum = 0.0;
  for (std::size_t i = 0; i < residual.size(); ++i) {
    const double var = s2 * err[i] * err[i] + m2;
    sum += residual[i] * residual[i] / var + std::log(two_pi * var);
  }
  return -0.5 * sum;
}

// The bands share the same k error coefficients, so M sums over all of them and must be complete
// before any band's projector can be solved; hence the two passes over the curves. `bands` must
// name each curve, in the same order.
JointModelError build_joint_model_error(const std::vector<LightCurve>& curves, std::span<const std::string> bands,
                                        const std::filesystem::path& factor_file, double scale) {
  nlohmann::json doc;
  try {
    std::ifstream in(factor_file);
    if (!in) throw InputError(factor_file.string() + ": cannot be read");
    doc = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw InputError(factor_file.string() + ": not a joint error factor (" + e.what() + ")");
  }
  const std::size_t k = doc.at("rank").get<std::size_t>();
  JointModelError out;
  out.rank = k;
  std::vector<std::vector<double>> u(curves.size());  // per band, n x k
  std::vector<double> m(k * k, 0.0);
  for (std::size_t b = 0; b < curves.size(); ++b) {
    const auto found = doc.at("bands").find(bands[b]);
    if (found == doc.at("bands").end())
      throw InputError(factor_file.string() + ": states no band \"" + bands[b] + "\"");
    const std::vector<double> factor = found->get<std::vector<double>>();
    if (factor.size() != kModelGridSize * k)
      throw InputError(factor_file.string() + ": band \"" + bands[b] + "\" is not 100 x rank");
    const LightCurve& lc = curves[b];
    const std::size_t n = lc.size();
    u[b] = resampled_factor(lc, factor, k, scale);
    for (std::size_t i = 0; i < n; ++i) {
      // The diagonal part is the data's own variance alone; the factor carries the whole model
      // error.
      const double w = 1.0 / (lc.err[i] * lc.err[i]);
      for (std::size_t a = 0; a < k; ++a)
        for (std::size_t c = 0; c <= a; ++c) m[a * k + c] += u[b][i * k + a] * w * u[b][i * k + c];
    }
  }
  // The identity is added once, after the sum over the bands, as the shared coefficients have a
  // single unit prior.
  for (std::size_t a = 0; a < k; ++a) {
    m[a * k + a] += 1.0;
    for (std::size_t c = 0; c < a; ++c) m[c * k + a] = m[a * k + c];
  }
  const std::vector<double> l = cholesky(std::move(m), k);
  for (std::size_t a = 0; a < k; ++a) out.log_det_l2 += 2.0 * std::log(l[a * k + a]);
  // Each band is solved with the common L. The resulting projections have to be summed over the
  // bands before squaring, since the cross terms are what couples them: 1 and 2 count as 3^2 = 9,
  // not as 1 + 4.
  for (std::size_t b = 0; b < curves.size(); ++b) {
    const LightCurve& lc = curves[b];
    const std::size_t n = lc.size();
    std::vector<double> p(n * k, 0.0);  // P_b^T
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 1.0 / (lc.err[i] * lc.err[i]);
      for (std::size_t a = 0; a < k; ++a) {
        double v = u[b][i * k + a] * w;
        for (std::size_t c = 0; c < a; ++c) v -= l[a * k + c] * p[i * k + c];
        p[i * k + a] = v / l[a * k + a];
      }
    }
    JointBandTerms terms;
    // Stored without padding, as joint_projection steps by the rank.
    std::tie(terms.observed_projection, terms.grid_projector) = projections(lc, p, k, k);
    out.bands.push_back(std::move(terms));
  }
  return out;
}

// Computes P f - (P S) m for one band. y is overwritten, not added to, so the caller keeps the sum
// over the bands; it needs room for `rank` values.
void joint_projection(const JointBandTerms& band, std::size_t rank, std::span<const float> model_grid,
                      std::span<double> y) noexcept {
  for (std::size_t a = 0; a < rank; ++a) y[a] = band.observed_projection[a];
  for (std::size_t g = 0; g < kModelGridSize; ++g) {
    const double mg = static_cast<double>(model_grid[g]);
    const double* q = &band.grid_projector[g * rank];
    for (std::size_t a = 0; a < rank; ++a) y[a] -= q[a] * mg;
  }
}

// A scratch of this many values is large enough for band_log_likelihood on any of the bands; it is
// 0 when no band has a factor.
std::size_t max_rank(const ModelErrorTerms& terms) noexcept {
  std::size_t k = 0;
  for (const BandNoise& band : terms.bands) k = std::max(k, band.rank);
  return k;
}

}  // namespace cbfit
