#pragma once
// The surrogates' own error in the likelihood. Per band, the model flux at the observed phases is
// taken to carry an error of covariance U U^T (n x k, k small) on top of the data's independent
// errors: C = D + U U^T with D = diag(err_i^2 + sigma_m^2). The Gaussian log-likelihood of the
// residuals r is evaluated with the Woodbury identity and the matrix determinant lemma,
//   r^T C^-1 r = r^T D^-1 r - |P r|^2,  P = L^-1 U^T D^-1,  L L^T = I + U^T D^-1 U,
//   ln det C   = ln det D + 2 ln det L,
// so nothing n x n is built; P and the determinant depend only on the data and the model file,
// and are computed once per fit. The residuals are r = f - S m, f the observed fluxes and S the
// (linear) cubic spline that carries the model curve m from the 100 grid phases to the observed
// ones, so P r = P f - (P S) m: with P f and P S (k x 100) computed once, the projection of an
// evaluation costs O(100 k) whatever the number of rows, and r^T D^-1 r is the usual chi-square
// with the widened errors.
//
// Where the error comes from, per band: the light-curve model file's "cbfit.flux_error_factor"
// (F, 100 grid phases x k, cov ~ F F^T), whose columns are resampled at the observed phases with
// the same cubic spline as the model curve (U = S F, times a scale the caller chooses); otherwise the band's
// "model_sigma" (sigma_m); otherwise nothing (the band is listed in `bands_without_error`).
//
// Units: fluxes in the normalised units of the light curves. Threads: a ModelErrorTerms is
// read-only after construction and may be shared by any number of threads; band_log_likelihood
// writes only into the scratch it is given. Errors: ModelError naming the model file and the key
// when the factor is malformed.
#include <cstddef>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "inputs/light_curve.h"
#include "model/model_session.h"

namespace cbfit {

// The error terms of one band.
struct BandNoise {
  std::vector<double> inv_var;    // 1 / (err_i^2 + sigma_m^2), one per observed row
  std::size_t rank = 0;           // k; 0 without a factor
  std::vector<double> projector;  // P^T, n x k, row-major (the k values of each row together)
  double log_norm = 0.0;          // ln det(2 pi C)
  std::vector<double> error;      // sqrt(err_i^2 + sigma_m^2), one per observed row
  // The factor's part on the model grid, each row padded with zeros to `grid_width` values (k
  // rounded up to a multiple of 4, whole vector lanes):
  std::size_t grid_width = 0;
  std::vector<double> observed_projection;  // P f
  std::vector<double> grid_projector;       // (P S)^T, 100 rows (knots), row-major

  // For a fitted error scale s (the data's errors s err_i, the model's error unchanged), built on
  // request. sigma_m is the band's model_sigma (0 with a factor). With a factor, G = U^T D^-1 U =
  // V diag(lambda) V^T and Q = V^T U^T D^-1, so that with z = Q r
  //   r^T C(s)^-1 r = r^T D^-1 r / s^2 - sum_j z_j^2 / (s^2 (s^2 + lambda_j)),
  //   ln det 2 pi C(s) = data_log_norm + 2 n ln s + sum_j ln(1 + lambda_j / s^2).
  double sigma_m = 0.0;
  double data_log_norm = 0.0;                     // sum of ln(2 pi err_i^2)
  std::vector<double> eigenvalues;                // lambda, k values
  std::vector<double> eigen_observed_projection;  // Q f, k values
  std::vector<double> eigen_grid_projector;       // (Q S)^T, 100 rows of k values
};

struct ModelErrorTerms {
  std::vector<BandNoise> bands;                  // in band order
  std::vector<std::string> bands_without_error;  // bands whose model error counts as 0
};

// The factor F stated by a light-curve model's metadata (100 x k, row-major), or an empty vector
// when the file states none; `rank` receives k.
[[nodiscard]] std::vector<double> flux_error_factor(const ModelSession& model, std::size_t& rank);

// How much wider than the stated factor full mode takes the surrogates' error: U = s S F, the
// covariance s^2 times the stated one. The factor is the second moment of the error over a
// held-out set spread across the whole validity box, an average; at one system the error is
// often larger (its 99th percentile is ten times its median) and lies along the directions in
// which the parameters change the curve, where it shifts the fit instead of raising the
// residuals. On the calibration benchmark the stated factor (s = 1) gave intervals that held the
// truth for 42-60 % of the systems; on systems drawn from the prior, s = 3 held t2_t1's for 92 %,
// and s = 2 put every parameter inside the 58-78 % a calibrated interval reaches (see README,
// "How far to trust the intervals").
inline constexpr double kFullModeErrorScale = 2.0;

// The terms of every band. `model_sigma` maps band names to sigma_m; `factor_scale` multiplies
// the factors the model files state (not sigma_m).
[[nodiscard]] ModelErrorTerms build_model_error(const std::vector<LightCurve>& curves,
                                                const std::vector<ModelSession>& lc_sessions,
                                                std::span<const std::string> bands,
                                                const std::map<std::string, double, std::less<>>& model_sigma,
                                                double factor_scale = 1.0, bool scalable = false);

// The band's log-likelihood at error scale `scale` for model curve `model_grid` (100 values) whose
// chi-square against band.error at the observed phases is `chi2` (a band with a factor or without
// any model error; a band with only sigma_m needs the residuals, see scaled_sigma_log_likelihood).
[[nodiscard]] double scaled_log_likelihood(const BandNoise& band, std::size_t rows, double chi2,
                                           std::span<const float> model_grid, double scale) noexcept;
// A band with sigma_m only: the log-likelihood of the residuals with errors sqrt(s^2 err^2 + sigma_m^2).
[[nodiscard]] double scaled_sigma_log_likelihood(const BandNoise& band, std::span<const double> residual,
                                                 std::span<const double> err, double scale) noexcept;

// With a fitted scale t of the model error as well (C = s^2 D + t^2 U U^T, U as built, so that the
// eigen form above holds with lambda_j t^2 in place of lambda_j):
//   r^T C^-1 r = r^T D^-1 r / s^2 - sum_j t^2 z_j^2 / (s^2 (s^2 + t^2 lambda_j)),
//   ln det 2 pi C = data_log_norm + 2 n ln s + sum_j ln(1 + t^2 lambda_j / s^2).
// t = 1 gives scaled_log_likelihood's value up to rounding.
[[nodiscard]] double model_scaled_log_likelihood(const BandNoise& band, std::size_t rows, double chi2,
                                                 std::span<const float> model_grid, double scale,
                                                 double model_scale) noexcept;
// A band with sigma_m only: errors sqrt(s^2 err^2 + t^2 sigma_m^2).
[[nodiscard]] double model_scaled_sigma_log_likelihood(const BandNoise& band, std::span<const double> residual,
                                                       std::span<const double> err, double scale,
                                                       double model_scale) noexcept;

// The band's log-likelihood of the residuals `residual` (observed - model, one per row):
// -0.5 (r^T C^-1 r + ln det(2 pi C)). `scratch` needs at least band.rank values.
[[nodiscard]] double band_log_likelihood(const BandNoise& band, std::span<const double> residual,
                                         std::span<double> scratch) noexcept;

// The factor's part of band_log_likelihood for `curves` model curves on the grid (`model_grid`,
// curves x 100 values, row-major): chi2[r] -= |P f - (P S) m_r|^2. With chi2[r] the chi-square of
// curve r's residuals against band.error, -0.5 (chi2[r] + band.log_norm) is then its
// log-likelihood (band_log_likelihood's, up to rounding).
void subtract_projections(const BandNoise& band, std::span<const float> model_grid, std::size_t curves,
                          std::span<double> chi2) noexcept;

// A model error shared by the bands: per band U_b = scale S_b J_b (n_b x K) on the same K latent
// coefficients, C = D + U U^T over all rows of all bands, D = diag(err^2). With M = I + sum_b U_b^T
// D_b^-1 U_b = L L^T and P_b = L^-1 U_b^T D_b^-1:
//   r^T C^-1 r = sum_b r_b^T D_b^-1 r_b - |sum_b P_b r_b|^2,  ln det C = sum_b ln det D_b + 2 ln det L.
struct JointBandTerms {
  std::vector<double> observed_projection;  // P_b f_b, K values
  std::vector<double> grid_projector;       // (P_b S_b)^T, 100 rows of K values
};
struct JointModelError {
  std::size_t rank = 0;               // K
  double log_det_l2 = 0.0;            // 2 ln det L
  std::vector<JointBandTerms> bands;  // in band order
};
// `factor_file`: {"phases": 100, "rank": K, "bands": {"<band>": [100 x K]}} naming every band.
// Errors: InputError naming the file.
[[nodiscard]] JointModelError build_joint_model_error(const std::vector<LightCurve>& curves,
                                                      std::span<const std::string> bands,
                                                      const std::filesystem::path& factor_file, double scale);
// y = P_b f_b - (P_b S_b) m for one model curve (100 values), into `y` (K values).
void joint_projection(const JointBandTerms& band, std::size_t rank, std::span<const float> model_grid,
                      std::span<double> y) noexcept;

// The largest rank among the bands (the scratch band_log_likelihood needs).
[[nodiscard]] std::size_t max_rank(const ModelErrorTerms& terms) noexcept;

}  // namespace cbfit
