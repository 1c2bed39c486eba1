/*
 * Checks the resampling of a curve given on the model phase grid, first against stored reference
 * values and then against properties that need no file. The first test loads knots and expected
 * values from a CSV, resamples at the listed phases and compares pair by pair. The second uses
 * jagged data, an exact cubic and a curve of the wrong length.
 */
#include "likelihood/spline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cbfit {
namespace {

// Reference values of the most used scientific Python stack's cubic spline (not-a-knot ends),
// written by tests/data/make_spline_reference.py.
struct Reference {
  std::vector<double> knots_y;
  std::vector<std::pair<double, double>> evals;
};

Reference load_reference() {
  std::ifstream in(std::string(CBFIT_TEST_DATA_DIR) + "/spline_reference.csv");
  Reference ref;
  std::string line;
  std::getline(in, line);  // header
  // A file that cannot be opened gives no rows and no error here; the size assertion in the first
  // test then stops on the empty result.
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind, x, y;
    std::getline(row, kind, ',');
    std::getline(row, x, ',');
    std::getline(row, y, ',');
    // The x of a knot row is dropped, so the knots must stand in the file in grid order.
    if (kind == "knot")
      ref.knots_y.push_back(std::stod(y));
    else
      ref.evals.emplace_back(std::stod(x), std::stod(y));
  }
  return ref;
}

TEST(GridSpline, MatchesTheReferenceNotAKnotSplineInsideAndBeyondTheGrid) {
  const Reference ref = load_reference();
  ASSERT_EQ(ref.knots_y.size(), kModelGridSize);
  ASSERT_GT(ref.evals.size(), 30u);
  std::vector<double> phases;
  for (const auto& e : ref.evals) phases.push_back(e.first);
  const std::vector<double> got = resample_model_curve(ref.knots_y, phases);
  for (std::size_t i = 0; i < phases.size(); ++i)
    EXPECT_NEAR(got[i], ref.evals[i].second, 1e-12) << "at phase " << phases[i];
}

TEST(GridSpline, PassesThroughEveryKnotAndReproducesCubics) {
  std::vector<double> y(kModelGridSize), cubic(kModelGridSize), phases(kModelGridSize);
  for (std::size_t i = 0; i < kModelGridSize; ++i) {
    const double t = grid_phase(i);
    phases[i] = t;
    // The 0.01 bump at knots 0, 3, 6 and so on keeps the data jagged, so a routine that smoothed
    // them would miss the 1e-14 tolerance.
    y[i] = std::sin(7.0 * t) + (i % 3 == 0 ? 0.01 : 0.0);
    cubic[i] = 2.0 - t + 3.0 * t * t - 1.5 * t * t * t;
  }
  const auto at_knots = resample_model_curve(y, phases);
  for (std::size_t i = 0; i < kModelGridSize; ++i) EXPECT_NEAR(at_knots[i], y[i], 1e-14) << i;
  // Not-a-knot ends reproduce any cubic, extrapolation included (to rounding, which the
  // extrapolated ends amplify).
  const std::vector<double> t{-0.1, 0.0031, 0.5, 0.987, 1.0, 1.2};
  const auto got = resample_model_curve(cubic, t);
  for (std::size_t i = 0; i < t.size(); ++i)
    EXPECT_NEAR(got[i], 2.0 - t[i] + 3.0 * t[i] * t[i] - 1.5 * t[i] * t[i] * t[i], 1e-11) << t[i];
  EXPECT_EQ(grid_phase(99), 1.0);
  EXPECT_THROW((void)resample_model_curve(std::vector<double>(99, 1.0), t), std::invalid_argument);
}

}  // namespace
}  // namespace cbfit
