/*
 * Fits a periodic curve to folded measurements and finds where that curve peaks or dips. One fit
 * has a fixed order and goes through a QR decomposition of the weighted points. The other compares
 * several orders on a single set of normal equations and keeps the one with the lowest BIC. All
 * routines share one coefficient layout: the constant first, then a cosine and sine pair per
 * harmonic, so a lower order is a prefix of a higher one. The two basis fillers and the evaluation
 * operator must keep that layout in step.
 */
#include "prepare/periodic_model.h"

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>

namespace cbfit::prepare {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Fills `row` with the basis functions at `phase`: 1, cos 2 pi phase, sin 2 pi phase, ...
void basis(double phase, std::span<double> row) {
  // The row length must be odd, as the loop writes whole pairs: length 5 gives harmonics 1 and 2
  // in slots 1 to 4, and length 1 gives the constant alone.
  row[0] = 1.0;
  for (std::size_t j = 1; 2 * j < row.size(); ++j) {
    const double angle = kTwoPi * static_cast<double>(j) * phase;
    row[2 * j - 1] = std::cos(angle);
    row[2 * j] = std::sin(angle);
  }
}

// Golden-section search for the extremum of `f` inside [lo, hi] (`sign` +1 for a maximum).
double golden_extremum(const std::function<double(double)>& f, double lo, double hi, double sign) {
  // The ratio, about 0.618, satisfies ratio squared = 1 - ratio. After the interval shrinks, one
  // of the old inner points therefore falls where a new one is needed, and each pass costs a
  // single new evaluation of f.
  const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
  double a = lo, b = hi;
  double c = b - ratio * (b - a), d = a + ratio * (b - a);
  double fc = sign * f(c), fd = sign * f(d);
  // An interval of two grid steps, 2/4096 or about 4.9e-4, falls below 1e-9 after 28 passes. The
  // search assumes a single extremum inside the interval.
  while (b - a > 1e-9) {
    // The larger value keeps its side of the interval. The assignments must run in this order,
    // since d takes the old c before c is recomputed.
    if (fc > fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - ratio * (b - a);
      fc = sign * f(c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + ratio * (b - a);
      fd = sign * f(d);
    }
  }
  return (a + b) / 2.0;
}

// Multiplying by sign turns a minimum into a maximum, so one search serves both. The grid scan
// picks the right peak among several, and the golden-section search then refines within one grid
// step on either side. On equal grid values the lowest phase wins.
double phase_of_extremum(const FourierSeries& series, double sign) {
  constexpr std::size_t grid = 4096;
  std::size_t best = 0;
  double best_value = sign * series(0.0);
  for (std::size_t i = 1; i < grid; ++i) {
    const double v = sign * series(static_cast<double>(i) / static_cast<double>(grid));
    if (v > best_value) {
      best_value = v;
      best = i;
    }
  }
  const double step = 1.0 / static_cast<double>(grid);
  const double centre = static_cast<double>(best) * step;
  // With best at 0 the interval starts at -1/4096. That works because the series has period 1, and
  // the floor below brings a negative result back up by one cycle.
  const double found = golden_extremum([&series](double p) { return series(p); }, centre - step, centre + step, sign);
  return found - std::floor(found);
}

}  // namespace

FourierSeries::FourierSeries(std::vector<double> coefficients) : coefficients_(std::move(coefficients)) {
  // An even count, zero included, would leave a harmonic without its sine or the series without a
  // constant. The check lets operator() read element 0 unconditionally.
  if (coefficients_.size() % 2 != 1)
    throw std::invalid_argument("a Fourier series needs an odd number of coefficients");
}

double FourierSeries::operator()(double phase) const noexcept {
  double sum = coefficients_[0];
  for (std::size_t j = 1; 2 * j < coefficients_.size(); ++j) {
    const double angle = kTwoPi * static_cast<double>(j) * phase;
    sum += coefficients_[2 * j - 1] * std::cos(angle) + coefficients_[2 * j] * std::sin(angle);
  }
  return sum;
}

FourierSeries FourierSeries::scaled(double factor) const {
  std::vector<double> c = coefficients_;
  for (double& x : c) x *= factor;
  return FourierSeries(std::move(c));
}

FourierSeries FourierSeries::shifted(double shift) const {
  // a cos(w (p + s)) + b sin(w (p + s)), expanded in cos(w p) and sin(w p)
  std::vector<double> c = coefficients_;
  // For a pure cosine (a = 1, b = 0) with shift 0.25 and j = 1, the angle is pi/2, giving a = 0
  // and b = -1. That is -sin(2 pi p), which equals cos(2 pi (p + 0.25)). Both old values are read
  // from coefficients_, so writing c does not disturb them.
  for (std::size_t j = 1; 2 * j < c.size(); ++j) {
    const double angle = kTwoPi * static_cast<double>(j) * shift;
    const double a = coefficients_[2 * j - 1], b = coefficients_[2 * j];
    c[2 * j - 1] = a * std::cos(angle) + b * std::sin(angle);
    c[2 * j] = b * std::cos(angle) - a * std::sin(angle);
  }
  return FourierSeries(std::move(c));
}

double FourierSeries::phase_of_maximum() const { return phase_of_extremum(*this, 1.0); }
double FourierSeries::phase_of_minimum() const { return phase_of_extremum(*this, -1.0); }

// Dividing each row and value by its error turns the weighted problem into a plain least-squares
// one. Householder reflections make the matrix triangular while b is transformed alongside, so Q
// is never formed. Unlike the normal equations this does not square the condition number of the
// matrix.
SeriesFit fit_series(std::span<const double> phase, std::span<const double> value, std::span<const double> err,
                     std::size_t order) {
  const std::size_t n = phase.size();
  const std::size_t p = 2 * order + 1;
  if (value.size() != n || err.size() != n) throw std::invalid_argument("fit_series: columns of unequal length");
  if (n < p)
    throw std::invalid_argument("fit_series: " + std::to_string(n) + " points cannot fix " + std::to_string(p) +
                                " coefficients");
  // Weighted design matrix, column-major, and weighted right-hand side.
  std::vector<double> a(n * p);
  std::vector<double> b(n);
  std::vector<double> row(p);
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negation so that a NaN error is refused as well as zero and negative ones.
    if (!(err[i] > 0.0)) throw std::invalid_argument("fit_series: an error is not positive");
    basis(phase[i], row);
    for (std::size_t k = 0; k < p; ++k) a[k * n + i] = row[k] / err[i];
    b[i] = value[i] / err[i];
  }
  // Householder QR, applied to b as it goes.
  std::vector<double> r_diag(p);
  for (std::size_t k = 0; k < p; ++k) {
    double* col = &a[k * n];
    double norm = 0.0;
    for (std::size_t i = k; i < n; ++i) norm += col[i] * col[i];
    norm = std::sqrt(norm);
    // Without this test a zero column would make vnorm2 zero and the reflection would divide by
    // it.
    if (norm == 0.0)
      throw std::invalid_argument("fit_series: the phases do not fix the series (too few distinct phases)");
    // Alpha takes the sign opposite to col[k], so the subtraction below adds magnitudes and loses
    // no digits. For the column (3, 4) the norm is 5, alpha is -5 and v is (8, 4); reflecting the
    // column with it gives (-5, 0).
    const double alpha = col[k] > 0.0 ? -norm : norm;
    col[k] -= alpha;  // v = x - alpha e_k, kept in place
    double vnorm2 = 0.0;
    for (std::size_t i = k; i < n; ++i) vnorm2 += col[i] * col[i];
    auto reflect = [&](double* target) {
      double dot = 0.0;
      for (std::size_t i = k; i < n; ++i) dot += col[i] * target[i];
      const double s = 2.0 * dot / vnorm2;
      for (std::size_t i = k; i < n; ++i) target[i] -= s * col[i];
    };
    for (std::size_t j = k + 1; j < p; ++j) reflect(&a[j * n]);
    reflect(b.data());
    // The reflector has overwritten the diagonal of a, so the diagonal of R is kept separately for
    // the rank test and the back substitution.
    r_diag[k] = alpha;
  }
  // Rounding seldom leaves an exact zero for dependent columns, so a diagonal element that is tiny
  // relative to the first also counts as a lost rank.
  for (std::size_t k = 0; k < p; ++k)
    if (std::abs(r_diag[k]) < 1e-12 * std::abs(r_diag[0]))
      throw std::invalid_argument("fit_series: the phases do not fix the series (too few distinct phases)");
  // Back substitution: R x = Q^T b (upper triangle above the diagonal is in a).
  std::vector<double> x(p);
  // The decrement inside the condition lets an unsigned index run from p - 1 down to 0 without
  // wrapping. Each x[k] needs the later ones already solved.
  for (std::size_t k = p; k-- > 0;) {
    double s = b[k];
    for (std::size_t j = k + 1; j < p; ++j) s -= a[j * n + k] * x[j];
    x[k] = s / r_diag[k];
  }
  SeriesFit fit{FourierSeries(std::move(x))};
  // Chi-square is summed from the residuals of the finished series in the caller's units, not
  // taken from the tail of the transformed b.
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (value[i] - fit.series(phase[i])) / err[i];
    fit.chi_square += z * z;
  }
  fit.bic = fit.chi_square + static_cast<double>(p) * std::log(static_cast<double>(n));
  return fit;
}

namespace {

// Fills `row` (length 2 order + 1) by angle addition from one cosine and one sine.
void basis_by_recurrence(double phase, std::span<double> row) {
  row[0] = 1.0;
  if (row.size() < 3) return;
  const double c1 = std::cos(kTwoPi * phase), s1 = std::sin(kTwoPi * phase);
  double c = c1, s = s1;
  for (std::size_t j = 1; 2 * j < row.size(); ++j) {
    row[2 * j - 1] = c;
    row[2 * j] = s;
    // The new cosine is held back because the sine update on the next line still needs the old
    // one.
    const double next_c = c * c1 - s * s1;
    s = s * c1 + c * s1;
    c = next_c;
  }
}

// Cholesky factor (lower, row-major in `l`, size q) of the leading q x q block of the p x p
// matrix `normal`; false when a pivot is below 1e-11 of its diagonal element.
bool cholesky(const std::vector<double>& normal, std::size_t p, std::size_t q, std::vector<double>& l) {
  l.assign(q * q, 0.0);
  for (std::size_t i = 0; i < q; ++i) {
    // Only the lower triangle of normal is read. The stride p for normal and q for l is what lets
    // one matrix serve each smaller order.
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = normal[i * p + j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i * q + k] * l[j * q + k];
      if (i == j) {
        // The sum is what remains of the diagonal element after the earlier columns have explained
        // their part. A NaN also fails the negated comparison, and on false l is left partly
        // filled.
        if (!(sum > 1e-11 * normal[i * p + i])) return false;
        l[i * q + i] = std::sqrt(sum);
      } else {
        l[i * q + j] = sum / l[j * q + j];
      }
    }
  }
  return true;
}

std::vector<double> cholesky_solve(const std::vector<double>& l, std::size_t q, std::span<const double> rhs) {
  // Only the first q entries of rhs are used, so the right-hand side of the highest order serves
  // lower ones. Forward substitution with L comes first, then backward substitution with its
  // transpose, read as l[k * q + i].
  std::vector<double> x(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(q));
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t k = 0; k < i; ++k) x[i] -= l[i * q + k] * x[k];
    x[i] /= l[i * q + i];
  }
  for (std::size_t i = q; i-- > 0;) {
    for (std::size_t k = i + 1; k < q; ++k) x[i] -= l[k * q + i] * x[k];
    x[i] /= l[i * q + i];
  }
  return x;
}

// The weighted normal matrix (p x p, row-major), right-hand side and sum of w y^2 of a series
// with p coefficients: one pass over the points, nothing kept per point.
void normal_equations(std::span<const double> phase, std::span<const double> value, std::span<const double> err,
                      std::size_t p, std::vector<double>& normal, std::vector<double>& rhs, double& weighted_square) {
  const std::size_t n = phase.size();
  std::vector<double> row(p);
  normal.assign(p * p, 0.0);
  rhs.assign(p, 0.0);
  weighted_square = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(err[i] > 0.0)) throw std::invalid_argument("fit_series: an error is not positive");
    basis_by_recurrence(phase[i], row);
    const double w = 1.0 / (err[i] * err[i]);
    weighted_square += w * value[i] * value[i];
    for (std::size_t a = 0; a < p; ++a) {
      const double wa = w * row[a];
      rhs[a] += wa * value[i];
      // Only b up to a is accumulated, which halves the work; the upper half is mirrored after the
      // last point.
      for (std::size_t b = 0; b <= a; ++b) normal[a * p + b] += wa * row[b];
    }
  }
  for (std::size_t a = 0; a < p; ++a)
    for (std::size_t b = 0; b < a; ++b) normal[b * p + a] = normal[a * p + b];
}

}  // namespace

SeriesFit fit_series_by_bic(std::span<const double> phase, std::span<const double> value, std::span<const double> err,
                            std::size_t max_order, std::size_t min_order) {
  const std::size_t n = phase.size();
  if (value.size() != n || err.size() != n) throw std::invalid_argument("fit_series: columns of unequal length");
  if (min_order < 1 || min_order > max_order) throw std::invalid_argument("fit_series_by_bic: bad order range");
  // With min_order 1, max_order 5 and 20 points, order 2 needs 15 and is admitted but order 3
  // needs 21, so top is 2. min_order itself is exempt from the three-per-coefficient rule and only
  // has to pass the count check below.
  std::size_t top = min_order;
  while (top < max_order && n >= 3 * (2 * (top + 1) + 1)) ++top;
  const std::size_t p = 2 * top + 1;
  if (n < 2 * min_order + 1)
    throw std::invalid_argument("fit_series: " + std::to_string(n) + " points cannot fix " +
                                std::to_string(2 * min_order + 1) + " coefficients");
  std::vector<double> normal, rhs, l;
  double weighted_square = 0.0;
  normal_equations(phase, value, err, p, normal, rhs, weighted_square);
  // Orders compared by chi^2 = sum w y^2 - x . rhs (N x = rhs); the winner's chi^2 is then summed
  // point by point.
  std::optional<SeriesFit> best;
  for (std::size_t order = min_order; order <= top; ++order) {
    const std::size_t q = 2 * order + 1;
    if (!cholesky(normal, p, q, l)) {
      if (order == min_order)
        throw std::invalid_argument("fit_series: the phases do not fix the series (too few distinct phases)");
      // Higher orders contain this same block, so they would fail at the same pivot. The orders
      // already compared still stand.
      break;
    }
    std::vector<double> x = cholesky_solve(l, q, rhs);
    double explained = 0.0;
    for (std::size_t k = 0; k < q; ++k) explained += x[k] * rhs[k];
    // The subtraction can come out slightly negative through rounding when the fit is nearly
    // exact.
    const double chi_square = std::max(0.0, weighted_square - explained);
    const double bic = chi_square + static_cast<double>(q) * std::log(static_cast<double>(n));
    // The strict comparison keeps the lower order on a tie. The first order either throws or fills
    // best, so best holds a value after the loop.
    if (!best || bic < best->bic) best = SeriesFit{FourierSeries(std::move(x)), chi_square, bic};
  }
  // The difference used for ranking loses digits when nearly all of weighted_square is explained,
  // so the reported figures are recomputed from residuals.
  double chi_square = 0.0;
  std::vector<double> row(best->series.parameter_count());
  for (std::size_t i = 0; i < n; ++i) {
    basis_by_recurrence(phase[i], row);
    double model = 0.0;
    for (std::size_t k = 0; k < row.size(); ++k) model += row[k] * best->series.coefficients()[k];
    const double z = (value[i] - model) / err[i];
    chi_square += z * z;
  }
  best->chi_square = chi_square;
  best->bic = chi_square + static_cast<double>(best->series.parameter_count()) * std::log(static_cast<double>(n));
  return *best;
}

std::vector<double> coefficient_covariance(std::span<const double> phase, std::span<const double> err,
                                           std::size_t order) {
  const std::size_t p = 2 * order + 1;
  std::vector<double> normal, rhs, l;
  double ignored = 0.0;
  // The normal matrix depends on phases and errors alone, so zeros stand in for the values and the
  // right-hand side goes unused.
  const std::vector<double> zeros(phase.size(), 0.0);
  normal_equations(phase, zeros, err, p, normal, rhs, ignored);
  if (!cholesky(normal, p, p, l)) throw std::invalid_argument("coefficient_covariance: the normal matrix is singular");
  std::vector<double> inverse(p * p), unit(p, 0.0);
  // Solving against the k-th unit vector yields the k-th column of the inverse. One factorisation
  // serves all p solves.
  for (std::size_t k = 0; k < p; ++k) {
    unit.assign(p, 0.0);
    unit[k] = 1.0;
    const std::vector<double> column = cholesky_solve(l, p, unit);
    for (std::size_t i = 0; i < p; ++i) inverse[i * p + k] = column[i];
  }
  return inverse;
}

std::vector<double> series_basis(double phase, std::size_t order) {
  std::vector<double> row(2 * order + 1);
  basis(phase, row);
  return row;
}

}  // namespace cbfit::prepare
