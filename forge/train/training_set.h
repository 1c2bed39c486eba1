#pragma once
// The synthesised training sets of the surrogates, as stored in HDF5:
//   "inputs"  (N, 10)     float64  q, t1 [K], incl [deg], t2_t1, f, colat [deg], long [deg],
//                                  radius [deg], relteff, l3
//   "flux"    (N, B, 100) float64  normalised light curves at phases 0, 1/99, ..., 1, with l3
//   "lfrac"   (N, B, 2)   float64  light fractions l1, l2 (they include the 1 - l3 factor)
//   "r1r2pot" (N, 3)      float64  r1, r2 (units of the separation) and the surface potential
//   root attributes "bands" (B strings, fixed-length or variable-length), "completed" (the
//   number of valid rows; rows from `completed` on are ignored) and "physics" (the synthesiser's
//   physics as "key=value" strings; files without it were made with the grey physics).
// A geometry-only file (the radius model's training set) holds "inputs" and "r1r2pot" alone, and
// no "bands"; it reads as a set of no bands.
// Values are held in float64, row-major, in the file's band order. Errors throw
// std::runtime_error naming the file and the dataset or attribute. Not thread-safe (HDF5).
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "parameters/model_contract.h"

namespace cbfit::train {

inline constexpr std::size_t kParams = kModelRowWidth;
inline constexpr std::size_t kPhases = kModelGridSize;

struct TrainingSet {
  std::vector<std::string> bands;
  std::vector<std::string> physics;  // "atmosphere=...", ...; empty for geometry-only and toy sets
  std::size_t rows = 0;
  std::vector<double> inputs;   // rows x 10
  std::vector<double> flux;     // rows x bands x 100
  std::vector<double> lfrac;    // rows x bands x 2
  std::vector<double> r1r2pot;  // rows x 3

  double input(std::size_t r, std::size_t j) const { return inputs[r * kParams + j]; }
  double flux_at(std::size_t r, std::size_t b, std::size_t k) const {
    return flux[(r * bands.size() + b) * kPhases + k];
  }
  double lfrac_at(std::size_t r, std::size_t b, std::size_t i) const { return lfrac[(r * bands.size() + b) * 2 + i]; }
};

// Number of finished rows of the file (its "completed" attribute), without reading the data.
std::size_t completed_rows(const std::filesystem::path& file);

// Reads the first min(completed, max_rows) rows (max_rows 0: all completed rows) and drops the
// rows that hold a non-finite value (sets the synthesiser failed to compute).
TrainingSet read_training_set(const std::filesystem::path& file, std::size_t max_rows = 0);

// Writes `set` in the layout above, with "completed" = rows and fixed-length band names (a set of
// no bands as a geometry-only file).
void write_training_set(const TrainingSet& set, const std::filesystem::path& file);

// The model input row of parameter row r: each value divided by its kModelRowDivisors entry (the
// scaling that the fitting program feeds every model with).
std::vector<double> model_input_row(const TrainingSet& set, std::size_t r);

}  // namespace cbfit::train
