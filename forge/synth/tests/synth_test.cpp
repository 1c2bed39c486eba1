// Light-curve synthesis: integration checks, symmetries and the output conventions.
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "mesh.h"
#include "visibility.h"

namespace cbfit::synth {
namespace {

constexpr double kPi = std::numbers::pi;

SynthParams wuma() {
  SynthParams p;
  p.q = 0.3;
  p.t1 = 6000;
  p.incl = 80;
  p.t2_t1 = 0.97;
  p.f = 0.3;
  return p;
}

std::vector<Band> two_bands() { return parse_band_list("Johnson_B,TESS_T"); }

double max_rel_diff(const SynthResult& a, const SynthResult& b) {
  double m = 0;
  for (std::size_t i = 0; i < a.flux.size(); ++i)
    for (std::size_t k = 0; k < kGridPhases; ++k) m = std::max(m, std::abs(a.flux[i][k] / b.flux[i][k] - 1));
  return m;
}

// The mesh and horizon integration on a sphere against the analytic flux of a limb-darkened
// sphere: integral over the visible disc of sum_k c_k mu^k = pi R^2 * sum_k 2 c_k / (k + 2).
TEST(Integration, SphereMatchesAnalyticLimbDarkenedFlux) {
  const double radius = 0.4;
  SurfaceModel sphere;
  sphere.potential = [](Vec3 p) { return 1 / norm(p); };
  sphere.gradient = [](Vec3 p) {
    const double r = norm(p);
    return (-1 / (r * r * r)) * p;
  };
  sphere.level = 1 / radius;
  sphere.radius = [radius](Vec3, Vec3, double, double) { return radius; };
  const LdCoefficients c = IntensityTable::instance().coefficients(band_index("Johnson_V"), 5000);
  double exact = 0;
  for (int k = 0; k < kLdTerms; ++k) exact += 2 * c[static_cast<std::size_t>(k)] / (k + 2);
  exact *= kPi * radius * radius;
  // Default resolution, then doubled: the error must shrink with the mesh.
  for (const auto& [ns, tol] : {std::pair{24, 3e-4}, std::pair{48, 3e-5}}) {
    const int nphi = 2 * ns, hf = 4;
    const std::vector<LobeMesh> mesh{
        build_lobe(sphere, {0, 0, 0}, -1, ns, nphi, hf, std::vector<double>(static_cast<std::size_t>(nphi * hf), kPi))};
    VisibilityEngine engine(mesh, 0, {});
    std::vector<CellMoments> out;
    for (double a : {0.0, 0.4, 0.9, 1.3, kPi / 2, 2.5}) {
      engine.moments(normalized(Vec3{std::cos(a), 0.6 * std::sin(a), 0.8 * std::sin(a)}), out);
      double flux = 0;
      for (const CellMoments& cm : out)
        for (int k = 0; k < kLdTerms; ++k) flux += c[static_cast<std::size_t>(k)] * cm.m[static_cast<std::size_t>(k)];
      EXPECT_NEAR(flux / exact, 1.0, tol) << "ns " << ns << ", view angle " << a;
    }
  }
}

TEST(Synthesize, PoleOnLightCurveIsFlat) {
  SynthParams p = wuma();
  p.incl = 0;
  p.radius = 25;  // even a spot cannot modulate a pole-on view
  p.relteff = 0.8;
  SynthOptions o;
  o.enforce_box = false;
  const SynthResult r = synthesize(p, two_bands(), o);
  for (const auto& f : r.flux)
    for (double v : f) EXPECT_NEAR(v, 1.0, 1e-12);
}

TEST(Synthesize, UnspottedCurvesAreSymmetricAboutPhaseZero) {
  const SynthParams cases[] = {wuma(),
                               [] {
                                 SynthParams p = wuma();
                                 p.q = 0.08, p.f = 0.9, p.incl = 88, p.t2_t1 = 1.15;
                                 return p;
                               }(),
                               [] {
                                 SynthParams p = wuma();
                                 p.q = 1, p.f = 0, p.incl = 55, p.t1 = 7300;
                                 return p;
                               }()};
  for (const SynthParams& p : cases) {
    const SynthResult r = synthesize(p, two_bands());
    for (const auto& f : r.flux)
      for (std::size_t k = 0; k < kGridPhases; ++k) EXPECT_NEAR(f[k], f[kGridPhases - 1 - k], 1e-9) << "q " << p.q;
  }
}

TEST(Synthesize, NeutralSpotChangesNothing) {
  const SynthResult base = synthesize(wuma(), two_bands());
  SynthParams unit = wuma();
  unit.radius = 30;
  unit.relteff = 1;
  SynthParams point = wuma();
  point.radius = 0;
  point.relteff = 0.7;
  for (const SynthParams& p : {unit, point}) {
    const SynthResult r = synthesize(p, two_bands());
    EXPECT_EQ(max_rel_diff(r, base), 0.0);
    EXPECT_EQ(r.lfrac, base.lfrac);
  }
}

// A cool spot facing the observer at quadrature dims that quadrature: long 270 deg (-y) faces
// the observer near phase 0.25, long 90 deg near phase 0.75.
TEST(Synthesize, SpotLongitudeConvention) {
  SynthParams p = wuma();
  p.radius = 25;
  p.relteff = 0.8;
  p.lon = 270;
  const SynthResult r = synthesize(p, two_bands());
  EXPECT_LT(r.flux[0][25], r.flux[0][74] - 0.02);
  p.lon = 90;
  const SynthResult s = synthesize(p, two_bands());
  EXPECT_GT(s.flux[0][25], s.flux[0][74] + 0.02);
}

TEST(Synthesize, NormalisationThirdLightAndLightFractions) {
  SynthParams p = wuma();
  p.l3 = 0.25;
  const SynthResult r = synthesize(p, two_bands());
  const SynthResult r0 = synthesize(wuma(), two_bands());
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_DOUBLE_EQ(*std::max_element(r.flux[b].begin(), r.flux[b].end()), 1.0);
    EXPECT_NEAR(r.lfrac[b][0] + r.lfrac[b][1] + p.l3, 1.0, 1e-12);
    for (std::size_t k = 0; k < kGridPhases; ++k) EXPECT_NEAR(r.flux[b][k], 0.75 * r0.flux[b][k] + 0.25, 1e-12);
    // Primary minimum at phase 0 (star 1, the larger and hotter star, is eclipsed).
    const auto mn = std::min_element(r0.flux[b].begin(), r0.flux[b].end());
    EXPECT_TRUE(mn == r0.flux[b].begin() || mn == r0.flux[b].end() - 1);
    EXPECT_GT(r0.lfrac[b][0], r0.lfrac[b][1]);
  }
  EXPECT_NEAR(r.r1, 0.5016 + (0.5161 - 0.5016) * 0.2, 3e-3);  // between the f = 0.25 and 0.5 rows
  EXPECT_NEAR(r.pot, 2.466229 - 0.3 * (2.466229 - 2.279164), 1e-6);
}

TEST(Synthesize, ExtraPhasesAreComputedDirectly) {
  const double phases[] = {0.0, 1.0 / 99, 0.5, 37.0 / 99, 0.123};
  const SynthResult r = synthesize(wuma(), two_bands(), {}, phases);
  for (std::size_t b = 0; b < 2; ++b) {
    EXPECT_DOUBLE_EQ(r.extra_flux[b][0], r.flux[b][0]);
    EXPECT_DOUBLE_EQ(r.extra_flux[b][1], r.flux[b][1]);
    EXPECT_DOUBLE_EQ(r.extra_flux[b][3], r.flux[b][37]);
    EXPECT_GT(r.extra_flux[b][4], r.flux[b][12]);  // rising branch between grid phases 12 and 13
    EXPECT_LT(r.extra_flux[b][4], r.flux[b][13]);
  }
}

TEST(Synthesize, RejectsParametersOutsideTheBox) {
  SynthParams p = wuma();
  p.incl = 20;
  try {
    synthesize(p, two_bands());
    FAIL() << "expected a rejection";
  } catch (const SynthInputError& e) {
    EXPECT_NE(std::string(e.what()).find("incl = 20 is outside the valid range [30, 90]"), std::string::npos);
  }
  p = wuma();
  p.q = 1.2;
  EXPECT_THROW(synthesize(p, two_bands()), SynthInputError);
  p = wuma();
  p.l3 = 0.61;
  EXPECT_THROW(synthesize(p, two_bands()), SynthInputError);
  EXPECT_THROW(synthesize(wuma(), std::vector<Band>{{"Nope", 1, 2}}), SynthInputError);
}

// Doubling the mesh resolution moves the normalised fluxes by little: a deep eclipse with a cool
// spot across the limb, a low-mass-ratio system seen near the neck, and a large hot spot on the
// eclipsed star. The bounds are the measured changes with a margin; the distribution over the
// box is printed by cbfit-synth-convergence.
TEST(Synthesize, MeshRefinementChangesLittle) {
  struct Case {
    double q, incl, f, colat, lon, radius, relteff, bound;
  };
  for (const Case& c : {Case{0.3, 80, 0.3, 90, 60, 20, 0.85, 1.5e-4}, Case{0.08, 80, 0.3, 40, 200, 30, 0.8, 2e-4},
                        Case{0.6, 75, 0.8, 60, 100, 45, 1.25, 2e-4}}) {
    SynthParams p = wuma();
    p.q = c.q;
    p.incl = c.incl;
    p.f = c.f;
    p.colat = c.colat;
    p.lon = c.lon;
    p.radius = c.radius;
    p.relteff = c.relteff;
    const SynthResult coarse = synthesize(p, two_bands());
    SynthOptions fine;
    fine.ns *= 2;
    fine.nphi *= 2;
    const SynthResult ref = synthesize(p, two_bands(), fine);
    EXPECT_LT(max_rel_diff(coarse, ref), c.bound) << "q " << c.q << ", radius " << c.radius;
  }
}

// q = 1 seen edge-on: at conjunction both stars' outlines coincide, the back star's limb lies
// exactly on the front star's outline. The eclipse depths are equal by symmetry, and doubling
// the mesh moves the curve by less than 1e-4 (with the cell_ramp outline by 2.7e-3: its ramp
// converged at first order there).
TEST(Synthesize, CoincidingOutlinesEdgeOnConverge) {
  SynthParams p = wuma();
  p.q = 1, p.f = 0, p.incl = 90, p.t2_t1 = 1;
  const SynthResult coarse = synthesize(p, two_bands());
  const std::array<double, 2> depth_phases{0.0, 0.5};
  const SynthResult direct = synthesize(p, two_bands(), {}, depth_phases);
  for (const auto& f : direct.extra_flux) EXPECT_NEAR(f[0], f[1], 1e-12);
  SynthOptions fine;
  fine.ns *= 2;
  fine.nphi *= 2;
  EXPECT_LT(max_rel_diff(coarse, synthesize(p, two_bands(), fine)), 1e-4);
}

// OutlineTreatment::cell_ramp reproduces the numbers of the synthesiser before the projected
// treatment (the data of the shipped models were made with it): values printed by that code.
TEST(Synthesize, CellRampOutlineReproducesEarlierNumbers) {
  struct Case {
    SynthParams p;
    std::array<double, 2> phases;
    std::array<double, 4> flux;  // Johnson_B at both phases, then TESS_T
  };
  const Case cases[] = {
      {{0.3, 6000, 80, 0.97, 0.3, 90, 270, 20, 0.85, 0.1},
       {0.1, 0.45},
       {0.8092292265032155, 0.7185644574131151, 0.8297919928651287, 0.7326176582906823}},
      {{1, 6000, 90, 1, 0, 90, 90, 0, 1, 0},
       {0, 0.02},
       {0.4100417783218616, 0.4838568348239432, 0.42562517050482407, 0.5079830720612154}},
      {{0.53438361379431587, 6345.5736388247733, 65.700121205375439, 1.1601899124415984, 0.47297595149037069,
        69.228067817229785, 57.907505714042976, 32.150478361733306, 1.2274565654222289, 0.082800177206342626},
       {0.485, 0.55},
       {0.5713769647212856, 0.6254710488583701, 0.6387590233229423, 0.6889542966185886}},
  };
  SynthOptions legacy;
  legacy.outline = OutlineTreatment::cell_ramp;
  for (const Case& c : cases) {
    const SynthResult r = synthesize(c.p, two_bands(), legacy, c.phases);
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_DOUBLE_EQ(r.extra_flux[b][k], c.flux[2 * b + k]) << "q " << c.p.q << ", phase " << c.phases[k];
  }
}

// The default (grey) physics is the one the shipped data were made with: these numbers come from
// the synthesiser before the model-atmosphere options existed, and must stay bit for bit.
TEST(Synthesize, DefaultPhysicsReproducesEarlierNumbers) {
  struct Case {
    SynthParams p;
    std::array<double, 2> phases;
    std::array<double, 4> flux;  // Johnson_B at both phases, then TESS_T
    std::array<double, 2> l1;    // Johnson_B, TESS_T
  };
  const Case cases[] = {
      {{0.3, 6000, 80, 0.97, 0.3, 90, 270, 20, 0.85, 0.1},
       {0.1, 0.45},
       {0.8092178091352791, 0.7185327254195333, 0.8297748579934002, 0.7325824192098618},
       {0, 0}},
      {{0.12, 4300, 88, 1.15, 0.9, 30, 120, 50, 1.2, 0},
       {0, 0.3},
       {0.4797591578510903, 0.7077853829163194, 0.6044356583737819, 0.8154247067171057},
       {0.7617573443747966, 0.7949903172881267}},
  };
  for (const Case& c : cases) {
    const SynthResult r = synthesize(c.p, two_bands(), {}, c.phases);
    for (std::size_t b = 0; b < 2; ++b) {
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_EQ(r.extra_flux[b][k], c.flux[2 * b + k]) << "q " << c.p.q << ", phase " << c.phases[k];
      if (c.l1[b] != 0) {
        EXPECT_EQ(r.lfrac[b][0], c.l1[b]);
      }
    }
  }
}

}  // namespace
}  // namespace cbfit::synth
