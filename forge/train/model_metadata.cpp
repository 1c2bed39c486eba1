/*
 * Measures how far a light-curve model stands from synthesised flux and condenses the result into
 * text entries for the model file. flux_errors runs the model over a set and gives one row of
 * kPhases errors per set; flux_error_model turns such rows into a second moment, diagonalises it
 * with symmetric_eigen and keeps the leading directions as a low-rank factor. captured_share tries
 * that factor on other rows, and model_metadata writes it out beside the validity box. Errors are
 * laid out set by set, the factor phase by phase with rank values to a phase.
 */
#include "model_metadata.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "ort_runner.h"
#include "synth.h"

namespace cbfit::train {
namespace {

// Second moment about zero of rows of width n: sum_r e_r e_r^T / rows.
std::vector<double> second_moment(std::span<const double> errors, std::size_t n) {
  // An empty input would pass the remainder test, as 0 % n is 0, and then lead to a division by
  // zero rows, so it is refused separately.
  if (errors.empty() || errors.size() % n != 0) {
    throw std::runtime_error("flux errors: expected a whole number of rows of " + std::to_string(n) + " values");
  }
  const std::size_t rows = errors.size() / n;
  std::vector<double> m(n * n, 0.0);
  // The means are not removed, so a constant bias of the model counts as error: 0.1 at all phases
  // gives 0.01 in all entries. This loop fills the upper triangle; the next one averages and
  // mirrors it.
  for (std::size_t r = 0; r < rows; ++r) {
    const double* e = errors.data() + r * n;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i; j < n; ++j) m[i * n + j] += e[i] * e[j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      m[i * n + j] /= static_cast<double>(rows);
      m[j * n + i] = m[i * n + j];
    }
  }
  return m;
}

double trace(const std::vector<double>& m, std::size_t n) {
  double t = 0.0;
  for (std::size_t i = 0; i < n; ++i) t += m[i * n + i];
  return t;
}

}  // namespace

// Keeps the sets' order, kParams values to a set, so row r of the model's output belongs to row r
// of the set. The values are narrowed to float because that is what the runner is fed.
std::vector<float> model_inputs_f32(const TrainingSet& set) {
  std::vector<float> rows;
  rows.reserve(set.rows * kParams);
  for (std::size_t r = 0; r < set.rows; ++r) {
    for (const double v : model_input_row(set, r)) rows.push_back(static_cast<float>(v));
  }
  return rows;
}

// The result is model minus synthesised flux, and callers rely on that sign. The band, the row
// count and the output width are checked before the run, so the indexing below stays within the
// prediction.
std::vector<double> flux_errors(Ort::Env& env, const std::filesystem::path& lc_file, const TrainingSet& set,
                                const std::string& band) {
  const auto it = std::find(set.bands.begin(), set.bands.end(), band);
  if (it == set.bands.end()) throw std::runtime_error("the held-out set has no band \"" + band + "\"");
  const auto b = static_cast<std::size_t>(it - set.bands.begin());
  if (set.rows == 0) throw std::runtime_error("the held-out set has no completed rows");
  OrtRunner runner(env, lc_file);
  if (runner.output_width() != static_cast<std::int64_t>(kPhases)) {
    throw std::runtime_error(lc_file.string() + ": not a light-curve model (output width " +
                             std::to_string(runner.output_width()) + ")");
  }
  const auto pred =
      runner.run(model_inputs_f32(set), static_cast<std::int64_t>(set.rows), static_cast<std::int64_t>(kParams));
  std::vector<double> err(set.rows * kPhases);
  for (std::size_t r = 0; r < set.rows; ++r) {
    for (std::size_t k = 0; k < kPhases; ++k)
      err[r * kPhases + k] = double{pred[r * kPhases + k]} - set.flux_at(r, b, k);
  }
  return err;
}

// Cyclic Jacobi for a symmetric matrix, which is taken by value as work space. The eigenvalues
// come back in falling order, and eigenvector c is the unit column vectors[k * n + c] over k.
SymmetricEigen symmetric_eigen(std::vector<double> a, std::size_t n) {
  if (a.size() != n * n) throw std::invalid_argument("symmetric_eigen: matrix is not n x n");
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  double scale = 0.0;
  // Rotations keep the sum of squares, so this is a fixed yardstick for the stopping test:
  // off-diagonal parts of about 1e-15 of the matrix's size end the sweeps. A zero matrix stops at
  // once, since 0 <= 0.
  for (const double x : a) scale += x * x;
  for (int sweep = 0; sweep < 100; ++sweep) {
    double off = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) off += a[p * n + q] * a[p * n + q];
    }
    if (off <= 1e-30 * scale) break;
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        // There is nothing to rotate, and theta would divide by zero.
        if (apq == 0.0) continue;
        // The rotation that zeroes a_pq (Jacobi): A <- J^T A J, V <- V J.
        const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
        // The smaller root of t^2 + 2 theta t - 1 = 0, so the angle is at most 45 degrees. For
        // theta = 0 the sign must count as +1, or no rotation would follow: with a_pp = a_qq = 2
        // and a_pq = 1, t = 1 and the diagonal becomes 1 and 3.
        const double t = (theta >= 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (std::size_t k = 0; k < n; ++k) {
          const double akp = a[k * n + p], akq = a[k * n + q];
          a[k * n + p] = c * akp - s * akq;
          a[k * n + q] = s * akp + c * akq;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double apk = a[p * n + k], aqk = a[q * n + k];
          a[p * n + k] = c * apk - s * aqk;
          a[q * n + k] = s * apk + c * aqk;
        }
        for (std::size_t k = 0; k < n; ++k) {
          const double vkp = v[k * n + p], vkq = v[k * n + q];
          v[k * n + p] = c * vkp - s * vkq;
          v[k * n + q] = s * vkp + c * vkq;
        }
      }
    }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable, so equal eigenvalues keep their order and the result is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return a[i * n + i] > a[j * n + j]; });
  SymmetricEigen out{std::vector<double>(n), std::vector<double>(n * n)};
  for (std::size_t c = 0; c < n; ++c) {
    const std::size_t src = order[c];
    out.values[c] = a[src * n + src];
    // An eigenvector is fixed up to its sign. The entry of largest size is made positive, the
    // first one on a tie, so (0.6, -0.8) becomes (-0.6, 0.8).
    std::size_t largest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::abs(v[k * n + src]) > std::abs(v[largest * n + src])) largest = k;
    }
    const double sign = v[largest * n + src] < 0 ? -1.0 : 1.0;
    for (std::size_t k = 0; k < n; ++k) out.vectors[k * n + c] = sign * v[k * n + src];
  }
  return out;
}

FluxErrorModel flux_error_model(std::span<const double> errors, double trace_share) {
  if (!(trace_share > 0.0 && trace_share <= 1.0)) throw std::invalid_argument("flux error factor: share not in (0, 1]");
  const std::size_t n = kPhases;
  const std::vector<double> m = second_moment(errors, n);
  const double total = trace(m, n);
  const SymmetricEigen eig = symmetric_eigen(m, n);
  FluxErrorModel model;
  // The trace sums the mean squared error over the phases, so dividing by n gives the mean over
  // all values.
  model.rms = std::sqrt(total / static_cast<double>(n));
  model.eigenvalues = eig.values;
  // With eigenvalues 8, 1.5, 0.5 and a share of 0.9 the goal is 9: 8 falls short, 9.5 reaches it,
  // so the rank is 2 and the captured part 0.95. Errors that are all zero give rank 0 and captured
  // 1.
  double kept = 0.0;
  while (model.rank < n && !(kept >= trace_share * total)) kept += std::max(0.0, eig.values[model.rank++]);
  model.captured = total > 0 ? kept / total : 1.0;
  model.factor.assign(n * model.rank, 0.0);
  for (std::size_t c = 0; c < model.rank; ++c) {
    // Scaling each unit vector by the root of its eigenvalue makes F F^T the kept part of the
    // second moment. The bound at 0 keeps a slightly negative eigenvalue from becoming NaN.
    const double s = std::sqrt(std::max(0.0, eig.values[c]));
    for (std::size_t k = 0; k < n; ++k) model.factor[k * model.rank + c] = s * eig.vectors[k * n + c];
  }
  return model;
}

// Adds up u^T M u over the factor's unit directions u, where M is the second moment of the given
// errors, and divides by the trace of M. The factor's own lengths drop out, so its directions are
// judged and not its scale.
double captured_share(const FluxErrorModel& model, std::span<const double> errors) {
  const std::size_t n = kPhases, k = model.rank;
  const std::vector<double> m = second_moment(errors, n);
  // Orthonormal directions of the factor's columns (they are orthogonal eigenvectors already).
  double kept = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    double norm2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) norm2 += model.factor[i * k + c] * model.factor[i * k + c];
    // A zero column has no direction, and dividing by its length would give 0 / 0.
    if (norm2 <= 0) continue;
    double quad = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) quad += model.factor[i * k + c] * m[i * n + j] * model.factor[j * k + c];
    }
    kept += quad / norm2;
  }
  const double total = trace(m, n);
  return total > 0 ? kept / total : 1.0;
}

std::string decimal_text(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return buf;
}

std::string validity_box_json(ModelFamily family) {
  std::ostringstream s;
  s << '{';
  bool first = true;
  for (const synth::BoxRange& r : synth::validity_box()) {
    const std::string name = r.name;
    // The entries of the radius family state ranges for q and f alone.
    if (family == ModelFamily::radius && name != "q" && name != "f") continue;
    s << (first ? "" : ", ") << '"' << name << "\": [" << decimal_text(r.lo) << ", " << decimal_text(r.hi) << ']';
    first = false;
  }
  s << '}';
  return s.str();
}

// run_error_scale parses this text again, reads "rank" and "factor" and expects 100 x rank numbers
// in this order, so the keys and the layout must change together on both sides.
std::string flux_error_factor_json(const FluxErrorModel& model) {
  std::ostringstream s;
  s << "{\"phases\": " << kPhases << ", \"rank\": " << model.rank << ", \"factor\": [";
  for (std::size_t i = 0; i < model.factor.size(); ++i) s << (i ? ", " : "") << decimal_text(model.factor[i]);
  s << "]}";
  return s.str();
}

// The validity box goes into all families. The error terms need the light-curve family and a
// non-null flux_error; the physics list is left out for the radius family or when it is empty, and
// is otherwise joined with commas.
onnx_export::MetadataEntries model_metadata(ModelFamily family, const FluxErrorModel* flux_error,
                                            const std::vector<std::string>& physics) {
  onnx_export::MetadataEntries entries{{kValidityBoxKey, validity_box_json(family)}};
  if (family == ModelFamily::light_curve && flux_error != nullptr) {
    entries.emplace_back(kFluxRmsErrorKey, decimal_text(flux_error->rms));
    entries.emplace_back(kFluxErrorFactorKey, flux_error_factor_json(*flux_error));
  }
  if (family != ModelFamily::radius && !physics.empty()) {
    std::string text;
    for (const std::string& item : physics) text += (text.empty() ? "" : ",") + item;
    entries.emplace_back(kSynthPhysicsKey, text);
  }
  return entries;
}

}  // namespace cbfit::train
