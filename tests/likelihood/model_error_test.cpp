/*
 * Checks the Gaussian likelihood with a surrogate model's own error against a covariance matrix
 * built in full and factorised directly. The helpers make a smooth random low-rank factor, write
 * it as JSON into the metadata of a copied fixture model, and supply the dense reference value.
 * The tests load such a model, build the noise terms from it and a few synthetic rows, and compare
 * the fast forms with the reference: on residuals, on grid curves, with fitted scales, and with
 * one error shared by two bands. Other tests cover the case of no model error and malformed
 * factors. Random inputs come from fixed seeds, so a failure repeats.
 */
#include "likelihood/model_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>

#include "likelihood/likelihood.h"
#include "likelihood/spline.h"
#include "support/onnx_metadata.h"
#include "support/temp_dir.h"
#include "util/errors.h"
#include "util/number_text.h"

namespace cbfit {
namespace {

using ::testing::HasSubstr;

const std::filesystem::path kAffine = std::filesystem::path(CBFIT_TEST_DATA_DIR) / "models/affine/O_model";

// The Gaussian log-likelihood with the full covariance C built and factorised densely.
double dense_log_likelihood(const std::vector<double>& c_in, const std::vector<double>& r) {
  const std::size_t n = r.size();
  // Cholesky factorisation in place on a row-major copy. Only the lower triangle is read or
  // written, so the entries above the diagonal keep the values of C and must not be used as part
  // of L.
  std::vector<double> l = c_in;
  double log_det = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    // Columns are finished from left to right, since each pivot and each entry below it needs the
    // earlier columns of L. If C is not positive definite the root gives NaN, and the EXPECT_NEAR
    // that uses the result then fails instead of passing by accident.
    double d = l[j * n + j];
    for (std::size_t p = 0; p < j; ++p) d -= l[j * n + p] * l[j * n + p];
    d = std::sqrt(d);
    l[j * n + j] = d;
    // det C is the squared product of L's diagonal, so its logarithm is the sum of 2 ln d. For a
    // single row with C = 4 and r = 2, d is 2, log_det is ln 4, y is 1 and chi2 is 1.
    log_det += 2.0 * std::log(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = l[i * n + j];
      for (std::size_t p = 0; p < j; ++p) v -= l[i * n + p] * l[j * n + p];
      l[i * n + j] = v / d;
    }
  }
  std::vector<double> y(n);  // L y = r, then r^T C^-1 r = |y|^2
  double chi2 = 0.0;
  // Forward substitution: y[i] needs the y of the rows above it, so the chi-square is gathered in
  // the same pass and C is never inverted.
  for (std::size_t i = 0; i < n; ++i) {
    double v = r[i];
    for (std::size_t p = 0; p < i; ++p) v -= l[i * n + p] * y[p];
    y[i] = v / l[i * n + i];
    chi2 += y[i] * y[i];
  }
  return -0.5 * (chi2 + log_det + static_cast<double>(n) * std::log(2.0 * std::numbers::pi));
}

// A factor of rank k on the grid: smooth columns of a few 1e-3, as a surrogate's error looks.
std::vector<double> smooth_factor(std::size_t k, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1e-3);
  std::vector<double> f(kModelGridSize * k);
  // One pair of amplitudes per column. The cosine's frequency rises with j while the sine's stays
  // at one cycle, so the columns differ in shape and the factor has k independent directions
  // rather than k multiples of one curve.
  for (std::size_t j = 0; j < k; ++j) {
    const double a = normal(rng), b = normal(rng);
    for (std::size_t i = 0; i < kModelGridSize; ++i) {
      const double phase = grid_phase(i);
      // Stored by phase first, then by column: the k values of grid point 0, then those of point
      // 1. The readers below pick column j with the same i * k + j, so the layout has to change in
      // all of them together.
      f[i * k + j] = a * std::cos(2 * std::numbers::pi * static_cast<double>(j + 1) * phase) +
                     b * std::sin(2 * std::numbers::pi * phase);
    }
  }
  return f;
}

std::string factor_json(const std::vector<double>& f, std::size_t k) {
  // The 100 is written out here while f is sized by kModelGridSize; the two must agree, or the
  // stated shape no longer matches the number of values.
  std::string s = "{\"phases\": 100, \"rank\": " + std::to_string(k) + ", \"factor\": [";
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i > 0) s += ',';
    s += number_text(f[i]);
  }
  return s + "]}";
}

// A copy of the fixture light-curve model of band1 with `key` = `value` appended.
std::filesystem::path model_with(const testing::TempDir& dir, std::string_view key, std::string_view value) {
  // The fixture itself is never altered, as the metadata goes onto the copy. An empty key gives a
  // plain copy, which is how the tests get a model without a factor. The name is kept because the
  // test of malformed factors looks for it in the error text.
  auto file = dir / "band1_lc.onnx";
  std::filesystem::copy_file(kAffine / "band1_lc.onnx", file, std::filesystem::copy_options::overwrite_existing);
  if (!key.empty()) testing::append_onnx_metadata(file, key, value);
  return file;
}

// Each case goes the whole way: factor into the file, session opened on it, noise terms built from
// the session, likelihood of given residuals. A fault in reading, resampling or scaling the factor
// therefore shows up as well as one in the algebra.
TEST(ModelError, WoodburyAgreesWithTheDenseCovariance) {
  struct Case {
    std::size_t rows;
    std::size_t rank;  // 0: no factor
    double sigma_m;
    double scale = 1.0;  // of the stated factor (full mode's widening); sigma_m keeps its value
  };
  // The cases cover sigma_m alone, a factor alone at ranks 1 and 3, and both at once with rank 8,
  // where sigma_m must be ignored. The last two repeat earlier cases with another scale, which has
  // to widen the factor and leave sigma_m as it is.
  for (const Case c : {Case{7, 0, 0.002}, Case{7, 1, 0.0}, Case{25, 3, 0.0}, Case{40, 8, 0.001},
                       Case{25, 3, 0.0, kFullModeErrorScale}, Case{7, 0, 0.002, kFullModeErrorScale}}) {
    testing::TempDir dir;
    // At rank 0 one column is still generated, so the helper is not asked for an empty factor; it
    // is then left unused, because the file is copied without metadata.
    const std::vector<double> f = smooth_factor(std::max<std::size_t>(c.rank, 1), 5 + c.rank);
    const auto file = c.rank ? model_with(dir, kFluxErrorFactorKey, factor_json(f, c.rank)) : model_with(dir, "", "");
    std::vector<ModelSession> models;
    models.emplace_back(file, make_session_options(), ModelKind::light_curve);
    std::mt19937_64 rng(c.rows);
    std::uniform_real_distribution<double> phase(0.0, 1.0), err(0.001, 0.004);
    std::normal_distribution<double> noise(0.0, 0.003);
    LightCurve lc;
    std::vector<double> r;
    for (std::size_t i = 0; i < c.rows; ++i) {
      lc.phase.push_back(phase(rng));
      // band_log_likelihood is handed the residuals r directly, so the flux does not enter the
      // compared value and any constant will do.
      lc.flux.push_back(1.0);
      lc.err.push_back(err(rng));
      r.push_back(noise(rng));
    }
    const std::vector<LightCurve> data{lc};
    const std::vector<std::string> bands{"band1"};
    const ModelErrorTerms terms = build_model_error(data, models, bands, {{"band1", c.sigma_m}}, c.scale);
    ASSERT_EQ(terms.bands.size(), 1u);
    EXPECT_EQ(terms.bands[0].rank, c.rank);
    EXPECT_TRUE(terms.bands_without_error.empty());

    // C = diag(err^2 + sigma_m^2) + s^2 U U^T, U the factor's columns resampled by the model's
    // spline (a stated factor takes the place of "model_sigma").
    const double sigma_m = c.rank ? 0.0 : c.sigma_m;
    std::vector<double> cov(c.rows * c.rows, 0.0);
    for (std::size_t i = 0; i < c.rows; ++i) cov[i * c.rows + i] = lc.err[i] * lc.err[i] + sigma_m * sigma_m;
    GridSpline spline;
    std::array<double, kModelGridSize> column{};
    // Each column adds one rank-one term to the covariance. The scale is squared because the
    // column enters twice: a scale of 2 makes the term four times as large.
    for (std::size_t j = 0; j < c.rank; ++j) {
      for (std::size_t i = 0; i < kModelGridSize; ++i) column[i] = f[i * c.rank + j];
      spline.fit(std::span<const double, kModelGridSize>(column));
      for (std::size_t a = 0; a < c.rows; ++a)
        for (std::size_t b = 0; b < c.rows; ++b)
          cov[a * c.rows + b] += c.scale * c.scale * spline(lc.phase[a]) * spline(lc.phase[b]);
    }
    const double want = dense_log_likelihood(cov, r);
    // One working value per column of the factor, hence empty at rank 0.
    std::vector<double> scratch(c.rank);
    EXPECT_NEAR(band_log_likelihood(terms.bands[0], r, scratch), want, 1e-9 * std::abs(want))
        << c.rows << " rows, rank " << c.rank << ", scale " << c.scale;
  }
}

// The likelihood's form, the factor's part taken on the model grid (P f - (P S) m) and the
// chi-square against the widened errors, gives every curve band_log_likelihood's value on its
// residuals, for factors of several ranks, with and without "model_sigma".
TEST(ModelError, TheProjectionOnTheModelGridGivesTheResidualsLikelihood) {
  constexpr std::size_t kRows = 40, kCurves = 3;
  // Rank 0 takes the same path with no factor, where the projection step has nothing to take away
  // and the chi-square must come through unchanged.
  for (const std::size_t rank : {0u, 1u, 5u, 12u}) {
    testing::TempDir dir;
    const auto file = rank ? model_with(dir, kFluxErrorFactorKey, factor_json(smooth_factor(rank, 3), rank))
                           : model_with(dir, "", "");
    std::vector<ModelSession> models;
    models.emplace_back(file, make_session_options(), ModelKind::light_curve);
    std::mt19937_64 rng(rank + 1);
    std::uniform_real_distribution<double> phase(0.0, 1.0), err(0.001, 0.004);
    std::uniform_real_distribution<float> level(0.6f, 1.0f);
    std::normal_distribution<double> noise(0.0, 0.003);
    LightCurve lc;
    for (std::size_t i = 0; i < kRows; ++i) lc.phase.push_back(phase(rng));
    // Random draws would hardly ever hit the ends of the grid, so the first and last row are put
    // exactly on phases 0 and 1.
    lc.phase.front() = 0.0;
    lc.phase.back() = 1.0;
    std::vector<float> grid(kCurves * kModelGridSize);
    // Independent levels at neighbouring grid points make jagged curves, on which a projection
    // shifted by a point or taken from the wrong curve changes the result clearly.
    for (float& v : grid) v = level(rng);
    for (std::size_t i = 0; i < kRows; ++i) {
      lc.flux.push_back(0.8 + noise(rng));
      lc.err.push_back(err(rng));
    }
    const std::vector<LightCurve> data{lc};
    const std::vector<std::string> bands{"band1"};
    for (const double sigma_m : {0.0, 0.002}) {
      const ModelErrorTerms terms = build_model_error(data, models, bands, {{"band1", sigma_m}}, 2.0);
      const BandNoise& band = terms.bands[0];
      ASSERT_EQ(band.rank, rank);
      std::vector<double> chi2(kCurves, 0.0), residual(kRows), scratch(rank);
      std::vector<double> want(kCurves);
      for (std::size_t r = 0; r < kCurves; ++r) {
        GridSpline spline;
        spline.fit(std::span<const float>(grid).subspan(r * kModelGridSize).first<kModelGridSize>());
        for (std::size_t i = 0; i < kRows; ++i) {
          residual[i] = lc.flux[i] - spline(lc.phase[i]);
          // The errors here already contain sigma_m where it applies: a stated error of 0.0015
          // with sigma_m 0.002 gives 0.0025. Dividing by lc.err instead would disagree with
          // log_norm at rank 0.
          chi2[r] += std::pow(residual[i] / band.error[i], 2);
        }
        want[r] = band_log_likelihood(band, residual, scratch);
      }
      // Changes chi2 in place, one entry per curve, so it has to follow the loop that fills the
      // plain chi-squares and must run once only. Afterwards -0.5 * (chi2 + log_norm) is the whole
      // likelihood, which means log_norm carries the determinant of the full covariance and the 2
      // pi term.
      subtract_projections(band, grid, kCurves, chi2);
      for (std::size_t r = 0; r < kCurves; ++r)
        EXPECT_NEAR(-0.5 * (chi2[r] + band.log_norm), want[r], 1e-10 * std::abs(want[r]))
            << "rank " << rank << ", sigma_m " << sigma_m << ", curve " << r;
    }
  }
}

// Terms that add no error must leave the likelihood where it was up to rounding, and a band whose
// error is stated as zero is told apart from one with no statement at all: only the latter is
// listed.
TEST(ModelError, WithoutAnyErrorTheLikelihoodIsTheUsualOne) {
  const std::vector<std::string> bands{"band1", "band3"};
  std::vector<ModelSession> models;
  for (const auto& b : bands)
    models.emplace_back(kAffine / (b + "_lc.onnx"), make_session_options(), ModelKind::light_curve);
  const std::vector<LightCurve> data{
      LightCurve{{0.0, 0.25, 0.5, 0.99}, {0.9, 1.0, 0.93, 0.9}, {0.01, 0.02, 0.01, 0.03}},
      LightCurve{{0.1, 0.4, 0.6}, {0.97, 0.95, 0.96}, {0.005, 0.005, 0.005}}};
  const ParameterLayout layout =
      make_layout(SharedValues{-1, 6200, -1, 0.97, 0.35, 90, 100, 15, 0.9}, std::vector<double>{-1, 0.05});
  // band3 has "model_sigma" 0; band1 has nothing and is listed.
  const ModelErrorTerms terms = build_model_error(data, models, bands, {{"band3", 0.0}});
  EXPECT_EQ(terms.bands_without_error, std::vector<std::string>{"band1"});
  const FitProblem plain{&layout, &data, &models, &bands};
  const FitProblem with_terms{&layout, &data, &models, &bands, &terms};
  const std::vector<double> theta{0.4, 75.0, 0.12};
  const double want = log_likelihood(theta, plain);
  EXPECT_NEAR(log_likelihood(theta, with_terms), want, 1e-12 * std::abs(want));
  // A per-band sigma widens every row's error: the constant term grows, the chi-square shrinks.
  const ModelErrorTerms wide = build_model_error(data, models, bands, {{"band1", 0.01}, {"band3", 0.01}});
  EXPECT_TRUE(wide.bands_without_error.empty());
  const FitProblem with_wide{&layout, &data, &models, &bands, &wide};
  EXPECT_NE(log_likelihood(theta, with_wide), want);
  // Row 0 of band3 has error 0.005, so its variance becomes 0.000025 + 0.0001 = 0.000125 and the
  // weight 8000, against 40000 without sigma_m.
  EXPECT_DOUBLE_EQ(wide.bands[1].inv_var[0], 1.0 / (0.005 * 0.005 + 0.01 * 0.01));
}

TEST(ModelError, AMalformedFactorNamesTheFileAndTheKey) {
  // In order: text that does not parse, a wrong number of phases, rank 0, a list of 3 where 200
  // are due, a rank whose product overflows, and a list of the right length with a string in it.
  const std::vector<std::string> bad = {
      "not json",
      R"({"phases": 99, "rank": 1, "factor": []})",
      R"({"phases": 100, "rank": 0, "factor": []})",
      R"({"phases": 100, "rank": 2, "factor": [1, 2, 3]})",
      // 100 x (2^62 + 1) wraps round to 100 in 64 bits.
      [] {
        // The list holds 100 zeros, which equals the wrapped product (100 x 2^62 is 25 x 2^64,
        // leaving 100). A plain comparison of phases times rank with the length would accept it,
        // so the overflow has to be caught separately.
        std::string s = R"({"phases": 100, "rank": 4611686018427387905, "factor": [0)";
        for (int i = 1; i < 100; ++i) s += ",0";
        return s + "]}";
      }(),
      [] {
        std::string s = R"({"phases": 100, "rank": 1, "factor": ["x")";
        for (int i = 1; i < 100; ++i) s += ",0";
        return s + "]}";
      }(),
  };
  for (const std::string& value : bad) {
    testing::TempDir dir;
    // Opened outside the try block: the session must load even with a bad factor, and the error is
    // expected only once the factor is asked for.
    const ModelSession model(model_with(dir, kFluxErrorFactorKey, value), make_session_options(),
                             ModelKind::light_curve);
    std::size_t rank = 0;
    try {
      (void)flux_error_factor(model, rank);
      ADD_FAILURE() << value;
    } catch (const ModelError& e) {
      EXPECT_THAT(e.what(), HasSubstr("band1_lc.onnx")) << value;
      EXPECT_THAT(e.what(), HasSubstr("cbfit.flux_error_factor")) << value;
    }
  }
  // No metadata: no factor.
  testing::TempDir dir;
  const ModelSession plain(model_with(dir, "", ""), make_session_options(), ModelKind::light_curve);
  // Starts at a non-zero value so that the check below shows the call sets the rank itself when
  // there is no factor.
  std::size_t rank = 7;
  EXPECT_TRUE(flux_error_factor(plain, rank).empty());
  EXPECT_EQ(rank, 0u);
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// A fitted error scale s multiplies the data's errors and leaves the model's error alone, a fitted
// model-error scale t multiplies the model's error: the scaled forms give the dense Gaussian
// likelihood of C = diag(s^2 err^2 + t^2 sigma_m^2) + t^2 U U^T, at every pair of scales, with a
// factor of several ranks, with sigma_m alone, and with no model error.
TEST(ModelError, TheScaledLikelihoodAgreesWithTheDenseCovarianceAtEveryScale) {
  constexpr std::size_t kRows = 30;
  struct Case {
    std::size_t rank;
    double sigma_m;
  };
  // A factor and sigma_m are not combined here, because c.sigma_m > 0 also chooses which of the
  // two families of scaled functions is called.
  for (const Case c : {Case{0, 0.0}, Case{0, 0.002}, Case{1, 0.0}, Case{4, 0.0}, Case{9, 0.0}}) {
    testing::TempDir dir;
    const std::vector<double> f = smooth_factor(std::max<std::size_t>(c.rank, 1), 11 + c.rank);
    const auto file = c.rank ? model_with(dir, kFluxErrorFactorKey, factor_json(f, c.rank)) : model_with(dir, "", "");
    std::vector<ModelSession> models;
    models.emplace_back(file, make_session_options(), ModelKind::light_curve);
    std::mt19937_64 rng(c.rank + 7);
    std::uniform_real_distribution<double> phase(0.0, 1.0), err(0.001, 0.004);
    std::uniform_real_distribution<float> level(0.7f, 1.0f);
    LightCurve lc;
    for (std::size_t i = 0; i < kRows; ++i) {
      lc.phase.push_back(phase(rng));
      lc.flux.push_back(0.85 + 0.01 * phase(rng));
      lc.err.push_back(err(rng));
    }
    std::vector<float> grid(kModelGridSize);
    for (float& v : grid) v = level(rng);
    const std::vector<LightCurve> data{lc};
    const std::vector<std::string> bands{"band1"};
    std::map<std::string, double, std::less<>> sigma;
    // With sigma_m 0 the band is left out of the map, so the first case has no model error stated
    // at all rather than one stated as zero.
    if (c.sigma_m > 0) sigma["band1"] = c.sigma_m;
    const ModelErrorTerms terms = build_model_error(data, models, bands, sigma, 2.0, true);
    const BandNoise& band = terms.bands[0];
    GridSpline spline;
    spline.fit(std::span<const float, kModelGridSize>(grid.data(), kModelGridSize));
    std::vector<double> residual(kRows);
    double chi2 = 0.0;
    for (std::size_t i = 0; i < kRows; ++i) {
      residual[i] = lc.flux[i] - spline(lc.phase[i]);
      // Taken against the stated errors, without s. Where only a factor is present, s divides all
      // rows alike and this one sum serves each scale. With sigma_m the row variance is s^2 err^2
      // + t^2 sigma_m^2, which does not scale as a whole, so those functions get the residuals and
      // errors row by row.
      chi2 += std::pow(residual[i] / lc.err[i], 2);
    }
    // A fitted model-error scale t as well: C = diag(s^2 err^2 + t^2 sigma_m^2) + t^2 U U^T; t = 1
    // is also the form without it.
    for (const double s : {0.5, 1.0, 3.0})
      for (const double t : {1.0, 0.3, 2.5}) {
        std::vector<double> cov(kRows * kRows, 0.0);
        for (std::size_t i = 0; i < kRows; ++i)
          cov[i * kRows + i] = s * s * lc.err[i] * lc.err[i] + t * t * c.sigma_m * c.sigma_m;
        std::array<double, kModelGridSize> column{};
        for (std::size_t j = 0; j < c.rank; ++j) {
          // The 2.0 repeats the scale given to build_model_error and must change with it. At t =
          // 2.5 the column is multiplied by 5 and its share of the covariance by 25.
          for (std::size_t i = 0; i < kModelGridSize; ++i) column[i] = 2.0 * t * f[i * c.rank + j];
          GridSpline u;
          u.fit(std::span<const double, kModelGridSize>(column));
          for (std::size_t a = 0; a < kRows; ++a)
            for (std::size_t b = 0; b < kRows; ++b) cov[a * kRows + b] += u(lc.phase[a]) * u(lc.phase[b]);
        }
        const double want = dense_log_likelihood(cov, residual);
        const std::string where =
            "rank " + std::to_string(c.rank) + ", sigma_m " + number_text(c.sigma_m) + ", s " + number_text(s);
        // The functions without t can be compared only where t is 1; those with t are checked at
        // each of the nine pairs, t = 1 included.
        if (t == 1.0) {
          const double got = c.sigma_m > 0 ? scaled_sigma_log_likelihood(band, residual, lc.err, s)
                                           : scaled_log_likelihood(band, kRows, chi2, grid, s);
          EXPECT_NEAR(got, want, 1e-9 * std::abs(want)) << where;
        }
        const double got_t = c.sigma_m > 0 ? model_scaled_sigma_log_likelihood(band, residual, lc.err, s, t)
                                           : model_scaled_log_likelihood(band, kRows, chi2, grid, s, t);
        EXPECT_NEAR(got_t, want, 1e-9 * std::abs(want)) << where << ", t " << t;
      }
    // At s = 1 the scaled form is the unscaled one.
    if (c.sigma_m == 0.0) {
      std::vector<double> scratch(c.rank);
      EXPECT_NEAR(scaled_log_likelihood(band, kRows, chi2, grid, 1.0), band_log_likelihood(band, residual, scratch),
                  1e-9 * std::abs(band_log_likelihood(band, residual, scratch)));
    }
  }
}

}  // namespace
}  // namespace cbfit

namespace cbfit {
namespace {

// A model error shared by two bands (one factor J on the same latent coefficients): the per-band
// chi-squares, the projections summed over the bands and joint_correction give the dense Gaussian
// likelihood of the stacked rows under C = diag(err^2) + U U^T, U = scale [S_1 J_1; S_2 J_2].
TEST(JointModelError, TheBandsTogetherGiveTheDenseCovarianceOfAllRows) {
  constexpr std::size_t kRank = 3;
  constexpr double kScale = 1.5;
  const std::vector<std::string> bands{"band1", "band3"};
  // Unequal row counts make a mix-up of the bands' offsets or sizes visible.
  const std::vector<std::size_t> rows{17, 11};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> phase(0.0, 1.0), err(0.001, 0.004);
  std::uniform_real_distribution<float> level(0.7f, 1.0f);
  std::vector<LightCurve> curves(2);
  std::vector<std::vector<float>> grids(2, std::vector<float>(kModelGridSize));
  nlohmann::json file{{"phases", 100}, {"rank", kRank}};
  std::vector<std::vector<double>> factors;
  for (std::size_t b = 0; b < 2; ++b) {
    for (std::size_t i = 0; i < rows[b]; ++i) {
      curves[b].phase.push_back(phase(rng));
      curves[b].flux.push_back(0.85 + 0.01 * phase(rng));
      curves[b].err.push_back(err(rng));
    }
    for (float& v : grids[b]) v = level(rng);
    // Another seed for each band gives different factors, so exchanging the bands' entries would
    // change the likelihood.
    factors.push_back(smooth_factor(kRank, 20 + b));
    file["bands"][bands[b]] = factors.back();
  }
  testing::TempDir dir;
  dir.write("joint.json", file.dump());
  const JointModelError joint = build_joint_model_error(curves, bands, dir / "joint.json", kScale);
  ASSERT_EQ(joint.rank, kRank);

  const std::size_t n = rows[0] + rows[1];
  std::vector<double> residual, cov(n * n, 0.0);
  std::vector<std::vector<double>> u;  // per stacked row, K values
  double sum = 0.0;
  // The projections must be added over the bands before the correction is applied: it is quadratic
  // in them, and the latent coefficients are common to both bands. Correcting each band by itself
  // would drop the covariance between them.
  std::vector<double> y_sum(kRank, 0.0), y(kRank);
  for (std::size_t b = 0; b < 2; ++b) {
    GridSpline spline;
    spline.fit(std::span<const float, kModelGridSize>(grids[b].data(), kModelGridSize));
    double chi2 = 0.0, log_norm = 0.0;
    for (std::size_t i = 0; i < rows[b]; ++i) {
      const double r = curves[b].flux[i] - spline(curves[b].phase[i]);
      residual.push_back(r);
      chi2 += std::pow(r / curves[b].err[i], 2);
      log_norm += std::log(2.0 * std::numbers::pi * curves[b].err[i] * curves[b].err[i]);
    }
    // The band's likelihood under its stated errors alone; all effects of the shared error are
    // left to joint_correction.
    sum += -0.5 * (chi2 + log_norm);
    // y is reused for the next band, so its values are added to y_sum straight away.
    joint_projection(joint.bands[b], kRank, grids[b], y);
    for (std::size_t a = 0; a < kRank; ++a) y_sum[a] += y[a];
    std::vector<GridSpline> columns(kRank);
    for (std::size_t j = 0; j < kRank; ++j) {
      std::array<double, kModelGridSize> column{};
      for (std::size_t i = 0; i < kModelGridSize; ++i) column[i] = kScale * factors[b][i * kRank + j];
      columns[j].fit(std::span<const double, kModelGridSize>(column));
    }
    for (std::size_t i = 0; i < rows[b]; ++i) {
      std::vector<double> row(kRank);
      for (std::size_t j = 0; j < kRank; ++j) row[j] = columns[j](curves[b].phase[i]);
      u.push_back(row);
    }
  }
  // Runs on through both bands, so the diagonal follows the order in which residual and u were
  // stacked: rows 0 to 16 are band1, rows 17 to 27 band3.
  std::size_t at = 0;
  for (std::size_t b = 0; b < 2; ++b)
    for (std::size_t i = 0; i < rows[b]; ++i, ++at) cov[at * n + at] = curves[b].err[i] * curves[b].err[i];
  // Covers pairs of rows from different bands too. Entry (0, 17), for instance, joins the first
  // row of band1 to the first of band3 and is non-zero only because the error is shared.
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t c = 0; c < n; ++c)
      for (std::size_t j = 0; j < kRank; ++j) cov[a * n + c] += u[a][j] * u[c][j];
  const double want = dense_log_likelihood(cov, residual);
  EXPECT_NEAR(sum + joint_correction(joint, y_sum.data()), want, 1e-9 * std::abs(want));

  // A band the file does not state is named.
  const std::vector<std::string> other{"band1", "band2"};
  // The file holds band1 and band3, so the second name finds no entry; the message must quote that
  // name and not just report a bad file.
  EXPECT_THAT([&] { (void)build_joint_model_error(curves, other, dir / "joint.json", 1.0); },
              ::testing::ThrowsMessage<InputError>(HasSubstr("states no band \"band2\"")));
}

}  // namespace
}  // namespace cbfit
