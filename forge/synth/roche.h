#pragma once
// Roche geometry of a circular, synchronous binary in the modified Kopal potential.
// Units: separation a = 1, star 1 at the origin, star 2 at (1, 0, 0), z along the orbital
// angular momentum, q = M2 / M1 > 0. Larger potential = smaller surface. All functions are pure
// and thread-safe; invalid arguments (q <= 0, f outside [0, 1]) throw std::invalid_argument.
#include "vec3.h"

namespace cbfit::synth {

// Omega(x, y, z) = 1/r1 + q (1/r2 - x) + (1 + q)(x^2 + y^2) / 2.
double roche_potential(double q, Vec3 p);
// Gradient of the potential; it points inwards (towards larger Omega), its length is the local
// effective gravity in units of G M1 / a^2.
Vec3 roche_gradient(double q, Vec3 p);

// Points where the gravity vanishes on the line of centres and the potentials there.
struct CriticalPoints {
  double x_l1 = 0, x_l2 = 0, x_l3 = 0;  // L2 behind star 2 (x > 1), L3 behind star 1 (x < 0)
  double omega_l1 = 0, omega_l2 = 0, omega_l3 = 0;
  double omega_in = 0;   // = omega_l1, inner contact
  double omega_out = 0;  // the larger of omega_l2 and omega_l3, outer contact
};
CriticalPoints critical_points(double q);

// The common-envelope surface Omega = Omega_in - f (Omega_in - Omega_out) and the plane that
// splits it into the two stars: x = x_neck, through the smallest cross-section of the neck.
struct Envelope {
  double q = 0, f = 0;
  CriticalPoints crit;
  double omega = 0;
  double x_neck = 0;
};
Envelope make_envelope(double q, double f);

// Distance from the x axis to the surface Omega = omega in the plane x = const, along the
// direction (0, cos phi, sin phi): the first crossing going outwards. Requires the axis point to
// lie inside the surface.
double cross_section_radius(double q, double omega, double x, double phi);

// Distance from `centre` along the unit vector `dir` to the first crossing of Omega = omega.
// `guess` > 0 is a starting estimate (for speed only); the result is exact to ~1e-13. The search
// stops at `rmax` (returned when the ray is still inside there).
double radial_distance(double q, double omega, Vec3 centre, Vec3 dir, double guess, double rmax = 4);

// Equivalent-volume radii of the two stars (the envelope split at x_neck), in units of a.
struct LobeRadii {
  double r1 = 0, r2 = 0;
};
LobeRadii volume_radii(const Envelope& env);

}  // namespace cbfit::synth
