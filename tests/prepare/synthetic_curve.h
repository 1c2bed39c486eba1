#pragma once
// Test support for the prepare tests: survey-like time series of a contact-binary-like curve with
// a known period, epoch and shape, as fluxes (maximum about 1) or magnitudes.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>

#include "prepare/light_curve_prep.h"

namespace cbfit::prepare::test_curves {

struct Shape {
  double depth = 0.20;     // of the ellipsoidal double wave
  double unequal = 0.03;   // cos(2 pi phase) term: the minima's difference
  double oconnell = 0.01;  // sin(2 pi phase) term: the maxima's difference
  double operator()(double phase) const {
    const double w = 2.0 * std::numbers::pi * phase;
    return 1.0 - depth * (1.0 + std::cos(2.0 * w)) / 2.0 - unequal * std::cos(w) + oconnell * std::sin(w);
  }
};

struct Sampling {
  std::size_t n = 600;
  double seasons = 3;  // of 60 days, a year apart; 0: one stretch of `stretch` days
  double stretch = 27.0;
  double noise = 0.003;  // relative flux noise (or magnitudes, for magnitudes)
  std::uint64_t seed = 1;
  double season_offset = 0.0;  // flux factor - 1 of the second season (a zero-point step)
};

inline constexpr double kPeriod = 0.3712345;
inline constexpr double kEpoch = 58600.1234;

// Fluxes with errors `noise`, sorted in time, lines from 2.
inline TimeSeries flux_series(const Shape& shape, const Sampling& s, double period = kPeriod, double epoch = kEpoch) {
  std::mt19937_64 rng(s.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, s.noise);
  std::vector<double> times;
  for (std::size_t i = 0; i < s.n; ++i) {
    if (s.seasons > 0) {
      const int season = static_cast<int>(unit(rng) * s.seasons);
      times.push_back(epoch - 100.0 + 365.25 * season + 60.0 * unit(rng));
    } else {
      times.push_back(epoch + s.stretch * unit(rng));
    }
  }
  std::sort(times.begin(), times.end());
  TimeSeries out;
  out.source = "synthetic.csv";
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double phase = fold_phase(times[i], period, epoch);
    const bool second_season =
        s.seasons > 0 && times[i] > epoch - 100.0 + 365.25 && times[i] < epoch - 100.0 + 2 * 365.25;
    const double level = second_season ? 1.0 + s.season_offset : 1.0;
    out.time.push_back(times[i]);
    out.value.push_back(level * shape(phase) * (1.0 + noise(rng)));
    out.err.push_back(s.noise);
    out.line.push_back(i + 2);
  }
  return out;
}

}  // namespace cbfit::prepare::test_curves
