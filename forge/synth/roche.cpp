/*
 * Solves the geometry of a contact binary by root finding on the Roche potential. critical_points
 * locates the balance points on the axis, make_envelope turns q and f into a potential level and a
 * plane through the neck, and volume_radii casts rays with radial_distance to integrate the volume
 * on each side of that plane. The searches share one convention: potential minus omega is positive
 * inside the surface and negative just outside it, so a sign change marks the surface. Nothing is
 * stored between calls.
 */
#include "roche.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

#include "quadrature.h"

namespace cbfit::synth {
namespace {

constexpr double kPi = std::numbers::pi;

// d Omega / dx on the line of centres.
double axis_slope(double q, double x) {
  const double d2 = x - 1;
  // x / |x|^3 keeps the sign of x, so each star's pull reverses across its centre and one formula
  // serves all three brackets.
  return -x / std::abs(x * x * x) - q * d2 / std::abs(d2 * d2 * d2) - q + (1 + q) * x;
}

// Bisection for a sign change of axis_slope in (a, b); the slope goes from - to + or + to -.
double bisect_axis(double q, double a, double b) {
  double fa = axis_slope(q, a);
  for (int i = 0; i < 200 && b - a > 1e-16; ++i) {
    const double m = 0.5 * (a + b);
    const double fm = axis_slope(q, m);
    if ((fm > 0) == (fa > 0)) {
      a = m;
      fa = fm;
    } else {
      b = m;
    }
  }
  return 0.5 * (a + b);
}

double potential_xyz(double q, double x, double y, double z) { return roche_potential(q, {x, y, z}); }

// Returns the sum of rho^2, which is the section's area times 16 / pi: enough to compare sections,
// not an area by itself.
double neck_area(double q, double omega, double x) {
  constexpr int n = 16;
  double area = 0;
  // Symmetric in y and z: a quarter turn with midpoint angles suffices.
  for (int j = 0; j < n; ++j) {
    const double phi = (j + 0.5) * (kPi / 2) / n;
    const double rho = cross_section_radius(q, omega, x, phi);
    area += rho * rho;
  }
  return area;
}

}  // namespace

double roche_potential(double q, Vec3 p) {
  const double r1 = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  const double dx = p.x - 1;
  const double r2 = std::sqrt(dx * dx + p.y * p.y + p.z * p.z);
  return 1 / r1 + q * (1 / r2 - p.x) + 0.5 * (1 + q) * (p.x * p.x + p.y * p.y);
}

Vec3 roche_gradient(double q, Vec3 p) {
  const double r1s = p.x * p.x + p.y * p.y + p.z * p.z;
  const double dx = p.x - 1;
  const double r2s = dx * dx + p.y * p.y + p.z * p.z;
  const double a = 1 / (r1s * std::sqrt(r1s));
  const double b = q / (r2s * std::sqrt(r2s));
  return {-p.x * a - dx * b - q + (1 + q) * p.x, -p.y * a - p.y * b + (1 + q) * p.y, -p.z * a - p.z * b};
}

CriticalPoints critical_points(double q) {
  if (!(q > 0) || !std::isfinite(q)) throw std::invalid_argument("mass ratio q must be > 0, got " + std::to_string(q));
  CriticalPoints c;
  // Keeps the brackets off the stars' centres, where the slope is infinite. Next to a centre that
  // star's pull dominates, which fixes the sign at that end.
  constexpr double eps = 1e-12;
  c.x_l1 = bisect_axis(q, eps, 1 - eps);
  c.x_l2 = bisect_axis(q, 1 + eps, 4);
  c.x_l3 = bisect_axis(q, -4, -eps);
  c.omega_l1 = potential_xyz(q, c.x_l1, 0, 0);
  c.omega_l2 = potential_xyz(q, c.x_l2, 0, 0);
  c.omega_l3 = potential_xyz(q, c.x_l3, 0, 0);
  c.omega_in = c.omega_l1;
  // A growing envelope has a falling potential, so it reaches the point with the higher potential
  // first.
  c.omega_out = std::max(c.omega_l2, c.omega_l3);
  return c;
}

double cross_section_radius(double q, double omega, double x, double phi) {
  const double cy = std::cos(phi), sz = std::sin(phi);
  auto h = [&](double rho) { return potential_xyz(q, x, rho * cy, rho * sz) - omega; };
  if (h(0) <= 0) return 0;
  double lo = 0, hi = 0.02;
  // Walks outwards in small steps because the centrifugal term lifts the potential above omega
  // again far out in the orbital plane; a long first step could land there and miss the surface.
  while (h(hi) > 0) {
    lo = hi;
    hi += 0.02;
    if (hi > 3) throw std::runtime_error("cross-section of the Roche surface not closed");
  }
  for (int i = 0; i < 200 && hi - lo > 1e-15; ++i) {
    const double m = 0.5 * (lo + hi);
    (h(m) > 0 ? lo : hi) = m;
  }
  return 0.5 * (lo + hi);
}

double radial_distance(double q, double omega, Vec3 centre, Vec3 dir, double guess, double rmax) {
  auto h = [&](double r) { return roche_potential(q, centre + r * dir) - omega; };
  double r = std::min(guess > 0 ? guess : 0.3, rmax);
  double lo = 0, hi = 0;
  // Bracket the first crossing: inside (h > 0) below, outside above.
  if (h(r) > 0) {
    if (r >= rmax) return rmax;
    lo = r;
    hi = std::min(r * 1.02, rmax);
    while (h(hi) > 0) {
      if (hi >= rmax) return rmax;
      lo = hi;
      hi = std::min(hi * 1.02, rmax);
    }
  } else {
    // The guess lies outside, so step inwards by 2% until inside. This ends for rays from a star's
    // centre, where the potential grows without bound.
    hi = r;
    lo = r / 1.02;
    while (h(lo) <= 0) {
      hi = lo;
      lo /= 1.02;
    }
  }
  // Safeguarded Newton inside [lo, hi].
  r = 0.5 * (lo + hi);
  for (int it = 0; it < 100; ++it) {
    const Vec3 p = centre + r * dir;
    const double val = roche_potential(q, p) - omega;
    if (val > 0)
      lo = r;
    else
      hi = r;
    const double slope = dot(roche_gradient(q, p), dir);
    double next = slope != 0 ? r - val / slope : 0.5 * (lo + hi);
    // A Newton step that leaves the bracket, or is NaN, is replaced by the midpoint, so a poor
    // slope cannot throw the search off.
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::abs(next - r) < 1e-14 || hi - lo < 1e-14) return next;
    r = next;
  }
  return r;
}

Envelope make_envelope(double q, double f) {
  if (!(f >= 0 && f <= 1))
    throw std::invalid_argument("fill-out factor f must lie in [0, 1], got " + std::to_string(f));
  Envelope env;
  env.q = q;
  env.f = f;
  env.crit = critical_points(q);
  env.omega = env.crit.omega_in - f * (env.crit.omega_in - env.crit.omega_out);
  // Golden-section search for the smallest cross-section near L1.
  double a = std::max(0.02, env.crit.x_l1 - 0.15), b = std::min(0.98, env.crit.x_l1 + 0.15);
  if (f == 0) {
    env.x_neck = env.crit.x_l1;
    return env;
  }
  const double g = (std::sqrt(5.0) - 1) / 2;
  double c = b - g * (b - a), d = a + g * (b - a);
  double fc = neck_area(q, env.omega, c), fd = neck_area(q, env.omega, d);
  while (b - a > 1e-9) {
    // One interior point is reused per step, so only one new section is computed. From a width of
    // 0.3, about 41 steps reach 1e-9.
    if (fc < fd) {
      b = d;
      d = c;
      fd = fc;
      c = b - g * (b - a);
      fc = neck_area(q, env.omega, c);
    } else {
      a = c;
      c = d;
      fc = fd;
      d = a + g * (b - a);
      fd = neck_area(q, env.omega, d);
    }
  }
  env.x_neck = 0.5 * (a + b);
  return env;
}

LobeRadii volume_radii(const Envelope& env) {
  constexpr int ns = 32, nphi = 32;
  const QuadratureRule gl = gauss_legendre_01(ns);
  double vol[2] = {0, 0};
  for (int star = 0; star < 2; ++star) {
    const double cx = star == 0 ? 0.0 : 1.0;
    const double sigma = star == 0 ? -1.0 : 1.0;  // towards the star's back
    const double h = std::abs(env.x_neck - cx);
    double v = 0, neck = 0;
    for (int j = 0; j < nphi; ++j) {
      const double phi = 2 * kPi * (j + 0.5) / nphi;
      const double rho = cross_section_radius(env.q, env.omega, env.x_neck, phi);
      neck += 0.5 * rho * rho * (2 * kPi / nphi);
      // Angle from the back axis to the neck's rim. With rho = 0.1 and the plane 0.5 from the
      // centre it is atan2(0.1, -0.5), about 168.7 degrees; at f = 0 it is pi and the rays cover
      // the full sphere.
      const double tmax = std::atan2(rho, sigma * (env.x_neck - cx));
      double guess = 0.3;
      for (int i = 0; i < ns; ++i) {
        const double th = gl.nodes[static_cast<std::size_t>(i)] * tmax;
        const Vec3 dir{sigma * std::cos(th), std::sin(th) * std::cos(phi), std::sin(th) * std::sin(phi)};
        double rmax = 4;
        if (dir.x * (env.x_neck - cx) > 0) rmax = (env.x_neck - cx) / dir.x * (1 + 1e-12);
        const double xfar = star == 0 ? env.crit.x_l3 : env.crit.x_l2;
        if (dir.x * (xfar - cx) > 0) rmax = std::min(rmax, (xfar - cx) / dir.x);
        const double r = radial_distance(env.q, env.omega, {cx, 0, 0}, dir, guess, rmax);
        guess = r;
        v += gl.weights[static_cast<std::size_t>(i)] * tmax * (r * r * r / 3) * std::sin(th) * (2 * kPi / nphi);
      }
    }
    // The rays leave out the cone from the centre to the neck section; its volume is base times
    // height over 3.
    vol[star] = v + neck * h / 3;
  }
  return {std::cbrt(3 * vol[0] / (4 * kPi)), std::cbrt(3 * vol[1] / (4 * kPi))};
}

}  // namespace cbfit::synth
