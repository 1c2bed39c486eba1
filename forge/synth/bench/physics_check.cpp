// Checks and measurements of the model-atmosphere physics (atmosphere.h), printed as tables.
//   cbfit-synth-physics TABLES law      the power-2 law against the 32-angle Johnson V intensities
//   cbfit-synth-physics TABLES norm     model/blackbody normal intensity, WD table vs PHOEBE V file
//   cbfit-synth-physics TABLES loo      leave-one-out error of the wavelength interpolation
//   cbfit-synth-physics TABLES loo-curves  the same in light-curve terms on the six W UMa sets
//   cbfit-synth-physics TABLES change   change of the light curves on six W UMa sets, per choice
//   cbfit-synth-physics TABLES polar    polar over mean effective temperature on the six sets
// TABLES is the folder of the published tables (../shared/reference/atmospheres from the repo).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mesh.h"
#include "roche.h"
#include "synth.h"

namespace {

using namespace cbfit::synth;

// Law and table are switched together: ck2004 pairs the square-root law with its own table,
// otherwise power-2 goes with cs2022. Total mass and period keep the defaults of PhysicsOptions.
// The struct comes back by value, so change() can alter single fields before loading.
PhysicsOptions new_physics(const std::string& tables, bool ck2004 = false) {
  PhysicsOptions p;
  p.atmosphere = AtmosphereModel::wd2003;
  p.ld_law = ck2004 ? LimbDarkeningLaw::sqrt : LimbDarkeningLaw::power2;
  p.ld_table = ck2004 ? LimbDarkeningTable::ck2004 : LimbDarkeningTable::cs2022;
  p.tables = tables;
  return p;
}

// Rows of a CSV after its '#' lines and one header line.
std::vector<std::vector<double>> read_csv(const std::string& path) {
  // Each file is read whole into rows of doubles. Callers index columns directly, so a row has to
  // reach the highest column they read.
  std::ifstream in(path);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::vector<std::vector<double>> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    // Blank and '#' lines are dropped wherever they stand, before the header test, so the header
    // is the first line that is neither.
    if (line.empty() || line[0] == '#') continue;
    if (header) {
      header = false;
      continue;
    }
    // NaN cells are matched as text and stored as NaN, which lets callers filter them with
    // std::isnan. Any other cell has to start with a number, because std::stod throws on one that
    // does not, an empty cell included. A trailing comma adds no cell: "1,2," gives two values.
    std::vector<double> r;
    std::stringstream ls(line);
    std::string item;
    while (std::getline(ls, item, ',')) r.push_back(item == "NaN" || item == "nan" ? std::nan("") : std::stod(item));
    rows.push_back(r);
  }
  return rows;
}

// For each atmosphere in the CSV three curves are set against the tabulated I(mu)/I(1): the
// limb-darkening law, its fit in the basis, and a power-2 law refitted to the tabulated
// intensities themselves. The last shows how much of the mismatch belongs to the shape of the law
// rather than to its published coefficients.
int law_of(const std::string& tables, bool ck2004) {
  const auto atm = AtmosphereTable::load(new_physics(tables, ck2004));
  const std::string path = tables + "/phoebe2_0_passband_johnson_v/johnson_v_imu_ck2004_energy_solar.csv";
  const auto rows = read_csv(path);
  // The order has to match the file: mus[j] belongs to column 2 + j, after teff and log g. With 32
  // angles the last one, mu = 1, is column 2 + 31 = 33.
  const std::vector<double> mus{0.001, 0.002, 0.003, 0.005, 0.01, 0.015, 0.02, 0.025, 0.03, 0.035, 0.04,
                                0.045, 0.05,  0.1,   0.15,  0.2,  0.25,  0.3,  0.35,  0.4,  0.45,  0.5,
                                0.55,  0.6,   0.65,  0.7,   0.75, 0.8,   0.85, 0.9,   0.95, 1.0};
  const std::size_t v = band_index("Johnson_V");
  std::printf("Johnson V: %s and its fit in the basis against the CK2004 I(mu)/I(1)\n",
              ck2004 ? "square-root law (PHOEBE legacy CK2004 table)" : "power-2 law (Claret & Southworth 2022)");
  std::printf("%6s %5s %12s %8s %12s %12s %12s %12s\n", "teff", "logg", "law_max_all", "at_mu", "law_max_mu>=.05",
              "poly_max_all", "flux_rel", "refit_max");
  double worst_all = 0, worst_05 = 0, worst_poly = 0, worst_flux = 0, worst_refit = 0;
  for (const auto& r : rows) {
    const double t = r[0], lg = r[1];
    // Only the NaN test at mu = 1 decides whether a model counts as present; that column is the
    // divisor for the whole row.
    if (t < 4000 || t > 8000 || lg < 3.5 || lg > 4.5 || std::isnan(r[2 + 31])) continue;
    // Intensities are stored as log10, hence the power of ten here and at each later use of r[2 +
    // j].
    const double i1 = std::pow(10.0, r[2 + 31]);
    const LdCoefficients c = atm->coefficients(v, t, lg);
    // The sum of the coefficients serves as the fit's value at mu = 1, since powers of mu are all
    // 1 there. Dividing by it makes the polynomial exactly 1 at the centre, so m_poly measures
    // shape only.
    double ci = 0;
    for (double x : c) ci += x;
    double m_all = 0, m_05 = 0, m_poly = 0, at = 0;
    // Flux integral 2 int I mu dmu by the trapezoid rule over the 32 angles, law and atmosphere.
    double f_atm = 0, f_law = 0;
    for (std::size_t j = 0; j < mus.size(); ++j) {
      const double atm_i = std::pow(10.0, r[2 + j]) / i1;
      const double law_i = atm->law_profile(v, t, lg, mus[j]);
      const double poly = evaluate_intensity(c, atm->basis(), mus[j]) / ci;
      const double d = std::abs(law_i - atm_i);
      if (d > m_all) {
        m_all = d;
        at = mus[j];
      }
      // Differences at the extreme limb, mu < 0.05, count in m_all but not here, so one can tell a
      // limb-only mismatch from one across the disc.
      if (mus[j] >= 0.05) m_05 = std::max(m_05, d);
      m_poly = std::max(m_poly, std::abs(poly - atm_i));
      // The first angle has no left neighbour, so the sum starts at mu = 0.001 and leaves out the
      // sliver below it for law and atmosphere alike. The angles are unevenly spaced (0.001 apart
      // at first, 0.05 later), so the step h is taken anew for each interval.
      if (j > 0) {
        const double h = mus[j] - mus[j - 1];
        const double a0 = std::pow(10.0, r[2 + j - 1]) / i1;
        f_atm += 0.5 * h * (a0 * mus[j - 1] + atm_i * mus[j]);
        f_law += 0.5 * h * (atm->law_profile(v, t, lg, mus[j - 1]) * mus[j - 1] + law_i * mus[j]);
      }
    }
    // The factor 2 of the flux integral is left out of both sums because it cancels in this ratio.
    // A positive value means the law gives more flux than the atmosphere.
    const double flux_rel = f_law / f_atm - 1;
    // The law's own shape: the power-2 law fitted to these intensities (h on a grid, g by least
    // squares at mu >= 0.05), its largest residual.
    double best = 1e9;
    // About a thousand exponents are tried. For a fixed h the law 1 - g (1 - mu^h) is linear in g,
    // which leaves a one-parameter fit inside the loop.
    for (double h = 0.2; h <= 1.2; h += 0.001) {
      double sxx = 0, sxy = 0;
      for (std::size_t j = 0; j < mus.size(); ++j) {
        if (mus[j] < 0.05) continue;
        // With x = 1 - mu^h and y = 1 - I/I(1) the law reads y = g x, so least squares gives g =
        // sum(xy) / sum(xx). The point mu = 1 has x = y = 0 and adds nothing; the line passes
        // through it for any g.
        const double x = 1 - std::pow(mus[j], h), y = 1 - std::pow(10.0, r[2 + j]) / i1;
        sxx += x * x;
        sxy += x * y;
      }
      const double g = sxy / sxx;
      double m = 0;
      for (std::size_t j = 0; j < mus.size(); ++j)
        if (mus[j] >= 0.05)
          m = std::max(m, std::abs(1 - g * (1 - std::pow(mus[j], h)) - std::pow(10.0, r[2 + j]) / i1));
      // g minimises the squared residuals, but h is picked by the smallest largest residual, so
      // the figure printed is the best worst case over the grid of h.
      best = std::min(best, m);
    }
    // The refit uses only the CSV rows, so this column is the same whichever limb-darkening table
    // was asked for.
    worst_refit = std::max(worst_refit, best);
    std::printf("%6.0f %5.1f %12.2e %8.3f %12.2e %12.2e %12.2e %12.2e\n", t, lg, m_all, at, m_05, m_poly, flux_rel,
                best);
    worst_all = std::max(worst_all, m_all);
    worst_05 = std::max(worst_05, m_05);
    worst_poly = std::max(worst_poly, m_poly);
    worst_flux = std::max(worst_flux, std::abs(flux_rel));
  }
  std::printf("largest: law %.2e of I(1) (all 32 angles), %.2e (mu >= 0.05); polynomial %.2e; flux %.2e\n", worst_all,
              worst_05, worst_poly, worst_flux);
  std::printf("power-2 refitted to the CK2004 intensities, largest residual (mu >= 0.05): %.2e\n", worst_refit);
  std::printf(
      "fit of the law in the half-power basis, largest |fit - law| / I(1) over all bands, 4000-8000 K, log g 3-5: "
      "%.2e\n",
      atm->max_fit_error());
  return 0;
}

// Declared ahead because fit_and_log_g and loo_curves call it before its definition further down.
std::vector<SynthParams> six_sets();

// The fit in the half-power basis against the law itself, every band, and the log g of the six
// sets' surfaces at the default scale.
void fit_and_log_g(const std::string& tables) {
  const auto atm = AtmosphereTable::load(new_physics(tables));
  double all = 0, limb = 0;
  // The grid is 17 temperatures by 3 gravities per band. The upper bound 4.51 leaves room for the
  // last step, 4.5.
  for (std::size_t b = 0; b < standard_bands().size(); ++b)
    for (double t = 4000; t <= 8000; t += 250)
      for (double lg = 3.5; lg <= 4.51; lg += 0.5) {
        const LdCoefficients c = atm->coefficients(b, t, lg);
        // The centre intensity is rebuilt as blackbody times model ratio instead of taken from the
        // coefficient sum as in law_of. An error of the fit at mu = 1 therefore shows up here,
        // while there it is divided out.
        const double i1 = band_blackbody(b, t) * atm->normal_ratio(b, t, lg);
        // 201 points in steps of 0.005, both ends included, so the limb value at mu = 0 counts in
        // the first figure.
        for (int j = 0; j <= 200; ++j) {
          const double mu = j / 200.0;
          const double d = std::abs(evaluate_intensity(c, atm->basis(), mu) / i1 - atm->law_profile(b, t, lg, mu));
          all = std::max(all, d);
          if (mu >= 0.05) limb = std::max(limb, d);
        }
      }
  std::printf(
      "power-2 fit in the half-power basis, every band, 4000-8000 K, log g 3.5-4.5: largest |fit - law| / I(1) "
      "%.2e (all mu), %.2e (mu >= 0.05)\n",
      all, limb);
  double lo = 1e9, hi = -1e9;
  for (const SynthParams& s : six_sets()) {
    const Envelope env = make_envelope(s.q, s.f);
    // The surface has to be built from the envelope's own omega, the potential that q and f fix,
    // or mesh and surface would describe different stars.
    const auto lobes = build_envelope_meshes(env, roche_surface(s.q, env.omega), 36, 36, 4);
    for (const auto& lobe : lobes)
      for (const auto& cell : lobe.cell) {
        // The dimensionless cell gravity becomes cgs through the mass and period held in
        // atm->physics(). These are the defaults here, and the printed line below names them as
        // fixed text, so the two must be kept in step.
        const double g = log_g_cgs(cell.gravity, s.q, atm->physics());
        lo = std::min(lo, g);
        hi = std::max(hi, g);
      }
  }
  std::printf("log g of the six sets' surface cells (M 1.8, P 0.35 d): %.2f-%.2f\n", lo, hi);
}

int law(const std::string& tables) {
  law_of(tables, false);
  std::printf("\n");
  law_of(tables, true);
  std::printf("\n");
  fit_and_log_g(tables);
  return 0;
}

int norm(const std::string& tables) {
  const auto atm = AtmosphereTable::load(new_physics(tables));
  const auto rows = read_csv(tables + "/phoebe2_0_passband_johnson_v/johnson_v_inorm_ck2004_vs_bb.csv");
  const std::size_t v = band_index("Johnson_V");
  std::printf(
      "Johnson V, model over blackbody normal intensity: WD table (pi 10^(atm - planck)) vs PHOEBE 2.0 CK2004\n");
  std::printf("%6s %5s %10s %10s %10s\n", "teff", "logg", "wd", "phoebe", "wd/phoebe");
  double lo = 1e9, hi = 0;
  for (const auto& r : rows) {
    // Kept are rows with a third column of 0 and a usable ratio in the sixth, r[5], which is the
    // PHOEBE value compared below.
    if (r[0] < 4000 || r[0] > 8000 || r[2] != 0 || r[1] < 3.5 || r[1] > 4.5 || std::isnan(r[5])) continue;
    // Only multiples of 500 K are printed and counted in the range: 4500 passes, 4250 does not.
    if (std::fmod(r[0], 500) != 0) continue;
    const double wd = atm->normal_ratio(v, r[0], r[1]);
    std::printf("%6.0f %5.1f %10.4f %10.4f %10.4f\n", r[0], r[1], wd, r[5], wd / r[5]);
    lo = std::min(lo, wd / r[5]);
    hi = std::max(hi, wd / r[5]);
  }
  std::printf("wd/phoebe over 4000-8000 K, log g 3.5-4.5: %.4f-%.4f\n", lo, hi);
  return 0;
}

// For each case the tables are loaded a second time without one node, so the band that normally
// reads that node must be interpolated from its neighbours. Comparing with the full load gives the
// interpolation error at a place where the true value is known.
int loo_of(const std::string& tables, bool ck2004) {
  const PhysicsOptions p = new_physics(tables, ck2004);
  const auto full = AtmosphereTable::load(p);
  std::printf(
      "leave-one-out (limb darkening from %s): each covered band interpolated from the others,\n"
      "4000-8000 K, log g 3.5-4.5\n",
      ck2004 ? "ck2004, sqrt" : "cs2022, power-2");
  std::printf(
      "  intensity: ratio R (model over blackbody), its level and its change over T +- 5 %% (what a\n"
      "  light curve sees); ld: largest |I(mu)/I(1) difference| over mu, and of the flux 2 int I mu dmu\n");
  std::printf("%-12s %-5s %12s %14s %12s %12s\n", "band", "node", "R_level_rel", "R_slope_rel", "ld_max_abs",
              "ld_flux_rel");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Johnson_B", "B"},  {"Johnson_V", "V"}, {"Johnson_R", "R"}, {"Johnson_I", "I"}, {"Cousins_R", "Rc"},
      {"Cousins_I", "Ic"}, {"SDSS_g", "g"},    {"SDSS_r", "r"},    {"SDSS_i", "i"},    {"SDSS_z", "z"}};
  for (const auto& [band, node] : cases) {
    const auto out = AtmosphereTable::load_leaving_out(p, node);
    const std::size_t b = band_index(band);
    // A copy is taken because the next line may overwrite limb_darkening, and the shared source
    // list must stay as it is.
    BandSource src = band_sources()[b];
    if (ck2004) src.limb_darkening = src.ck2004;
    double level = 0, slope = 0, dl = 0, dflux = 0;
    for (double t = 4000; t <= 8000; t += 250)
      for (double lg = 3.5; lg <= 4.5; lg += 0.5) {
        // The error means something only where the band takes its intensity directly from the node
        // left out; the limb-darkening block below makes the same test for its own source.
        if (src.intensity == node) {
          level = std::max(level, std::abs(out->normal_ratio(b, t, lg) / full->normal_ratio(b, t, lg) - 1));
          // R at 1.05 T over R at T / 1.05, so a constant factor cancels. If the interpolated R
          // were 3 % high at every temperature, level would be 0.03 and slope 0. The lookups reach
          // past the grid of t, from about 3810 K to 8400 K.
          const double a = out->normal_ratio(b, 1.05 * t, lg) / out->normal_ratio(b, t / 1.05, lg);
          const double f = full->normal_ratio(b, 1.05 * t, lg) / full->normal_ratio(b, t / 1.05, lg);
          slope = std::max(slope, std::abs(a / f - 1));
        }
        if (src.limb_darkening == node) {
          double fa = 0, ff = 0;
          for (int j = 0; j <= 200; ++j) {
            // Trapezoid weights, half at both ends. The step 1/200 and the factor 2 are dropped,
            // as only the ratio fa / ff is used.
            const double mu = j / 200.0, w = (j == 0 || j == 200) ? 0.5 : 1.0;
            const double a = out->law_profile(b, t, lg, mu), f = full->law_profile(b, t, lg, mu);
            dl = std::max(dl, std::abs(a - f));
            fa += w * a * mu;
            ff += w * f * mu;
          }
          dflux = std::max(dflux, std::abs(fa / ff - 1));
        }
      }
    // A dash marks a quantity that was not measured, which a printed 0 would hide. std::to_string
    // gives six decimals, so an error below 5e-7 appears as zero.
    auto show = [](bool on, double v) { return on ? std::to_string(v) : std::string("-"); };
    std::printf("%-12s %-5s %12s %14s %12s %12s\n", band.c_str(), node.c_str(),
                show(src.intensity == node, level).c_str(), show(src.intensity == node, slope).c_str(),
                show(src.limb_darkening == node, dl).c_str(), show(src.limb_darkening == node, dflux).c_str());
  }
  return 0;
}

// The same leave-one-out in light-curve terms: the six sets synthesised with the band's node left
// out, against the full tables, largest change of that band's normalised flux and of l1.
int loo_curves(const std::string& tables) {
  const PhysicsOptions p = new_physics(tables);
  SynthOptions full;
  full.atmosphere = AtmosphereTable::load(p);
  const auto sets = six_sets();
  std::printf("leave-one-out, light curves of the six sets: largest change of the band's flux and l1\n");
  std::printf("%-12s %-5s %12s %12s\n", "band", "node", "flux", "l1");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Johnson_B", "B"},  {"Johnson_V", "V"}, {"Johnson_R", "R"}, {"Johnson_I", "I"}, {"Cousins_R", "Rc"},
      {"Cousins_I", "Ic"}, {"SDSS_g", "g"},    {"SDSS_r", "r"},    {"SDSS_i", "i"},    {"SDSS_z", "z"}};
  for (const auto& [band, node] : cases) {
    SynthOptions out;
    out.atmosphere = AtmosphereTable::load_leaving_out(p, node);
    // Only the band under test is synthesised, so its results sit at index 0 of flux and lfrac
    // whatever its place in standard_bands().
    const std::vector<Band> one{standard_bands()[band_index(band)]};
    double df = 0, dl = 0;
    for (const SynthParams& s : sets) {
      // Both runs share parameters, mesh and physics choices and differ only in the node left out,
      // so mesh error largely drops out of the difference.
      const SynthResult a = synthesize(s, one, out), b = synthesize(s, one, full);
      for (std::size_t k = 0; k < kGridPhases; ++k) df = std::max(df, std::abs(a.flux[0][k] - b.flux[0][k]));
      dl = std::max(dl, std::abs(a.lfrac[0][0] - b.lfrac[0][0]));
    }
    std::printf("%-12s %-5s %12.2e %12.2e\n", band.c_str(), node.c_str(), df, dl);
  }
  return 0;
}

int loo(const std::string& tables) {
  loo_of(tables, false);
  std::printf("\n");
  return loo_of(tables, true);
}

// The order of the sets is fixed: change() keeps results by position and compares set s with set
// s. Fields not assigned here keep the defaults of SynthParams.
std::vector<SynthParams> six_sets() {
  // q, t1, incl, t2_t1, f: A- and W-type systems across the box, no spots, no third light.
  const double v[6][5] = {{0.30, 6000, 80, 0.97, 0.30}, {0.15, 6500, 75, 0.98, 0.50}, {0.45, 5200, 85, 1.03, 0.15},
                          {0.80, 5800, 70, 0.99, 0.20}, {0.25, 7200, 88, 0.96, 0.60}, {0.60, 4600, 65, 1.05, 0.10}};
  std::vector<SynthParams> out;
  for (const auto& r : v) {
    SynthParams s;
    s.q = r[0];
    s.t1 = r[1];
    s.incl = r[2];
    s.t2_t1 = r[3];
    s.f = r[4];
    out.push_back(s);
  }
  return out;
}

int change(const std::string& tables) {
  const auto sets = six_sets();
  const auto bands = standard_bands();
  // Without an atmosphere table the synthesiser runs its grey physics, which is the reference for
  // the variants that do not set against_new.
  SynthOptions old_opt;
  std::vector<SynthResult> base;
  for (const auto& s : sets) base.push_back(synthesize(s, bands, old_opt));
  struct Variant {
    std::string name;
    PhysicsOptions p;
    bool against_new = false;  // measured against the new physics instead of today's
  };
  // Order matters: the variant named "both..." has to come before any with against_new, since its
  // results are the reference those read.
  std::vector<Variant> variants;
  PhysicsOptions both = new_physics(tables);
  // Each of the two partial variants sets one half of the physics back to grey, so the changes due
  // to limb darkening and to intensities can be read apart and compared with the joint one.
  PhysicsOptions ld_only = both;
  ld_only.atmosphere = AtmosphereModel::grey;
  PhysicsOptions int_only = both;
  int_only.ld_law = LimbDarkeningLaw::grey;
  int_only.ld_table = LimbDarkeningTable::none;
  variants.push_back({"power-2 limb darkening only (grey intensities)", ld_only});
  variants.push_back({"model-atmosphere intensities only (grey limb darkening)", int_only});
  variants.push_back({"both (the new physics, M 1.8, P 0.35 d)", both});
  variants.push_back(
      {"new physics with the sqrt law of the ck2004 table vs power-2 of cs2022", new_physics(tables, true), true});
  for (const auto& [m, per] :
       {std::pair{1.8, 0.25}, std::pair{1.8, 0.60}, std::pair{1.2, 0.35}, std::pair{2.5, 0.35}}) {
    PhysicsOptions q = both;
    q.total_mass = m;
    q.period = per;
    char name[96];
    // From g ~ M / a^2 and a^3 ~ M P^2 follows g ~ M^(1/3) P^(-4/3), the shift shown in the name.
    // For M 1.8 and P 0.25 that is 4/3 * log10(0.35 / 0.25) = +0.19 dex; for P 0.60 it is -0.31.
    std::snprintf(name, sizeof name, "new physics, M %.1f, P %.2f d (log g %+.2f dex) vs M 1.8, P 0.35", m, per,
                  std::log10(std::cbrt(m / 1.8) * std::pow(per / 0.35, -4.0 / 3)));
    variants.push_back({name, q, true});
  }
  std::vector<SynthResult> newest;
  for (const Variant& var : variants) {
    SynthOptions opt;
    opt.atmosphere = AtmosphereTable::load(var.p);
    std::vector<double> band_max(bands.size(), 0.0), l_max(bands.size(), 0.0);
    for (std::size_t s = 0; s < sets.size(); ++s) {
      const SynthResult r = synthesize(sets[s], bands, opt);
      // newest[s] exists only once the "both" variant has run through the sets.
      const SynthResult& ref = var.against_new ? newest[s] : base[s];
      for (std::size_t b = 0; b < bands.size(); ++b) {
        for (std::size_t k = 0; k < kGridPhases; ++k)
          band_max[b] = std::max(band_max[b], std::abs(r.flux[b][k] - ref.flux[b][k]));
        l_max[b] = std::max(l_max[b], std::abs(r.lfrac[b][0] - ref.lfrac[b][0]));
      }
      // A starts-with test on the name: renaming that variant, or giving another one a name that
      // begins with "both", would change which results become the reference.
      if (var.name.rfind("both", 0) == 0) newest.push_back(r);
    }
    std::printf("== %s: largest change of the normalised flux (and of l1) over the six sets\n", var.name.c_str());
    for (std::size_t b = 0; b < bands.size(); ++b)
      std::printf("  %-20s %9.2e  l1 %9.2e\n", std::string(bands[b].name).c_str(), band_max[b], l_max[b]);
  }
  return 0;
}

// Polar effective temperature of each star over its mean (area-weighted T^4), T^4 ~ g^beta, with
// the synthesiser's beta (0.32 below 7000 K, 1 above 7400 K, linear in between).
std::array<double, 2> polar_over_mean(double q, double f, std::array<double, 2> beta) {
  // With T^4 ~ g^beta the mean of T^4 over the star is proportional to gs / as, so the ratio is
  // (gpole^beta / (gs / as))^(1/4). Units of gravity and area cancel. If the pole's g^beta lies 8
  // % above the mean, the temperature ratio is 1.08^0.25 = 1.019.
  const Envelope env = make_envelope(q, f);
  const SurfaceModel surface = roche_surface(q, env.omega);
  const auto lobes = build_envelope_meshes(env, surface, 36, 36, 4);
  std::array<double, 2> ratio{};
  for (std::size_t k = 0; k < 2; ++k) {
    double gs = 0, as = 0;
    for (std::size_t c = 0; c < lobes[k].cell.size(); ++c) {
      gs += std::pow(lobes[k].cell[c].gravity, beta[k]) * lobes[k].area[c];
      as += lobes[k].area[c];
    }
    // Star 1 sits at the origin and star 2 at x = 1, so lengths are in units of the separation.
    const Vec3 centre{k == 0 ? 0.0 : 1.0, 0, 0};
    // The pole is where the ray from the star's centre along +z meets the surface. It is solved
    // for directly, because a mesh cell only comes near it.
    const double r = radial_distance(q, env.omega, centre, {0, 0, 1}, 0.3);
    // The argument is a vector, so this is the vector norm, not the mode function of the same name
    // above, which takes a string.
    const double gpole = norm(roche_gradient(q, centre + r * Vec3{0, 0, 1}));
    ratio[k] = std::pow(std::pow(gpole, beta[k]) * as / gs, 0.25);
  }
  return ratio;
}
// At 7200 K the clamp gives 0.5 and beta = 0.32 + 0.5 * 0.68 = 0.66. The fifth set has such a
// primary, while its secondary at 7200 * 0.96 = 6912 K stays at 0.32.
double beta_of(double t) { return 0.32 + std::clamp((t - 7000) / 400, 0.0, 1.0) * (1 - 0.32); }

// The folder argument is unused, as this mode needs geometry only; it is there so that the
// function fits the type in the mode map.
int polar(const std::string&) {
  std::printf("polar over mean effective temperature on the six sets\n");
  std::printf("%5s %6s %5s %6s %5s %10s %10s %12s %12s\n", "q", "t1", "incl", "t2_t1", "f", "T1pol/T1", "T2pol/T2",
              "t1_pol_K", "t2_t1_pol");
  for (const SynthParams& s : six_sets()) {
    // Each star gets the beta of its own mean temperature, the second one from t1 * t2_t1. The
    // last column below is then T2pol / T1pol = t2_t1 * ratio[1] / ratio[0].
    const auto ratio = polar_over_mean(s.q, s.f, {beta_of(s.t1), beta_of(s.t1 * s.t2_t1)});
    std::printf("%5.2f %6.0f %5.0f %6.2f %5.2f %10.4f %10.4f %12.0f %12.4f\n", s.q, s.t1, s.incl, s.t2_t1, s.f,
                ratio[0], ratio[1], s.t1 * ratio[0], s.t2_t1 * ratio[1] / ratio[0]);
  }
  // Here both stars share one beta, so the table shows the effect of q and f alone at the two ends
  // of the beta range.
  for (const double beta : {0.32, 1.0}) {
    std::printf("\nT1pol/T1 (T2pol/T2) over q and f, beta %.2f\n%6s", beta, "q\\f");
    for (const double f : {0.0, 0.25, 0.5, 0.75, 1.0}) std::printf(" %15.2f", f);
    std::printf("\n");
    for (const double q : {0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 1.0}) {
      std::printf("%6.2f", q);
      for (const double f : {0.0, 0.25, 0.5, 0.75, 1.0}) {
        const auto r = polar_over_mean(q, f, {beta, beta});
        std::printf("   %.4f (%.4f)", r[0], r[1]);
      }
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cbfit-synth-physics TABLES law|norm|loo|loo-curves|change|polar\n");
    return 2;
  }
  // The modes share one signature, so a new one needs its function, an entry here and a word in
  // the usage text.
  const std::map<std::string, int (*)(const std::string&)> modes{
      {"law", law}, {"norm", norm}, {"loo", loo}, {"loo-curves", loo_curves}, {"change", change}, {"polar", polar}};
  const auto it = modes.find(argv[2]);
  if (it == modes.end()) {
    std::fprintf(stderr, "cbfit-synth-physics: unknown mode '%s'\n", argv[2]);
    return 2;
  }
  // Failures such as a CSV that cannot be opened arrive here as exceptions and end with status 1,
  // while a wrong call ends with 2.
  try {
    return it->second(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cbfit-synth-physics: %s\n", e.what());
    return 1;
  }
}
