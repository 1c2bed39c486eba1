// Roche geometry against the reference values of the physics sheet.
#include "roche.h"

#include <gtest/gtest.h>

#include <cmath>

namespace cbfit::synth {
namespace {

struct CriticalRow {
  double q, x_l1, omega_in, x_l2, omega_l2, x_l3, omega_l3;
};

// Table A of the physics reference (bisection values to 6 decimals).
constexpr CriticalRow kTableA[] = {
    {0.05, 0.768745, 1.788854, 1.273189, 1.755824, -0.972216, 1.598773},
    {0.10, 0.717513, 1.959104, 1.346992, 1.893800, -0.946927, 1.695272},
    {0.20, 0.658556, 2.232728, 1.438077, 2.105138, -0.902498, 1.882362},
    {0.30, 0.620867, 2.466229, 1.499171, 2.279164, -0.864609, 2.062773},
    {0.50, 0.570752, 2.875845, 1.582381, 2.577260, -0.803028, 2.407752},
    {0.70, 0.536634, 3.243288, 1.639039, 2.841663, -0.754709, 2.736385},
    {1.00, 0.500000, 3.750000, 1.698406, 3.206796, -0.698406, 3.206796},
    {2.00, 0.429248, 5.251689, 1.803028, 4.315505, -0.582381, 4.654521},
};

TEST(CriticalPoints, MatchTableA) {
  for (const CriticalRow& row : kTableA) {
    SCOPED_TRACE("q = " + std::to_string(row.q));
    const CriticalPoints c = critical_points(row.q);
    EXPECT_NEAR(c.x_l1, row.x_l1, 1e-6);
    EXPECT_NEAR(c.omega_in, row.omega_in, 1e-6);
    EXPECT_NEAR(c.x_l2, row.x_l2, 1e-6);
    EXPECT_NEAR(c.omega_l2, row.omega_l2, 1e-6);
    EXPECT_NEAR(c.x_l3, row.x_l3, 1e-6);
    EXPECT_NEAR(c.omega_l3, row.omega_l3, 1e-6);
    // The outer critical potential is the higher of the two. L2 sets it below q = 1, the two are
    // equal at q = 1, and at q = 2 it is L3 with 4.654521 against 4.315505.
    EXPECT_NEAR(c.omega_out, std::max(row.omega_l2, row.omega_l3), 1e-6);
  }
}

// The second call has a valid mass ratio and is refused for its fill-out of 1.5, which lies beyond
// outer contact at f = 1.
TEST(CriticalPoints, RejectsNonPositiveMassRatio) {
  EXPECT_THROW(critical_points(0.0), std::invalid_argument);
  EXPECT_THROW(make_envelope(0.3, 1.5), std::invalid_argument);
}

// |grad Omega| at the pole, side and back of both stars (physics sheet, section 1.2).
TEST(RocheGradient, SurfaceGravityMatchesReference) {
  struct Row {
    double q, f, g1[3], g2[3];
  };
  const Row rows[] = {{0.3, 0.5, {4.52334, 3.17043, 2.41198}, {4.00211, 3.25469, 1.49220}},
                      {1.0, 0.0, {8.18399, 6.70904, 4.79386}, {8.18399, 6.70904, 4.79386}},
                      {0.1, 0.5, {3.41749, 2.04069, 1.74603}, {2.65228, 2.20846, 0.83958}}};
  for (const Row& r : rows) {
    const Envelope env = make_envelope(r.q, r.f);
    // The surface potential falls linearly from inner to outer contact as f grows. For q = 0.3 and
    // f = 0.5 table A gives 2.466229 - 0.5 * (2.466229 - 2.279164) = 2.372697.
    EXPECT_NEAR(env.omega, r.q == 0.3 ? 2.372697 : r.q == 1.0 ? 3.75 : 1.926452, 1e-6);
    for (int star = 0; star < 2; ++star) {
      const Vec3 c{star == 0 ? 0.0 : 1.0, 0, 0};
      // Star 1 sits at the origin and star 2 at x = 1, so the back, the side away from the
      // companion, is -x for the first and +x for the second.
      const Vec3 dirs[3] = {{0, 0, 1}, {0, 1, 0}, {star == 0 ? -1.0 : 1.0, 0, 0}};
      for (int k = 0; k < 3; ++k) {
        // The surface point is found first, along the ray from the star's centre at the envelope's
        // potential; the gradient is then taken there, so an error in either step shows in g.
        const double rr = radial_distance(r.q, env.omega, c, dirs[k], 0.3);
        const double g = norm(roche_gradient(r.q, c + rr * dirs[k]));
        EXPECT_NEAR(g, star == 0 ? r.g1[k] : r.g2[k], 2e-5) << "q " << r.q << " star " << star << " dir " << k;
      }
    }
  }
}

// Takes the star's own mass over its companion's. For qe = 1 it gives 0.49 / (0.6 + ln 2) =
// 0.3789, within 0.3 % of the exact 0.3799.
double eggleton(double qe) {
  const double a = std::cbrt(qe * qe);
  return 0.49 * a / (0.6 * a + std::log1p(std::cbrt(qe)));
}

// At inner contact the stars fill their Roche lobes: the volume radii are the exact lobe radii
// of the sheet (4 decimals) and agree with Eggleton's formula within its stated 1 %.
TEST(VolumeRadii, InnerContactMatchesLobeRadiiAndEggleton) {
  struct Row {
    // The reference lists the radius of star 2 before that of star 1.
    double q, rl2, rl1;
  };
  const Row rows[] = {{0.1, 0.2054, 0.5803},
                      {0.2, 0.2506, 0.5233},
                      {0.3, 0.2803, 0.4878},
                      {0.5, 0.3207, 0.4420},
                      {1.0, 0.3799, 0.3799}};
  for (const Row& r : rows) {
    const LobeRadii lr = volume_radii(make_envelope(r.q, 0.0));
    EXPECT_NEAR(lr.r1, r.rl1, 1e-4) << "q " << r.q;
    EXPECT_NEAR(lr.r2, r.rl2, 1e-4) << "q " << r.q;
    // With q as the mass of star 2 over star 1, star 1 needs the inverse: at q = 0.1 its ratio is
    // 10.
    EXPECT_NEAR(lr.r1 / eggleton(1 / r.q), 1.0, 0.01) << "q " << r.q;
    EXPECT_NEAR(lr.r2 / eggleton(r.q), 1.0, 0.01) << "q " << r.q;
  }
}

// Equivalent radii of contact configurations, envelope split at the neck (sheet, section 1.6).
TEST(VolumeRadii, ContactConfigurationsMatchRadiiTable) {
  struct Row {
    // A negative x_neck marks a row without a reference neck position; its radii are still
    // compared.
    double q, f, x_neck, r1, r2;
  };
  const Row rows[] = {
      {0.10, 0.00, 0.7175, 0.5803, 0.2054}, {0.10, 0.50, 0.7297, 0.5946, 0.2232}, {0.10, 1.00, 0.7433, 0.6097, 0.2431},
      {0.20, 0.50, 0.6719, 0.5456, 0.2764}, {0.30, 0.25, 0.6270, 0.5016, 0.2956}, {0.30, 0.75, 0.6407, 0.5315, 0.3292},
      {0.30, 1.00, 0.6484, 0.5479, 0.3497}, {0.50, 0.50, 0.5804, 0.4793, 0.3603}, {0.50, 1.00, 0.5918, 0.5229, 0.4101},
      {1.00, 0.50, 0.5000, 0.4311, 0.4311}, {1.00, 1.00, 0.5000, 0.4992, 0.4992}, {0.05, 0.50, -1, 0.6396, 0.1790},
      {0.70, 1.00, -1, 0.5090, 0.4527},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("q = " + std::to_string(r.q) + ", f = " + std::to_string(r.f));
    const Envelope env = make_envelope(r.q, r.f);
    if (r.x_neck > 0) {
      EXPECT_NEAR(env.x_neck, r.x_neck, 1.5e-4);
    }
    const LobeRadii lr = volume_radii(env);
    // The table is rounded to four decimals, which alone can shift a value by 0.5e-4, so the
    // tolerance cannot be much tighter.
    EXPECT_NEAR(lr.r1, r.r1, 1.5e-4);
    EXPECT_NEAR(lr.r2, r.r2, 1.5e-4);
  }
}

}  // namespace
}  // namespace cbfit::synth
