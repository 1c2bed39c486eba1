// The best-fit figure "lc.png" as a run draws it, for light curves of many points: N points per
// band (default 100,000) in three bands with their error bars, model curves and residuals.
// Prints the seconds of drawing and writing the figure.
//   cbfit_lc_figure_bench [points per band] [--repeat N] [--keep FILE]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "likelihood/spline.h"
#include "plotting/best_fit_figure.h"

int main(int argc, char** argv) {
  std::size_t points = 100000;
  int repeats = 1;
  std::filesystem::path keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeat" && i + 1 < argc)
      repeats = std::atoi(argv[++i]);
    else if (arg == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else
      points = static_cast<std::size_t>(std::atol(argv[i]));
  }
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 0.003);
  std::vector<cbfit::LightCurve> curves(3);
  std::vector<std::vector<double>> models(3), residuals(3);
  const std::vector<std::string> bands{"SDSS_g", "SDSS_r", "SDSS_i"};
  const auto shape = [](double p, std::size_t b) {
    return 0.8 - 0.15 * std::cos(4 * M_PI * p) - 0.03 * std::cos(2 * M_PI * p) - 0.02 * static_cast<double>(b);
  };
  for (std::size_t b = 0; b < 3; ++b) {
    for (std::size_t g = 0; g < cbfit::kModelGridSize; ++g) models[b].push_back(shape(cbfit::grid_phase(g), b));
    std::vector<double> ph(points);
    for (double& p : ph) p = phase(rng);
    std::sort(ph.begin(), ph.end());
    for (const double p : ph) {
      const double e = noise(rng);
      curves[b].phase.push_back(p);
      curves[b].flux.push_back(shape(p, b) + e);
      curves[b].err.push_back(0.003);
      residuals[b].push_back(e);
    }
  }
  const auto file = std::filesystem::temp_directory_path() / "cbfit-lc-figure-bench.png";
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    cbfit::draw_best_fit_figure(curves, bands, models, residuals, file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("lc.png, 3 bands of %zu points: %.3f s (%ju bytes)\n", points, seconds,
                static_cast<std::uintmax_t>(std::filesystem::file_size(file)));
  }
  if (!keep.empty()) std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(file);
  return 0;
}
