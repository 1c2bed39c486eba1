// Model-atmosphere physics: the table readers, the interpolation in temperature, log g and
// wavelength, the fit of the law, and the synthesiser with it. The fixture tables (made up,
// atmosphere_fixture.h) always run; the published tables are checked where the folder exists.
#include "atmosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#include "atmosphere_fixture.h"
#include "mesh.h"
#include "synth.h"
#include "visibility.h"

namespace cbfit::synth {
namespace {

constexpr double kPi = std::numbers::pi;

PhysicsOptions fixture_physics() {
  PhysicsOptions p;
  p.atmosphere = AtmosphereModel::wd2003;
  p.ld_law = LimbDarkeningLaw::power2;
  p.ld_table = LimbDarkeningTable::cs2022;
  p.tables = testing::write_fixture_tables().string();
  return p;
}

const AtmosphereTable& fixture_table() {
  static const auto table = AtmosphereTable::load(fixture_physics());
  return *table;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Power2Table, ReadsTheSolarModelsOfTheNamedColumns) {
  const std::string text =
      "log g Teff  log Z Vel      ug        gg       rg\n(h)\n(xi)\n"
      " 4.50  6000. -0.5  2.0   0.1   0.2   0.3\n 4.50  6000. -0.5  2.0   0.4   0.5   0.6\n"
      " 4.50  6000. -0.5  2.0   0.0   0.0   0.0\n"
      " 4.50  6000.  0.0  2.0   0.7   0.8   0.9\n 4.50  6000.  0.0  2.0   0.55  0.65  0.75\n"
      " 4.50  6000.  0.0  2.0   0.0   0.0   0.0\n"
      " 4.00  6250.  0.0  2.0   0.71  0.81  0.91\n 4.00  6250.  0.0  2.0   0.56  0.66  0.76\n"
      " 4.00  6250.  0.0  2.0   0.0   0.0   0.0\n";
  std::istringstream in(text);
  const auto grids = read_power2_table(in, "T", {"r", "g"});
  ASSERT_EQ(grids.size(), 2U);
  EXPECT_EQ(grids[0].teff, (std::vector<double>{6000, 6250}));
  EXPECT_EQ(grids[0].log_g, (std::vector<double>{4.0, 4.5}));
  // [i_teff * 2 + i_log_g]: (6000, 4.5) and (6250, 4.0) hold values, the other two nodes none.
  EXPECT_DOUBLE_EQ(grids[0].a[1], 0.9);
  EXPECT_DOUBLE_EQ(grids[0].b[1], 0.75);
  EXPECT_DOUBLE_EQ(grids[1].a[2], 0.81);
  EXPECT_DOUBLE_EQ(grids[1].b[2], 0.66);
  EXPECT_TRUE(std::isnan(grids[0].a[0]));
  EXPECT_TRUE(std::isnan(grids[0].a[3]));
}

TEST(Power2Table, MalformedFilesNameTheFileAndLine) {
  const std::string head = "log g Teff  log Z Vel      ug        gg\n(h)\n(xi)\n";
  const struct {
    std::string text;
    std::vector<std::string> columns;
    std::string message;
  } cases[] = {
      {"log g Teff\n(h)\n(xi)\n", {"g"}, "T line 1: not a power-2 table header (log g Teff log Z Vel ...)"},
      {head, {"z"}, "T: no column for band 'z'"},
      {head + " 4.5 6000. 0.0 2.0 0.1\n", {"g"}, "T line 4: 5 numbers, expected 6"},
      {head + " 4.5 6000. 0.0 2.0 0.1 x\n", {"g"}, "T line 4: 'x' is not a number"},
      {head + " 4.5 6000. 0.0 2.0 0.1 0.2\n 4.5 6250. 0.0 2.0 0.1 0.2\n",
       {"g"},
       "T line 5: model differs from the line before (lines come as g, h, chi2)"},
      {head + " 4.5 6000. 0.0 2.0 0.1 0.2\n", {"g"}, "T: ends inside a model (lines come as g, h, chi2)"},
      {head, {"g"}, "T: no model at [M/H] = 0, vturb = 2"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(message_of([&] { read_power2_table(in, "T", c.columns); }), c.message) << c.text;
  }
}

TEST(Ck2004Table, ReadsTheSquareRootColumnsOfTheSolarModels) {
  std::istringstream models("6000 45 00\n6000 45 -05\n6250 40 00\n");
  const std::string row = " 0.6 0.7 0.1 %X %Y 0.5 0.2 0.1 0.2 0.3 0.4\n";
  auto with = [&](const char* x, const char* y) {
    std::string r = row;
    r.replace(r.find("%X"), 2, x);
    r.replace(r.find("%Y"), 2, y);
    return r;
  };
  std::istringstream ld("# header\n\n" + with("0.375", "0.420") + with("0.9", "0.9") + with("0.35", "0.44"));
  const LawGrid g = read_ck2004_table(models, "M", ld, "L");
  EXPECT_EQ(g.teff, (std::vector<double>{6000, 6250}));
  EXPECT_EQ(g.log_g, (std::vector<double>{4.0, 4.5}));
  EXPECT_DOUBLE_EQ(g.a[1], 0.375);  // 6000 K, log g 4.5
  EXPECT_DOUBLE_EQ(g.b[1], 0.420);
  EXPECT_DOUBLE_EQ(g.a[2], 0.35);  // 6250 K, log g 4.0
  EXPECT_TRUE(std::isnan(g.a[0]));
  std::istringstream models2("6000 45 00\n"), short_ld("0.1 0.2\n");
  EXPECT_EQ(message_of([&] { read_ck2004_table(models2, "M", short_ld, "L"); }), "L line 1: 2 numbers, expected 11");
  std::istringstream models3("6000 45 00\n6250 45 00\n"), one_ld(with("0.3", "0.4"));
  EXPECT_EQ(message_of([&] { read_ck2004_table(models3, "M", one_ld, "L"); }), "L: 1 models, but M lists 2");
}

TEST(WdTables, LegendreSeriesOfTheSolarBlockAndTheBlackbody) {
  const auto root = testing::write_fixture_tables();
  std::ifstream atm(root / "wd_atmcof_intensities/atmcof.dat"), planck(root / "wd_atmcof_intensities/atmcofplanck.dat");
  const auto bands = read_wd_tables(atm, "atm", planck, "planck", {7, 16});
  ASSERT_EQ(bands.size(), 2U);
  for (const double t : {3500.0, 6000.0, 9876.0}) {
    EXPECT_NEAR(*bands[0].log_model(9, t), testing::fixture_log_model(7, 9, t), 1e-12) << t;
    EXPECT_NEAR(*bands[1].log_model(7, t), testing::fixture_log_model(16, 7, t), 1e-12) << t;
    EXPECT_NEAR(bands[0].log_planck(t), 10.0, 1e-12);
    EXPECT_NEAR(*bands[0].ratio(9, t), kPi * std::pow(10.0, testing::fixture_log_model(7, 9, t) - 10), 1e-9);
  }
  EXPECT_FALSE(bands[0].log_model(3, 6000).has_value());   // an empty node
  EXPECT_FALSE(bands[0].log_model(9, 60000).has_value());  // beyond its intervals

  // The full P_k recurrence: log10 I = P_2(phi) = (3 phi^2 - 1) / 2 over [1000, 3000] K.
  std::ostringstream one;
  for (int i = 0; i < 19 * 25 * 11 * 4; ++i)
    one << (i == 5 * 25 * 44 ? "1000 3000 0 0 1 0 0 0 0 0 0 0\n" : "0 0 0 0 0 0 0 0 0 0 0 0\n");
  std::istringstream atm1(one.str());
  std::string planck_text;
  for (int i = 0; i < 1250; ++i) planck_text += "0 ";
  std::istringstream planck2(planck_text);
  const auto u = read_wd_tables(atm1, "atm", planck2, "planck", {1});
  EXPECT_NEAR(*u[0].log_model(0, 2500), (3 * 0.75 * 0.75 - 1) / 2, 1e-14);

  // Short files fail with their name.
  std::istringstream short_atm("0 0 0 0 0 0 0 0 0 0 0 0\n"), planck3(planck_text);
  EXPECT_EQ(message_of([&] { read_wd_tables(short_atm, "atm", planck3, "planck", {7}); }),
            "atm: ends at line 1, expected 20900 lines");
  std::ifstream atm2(root / "wd_atmcof_intensities/atmcof.dat");
  std::istringstream short_planck("1 2 3");
  EXPECT_EQ(message_of([&] { read_wd_tables(atm2, "atm", short_planck, "planck", {7}); }),
            "planck: 3 numbers, expected 1250");
}

// At the tables' nodes the fitted intensity is the tabulated law times the tabulated normal
// intensity; log g nodes the table lacks take the nearest one that it holds.
TEST(AtmosphereTable, ReproducesTheTablesAtTheirNodes) {
  const AtmosphereTable& table = fixture_table();
  struct Case {
    const char* band;
    int cs_table, cs_col, wd_band;
  };
  // Johnson_V: Table3 column 6 and WD 7; Cousins_I: Table3 column 8 and WD 16; TESS: Table1 col 4.
  for (const Case& c : {Case{"Johnson_V", 3, 6, 7}, Case{"Cousins_I", 3, 8, 16}, Case{"TESS_T", 1, 4, 0}}) {
    const std::size_t b = band_index(c.band);
    for (const double t : {5000.0, 6000.0, 7000.0})
      for (const double lg : {4.0, 4.5}) {
        const LdCoefficients k = table.coefficients(b, t, lg);
        double i1 = 0;
        for (double x : k) i1 += x;
        const double g = testing::fixture_g(c.cs_table, c.cs_col, t), h = testing::fixture_h(c.cs_table, c.cs_col);
        for (const double mu : {0.0, 0.05, 0.1, 0.3, 0.5, 0.8, 1.0}) {
          const double law = 1 - g * (1 - std::pow(mu, h));
          EXPECT_NEAR(table.law_profile(b, t, lg, mu), law, 1e-12) << c.band << " " << t << " " << lg << " " << mu;
          EXPECT_NEAR(evaluate_intensity(k, IntensityBasis::half_powers, mu) / i1, law, mu >= 0.05 ? 1e-3 : 2e-2)
              << c.band << " " << t << " " << lg << " " << mu;
        }
        if (c.wd_band > 0) {
          const int node = static_cast<int>(std::lround(lg / 0.5));
          const double ratio = kPi * std::pow(10.0, testing::fixture_log_model(c.wd_band, node, t) - 10);
          EXPECT_NEAR(table.normal_ratio(b, t, lg) / ratio, 1, 1e-12);
          EXPECT_NEAR(i1 / (band_blackbody(b, t) * ratio), 1, 2e-3) << c.band << " " << t;
        }
      }
    // log g 3.0 is not in the fixture: it takes 4.0 (limb darkening) and 3.5 (intensities).
    EXPECT_NEAR(table.law_profile(b, 6000, 3.0, 0.4), table.law_profile(b, 6000, 4.0, 0.4), 1e-12);
  }
  EXPECT_NEAR(table.normal_ratio(band_index("Johnson_V"), 6000, 2.0),
              kPi * std::pow(10.0, testing::fixture_log_model(7, 7, 6000) - 10), 1e-12);
}

// Below the tables' 3500 K the intensity still falls with the temperature (the blackbody's), with
// the 3500 K ratio and limb darkening.
TEST(AtmosphereTable, CellsCoolerThanTheTablesFollowTheBlackbody) {
  const AtmosphereTable& table = fixture_table();
  const std::size_t b = band_index("Johnson_V");
  const auto i1 = [&](double t) {
    double s = 0;
    for (double x : table.coefficients(b, t, 4.5)) s += x;
    return s;
  };
  for (const double t : {2000.0, 2800.0, 3300.0})
    EXPECT_NEAR(i1(t) / i1(3500), band_blackbody(b, t) / band_blackbody(b, 3500),
                1e-3 * band_blackbody(b, t) / band_blackbody(b, 3500))
        << t;
  const LdCoefficients cool = table.coefficients(b, 2800, 4.5), at = table.coefficients(b, 3500, 4.5);
  for (std::size_t k = 0; k < kLdTerms; ++k) EXPECT_NEAR(cool[k] / i1(2800), at[k] / i1(3500), 1e-12);
}

// Bands the tables lack are interpolated in wavelength: where every band has the same ratio of
// model to blackbody intensity, so has every interpolated band; the limb darkening lies between
// the neighbours'.
TEST(AtmosphereTable, InterpolatesUncoveredBandsBetweenTheirNeighbours) {
  PhysicsOptions flat = fixture_physics();
  flat.tables = testing::write_fixture_tables(true).string();
  const auto flat_table = AtmosphereTable::load(flat);
  const double t = 6000, lg = 4.5;
  const double common = kPi * std::pow(10.0, testing::fixture_log_model(0, 9, t, true) - 10);
  for (const char* band : {"SDSS_g", "SDSS_z", "Gaia_G", "Kepler_mean", "TESS_T", "SuperWASP_post2004", "ZTF_i"})
    EXPECT_NEAR(flat_table->normal_ratio(band_index(band), t, lg) / common, 1, 1e-12) << band;
  const AtmosphereTable& table = fixture_table();
  // Johnson_R's limb darkening between Cousins R and SDSS i (pivots about 6400 and 7500 A).
  const double rc = table.law_profile(band_index("Cousins_R"), t, lg, 0.3);
  const double i = table.law_profile(band_index("SDSS_i"), t, lg, 0.3);
  const double r = table.law_profile(band_index("Johnson_R"), t, lg, 0.3);
  EXPECT_GT(r, std::min(rc, i));
  EXPECT_LT(r, std::max(rc, i));
  // ZTF takes SDSS's limb darkening.
  EXPECT_EQ(table.law_profile(band_index("ZTF_g"), t, lg, 0.3), table.law_profile(band_index("SDSS_g"), t, lg, 0.3));
}

TEST(AtmosphereTable, BadChoicesAndMissingTablesAreNamed) {
  PhysicsOptions p = fixture_physics();
  p.ld_table = LimbDarkeningTable::none;
  EXPECT_EQ(message_of([&] { AtmosphereTable::load(p); }), "the power2 limb-darkening law needs a table (cs2022)");
  p = fixture_physics();
  p.ld_law = LimbDarkeningLaw::grey;
  EXPECT_EQ(message_of([&] { AtmosphereTable::load(p); }),
            "limb-darkening table cs2022 holds the power2 law, not grey");
  p = fixture_physics();
  p.period = 0;
  EXPECT_EQ(message_of([&] { AtmosphereTable::load(p); }), "period must be positive (days)");
  p = fixture_physics();
  p.tables = "/nonexistent";
  EXPECT_EQ(
      message_of([&] { AtmosphereTable::load(p); }),
      "/nonexistent/claret_southworth_2022_power2_atlas/Table1: cannot open the table (is the tables folder right?)");
  EXPECT_EQ(physics_description(fixture_physics()),
            (std::vector<std::string>{"atmosphere=wd2003", "ld_law=power2", "ld_table=cs2022", "total_mass=1.8",
                                      "period=0.35"}));
  EXPECT_EQ(physics_description(PhysicsOptions{}),
            (std::vector<std::string>{"atmosphere=grey", "ld_law=grey", "ld_table=none"}));
}

TEST(AtmosphereTable, LogGFromTheRocheGravityAndThePhysicalScale) {
  // The Sun's gravity from M = 1 and a separation of 1 solar radius: G M1 / a^2 with M1 = M / (1 + q).
  PhysicsOptions p;
  p.total_mass = 2;  // q = 1: M1 = 1 solar mass
  // Period for a = 1 solar radius (6.957e10 cm): P = 2 pi sqrt(a^3 / (G M)).
  const double a = 6.957e10, gm = 1.32712440018e26 * 2;
  p.period = 2 * kPi * std::sqrt(a * a * a / gm) / 86400;
  EXPECT_NEAR(log_g_cgs(1.0, 1.0, p), std::log10(1.32712440018e26 / (a * a)), 1e-9);  // 4.438
  EXPECT_NEAR(log_g_cgs(10.0, 1.0, p) - log_g_cgs(1.0, 1.0, p), 1.0, 1e-12);
}

// The mesh integration of a sphere in the half-power basis against the analytic flux of the
// power-2 law, pi R^2 I(1) (1 - g h / (h + 2)): the fit keeps the law's flux.
TEST(AtmosphereTable, SphereMatchesTheAnalyticFluxOfThePower2Law) {
  const AtmosphereTable& table = fixture_table();
  const std::size_t b = band_index("Johnson_V");
  const double t = 6000, lg = 4.5;
  const LdCoefficients c = table.coefficients(b, t, lg);
  // The law's normal intensity (the fit's own I(1) differs from it slightly; its flux does not).
  const double i1 = band_blackbody(b, t) * table.normal_ratio(b, t, lg);
  const double g = testing::fixture_g(3, 6, t), h = testing::fixture_h(3, 6);
  const double radius = 0.4;
  const double exact = kPi * radius * radius * i1 * (1 - g * h / (h + 2));
  EXPECT_NEAR(surface_flux(c, IntensityBasis::half_powers) / (kPi * i1 * (1 - g * h / (h + 2))), 1, 1e-9);
  SurfaceModel sphere;
  sphere.potential = [](Vec3 p) { return 1 / norm(p); };
  sphere.gradient = [](Vec3 p) {
    const double r = norm(p);
    return (-1 / (r * r * r)) * p;
  };
  sphere.level = 1 / radius;
  sphere.radius = [radius](Vec3, Vec3, double, double) { return radius; };
  for (const auto& [ns, tol] : {std::pair{24, 5e-4}, std::pair{48, 6e-5}}) {
    const int nphi = 2 * ns, hf = 4;
    const std::vector<LobeMesh> mesh{
        build_lobe(sphere, {0, 0, 0}, -1, ns, nphi, hf, std::vector<double>(static_cast<std::size_t>(nphi * hf), kPi))};
    VisibilityOptions vopt;
    vopt.half_powers = true;
    VisibilityEngine engine(mesh, 0, vopt);
    std::vector<CellMoments> out;
    for (double a : {0.0, 0.9, kPi / 2, 2.5}) {
      engine.moments(normalized(Vec3{std::cos(a), 0.6 * std::sin(a), 0.8 * std::sin(a)}), out);
      double flux = 0;
      for (const CellMoments& cm : out)
        for (int k = 0; k < kLdTerms; ++k) flux += c[static_cast<std::size_t>(k)] * cm.m[static_cast<std::size_t>(k)];
      EXPECT_NEAR(flux / exact, 1.0, tol) << "ns " << ns << ", view angle " << a;
    }
  }
}

SynthParams wuma() {
  SynthParams p;
  p.q = 0.3;
  p.t1 = 6000;
  p.incl = 80;
  p.t2_t1 = 0.97;
  p.f = 0.3;
  return p;
}

// The grey choices routed through the atmosphere table are the default physics up to the
// interpolation; the new physics keeps the curves' symmetries and changes them moderately.
TEST(AtmosphereTable, SynthesisWithTheTablesKeepsTheCurvesProperties) {
  PhysicsOptions grey;
  SynthOptions via_table;
  via_table.atmosphere = AtmosphereTable::load(grey);
  const auto bands = parse_band_list("Johnson_B,TESS_T");
  const SynthResult ref = synthesize(wuma(), bands, {});
  const SynthResult same = synthesize(wuma(), bands, via_table);
  SynthOptions fixture;
  fixture.atmosphere = AtmosphereTable::load(fixture_physics());
  const SynthResult res = synthesize(wuma(), bands, fixture);
  SynthParams neutral = wuma();
  neutral.radius = 20;  // relteff 1: no spot
  const SynthResult res_neutral = synthesize(neutral, bands, fixture);
  for (std::size_t b = 0; b < bands.size(); ++b) {
    EXPECT_NEAR(same.lfrac[b][0], ref.lfrac[b][0], 1e-6);
    for (std::size_t k = 0; k < kGridPhases; ++k) {
      EXPECT_NEAR(same.flux[b][k], ref.flux[b][k], 1e-6) << b << " " << k;
      EXPECT_NEAR(res.flux[b][k], res.flux[b][kGridPhases - 1 - k], 1e-12);
      EXPECT_EQ(res_neutral.flux[b][k], res.flux[b][k]);
      EXPECT_NEAR(res.flux[b][k], ref.flux[b][k], 0.05);
    }
  }
}

// The published tables, where they are: $CBFIT_ATMOSPHERE_TABLES, else the folder beside the
// repository (../shared/reference/atmospheres).
std::filesystem::path published_tables() {
  if (const char* env = std::getenv("CBFIT_ATMOSPHERE_TABLES"); env != nullptr && *env != '\0') return env;
  return std::filesystem::path(CBFIT_SOURCE_DIR) / "../shared/reference/atmospheres";
}

TEST(PublishedTables, ValuesQuotedWithTheTables) {
  if (!std::filesystem::exists(published_tables() / "SOURCE.md"))
    GTEST_SKIP() << "the published tables are not at " << published_tables().string();
  PhysicsOptions p = fixture_physics();
  p.tables = published_tables().string();
  const auto table = AtmosphereTable::load(p);
  // Claret & Southworth 2022: TESS at 6000 K, log g 4.5: g = 0.6621, h = 0.5548.
  const std::size_t tess = band_index("TESS_T");
  for (const double mu : {0.0, 0.2, 0.7})
    EXPECT_NEAR(table->law_profile(tess, 6000, 4.5, mu), 1 - 0.6621 * (1 - std::pow(mu, 0.5548)), 1e-12);
  // Wilson-Devinney, Johnson V, log g 4.0: model over blackbody 1.06, 1.34, 1.33, 1.33, 1.44 at
  // 4000-8000 K.
  const std::size_t v = band_index("Johnson_V");
  const double expect[] = {1.06, 1.34, 1.33, 1.33, 1.44};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(table->normal_ratio(v, 4000 + 1000 * i, 4.0), expect[i], 0.006) << i;
  // The power-2 fits of every band: close to the law where the flux comes from.
  EXPECT_LT(table->max_fit_error(), 0.05);
  const LdCoefficients c = table->coefficients(tess, 6000, 4.5);
  double i1 = 0;
  for (double x : c) i1 += x;
  for (const double mu : {0.05, 0.1, 0.3, 0.6, 1.0})
    EXPECT_NEAR(evaluate_intensity(c, IntensityBasis::half_powers, mu) / i1, 1 - 0.6621 * (1 - std::pow(mu, 0.5548)),
                1e-3);

  // PHOEBE's legacy CK2004 table, Johnson V at 6000 K, log g 4.5: square-root x = 0.375, y = 0.420,
  // represented exactly in the half-power basis.
  p.ld_law = LimbDarkeningLaw::sqrt;
  p.ld_table = LimbDarkeningTable::ck2004;
  const auto ck = AtmosphereTable::load(p);
  const LdCoefficients cv = ck->coefficients(v, 6000, 4.5);
  double v1 = 0;
  for (double x : cv) v1 += x;
  for (const double mu : {0.0, 0.05, 0.3, 0.6, 1.0}) {
    const double law = 1 - 0.375 * (1 - mu) - 0.420 * (1 - std::sqrt(mu));
    EXPECT_NEAR(ck->law_profile(v, 6000, 4.5, mu), law, 1e-12);
    EXPECT_NEAR(evaluate_intensity(cv, IntensityBasis::half_powers, mu) / v1, law, 1e-9);
  }
}

}  // namespace
}  // namespace cbfit::synth
