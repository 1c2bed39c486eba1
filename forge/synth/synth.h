#pragma once
// cbfit contact-binary light-curve synthesiser: the physics behind the surrogate models.
//
// Model: a synchronous, circular contact binary in the Roche (modified Kopal) potential,
// separation 1, q = M2/M1; common envelope of fill-out f, Omega = Omega_in - f (Omega_in -
// Omega_out), split into the two stars at the plane of the smallest neck cross-section.
// Temperatures: t1 and t1 * t2_t1 are each star's mean effective temperature, defined by
// sigma T^4 * area = integral of sigma T_local^4 dA over the star's surface (before spot and
// reflection); gravity darkening T^4 ~ g^beta, beta = 0.32 / albedo 0.5 below 7200 K and 1 / 1
// above (linear ramp over 7000-7400 K so the model stays continuous); one bolometric reflection
// bounce between the stars; one circular spot on star 1. Intensities: grey atmosphere per band, or model atmospheres
// (SynthOptions::atmosphere).
//
// Conventions (all phases in [0, 1]):
//  - observer direction in the co-rotating frame (sin i cos 2 pi ph, -sin i sin 2 pi ph, cos i):
//    phase 0 = star 1 behind star 2 (primary minimum);
//  - spot: colatitude from +z (orbital north), longitude from +x (towards star 2) counted
//    counter-clockwise seen from +z (long 90 deg = +y), centred on star 1's centre, angles in deg;
//  - flux: F(ph) = (1 - l3) F_bin(ph) / max_grid F_bin + l3, the maximum taken over the model grid
//    (100 phases k/99);
//  - light fractions: l_i = (1 - l3) L_i / (L1 + L2), L = band luminosity over all directions.
//
// Threads: every function is re-entrant; synthesize() may run on several threads at once.
// Errors: SynthInputError for parameters outside the validity box (or unphysical ones when the
// box is switched off) and for unknown bands; the message names the parameter and its range.
#include <array>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "atmosphere.h"
#include "outline_treatment.h"
#include "parameters/model_contract.h"
#include "passband.h"

namespace cbfit::synth {

inline constexpr int kGridPhases = static_cast<int>(kModelGridSize);
inline double grid_phase(int k) { return k / static_cast<double>(kGridPhases - 1); }

struct SynthParams {
  double q = 0.5;      // M2 / M1
  double t1 = 6000;    // mean Teff of star 1, K
  double incl = 80;    // deg
  double t2_t1 = 1;    // T2 / T1
  double f = 0.3;      // fill-out factor
  double colat = 90;   // spot colatitude, deg
  double lon = 90;     // spot longitude, deg
  double radius = 0;   // spot angular radius, deg
  double relteff = 1;  // T_spot / T_local
  double l3 = 0;       // third-light fraction at maximum light
};

// One row of the validity box.
struct BoxRange {
  const char* name;
  double lo, hi;
};
// q, t1, incl, t2_t1, f, colat, long, radius, relteff, l3 — the order of the training inputs.
std::span<const BoxRange, 10> validity_box();
std::array<double, 10> as_array(const SynthParams& p);
SynthParams from_array(const std::array<double, 10>& a);

class SynthInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Throws SynthInputError naming the first parameter outside the box.
void check_validity_box(const SynthParams& p);

struct SynthOptions {
  int ns = 36;                            // mesh cells per star from back point to neck (even)
  int nphi = 36;                          // mesh cells around the line of centres (even)
  int horizon_factor = 4;                 // fine meridians per mesh meridian for the eclipse outline (even)
  int sub = 6;                            // sub-points per side in horizon / eclipse-edge cells
  int reflect_ns = 8, reflect_nphi = 16;  // coarse mesh of the reflection computation
  bool reflection = true;
  bool enforce_box = true;     // false: accept any physical input (e.g. incl 0 for checks)
  double regime_ramp_k = 200;  // half-width of the convective/radiative ramp around 7200 K
  // The eclipse outline (outline_treatment.h); cell_ramp reproduces data made before the
  // projected treatment became the default.
  OutlineTreatment outline = OutlineTreatment::projected;
  // Intensities and limb darkening from model atmospheres (atmosphere.h); null: the grey
  // atmosphere of passband.h, the earlier physics. Shared and immutable.
  std::shared_ptr<const AtmosphereTable> atmosphere;
};

// The physics choices of `opt` (the grey default when it has no atmosphere table).
inline PhysicsOptions synth_physics(const SynthOptions& opt) {
  return opt.atmosphere ? opt.atmosphere->physics() : PhysicsOptions{};
}

struct SynthResult {
  std::vector<std::array<double, kGridPhases>> flux;  // per band, on the model grid
  std::vector<std::array<double, 2>> lfrac;           // per band: l1, l2
  double r1 = 0, r2 = 0, pot = 0;
  std::vector<std::vector<double>> extra_flux;  // per band, at the requested extra phases
};

// All bands share geometry and temperatures. `extra_phases` (in [0, 1]) are computed directly
// and normalised with the same grid maximum.
SynthResult synthesize(const SynthParams& p, std::span<const Band> bands, const SynthOptions& opt = {},
                       std::span<const double> extra_phases = {});

// r1, r2: equivalent-volume radii of the two stars split at the neck; pot: Omega of the surface.
struct RadiusPot {
  double r1 = 0, r2 = 0, pot = 0;
};
RadiusPot radius_and_potential(double q, double f);

}  // namespace cbfit::synth
